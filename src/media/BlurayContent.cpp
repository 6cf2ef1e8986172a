/*
 * Sorts the title lengths from longest to shortest and judges from them whether a disc holds a
 * film or episodes.
 */
#include "media/BlurayContent.h"

#include <algorithm>
#include <functional>

namespace marquelle {

BlurayContentType classifyBlurayContent(const std::vector<BlurayTitleInfo>& titles) {
  if (titles.empty()) return BlurayContentType::ambiguous;
  if (titles.size() == 1) return BlurayContentType::movie;

  std::vector<double> durations;
  durations.reserve(titles.size());
  for (const BlurayTitleInfo& title : titles) durations.push_back(title.durationSeconds);
  std::sort(durations.begin(), durations.end(), std::greater<>());

  const double longest = durations[0];
  const double second = durations[1];
  // Lengths of 7200 and 3000 pass, as 6000 is below 7200; exactly double does not.
  if (second > 0 && 2 * second < longest) return BlurayContentType::movie;

  constexpr double kMinimumEpisodeSeconds = 600;
  // Lengths 3000, 2700, 2600 and 600 give 2600, so 1300 to 3900 counts as alike and three titles
  // match.
  const double reference = durations[durations.size() / 2];
  const auto alike = std::count_if(durations.begin(), durations.end(), [reference](double d) {
    return d >= kMinimumEpisodeSeconds && d >= 0.5 * reference && d <= 1.5 * reference;
  });
  return alike >= 2 ? BlurayContentType::tvSeason : BlurayContentType::ambiguous;
}

}  // namespace marquelle
