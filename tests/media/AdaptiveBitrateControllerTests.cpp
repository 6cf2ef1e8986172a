/*
 * Checks how the controller turns buffer levels and measured throughput into a new bitrate, or
 * into no change. The table test writes the current and smoothed bitrates straight into a
 * controller and sends it one report, so no row depends on another. The cooldown test sends
 * several reports to one controller with made-up times, so nothing has to sleep.
 */
#include <gtest/gtest.h>

#include "media/AdaptiveBitrateController.h"

namespace marquelle {
namespace {

using Clock = AdaptiveBitrateController::Clock;
using namespace std::chrono_literals;

// The worked examples: a fresh controller with a 10 Mbps maximum, put into the stated state.
struct Example {
  std::string name;
  std::int64_t current;
  double ewma;
  double videoBuffer;
  double audioBuffer;
  // Zero and negative values both count as no measurement, which stops a healthy rise but not a
  // high-buffer one.
  std::int64_t throughput;
  // Empty when the current bitrate is held. The smoothed value may still move: in the ceiling row
  // it goes from 3.9 to 4.0 Mbps, a step of only 2.6 per cent.
  std::optional<std::int64_t> result;
  double ewmaAfter;
};

TEST(AdaptiveBitrateController, WorkedExamples) {
  // The rows at 0.5, 1.5 and 5.0 s leave audio at 0.0, so they also show that an empty audio
  // buffer alone makes no emergency. With throughput 0, holding means healthy and rising means
  // high.
  const std::vector<Example> examples = {
      {"emergency", 2'000'000, 2e6, 0.3, 0.2, 5'000'000, 1'700'000, 1.7e6},
      {"healthy increase quantised down", 1'700'000, 1.7e6, 3.0, 3.0, 5'000'000, 1'900'000, 1.9e6},
      {"ceiling then suppressed", 3'900'000, 3.9e6, 3.0, 3.0, 5'000'000, std::nullopt, 4.0e6},
      {"high clamps to the maximum", 9'500'000, 9.5e6, 6.0, 6.0, 0, 10'000'000, 10e6},
      {"low at exactly five per cent", 2'000'000, 2e6, 1.0, 0.4, 3'000'000, 1'900'000, 1.91e6},
      {"healthy without throughput holds", 2'000'000, 2e6, 3.0, 3.0, 0, std::nullopt, 2e6},
      {"healthy with negative throughput holds", 2'000'000, 2e6, 3.0, 3.0, -7, std::nullopt, 2e6},
      {"no headroom holds", 2'000'000, 2e6, 3.0, 3.0, 2'200'000, std::nullopt, 2e6},
      {"at the throughput ceiling holds", 2'000'000, 2e6, 3.0, 3.0, 2'500'000, std::nullopt, 2e6},
      {"emergency at the minimum is suppressed", 500'000, 5e5, 0.1, 0.1, 5'000'000, std::nullopt, 5e5},
      {"0.5 s is low", 2'000'000, 2e6, 0.5, 0.0, 0, 1'900'000, 1.91e6},
      {"1.5 s is healthy", 2'000'000, 2e6, 1.5, 0.0, 0, std::nullopt, 2e6},
      {"5.0 s is high", 2'000'000, 2e6, 5.0, 0.0, 0, 2'300'000, 2.3e6},
      {"at the maximum a high buffer changes nothing", 10'000'000, 10e6, 9.0, 9.0, 0, std::nullopt, 10e6},
  };
  for (const Example& e : examples) {
    SCOPED_TRACE(e.name);
    AdaptiveBitrateController controller(AdaptiveBitrateController::Config::forOutputSize(1920, 1080));
    controller.currentBitrateBps = e.current;
    controller.ewmaBitrateBps = e.ewma;
    const auto now = Clock::now();
    EXPECT_EQ(controller.processReport(e.videoBuffer, e.audioBuffer, e.throughput, now), e.result);
    EXPECT_NEAR(controller.ewmaBitrateBps, e.ewmaAfter, 1.0);
    EXPECT_EQ(controller.currentBitrateBps, e.result.value_or(e.current));
    // A held change must not start the cooldown, or it would delay the next real one.
    EXPECT_EQ(controller.lastAdjustmentTime.has_value(), e.result.has_value());
    EXPECT_EQ(controller.reportCount, 1u);
  }
}

TEST(AdaptiveBitrateController, CooldownHoldsEverythingButEmergencies) {
  AdaptiveBitrateController controller;
  const auto start = Clock::now();
  EXPECT_EQ(controller.processReport(0.3, 0.2, 5'000'000, start), 1'700'000);
  // Two seconds is a healthy level, so only the cooldown stops a rise here.
  EXPECT_EQ(controller.processReport(2.0, 2.0, 5'000'000, start + 1s), std::nullopt);
  EXPECT_EQ(controller.currentBitrateBps, 1'700'000);
  EXPECT_EQ(controller.reportCount, 2u);
  // An emergency is never held back.
  EXPECT_TRUE(controller.processReport(0.1, 0.1, 5'000'000, start + 2s));
  // After the cooldown from the last applied change, a healthy report rises again.
  const std::int64_t before = controller.currentBitrateBps;
  // The emergency at 2 s restarted the cooldown, so this report comes 4.001 s after the last
  // change, not 6.001 s.
  const auto rise = controller.processReport(3.0, 3.0, 5'000'000, start + 6s + 1ms);
  ASSERT_TRUE(rise);
  EXPECT_GT(*rise, before);
  EXPECT_EQ(*rise % 100'000, 0);
}

TEST(AdaptiveBitrateController, MaximumByOutputSize) {
  EXPECT_EQ(AdaptiveBitrateController::Config::forOutputSize(3840, 2160).maxBitrateBps, 20'000'000);
  EXPECT_EQ(AdaptiveBitrateController::Config::forOutputSize(1920, 1080).maxBitrateBps, 10'000'000);
  EXPECT_EQ(AdaptiveBitrateController::Config::forOutputSize(1280, 720).maxBitrateBps, 6'000'000);
  // One column short of 1280 drops to the lowest maximum, and a size of zero gets the same.
  EXPECT_EQ(AdaptiveBitrateController::Config::forOutputSize(1279, 720).maxBitrateBps, 3'000'000);
  EXPECT_EQ(AdaptiveBitrateController::Config::forOutputSize(0, 0).maxBitrateBps, 3'000'000);
}

}  // namespace
}  // namespace marquelle
