#include <gtest/gtest.h>

#include "ui/ScanStateThrottle.h"

namespace marquelle::ui {
namespace {

using namespace std::chrono_literals;
using Clock = ScanStateThrottle::Clock;

ScannerState discovering(const std::string& path) { return ScannerState{std::nullopt, path, std::nullopt}; }
ScannerState item(std::int64_t index, std::int64_t total = 2000) {
  return ScannerState{ScanProgress{"/m/" + std::to_string(index) + ".mkv", index, total, false}, std::nullopt,
                      std::nullopt};
}
ScannerState complete(std::int64_t total = 2000) {
  return ScannerState{ScanProgress{"", total, total, true}, std::nullopt, std::nullopt};
}

std::vector<std::int64_t> shownItems(const std::vector<ScannerState>& states) {
  std::vector<std::int64_t> shown;
  for (const auto& state : states) {
    shown.push_back(state.currentProgress ? state.currentProgress->filesScanned : -1);
  }
  return shown;
}

// A first scan of 2,000 files publishes 2,000 progress values; the window shows a few a second,
// and every change of phase in order and at once.
TEST(ScanStateThrottleTest, ItemProgressIsMergedAndShownAFewTimesASecond) {
  ScanStateThrottle throttle(250ms);
  const auto start = Clock::now();
  std::optional<Clock::duration> retryIn;

  EXPECT_TRUE(throttle.push(discovering("/m")));
  EXPECT_EQ(throttle.take(start, retryIn), std::vector<ScannerState>{discovering("/m")});
  EXPECT_FALSE(retryIn);

  // The first item is a change of phase: at once.
  EXPECT_TRUE(throttle.push(item(1)));
  EXPECT_EQ(shownItems(throttle.take(start + 1ms, retryIn)), std::vector<std::int64_t>{1});

  // The next ones within the interval wait, merged into one; only the first asks for a take.
  EXPECT_TRUE(throttle.push(item(2)));
  for (std::int64_t i = 3; i <= 500; ++i) EXPECT_FALSE(throttle.push(item(i)));
  EXPECT_TRUE(throttle.take(start + 10ms, retryIn).empty());
  ASSERT_TRUE(retryIn);
  EXPECT_EQ(*retryIn, 241ms);
  for (std::int64_t i = 501; i <= 900; ++i) EXPECT_FALSE(throttle.push(item(i)));
  EXPECT_EQ(shownItems(throttle.take(start + 251ms, retryIn)), std::vector<std::int64_t>{900});
  EXPECT_FALSE(retryIn);

  // Completion arrives at once, even right after a progress; the progress queued before it is
  // passed over.
  EXPECT_TRUE(throttle.push(item(1999)));
  EXPECT_TRUE(throttle.push(complete()));
  EXPECT_EQ(shownItems(throttle.take(start + 260ms, retryIn)), std::vector<std::int64_t>{2000});
  EXPECT_TRUE(throttle.take(start + 260ms, retryIn).empty());
  EXPECT_TRUE(throttle.push(ScannerState{}));
  EXPECT_EQ(throttle.take(start + 261ms, retryIn), std::vector<ScannerState>{ScannerState{}});
}

TEST(ScanStateThrottleTest, EveryPhaseOfAShortScanIsShownInOrder) {
  ScanStateThrottle throttle(250ms);
  std::optional<Clock::duration> retryIn;
  // All published before the window takes anything: the first value of each phase shows, a later
  // progress that a change of phase follows does not.
  for (const auto& state : {discovering("/a"), discovering("/b"), ScannerState{}, item(1, 2), item(2, 2),
                            complete(2), ScannerState{}}) {
    throttle.push(state);
  }
  EXPECT_EQ(throttle.take(Clock::now(), retryIn),
            (std::vector<ScannerState>{discovering("/a"), discovering("/b"), ScannerState{}, item(1, 2), complete(2),
                                       ScannerState{}}));
  EXPECT_FALSE(retryIn);
}

}  // namespace
}  // namespace marquelle::ui
