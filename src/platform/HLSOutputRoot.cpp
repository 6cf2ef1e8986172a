/*
 * Works out where HLS output lives, creates and checks that folder, and empties it. Every path is
 * built from the same location rule, which reads the environment anew on each call.
 */
#include "platform/HLSOutputRoot.h"

#include "platform/PrivateFolder.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace marquelle {

namespace fs = std::filesystem;

fs::path HLSOutputRoot::location() {
  std::error_code ec;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/' && fs::is_directory(runtime, ec)) {
    return fs::path(runtime) / "marquelle-hls";
  }
  fs::path temporary = fs::temp_directory_path(ec);
  if (ec || temporary.empty()) temporary = "/tmp";
  // The user ID keeps users apart in a temporary folder they may share.
  return temporary / fmt::format("marquelle-hls-{}", static_cast<unsigned>(::getuid()));
}

fs::path HLSOutputRoot::ensure() {
  const fs::path root = location();
  ensurePrivateFolder(root, "HLS folder");
  return root;
}

void HLSOutputRoot::clear() {
  // The ownership check comes before anything is deleted. An entry that cannot be removed is
  // skipped and the rest still go.
  const fs::path root = ensure();
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

fs::path HLSOutputRoot::sessionFolder(const std::string& sessionID) { return location() / sessionID; }

}  // namespace marquelle
