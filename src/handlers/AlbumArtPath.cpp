/*
 * Translates between stored art locations and the client paths under kPrefix. Both directions
 * accept only a plain file name directly in the folder, so what virtualPathOf hands out passes the
 * name test in resolve. Only resolve checks that the file exists.
 */
#include "handlers/AlbumArtPath.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace marquelle::album_art_path {

namespace fs = std::filesystem;

namespace {

// A file name of the folder itself: not empty, no separator, not "." or "..", no NUL.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool sameFolder(const fs::path& a, const fs::path& b) {
  // lexically_normal keeps a trailing slash, so the second comparison lets "/x/art/" match
  // "/x/art" without reading the disk.
  if (a.lexically_normal() == b.lexically_normal() || a.lexically_normal() == (b / "").lexically_normal()) return true;
  std::error_code error;
  const fs::path realA = fs::weakly_canonical(a, error);
  if (error) return false;
  const fs::path realB = fs::weakly_canonical(b, error);
  return !error && realA == realB;
}

}  // namespace

bool isAlbumArtPath(std::string_view path) { return path.starts_with(kPrefix); }

std::optional<std::string> virtualPathOf(const std::string& storedLocation, const fs::path& folder) {
  if (storedLocation.empty() || storedLocation.front() != '/' || folder.empty()) return std::nullopt;
  // Normalising first turns "/art/x/../a.jpg" into "/art/a.jpg"; a location ending in a slash has
  // an empty file name and is refused below.
  const fs::path stored = fs::path(storedLocation).lexically_normal();
  const std::string name = stored.filename().string();
  if (!plainName(name) || !sameFolder(stored.parent_path(), folder)) return std::nullopt;
  return std::string(kPrefix) + name;
}

Resolved resolve(std::string_view path, const fs::path& folder) {
  Resolved resolved;
  if (!isAlbumArtPath(path) || folder.empty()) return resolved;
  const std::string_view name = path.substr(kPrefix.size());
  if (!plainName(name)) return resolved;
  const fs::path file = folder / std::string(name);
  // lstat: a link in the folder is not followed, whatever it points at.
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) {
    // Only ENOENT counts as missing; other failures, such as a denied folder, stay invalidPath.
    resolved.outcome = errno == ENOENT ? Resolved::Outcome::missing : Resolved::Outcome::invalidPath;
    return resolved;
  }
  // Folders, links and devices keep the initial invalidPath.
  if (!S_ISREG(status.st_mode)) return resolved;
  resolved.outcome = Resolved::Outcome::file;
  resolved.file = file;
  return resolved;
}

}  // namespace marquelle::album_art_path
