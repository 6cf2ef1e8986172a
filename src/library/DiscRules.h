#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/BlurayDiscReader.h"

// How the scanner reads a Blu-ray season disc: which titles are episodes, and the show and season
// from the disc folder's path. Pure functions; the folder rules take only the components below the
// disc's location root (the disc folder's own name last), never the location's name or above.
namespace marquelle::discs {

// Titles of at least 120 s are what the scanner considers on a disc.
inline constexpr std::uint32_t kMinimumTitleSeconds = 120;

// The titles that have an episode's length, in the order given: at least 600 s and within 0.5 to
// 1.5 times the median length (bounds inclusive; the upper middle value for an even count, every
// title counted). Fewer than two titles are returned unchanged; a length that is not a number is
// dropped.
std::vector<BlurayTitleInfo> filterEpisodeLengthTitles(const std::vector<BlurayTitleInfo>& titles);

struct ShowAndSeason {
  std::string showName;
  std::int64_t season = 1;
  bool operator==(const ShowAndSeason&) const = default;
};

// The deepest season-like component with a parent below the location gives the season, and that
// parent, unchanged, the show name. Without one, the title read from the disc folder's name (its
// year dropped) and season 1.
ShowAndSeason parseDiscShowAndSeason(const std::vector<std::string>& componentsBelowLocation);

// True when some component (the disc folder's own name included) names a season.
bool pathNamesSeason(const std::vector<std::string>& componentsBelowLocation);

}  // namespace marquelle::discs
