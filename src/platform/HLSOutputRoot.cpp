#include "platform/HLSOutputRoot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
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
  return temporary / fmt::format("marquelle-hls-{}", static_cast<unsigned>(::getuid()));
}

fs::path HLSOutputRoot::ensure() {
  const fs::path root = location();
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error(fmt::format("Cannot create HLS folder {}: {}", root.string(), std::strerror(errno)));
  }
  struct stat info {};
  if (::lstat(root.c_str(), &info) != 0) {
    throw std::runtime_error(fmt::format("Cannot inspect HLS folder {}: {}", root.string(), std::strerror(errno)));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 0077) != 0) {
    throw std::runtime_error(fmt::format("HLS folder {} is not a private folder of this user", root.string()));
  }
  return root;
}

void HLSOutputRoot::clear() {
  const fs::path root = ensure();
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

fs::path HLSOutputRoot::sessionFolder(const std::string& sessionID) { return location() / sessionID; }

}  // namespace marquelle
