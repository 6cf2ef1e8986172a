/*
 * Checks the token arithmetic of RateLimiter on a clock the test controls, so that waits of
 * seconds cost no real time. In the sequential tests a sleep moves the fake time forward by
 * itself; in the threaded ones the test first waits until the callers sleep, then moves the time
 * or requests a stop. The last test runs on the limiter's default clock to show that a real wait
 * can be cut short.
 */
#include <thread>

#include <gtest/gtest.h>

#include "ProviderTestSupport.h"
#include "providers/RateLimiter.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;
using testing::FakeLimiterClock;

TEST(RateLimiter, CapacityIsTwiceTheRateRoundedUpAndBadRatesAreRefused) {
  // Twice the rate, rounded up: 0.3 gives 0.6 and so 1, while 2.5 gives exactly 5.
  const std::pair<double, std::int64_t> cases[] = {{0.3, 1}, {0.5, 1}, {1.0, 2}, {2.5, 5}};
  for (const auto& [rate, capacity] : cases) {
    EXPECT_EQ(RateLimiter(rate, std::make_shared<FakeLimiterClock>()).bucketCapacity(), capacity) << rate;
  }
  for (const double rate : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan(""), 1e-9}) {
    EXPECT_THROW(RateLimiter(rate, std::make_shared<FakeLimiterClock>()), std::invalid_argument) << rate;
  }
}

TEST(RateLimiter, BurstOfTwoThenOnePerSecond) {
  auto clock = std::make_shared<FakeLimiterClock>();
  RateLimiter limiter(1.0, clock);
  std::vector<double> released;
  for (int i = 0; i < 5; ++i) {
    limiter.acquire();
    released.push_back(clock->secondsSinceStart());
  }
  EXPECT_EQ(released, (std::vector<double>{0, 0, 1, 2, 3}));
}

TEST(RateLimiter, RefillIsProportionalAndCapped) {
  auto clock = std::make_shared<FakeLimiterClock>();
  RateLimiter limiter(1.0, clock);
  limiter.acquire();
  limiter.acquire();
  EXPECT_DOUBLE_EQ(limiter.availableTokens(), 0.0);

  clock->advance(500ms);
  limiter.acquire();  // half a token accrued: waits the other half
  ASSERT_EQ(clock->sleeps().size(), 1u);
  EXPECT_EQ(clock->sleeps().back(), std::chrono::nanoseconds(500ms));
  EXPECT_NEAR(limiter.availableTokens(), 0.0, 1e-9);

  clock->advance(2s);
  limiter.acquire();
  EXPECT_DOUBLE_EQ(limiter.availableTokens(), 1.0);  // refilled to exactly 2, one taken
  // Ten seconds would make 1 + 10 = 11 tokens; the cap holds the bucket at 2 and the call takes
  // one.
  clock->advance(10s);
  limiter.acquire();
  EXPECT_DOUBLE_EQ(limiter.availableTokens(), 1.0);  // a long silence adds nothing beyond the capacity
  EXPECT_EQ(limiter.lastRefillTime(), clock->now());
}

TEST(RateLimiter, CallersWaitingTogetherLeaveADebtTheNextCallerRepays) {
  auto clock = std::make_shared<FakeLimiterClock>(/*autoAdvance=*/false);
  RateLimiter limiter(1.0, clock);
  limiter.acquire();
  limiter.acquire();

  std::vector<std::jthread> callers;
  for (int i = 0; i < 3; ++i) callers.emplace_back([&] { limiter.acquire(); });
  ASSERT_TRUE(clock->waitForSleepers(3));
  for (const auto wait : clock->sleeps()) EXPECT_EQ(wait, std::chrono::nanoseconds(1s));
  clock->advance(1s);
  callers.clear();  // all three released together
  // One second brings one token and the three callers take one each: 0 + 1 - 3 = -2. The fourth
  // must wait for three tokens to get from -2 to 1, hence 3 s.
  EXPECT_NEAR(limiter.availableTokens(), -2.0, 1e-9);

  std::jthread fourth([&] { limiter.acquire(); });
  ASSERT_TRUE(clock->waitForSleepers(1));
  EXPECT_EQ(clock->sleeps().back(), std::chrono::nanoseconds(3s));
  // The fourth thread is joined at the end of the scope and its acquire has no stop token, so
  // without this step the join would not return.
  clock->advance(3s);
}

TEST(RateLimiter, StoppedWaitEndsAtOnceButTakesItsToken) {
  auto clock = std::make_shared<FakeLimiterClock>(/*autoAdvance=*/false);
  RateLimiter limiter(1.0, clock);
  limiter.acquire();
  limiter.acquire();
  std::stop_source stop;
  std::jthread caller([&] { limiter.acquire(stop.get_token()); });
  ASSERT_TRUE(clock->waitForSleepers(1));
  stop.request_stop();
  caller.join();
  // The fake time never moved, so nothing was refilled: 0 - 1 = -1.
  EXPECT_DOUBLE_EQ(limiter.availableTokens(), -1.0);
}

TEST(RateLimiter, RealClockSleepEndsOnStop) {
  RateLimiter limiter(0.001);  // capacity 1, then a wait of 1000 s
  limiter.acquire();
  std::stop_source stop;
  std::jthread caller([&] { limiter.acquire(stop.get_token()); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  caller.join();  // returns long before the 1000 s wait
  EXPECT_LT(limiter.availableTokens(), 0.1);
}

}  // namespace
}  // namespace marquelle
