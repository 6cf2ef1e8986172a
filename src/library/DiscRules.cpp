#include "library/DiscRules.h"

#include <algorithm>
#include <cmath>

#include "library/NameParsing.h"

namespace marquelle::discs {

std::vector<BlurayTitleInfo> filterEpisodeLengthTitles(const std::vector<BlurayTitleInfo>& titles) {
  if (titles.size() < 2) return titles;
  std::vector<double> lengths;
  lengths.reserve(titles.size());
  for (const auto& title : titles) lengths.push_back(title.durationSeconds);
  // NaN has no place in an ordering: sort the numbers and leave NaNs at the end.
  std::sort(lengths.begin(), lengths.end(), [](double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  const double median = lengths[lengths.size() / 2];
  std::vector<BlurayTitleInfo> kept;
  for (const auto& title : titles) {
    const double length = title.durationSeconds;
    if (length >= 600.0 && length >= 0.5 * median && length <= 1.5 * median) kept.push_back(title);
  }
  return kept;
}

ShowAndSeason parseDiscShowAndSeason(const std::vector<std::string>& components) {
  for (std::size_t i = components.size(); i-- > 1;) {
    if (const auto season = names::parseSeasonNumber(components[i])) return {components[i - 1], *season};
  }
  if (components.empty()) return {"", 1};
  return {names::parseTitleAndYear(components.back()).title, 1};
}

bool pathNamesSeason(const std::vector<std::string>& components) {
  return std::any_of(components.begin(), components.end(),
                     [](const std::string& component) { return names::parseSeasonNumber(component).has_value(); });
}

}  // namespace marquelle::discs
