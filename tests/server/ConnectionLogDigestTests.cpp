#include <chrono>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/ConnectionLogDigest.h"
#include "support/LogCapture.h"
#include "support/HangCap.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;

const ConnectionLogDigest::Kind kRefused{"Refused connections"};
const ConnectionLogDigest::Kind kIdle{"Idle connections"};

TEST(ConnectionLogDigestTest, TheFirstEventOfAKindPerAddressIsShownAndTheRestCountedUntilTheIntervalEnds) {
  testing::LogCapture log;
  boost::asio::io_context io;  // never run: the interval ends by flush() here
  auto digest = ConnectionLogDigest::make(AppLogger("Listener"), io.get_executor(), {std::chrono::hours(1), 2});

  EXPECT_TRUE(digest->note(kRefused, "10.0.0.1"));
  EXPECT_FALSE(digest->note(kRefused, "10.0.0.1"));
  EXPECT_FALSE(digest->note(kRefused, "10.0.0.1"));
  EXPECT_TRUE(digest->note(kIdle, "10.0.0.1"));  // each kind on its own
  EXPECT_TRUE(digest->note(kRefused, "10.0.0.2"));
  // Beyond two addresses per kind, events are counted together.
  EXPECT_FALSE(digest->note(kRefused, "10.0.0.3"));
  EXPECT_FALSE(digest->note(kRefused, "10.0.0.4"));
  // Lines decided later: shown once, the others counted when they turn out not to be worth it.
  EXPECT_TRUE(digest->show(kIdle, "10.0.0.2"));
  EXPECT_FALSE(digest->show(kIdle, "10.0.0.2"));
  digest->count(kIdle, "10.0.0.2");
  EXPECT_TRUE(log.lines().empty());

  digest->flush();
  const std::vector<std::string> summary = log.lines();
  ASSERT_EQ(summary.size(), 3u) << ::testing::PrintToString(summary);
  EXPECT_TRUE(log.contains("Refused connections from 10.0.0.1: 2 more in the last 3600 s, not logged one by one"));
  EXPECT_TRUE(log.contains("Refused connections from other addresses: 2 in the last 3600 s, not logged one by one"));
  EXPECT_TRUE(log.contains("Idle connections from 10.0.0.2: 1 more in the last 3600 s, not logged one by one"));

  // A new interval shows each address's first event again; an empty one writes nothing.
  EXPECT_TRUE(digest->note(kRefused, "10.0.0.1"));
  log.clear();
  digest->flush();
  digest->flush();
  EXPECT_TRUE(log.lines().empty());
}

TEST(ConnectionLogDigestTest, TheIntervalEndsByItself) {
  testing::LogCapture log;
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto digest = ConnectionLogDigest::make(AppLogger("Listener"), io.get_executor(), {50ms, 8});
  for (int i = 0; i < 100; ++i) digest->note(kRefused, "10.0.0.9");
  const auto until = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
  while (!log.contains("from 10.0.0.9: 99 more") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(log.contains("Refused connections from 10.0.0.9: 99 more in the last 0.05 s, not logged one by one"));
  EXPECT_TRUE(digest->note(kRefused, "10.0.0.9"));
  digest.reset();  // a timer still running finds the digest gone
  guard.reset();
  runner.join();
}

}  // namespace
}  // namespace marquelle
