#include "library/MediaClassification.h"

#include <array>

#include "library/NameParsing.h"
#include "platform/Text.h"

namespace marquelle {

std::vector<std::string> componentsBelowLocation(std::string_view virtualPath) {
  std::vector<std::string> components;
  std::size_t start = 0;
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

std::optional<MediaClassification> determineMediaType(const std::vector<std::string>& components) {
  if (components.empty()) return std::nullopt;
  const std::string& fileName = components.back();
  const auto numbers = names::parseSeasonEpisode(fileName);

  if (numbers.episode) {
    for (std::size_t index = 1; index < components.size(); ++index) {
      if (const auto season = names::parseSeasonNumber(components[index])) {
        return EpisodeClassification{components[index - 1], *season, *numbers.episode};
      }
    }
  }
  if (components.size() < 2) {
    if (numbers.episode) return std::nullopt;
    const auto dot = fileName.rfind('.');
    const auto parsed = names::parseTitleAndYear(dot == std::string::npos || dot == 0 ? fileName
                                                                                      : fileName.substr(0, dot));
    if (parsed.title.empty()) return std::nullopt;
    return MovieClassification{parsed.title, parsed.year};
  }
  const std::string& folder = components[components.size() - 2];
  if (numbers.episode) {
    return EpisodeClassification{folder, numbers.season.value_or(1), *numbers.episode};
  }
  auto parsed = names::parseTitleAndYear(folder);
  return MovieClassification{std::move(parsed.title), parsed.year};
}

bool isPhotoDirectoryName(std::string_view folderName) {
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
