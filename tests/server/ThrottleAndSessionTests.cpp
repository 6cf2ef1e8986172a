/*
 * Checks how the login throttler delays repeated failures, how client sessions are created and
 * replaced, and how the advertiser forms host names and obeys the loopback switch. Throttler
 * coroutines run on a local io_context in the test's own thread, one at a time through run() or
 * together where their order matters. Waits are real and measured on the steady clock, so most
 * ceilings are small; record expiry follows a clock the test moves by hand.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "sessions/AuthenticationThrottler.h"
#include "sessions/ClientSessionManager.h"

namespace marquelle {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> work) {
  // The future is read only after io.run() has returned, so get() finds the result ready and
  // rethrows what the coroutine threw.
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  // A context that ran out of work stays stopped: without this, a second call in one test would
  // return from run() at once and get() would block forever.
  io.restart();
  io.run();
  return future.get();
}

double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(AuthenticationThrottlerTest, FirstAttemptIsNotDelayedAndOneFailureCostsOneSecond) {
  asio::io_context io;
  auto throttler = std::make_shared<AuthenticationThrottler>();
  EXPECT_EQ(run(io, throttler->delayIfNeeded("10.0.0.1")), 0.0);

  throttler->recordFailure("10.0.0.1");
  const auto start = SteadyClock::now();
  EXPECT_EQ(run(io, throttler->delayIfNeeded("10.0.0.1")), 1.0);
  // The returned number alone would not prove that the coroutine really waited.
  EXPECT_GE(seconds(SteadyClock::now() - start), 0.99);
  // Other addresses are not affected.
  EXPECT_EQ(run(io, throttler->delayIfNeeded("10.0.0.2")), 0.0);
}

TEST(AuthenticationThrottlerTest, DelayDoublesUpToTheCeiling) {
  asio::io_context io;
  // A small ceiling keeps the test fast; the doubling below it is the same.
  auto throttler = std::make_shared<AuthenticationThrottler>(AuthenticationThrottler::Options{0.004, 900.0, {}});
  // Doubling from one second would reach 512 s at the tenth failure; the ceiling caps the wait but
  // not the count, which still reads 10.
  for (int i = 0; i < 10; ++i) {
    throttler->recordFailure("unknown");
  }
  EXPECT_EQ(throttler->record("unknown")->failureCount, 10);
  EXPECT_EQ(run(io, throttler->delayIfNeeded("unknown")), 0.004);
}

TEST(AuthenticationThrottlerTest, SuccessClearsAndOldRecordsExpireOnlyWhenChecked) {
  asio::io_context io;
  auto now = std::chrono::system_clock::now();
  // The clock reads the local variable by reference, so moving it forward ages the records without
  // waiting.
  auto throttler = std::make_shared<AuthenticationThrottler>(
      AuthenticationThrottler::Options{8.0, 900.0, [&] { return now; }});
  throttler->recordFailure("a");
  throttler->recordFailure("b");
  throttler->recordSuccess("a");
  // Success for an address without a record must do no harm.
  throttler->recordSuccess("never-failed");
  EXPECT_FALSE(throttler->record("a"));

  // Expiry is strict: at 900 s the record stays, at 901 s it goes. The check for "c" prunes the
  // record of "b", so pruning is not limited to the address asked about.
  now += std::chrono::seconds(900);
  EXPECT_EQ(run(io, throttler->delayIfNeeded("c")), 0.0);
  EXPECT_TRUE(throttler->record("b")) << "exactly 900 s old stays";

  now += std::chrono::seconds(1);
  EXPECT_TRUE(throttler->record("b")) << "no pruning without a delay check";
  EXPECT_EQ(run(io, throttler->delayIfNeeded("c")), 0.0);
  EXPECT_FALSE(throttler->record("b"));
  // Counting starts afresh after expiry: 1, not 2.
  throttler->recordFailure("b");
  EXPECT_EQ(throttler->record("b")->failureCount, 1);
}

TEST(AuthenticationThrottlerTest, ParallelAttemptsFromOneAddressQueueAndPayEachDelay) {
  asio::io_context io;
  auto throttler = std::make_shared<AuthenticationThrottler>(AuthenticationThrottler::Options{0.1, 900.0, {}});
  throttler->recordFailure("10.1.1.1");

  // Needs no lock: all three coroutines run on the thread that calls io.run().
  std::vector<std::pair<std::string, double>> events;
  const auto start = SteadyClock::now();
  // The name is taken by value because the body starts only in io.run(), when the caller's
  // temporary is gone.
  auto guess = [&](std::string name) -> asio::awaitable<void> {
    auto attempt = co_await throttler->beginAttempt("10.1.1.1");
    events.emplace_back(name, seconds(SteadyClock::now() - start));
    attempt.recordFailure();
  };
  auto other = [&]() -> asio::awaitable<void> {
    auto attempt = co_await throttler->beginAttempt("10.9.9.9");  // another address is not held back
    events.emplace_back("other", seconds(SteadyClock::now() - start));
    attempt.recordSuccess();
  };
  // The lambdas outlive io.run(): their coroutines refer to them.
  asio::co_spawn(io, guess("first"), asio::detached);
  asio::co_spawn(io, guess("second"), asio::detached);
  asio::co_spawn(io, other(), asio::detached);
  io.run();

  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "other");
  EXPECT_LT(events[0].second, 0.09);
  EXPECT_EQ(events[1].first, "first");
  EXPECT_EQ(events[2].first, "second");
  // One earlier failure makes the first guess wait 0.1 s; its own failure makes the second wait
  // another 0.1 s, about 0.2 s in total.
  EXPECT_GE(events[2].second, 0.19) << "the second guess waited for the first and then its own delay";
  // The failure recorded up front plus one from each guess.
  EXPECT_EQ(throttler->record("10.1.1.1")->failureCount, 3);
}

TEST(ClientSessionManagerTest, CreateReplaceRemove) {
  ClientSessionManager sessions;
  EXPECT_FALSE(sessions.session("client-1"));
  sessions.createSession("client-1", "device-a", "Phone");
  const auto first = sessions.session("client-1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isAuthenticated);
  // The same client again replaces its session, and the line break in the name is stored
  // unchanged.
  sessions.createSession("client-1", "device-b", "Tablet\nINFO forged");
  const auto second = sessions.session("client-1");
  EXPECT_EQ(second->deviceName, "Tablet\nINFO forged");
  EXPECT_EQ(second->deviceIdentifier, "device-b");
  EXPECT_GE(second->authenticatedAt, first->authenticatedAt);
  EXPECT_EQ(sessions.sessionCount(), 1u);
  sessions.removeSession("client-1");
  // Removing a session that is already gone must be harmless.
  sessions.removeSession("client-1");
  EXPECT_FALSE(sessions.session("client-1"));
}

}  // namespace
}  // namespace marquelle

#include "server/ServiceAdvertiser.h"

namespace marquelle {
namespace {

// Outer whitespace is trimmed and a bare name gains ".local"; a name with a domain is kept, and an
// empty one or one with an inner space gives no result.
TEST(ServiceAdvertiserTest, HostNameForTheLocalNetwork) {
  EXPECT_EQ(localNetworkHostName("media-box"), "media-box.local");
  EXPECT_EQ(localNetworkHostName("  media-box\n"), "media-box.local");
  EXPECT_EQ(localNetworkHostName("media-box.lan"), "media-box.lan");
  EXPECT_EQ(localNetworkHostName(""), std::nullopt);
  EXPECT_EQ(localNetworkHostName("my box"), std::nullopt);
}

TEST(ServiceAdvertiserTest, NothingIsAdvertisedWhenTrafficMustStayOnLoopback) {
  // The test harness sets MARQUELLE_LOOPBACK_ONLY=1 (set here too for direct runs); no Avahi
  // client may be created then.
  ::setenv("MARQUELLE_LOOPBACK_ONLY", "1", 1);
  EXPECT_EQ(makeServiceAdvertiser(), nullptr);
}

}  // namespace
}  // namespace marquelle
