/*
 * Checks that one log call becomes one line in the day's file and one entry in the system log,
 * with the same text apart from the tags in front. The fixture gives each test its own file writer
 * in a temporary home and a system log that records in memory; a test logs, reads both outputs
 * back and compares them. The tests at the end work without the fixture, because they cover the
 * category names and the writer shared by the whole process.
 */
#include <fmt/format.h>
#include <syslog.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "logging/AppLogger.h"
#include "logging/FileLogWriter.h"
#include "logging/LogFormat.h"
#include "platform/FileUtil.h"
#include "platform/UserDefaults.h"
#include "support/TempHome.h"
#include "LogTestSupport.h"

namespace marquelle {
namespace {

// Splits on line feeds and drops them: "a\nb\n" gives "a" and "b", and an empty file gives no
// lines. Text after the last line feed fails the test and is left out.
std::vector<std::string> fileLines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::string text = readWholeFile(file);
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "every line ends with a line feed";
    // EXPECT does not stop the function, and npos + 1 wraps to 0, so without this break the loop
    // would start again from the top for ever.
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class AppLoggerTest : public ::testing::Test {
 protected:
  AppLoggerTest() {
    // The writer asks for the settings through this callback, which reaches into home_; home_ is
    // therefore declared before writer_ and outlives it as a member.
    writer_ = std::make_shared<FileLogWriter>(FileLogWriter::Options{[this] { return home_.defaults(); }, {}});
    writer_->configure(home_.cacheHome() / "Marquelle" / "Logs");
    writer_->setEnabled(true);
  }

  std::vector<std::string> todaysLines() {
    // Lines may still be waiting in the writer; the flush puts them on disk before the file is
    // read.
    writer_->flush();
    return fileLines(FileLogWriter::dayFile(*writer_->logDirectory(),
                                            logformat::dayString(std::chrono::system_clock::now())));
  }

  AppLogger logger(std::string category) { return AppLogger(std::move(category), systemLog_, writer_); }

  testing::TempHome home_;
  std::shared_ptr<testing::RecordingSystemLog> systemLog_ = std::make_shared<testing::RecordingSystemLog>();
  std::shared_ptr<FileLogWriter> writer_;
};

// Exists so that the logged function name has a class in it: the expected text is "Widget::start".
struct Widget {
  void start(const AppLogger& logger, int& line) {
    // Holds the line number of the logging call, so the call must stay on the line directly below
    // this statement, with nothing between them.
    line = __LINE__ + 1;
    logger.info("Started on port 18080");
  }
};

TEST_F(AppLoggerTest, WritesTheExactFileLineAndSystemLogLine) {
  int line = 0;
  Widget().start(logger("Widget"), line);
  const auto lines = todaysLines();
  ASSERT_EQ(lines.size(), 1u);
  // Group 1 is the timestamp with microseconds and zone offset, group 2 the line number of the
  // call. The three hex bytes are the UTF-8 arrow between function and message; in a raw string it
  // is the regex engine that reads those escapes.
  const std::regex format(
      R"(\[INFO\] \[Widget\] (\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}[+-]\d{4}) \[AppLoggerTests\.cpp:(\d+)\] )"
      R"(Widget::start \xE2\x86\x92 Started on port 18080)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, format)) << lines[0];
  EXPECT_EQ(match[2].str(), std::to_string(line));
  const auto stamped = logformat::parseTimestamp(match[1].str());
  ASSERT_TRUE(stamped.has_value());
  // Also checks the zone offset: if it were written or read wrongly, the time would be off by far
  // more than a minute.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *stamped), std::chrono::minutes(1));

  const auto system = systemLog_->entries();
  ASSERT_EQ(system.size(), 1u);
  EXPECT_EQ(system[0].priority, LOG_INFO);
  EXPECT_EQ(system[0].category, "Widget");
  EXPECT_EQ("[INFO] [Widget] " + system[0].line, lines[0]) << "the file line is the system-log line with tags";
}

TEST_F(AppLoggerTest, EachLevelHasItsTagAndPriority) {
  const AppLogger log = logger("Levels");
  log.debug("d");
  log.info("i");
  log.notice("n");
  log.warning("w");
  log.error("e");
  log.critical("c");
  log.fault("f");
  // In the order of the calls above, since the outputs are compared by index. Seven levels share
  // five priorities: WARNING goes out as LOG_ERR like ERROR, and FAULT as LOG_CRIT like CRITICAL.
  const std::vector<std::pair<std::string, int>> expected = {
      {"DEBUG", LOG_DEBUG}, {"INFO", LOG_INFO}, {"NOTICE", LOG_NOTICE}, {"WARNING", LOG_ERR},
      {"ERROR", LOG_ERR},   {"CRITICAL", LOG_CRIT}, {"FAULT", LOG_CRIT}};
  const auto lines = todaysLines();
  const auto system = systemLog_->entries();
  ASSERT_EQ(lines.size(), expected.size());
  ASSERT_EQ(system.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Searching backwards from position 0 can only match at the very start, so this means "begins
    // with".
    EXPECT_EQ(lines[i].rfind("[" + expected[i].first + "] [Levels] ", 0), 0u) << lines[i];
    EXPECT_EQ(system[i].priority, expected[i].second) << expected[i].first;
  }
}

TEST_F(AppLoggerTest, DisabledSystemLogLevelStillReachesTheFile) {
  // The recording log now turns debug entries away; the file must get the line regardless.
  systemLog_->disabledPriority = LOG_DEBUG;
  logger("Quiet").debug("only in the file");
  EXPECT_TRUE(systemLog_->entries().empty());
  const auto lines = todaysLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[DEBUG] [Quiet] ", 0), 0u);
}

TEST_F(AppLoggerTest, ControlCharactersCannotForgeALine) {
  // The text after the line feed looks like a complete log entry, so unescaped it would read as a
  // second, genuine line.
  const std::string forged = "name\n[INFO] [Auth] 2025-03-10 14:02:03.123456+0000 [Auth.cpp:1] login \xE2\x86\x92 ok";
  logger("Client").warning("Device name: " + forged + "\x1b[2J");
  const auto lines = todaysLines();
  ASSERT_EQ(lines.size(), 1u) << "one message, one physical line";
  // The line feed is now two characters, a backslash and an n. The escape character below becomes
  // its code in braces, and the printable "[2J" after it stays as it was.
  EXPECT_NE(lines[0].find("Device name: name\\n[INFO] [Auth] "), std::string::npos);
  EXPECT_NE(lines[0].find("\\u{001B}[2J"), std::string::npos);
  const auto system = systemLog_->entries();
  ASSERT_EQ(system.size(), 1u);
  EXPECT_EQ(system[0].line.find('\n'), std::string::npos);
  EXPECT_EQ(system[0].line.find('\x1b'), std::string::npos);
}

TEST_F(AppLoggerTest, ConcurrentCallersEachGetOneWholeLine) {
  const AppLogger log = logger("Busy");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The logger is shared by reference, which holds because the threads are joined before it goes
    // out of scope; `t` is copied because the loop changes it.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kPerThread; ++i) log.info(fmt::format("thread {} message {}", t, i));
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = todaysLines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  // The thread number is a single digit here, so kThreads cannot go above 10 without changing the
  // pattern.
  const std::regex format(R"(\[INFO\] \[Busy\] \S+ \S+ \[AppLoggerTests\.cpp:\d+\] \S+ \xE2\x86\x92 thread (\d) message (\d+))");
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, format)) << line;
    const int thread = std::stoi(match[1].str());
    // Threads may interleave, but each must count up without gaps: 2/0, 0/0, 2/1 passes, while 2/1
    // before 2/0 fails.
    EXPECT_EQ(std::stoi(match[2].str()), next[thread]++) << "each thread's lines keep their order";
  }
}

