#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace marquelle {

// One draw of the SplitMix64 generator over `state` (advanced in place). A session's rounds are
// reproducible from its seed because every random choice goes through this, in a fixed order.
inline std::uint64_t splitMix64Next(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// An index into `weights` chosen with probability proportional to its weight; a weight that is not
// a finite number above 0 counts as 0. Draws once, except for an empty list (0) and a single
// weight that counts as 0 (0), which draw nothing. With every weight 0 the index is uniform.
std::size_t weightedRandomIndex(const std::vector<double>& weights, std::uint64_t& rngState);

}  // namespace marquelle
