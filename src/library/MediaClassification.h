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
// the disk's layout rather than the library's). For a file reached through a link these are the
// components of the path at which the walk found it, not of its target.
//
// Episodes (the file name carries an episode mark: S01E02, E07, 1x02):
//  - the first folder below the top one with a season number ("Season 2", "S02", the file name's
//    own "s01") makes an episode of the show named by the folder above it, with that season;
//  - a season folder directly in the location ("TV/Season 2/Town - E04.mkv", "TV/Kids3/...")
//    has no show folder: the show comes from the file name (the text before the mark, see
//    names::showNameFromFileName), the season from that folder;
//  - otherwise the folder that holds the file names the show (season from the name, else 1);
//  - a file directly in the location takes its show from its own name (season from the name,
//    else 1). A file with nothing before its mark is named by these rules only where a folder
//    names the show, and is nothing directly in the location.
//
// Films (no episode mark): the film is titled by the folder that holds it ("Heat (1995)"), also
// when that folder holds extras, samples or CD1/CD2 parts of the same film. A file directly in
// the location, or in a folder whose video files name two or more different titles
// (`folderNamesSeveralTitles`, see namesSeveralTitles), is a film of its own named from its file
// name (names::filmTitleFromFileName).
std::optional<MediaClassification> determineMediaType(const std::vector<std::string>& componentsBelowLocation,
                                                      bool folderNamesSeveralTitles = false);

// True when the video files of one folder (their file names) name two or more different films:
// such a folder is not a film folder. Names with an episode mark, and names that are nothing but
// a part or extra mark ("sample.mkv", "CD2.avi"), name no film. Two titles are the same film when
// their years do not differ and, compared without case and punctuation, one is the other or the
// other followed by further words ("Heat" and "Heat 1080p BluRay"): a folder of one film with its
// sample, trailer and parts stays one film.
bool namesSeveralTitles(const std::vector<std::string>& videoFileNames);

// The lower-case names of folders that hold photos, never walked by a scan.
bool isPhotoDirectoryName(std::string_view folderName);

// True when any component of `path` is a photo folder name (in any case).
bool isInPhotoDirectory(std::string_view path);

}  // namespace marquelle
