#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "logging/AppLogger.h"
#include "logging/LogBudget.h"
#include "media/GStreamerMessageBudget.h"
#include "support/LogCapture.h"

namespace marquelle {
namespace {

// Each window writes its first hundred messages and counts the rest; the count is told with the
// next window's first message, and a window that was never filled tells nothing.
TEST(GStreamerMessageBudgetTest, EachWindowWritesItsShareAndTellsTheCountOfTheOneBefore) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  GStreamerMessageBudget budget([&now] { return now; });
  const AppLogger logger("BudgetTest");
  testing::LogCapture log;
  int message = 0;
  const auto spend = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const int number = ++message;
      budget.spend(logger, [&] { logger.warning(fmt::format("complaint {}", number)); });
    }
  };

  spend(250);
  EXPECT_EQ(log.count("complaint "), 100u);
  EXPECT_TRUE(log.contains("complaint 100"));
  EXPECT_FALSE(log.contains("complaint 101"));
  EXPECT_EQ(log.count("GStreamer messages are many: the rest of these 10 s are counted, not logged one by one"), 1u);

  now += std::chrono::seconds(9);  // the same window
  spend(1);
  EXPECT_FALSE(log.contains("complaint 251"));

  now += std::chrono::seconds(1);  // the next
  spend(1);
  EXPECT_EQ(log.count("151 more GStreamer messages in the last 10 s, not logged one by one"), 1u);
  EXPECT_TRUE(log.contains("complaint 252"));

  now += std::chrono::seconds(10);
  spend(1);
  EXPECT_TRUE(log.contains("complaint 253"));
  EXPECT_EQ(log.count("more GStreamer messages in the last"), 1u);
}

// The budget of a session's lines about the buffers it reads: one line in each window, the rest
// counted and the count told before the next window's line, with no notice of its own.
TEST(GStreamerMessageBudgetTest, APerBufferLineIsWrittenOnceAWindowAndTheRestCounted) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  LogBudget budget(kPerBufferLines, [&now] { return now; });
  const AppLogger logger("BudgetTest");
  testing::LogCapture log;
  int line = 0;
  const auto spend = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const int number = ++line;
      budget.spend(logger, [&] { logger.warning(fmt::format("buffer line {}", number)); });
    }
  };

  spend(40);
  EXPECT_EQ(log.count("buffer line "), 1u);
  EXPECT_TRUE(log.contains("buffer line 1"));
  EXPECT_FALSE(log.contains("are many"));

  now += kPerBufferLines.window;
  spend(1);
  EXPECT_EQ(log.count("39 more lines like the next one in the last 10 s, not logged one by one"), 1u);
  EXPECT_TRUE(log.contains("buffer line 41"));
  EXPECT_EQ(log.count("buffer line "), 2u);
}

}  // namespace
}  // namespace marquelle
