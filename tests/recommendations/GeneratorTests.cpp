#include <cmath>
#include <limits>

#include "RecommendationTestSupport.h"
#include "recommendations/SplitMix64.h"

namespace marquelle::testing {
namespace {

TEST(SplitMix64, ReproducesTheReferenceSequence) {
  const struct {
    std::uint64_t seed;
    std::vector<std::uint64_t> draws;
  } cases[] = {
      {0, {0xE220A8397B1DCDAFULL, 0x6E789E6AA1B965F4ULL, 0x06C45D188009454FULL, 0xF88BB8A8724C81ECULL,
           0x1B39896A51A8749BULL}},
      {1234567, {0x599ED017FB08FC85ULL, 0x2C73F08458540FA5ULL, 0x883EBCE5A3F27C77ULL, 0x3FBEF740E9177B3FULL,
                 0xE3B8346708CB5ECDULL}},
      // The state wraps modulo 2^64.
      {0xFFFFFFFFFFFFFFFFULL, {0xE4D971771B652C20ULL, 0xE99FF867DBF682C9ULL, 0x382FF84CB27281E9ULL,
                               0x6D1DB36CCBA982D2ULL, 0xB4A0472E578069AEULL}},
  };
  for (const auto& c : cases) {
    std::uint64_t state = c.seed;
    for (const auto expected : c.draws) EXPECT_EQ(splitMix64Next(state), expected) << "seed " << c.seed;
    EXPECT_EQ(state, c.seed + 5 * 0x9E3779B97F4A7C15ULL);
  }
}

TEST(WeightedRandomIndex, DrawsOnlyWhenThereIsAChoice) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::vector<double> weights;
    std::uint64_t seed;
    std::size_t index;
    int draws;
  } cases[] = {
      {{}, 0, 0, 0},
      {{0}, 0, 0, 0},
      {{nan}, 0, 0, 0},
      {{5}, 0, 0, 1},  // a single usable weight still spends its draw
      // No usable weight: the draw modulo the count (seed 0's first draw is odd).
      {{0, 0}, 0, 1, 1},
      {{-1, nan, inf}, 0, 0xE220A8397B1DCDAFULL % 3, 1},
      // A weight that is not a finite positive number never wins against a real one.
      {{1, nan}, 0, 0, 1},
      {{1, nan}, 1, 0, 1},
      {{nan, 1}, 0, 1, 1},
      {{0, inf, 2}, 3, 2, 1},
      // Seed 0's first draw is 0.883 of the range: target 40.6 of 46 falls on the third weight.
      {{24, 12, 8, 2}, 0, 2, 1},
      {{24, 12, 8, 2}, 1, 1, 1},
      {{24, 12, 8, 2}, 3, 0, 1},
  };
  for (const auto& c : cases) {
    std::uint64_t state = c.seed;
    EXPECT_EQ(weightedRandomIndex(c.weights, state), c.index) << ::testing::PrintToString(c.weights);
    EXPECT_EQ(state, c.seed + static_cast<std::uint64_t>(c.draws) * 0x9E3779B97F4A7C15ULL)
        << ::testing::PrintToString(c.weights);
  }
}

TEST(WeightedRandomIndex, FollowsTheWeightsOverManyDraws) {
  std::uint64_t state = 99;
  std::vector<int> hits(3);
  for (int i = 0; i < 30000; ++i) ++hits[weightedRandomIndex({1, 0, 3}, state)];
  EXPECT_EQ(hits[1], 0);
  EXPECT_NEAR(hits[0] / 30000.0, 0.25, 0.02);
  EXPECT_NEAR(hits[2] / 30000.0, 0.75, 0.02);
}

}  // namespace
}  // namespace marquelle::testing
