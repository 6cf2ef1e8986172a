/*
 * Decides from names alone, without touching the disk, whether a video is a film or an episode. A
 * virtual path is first split into its components below the location, and determineMediaType then
 * reads those from the top folder down to the file name. Its flag is the answer namesSeveralTitles
 * gives for the video files of the same folder, so that has to be worked out first. The photo
 * folder tests stand apart and serve to keep folders out. Nothing here holds state between calls.
 */
#include "library/MediaClassification.h"

#include <array>

#include "library/NameParsing.h"
#include "platform/Text.h"

namespace marquelle {

// Empty pieces are dropped, so leading, doubled or trailing slashes add no component:
// "/Root//TV/x.mkv" gives TV, x.mkv. An empty path, or one with the root alone, gives an empty
// list, for which determineMediaType returns nothing.
std::vector<std::string> componentsBelowLocation(std::string_view virtualPath) {
  std::vector<std::string> components;
  std::size_t start = 0;
  // start equals the size after a trailing slash; substr accepts that position and yields an empty
  // piece, which ends the loop.
  while (start <= virtualPath.size()) {
    const auto end = virtualPath.find('/', start);
    const auto piece = virtualPath.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) components.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!components.empty()) components.erase(components.begin());
  return components;
}

namespace {

MovieClassification filmNamedByFile(const std::string& fileName) {
  auto parsed = names::filmTitleFromFileName(fileName);
  if (parsed.title.empty()) {
    // Nothing but a mark ("Sample.mkv" directly in a location): the name is all there is.
    const auto dot = fileName.rfind('.');
    // A dot in first place is no extension separator: cutting there would leave an empty name.
    parsed = names::parseTitleAndYear(dot == std::string::npos || dot == 0 ? fileName : fileName.substr(0, dot));
  }
  return MovieClassification{std::move(parsed.title), parsed.year};
}

// Lower case, letters and digits only, words separated by single spaces.
std::string comparisonKey(std::string_view title) {
  const std::string lowered = text::toLower(title);
  std::string key;
  for (const char c : lowered) {
    // Bytes from 0x80 up count as letters, which keeps multi-byte UTF-8 characters whole.
    // "Spider-Man: 2" becomes "spider man 2".
    const bool word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80;
    if (word) {
      key.push_back(c);
    } else if (!key.empty() && key.back() != ' ') {
      key.push_back(' ');
    }
  }
  if (!key.empty() && key.back() == ' ') key.pop_back();
  return key;
}

struct NamedTitle {
  std::string key;
  std::optional<std::int64_t> year;
};

// A missing year agrees with any year. The shorter key must end at a word boundary of the longer:
// "heat" matches "heat 1080p bluray" but not "heater", where the next character is an e.
bool sameFilm(const NamedTitle& a, const NamedTitle& b) {
  if (a.year && b.year && *a.year != *b.year) return false;
  const auto& shorter = a.key.size() <= b.key.size() ? a.key : b.key;
  const auto& longer = a.key.size() <= b.key.size() ? b.key : a.key;
  return longer.compare(0, shorter.size(), shorter) == 0 &&
         (longer.size() == shorter.size() || longer[shorter.size()] == ' ');
}

}  // namespace

bool namesSeveralTitles(const std::vector<std::string>& videoFileNames) {
  std::vector<NamedTitle> titles;
  for (const auto& name : videoFileNames) {
    if (names::parseSeasonEpisode(name).episode) continue;
    const auto parsed = names::filmTitleFromFileName(name);
    NamedTitle title{comparisonKey(parsed.title), parsed.year};
    // An empty key would differ from every real title and make a film's own sample look like a
    // second film.
    if (title.key.empty()) continue;
    // Every earlier title is compared, since a match does not carry over: "Heat" without a year
    // matches both a 1995 and a 1986 "Heat", which differ from each other.
    for (const auto& earlier : titles) {
      if (!sameFilm(earlier, title)) return true;
    }
    titles.push_back(std::move(title));
  }
  return false;
}

std::optional<MediaClassification> determineMediaType(const std::vector<std::string>& components,
                                                      bool folderNamesSeveralTitles) {
  if (components.empty()) return std::nullopt;
  const std::size_t count = components.size();
  const std::string& fileName = components.back();
  const auto numbers = names::parseSeasonEpisode(fileName);

  if (numbers.episode) {
    const std::int64_t episode = *numbers.episode;
    if (count == 1) {
      // Directly in the location: no folder names the show.
      if (auto show = names::showNameFromFileName(fileName)) {
        return EpisodeClassification{std::move(*show), numbers.season.value_or(1), episode};
      }
      return std::nullopt;
    }
    const auto topSeason = names::parseSeasonNumber(components.front());
    // Starts at 1 because the show is named by the component above the match. The file name itself
    // takes part as the last index, so in TV/Show/Show S01E02.mkv its own season mark makes "Show"
    // the show.
    for (std::size_t index = 1; index < count; ++index) {
      const auto season = names::parseSeasonNumber(components[index]);
      if (!season) continue;
      if (index > 1 || !topSeason) return EpisodeClassification{components[index - 1], *season, episode};
      // The folder above is itself a season folder directly in the location: no show folder.
      // The season is the top folder's unless a deeper season folder gives one.
      if (auto show = names::showNameFromFileName(fileName)) {
        // A match at the last index came from the file name, and there the top folder wins:
        // "Season 2/Town S01E04.mkv" is season 2. In "Season 2/Season 3/Town S01E04.mkv" the
        // deeper folder gives season 3.
        return EpisodeClassification{std::move(*show), index == count - 1 ? *topSeason : *season, episode};
      }
      return EpisodeClassification{components[index - 1], *season, episode};
    }
    if (topSeason) {
      if (auto show = names::showNameFromFileName(fileName)) {
        return EpisodeClassification{std::move(*show), *topSeason, episode};
      }
    }
    // At least two components remain here, as a count of 1 has returned above. "Show/E07.mkv"
    // becomes Show, season 1, episode 7.
    return EpisodeClassification{components[count - 2], numbers.season.value_or(1), episode};
  }

  // The count test also guards the index below: with one component, count - 2 would wrap around.
  if (count == 1 || folderNamesSeveralTitles) return filmNamedByFile(fileName);
  auto parsed = names::parseTitleAndYear(components[count - 2]);
  return MovieClassification{std::move(parsed.title), parsed.year};
}

bool isPhotoDirectoryName(std::string_view folderName) {
  // Entries must be lower case, as the folder name is lowered before the comparison. The whole
  // name has to match, so "Photos 2019" is not a photo folder.
  static constexpr std::array<std::string_view, 3> kNames = {"photos library.photoslibrary", "pictures", "photos"};
  const std::string lowered = text::toLower(folderName);
  for (const auto name : kNames) {
    if (lowered == name) return true;
  }
  return false;
}

bool isInPhotoDirectory(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find('/', start);
    const auto piece = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty() && isPhotoDirectoryName(piece)) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace marquelle
