#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace marquelle::album_art_path {

// Album art the server saved itself (pictures embedded in songs) lives in its "AlbumArt" folder,
// which is no library location. Clients name such a file "/__albumart__/<file name>"; the path
// reaches a plain file directly in that folder and nothing else: no sub-folder, no "..", no link.
inline constexpr std::string_view kPrefix = "/__albumart__/";

bool isAlbumArtPath(std::string_view path);

// The path clients get for a stored art location that names a file directly in `folder`; none for
// any other location. Touches the disk only when the texts differ (a link in the folder's path).
std::optional<std::string> virtualPathOf(const std::string& storedLocation, const std::filesystem::path& folder);

struct Resolved {
  enum class Outcome { file, invalidPath, missing };
  Outcome outcome = Outcome::invalidPath;
  std::filesystem::path file;  // set for `file`
};
// The file an album art path names. Blocking (lstat).
Resolved resolve(std::string_view path, const std::filesystem::path& folder);

}  // namespace marquelle::album_art_path