TEST(AppLoggerCategory, ComesFromTheSourceFileName) {
  // The category is this file's own name without its extension, so renaming the file changes the
  // expected value.
  EXPECT_EQ(AppLogger::forSourceFile().category(), "AppLoggerTests");
  EXPECT_EQ(AppLogger("LibraryScanner").category(), "LibraryScanner");
  EXPECT_EQ(logformat::fileStem("Dir/SomeType.ext"), "SomeType");
  EXPECT_EQ(logformat::fileStem("SomeType.ext"), "SomeType");
  EXPECT_EQ(logformat::fileStem("/a/b/SQLiteDataStore+Music.cpp"), "SQLiteDataStore+Music");
  EXPECT_EQ(logformat::lastPathComponent("/a/b/SQLiteDataStore+Music.cpp"), "SQLiteDataStore+Music.cpp");
}

TEST(AppLoggerShared, ReachesTheSharedWriterOnceTheAppConfiguresIt) {
  testing::TempHome home;
  testing::CapturedSystemLog captured;
  FileLogWriter& shared = FileLogWriter::shared();
  const auto logs = home.cacheHome() / "Marquelle" / "Logs";
  shared.configure(logs);
  shared.setEnabled(true);
  AppLogger("SharedWriter").notice("through the process-wide outputs");
  shared.setEnabled(false);  // leaves the process-wide writer off for whatever runs next
  // Read with no flush of its own: the test relies on switching the writer off having put the line
  // on disk.
  const auto lines = fileLines(FileLogWriter::dayFile(logs, logformat::dayString(std::chrono::system_clock::now())));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[NOTICE] [SharedWriter] ", 0), 0u);
  EXPECT_EQ(captured.messages("SharedWriter"), std::vector<std::string>{"through the process-wide outputs"});
  EXPECT_EQ(home.defaults()->boolValue("fileLoggingEnabled"), false);
}

TEST(AppLoggerShared, LogsThroughTheProcessWideOutputsWithoutFailing) {
  testing::TempHome home;
  // File logging is off by default: the line goes only to syslog, and nothing throws.
  AppLogger("SharedOutputs").info("hello from the tests");
  // Even the folder must be absent. This needs the shared writer to be off on entry, so a test
  // that turns it on has to turn it off again.
  EXPECT_FALSE(std::filesystem::exists(home.cacheHome() / "Marquelle" / "Logs"));
}

}  // namespace
}  // namespace marquelle
