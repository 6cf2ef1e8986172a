#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace marquelle {

// What the folder and file names of a video file say it is.
struct MovieClassification {
  std::string title;
  std::optional<std::int64_t> year;
  bool operator==(const MovieClassification&) const = default;
};

struct EpisodeClassification {
  std::string showName;
  std::int64_t season = 0;
  std::int64_t episode = 0;
  bool operator==(const EpisodeClassification&) const = default;
};

using MediaClassification = std::variant<MovieClassification, EpisodeClassification>;

// The components of a virtual path below its location's root, the file name last
// ("/Root/TV/Show/x.mkv" -> TV, Show, x.mkv): what the folder-name rules may read.
std::vector<std::string> componentsBelowLocation(std::string_view virtualPath);

// Classifies a video file by the components of its path below its location (the folders inside
// the location, then the file name; never the location's own name or anything above it, which is
// the disk's layout rather than the library's):
//
//  - the first component with a season number ("Season 2", "S02", the file name's own "s01")
//    that has a component before it, when the file name carries an episode number, makes an
//    episode of the show named by that earlier component, with the component's season;
//  - otherwise an episode number in the file name makes an episode of the show named by the
//    folder that holds the file (season from the name, else 1);
//  - otherwise the file is a film titled by the folder that holds it ("Heat (1995)").
//
// A file directly inside its location has no folder to read: it is a film titled by its own name
// without the extension, or nothing when its name carries an episode number (there is no show
// folder to name the show).
std::optional<MediaClassification> determineMediaType(const std::vector<std::string>& componentsBelowLocation);

// The lower-case names of folders that hold photos, never walked by a scan.
bool isPhotoDirectoryName(std::string_view folderName);

// True when any component of `path` is a photo folder name (in any case).
bool isInPhotoDirectory(std::string_view path);

}  // namespace marquelle
