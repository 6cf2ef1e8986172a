/*
 * Checks loggers whose lines wait in a LogHold until it is released or discarded. holdingIn makes
 * a second logger with the same outputs as logger_ that puts its lines into the hold first.
 * Release passes them on in order and lets later lines straight through; discard drops them and
 * whatever follows. The tests read the result from a recording system log, and some from the log
 * file as well.
 */
#include <syslog.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/AppLogger.h"
#include "logging/FileLogWriter.h"
#include "logging/LogFormat.h"
#include "logging/LogHold.h"
#include "support/TempHome.h"
#include "LogTestSupport.h"

namespace marquelle {
namespace {

class LogHoldTest : public ::testing::Test {
 protected:
  static std::shared_ptr<FileLogWriter> makeWriter(testing::TempHome& home) {
    auto writer = std::make_shared<FileLogWriter>(FileLogWriter::Options{[&home] { return home.defaults(); }, {}});
    writer->configure(home.cacheHome() / "Marquelle" / "Logs");
    writer->setEnabled(true);
    return writer;
  }
  // The messages the system log got, without their stamps and places.
  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    // The arrow takes three bytes in UTF-8 and the space one, hence + 4. Each recorded line must
    // contain the arrow for this cut to be right.
    for (const auto& entry : systemLog_->entries()) texts.push_back(entry.line.substr(entry.line.find("\u2192 ") + 4));
    return texts;
  }
  std::string fileText() {
    // Lines may still be waiting for the worker, so they have to reach the file before it is read.
    writer_->flush();
    std::string all;
    for (const auto& file : std::filesystem::directory_iterator(*writer_->logDirectory())) {
      std::ifstream in(file.path());
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  // home_ comes first so that it is built before writer_ and destroyed after it, because the
  // writer's callback keeps a reference to it. logger_ comes last, as it takes both outputs.
  testing::TempHome home_;
  std::shared_ptr<testing::RecordingSystemLog> systemLog_ = std::make_shared<testing::RecordingSystemLog>();
  std::shared_ptr<FileLogWriter> writer_ = makeWriter(home_);
  AppLogger logger_{"Connection", systemLog_, writer_};
};

TEST_F(LogHoldTest, HeldLinesAreWrittenOnReleaseInOrderWithTheirOwnStamps) {
  auto hold = std::make_shared<LogHold>();
  const AppLogger held = logger_.holdingIn(hold);
  held.info("first");
  held.warning("second");
  logger_.info("not held");
  EXPECT_EQ(messages(), std::vector<std::string>{"not held"});
  EXPECT_TRUE(hold->isHolding());

  // A stamp between the held lines and their release: theirs are older, later lines' newer.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  char between[logformat::kTimestampLength];
  logformat::formatTimestamp(std::chrono::system_clock::now(), between);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  hold->release();
  held.info("after release");
  EXPECT_EQ(messages(), (std::vector<std::string>{"not held", "first", "second", "after release"}));
  const auto entries = systemLog_->entries();
  const std::string stamp(between, sizeof between);
  // Stamps have a fixed width and run from year to microsecond, so under one offset comparing the
  // text compares the times. Entry 1 is "first" and entry 3 "after release".
  EXPECT_LT(entries[1].line.substr(0, stamp.size()), stamp);
  EXPECT_GT(entries[3].line.substr(0, stamp.size()), stamp);
  EXPECT_EQ(entries[2].priority, LOG_ERR);  // the level it was logged at
  const std::string file = fileText();
  EXPECT_NE(file.find("[INFO] [Connection] "), std::string::npos);
  EXPECT_NE(file.find("[WARNING] [Connection] "), std::string::npos);
  EXPECT_LT(file.find("\u2192 first"), file.find("\u2192 after release"));
}

TEST_F(LogHoldTest, ADiscardedHoldDropsItsLinesAndEveryLaterOne) {
  auto hold = std::make_shared<LogHold>();
  const AppLogger held = logger_.holdingIn(hold);
  held.info("idle socket");
  EXPECT_TRUE(hold->discard());
  held.info("on its way out");
  hold->release();  // too late: nothing comes back
  EXPECT_FALSE(hold->discard());
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(fileText().find("idle socket"), std::string::npos);
}

TEST_F(LogHoldTest, AHoldKeepsABoundedNumberOfLinesAndSaysHowManyMoreThereWere) {
  // There is room for two of the five lines. The first two are kept and the rest only counted, 5 -
  // 2 = 3, which release reports in one closing line.
  auto hold = std::make_shared<LogHold>(2);
  const AppLogger held = logger_.holdingIn(hold);
  for (int i = 1; i <= 5; ++i) held.info("line " + std::to_string(i));
  hold->release();
  EXPECT_EQ(messages(), (std::vector<std::string>{"line 1", "line 2",
                                                  "3 more lines of this connection were held and not kept"}));
}

TEST_F(LogHoldTest, ALoggerWithoutAHoldWritesAtOnce) {
  logger_.holdingIn(nullptr).info("direct");
  EXPECT_EQ(messages(), std::vector<std::string>{"direct"});
}

}  // namespace
}  // namespace marquelle
