// The coordinator's start with retry: the back-off between failed attempts and the cancelling of a
// running retry loop by a new start. The back-off's unit is shortened (a second in the product),
// so the sequence runs in about a second; its texts still count whole units.
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "ServerFixture.h"
#include "support/LogCapture.h"

namespace marquelle::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listener on 127.0.0.1 that keeps its port from the server until it is closed.
struct PortBlocker {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

std::vector<std::string> retryTexts(const LogCapture& log) {
  std::vector<std::string> texts;
  for (const std::string& line : log.matching("Retrying in ")) texts.push_back(line.substr(line.find("Retrying in ")));
  return texts;
}

TEST_F(ServerTest, FailedStartsAreRetriedAfter1_2_4_8_16_Then30Seconds) {
  PortBlocker blocker;
  retryDelayUnit = 10ms;
  coordinator = makeCoordinator();
  LogCapture log;
  const Clock::time_point started = Clock::now();
  coordinator->startServerWithRetry(blocker.port());
  // The first attempt makes the server's key pair, which takes seconds on a busy machine.
  ASSERT_TRUE(eventually([&] { return log.count("Retrying in ") >= 7; }));
  // Six sleeps came before the seventh attempt: 1 + 2 + 4 + 8 + 16 + 30 units.
  EXPECT_GE(Clock::now() - started, 61 * retryDelayUnit);
  const std::vector<std::string> expected = {
      "Retrying in 1.0 seconds...", "Retrying in 2.0 seconds...",  "Retrying in 4.0 seconds...",
      "Retrying in 8.0 seconds...", "Retrying in 16.0 seconds...", "Retrying in 30.0 seconds...",
      "Retrying in 30.0 seconds..."};
  const std::vector<std::string> texts = retryTexts(log);
  ASSERT_GE(texts.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 7), expected);
  for (int attempt = 1; attempt <= 7; ++attempt) {
    EXPECT_TRUE(log.contains("Server start failed (attempt " + std::to_string(attempt) + "): ")) << attempt;
  }
  // Between attempts; each attempt shows "starting" while it runs.
  const CoordinatorState failed =
      CoordinatorState::serverFailed("Port already in use. Another application may be using this port.");
  EXPECT_TRUE(eventually([&] { return coordinator->currentState() == failed; }))
      << coordinator->currentState().description();

  // Once the port is free a later attempt starts the server, and the loop ends.
  const std::uint16_t port = blocker.port();
  blocker.acceptor.close();
  ASSERT_TRUE(eventually([&] { return log.contains("Server started successfully after "); }));
  EXPECT_EQ(coordinator->webSocketServer()->boundPort(), port);
}

TEST_F(ServerTest, ASecondStartCancelsTheSleepingRetryAndBeginsAgainAtTheFirstAttempt) {
  PortBlocker blocker;
  retryDelayUnit = 1h;  // the first loop sleeps until it is cancelled
  coordinator = makeCoordinator();
  LogCapture log;
  coordinator->startServerWithRetry(blocker.port());
  ASSERT_TRUE(eventually([&] { return log.contains("Retrying in 1.0 seconds..."); }));  // makes the key pair

  coordinator->startServerWithRetry(blocker.port());
  ASSERT_TRUE(eventually([&] { return log.count("Server start failed (attempt 1): ") == 2; }));
  EXPECT_TRUE(eventually([&] { return log.contains("Retry sleep cancelled"); }));
  EXPECT_EQ(log.count("Cancelling server retry"), 2u);
  EXPECT_FALSE(log.contains("(attempt 2)"));
  EXPECT_FALSE(log.contains("Retry loop ended due to cancellation"));

  // A third start, with the port free, succeeds at its first attempt; the second loop's sleep ends
  // (its wake-up may come before or after that success).
  const std::uint16_t port = blocker.port();
  blocker.acceptor.close();
  coordinator->startServerWithRetry(port);
  ASSERT_TRUE(eventually([&] { return log.contains("Server started successfully after 1 attempt(s)"); }));
  EXPECT_TRUE(eventually([&] { return log.count("Retry sleep cancelled") == 2; })) << log.count("Retry sleep cancelled");
  EXPECT_EQ(coordinator->webSocketServer()->boundPort(), port);
}

}  // namespace
}  // namespace marquelle::testing
