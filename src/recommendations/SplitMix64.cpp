/*
 * Picks a list index at random in proportion to its weight, by adding up weights until the sum
 * reaches a scaled draw.
 */
#include "recommendations/SplitMix64.h"

#include <cmath>

namespace marquelle {

std::size_t weightedRandomIndex(const std::vector<double>& weights, std::uint64_t& rngState) {
  if (weights.empty()) return 0;
  const auto usable = [](double weight) { return std::isfinite(weight) && weight > 0 ? weight : 0.0; };
  double sum = 0;
  for (const double weight : weights) sum += usable(weight);
  if (sum > 0) {
    // The draw as the nearest double, scaled into [0, 1].
    const double u = static_cast<double>(splitMix64Next(rngState)) * 0x1p-64;
    const double target = sum * u;
    double running = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
      running += usable(weights[i]);
      // With weights {1, 3} and u = 0.5 the target is 2: the sum 1 falls short, then 4 reaches it,
      // giving index 1.
      if (target <= running) return i;
    }
    return weights.size() - 1;
  }
  if (weights.size() == 1) return 0;
  return static_cast<std::size_t>(splitMix64Next(rngState) % weights.size());
}

}  // namespace marquelle
