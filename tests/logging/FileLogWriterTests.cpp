/*
 * Checks the file-backed log writer against a temporary home, a hand-set clock and a pinned time
 * zone, so that day files and the 24-hour limit can be tested to the microsecond. A typical test
 * gives a writer its folder with configure, switches it on and passes it lines. A worker does the
 * writing, so flush must come before a file is read back or the clock moves to another day. The on
 * state and its start time live in the defaults store, where a later writer on the same home finds
 * them.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "logging/FileLogWriter.h"
#include "platform/FileUtil.h"
#include "platform/UserDefaults.h"
#include "support/TempHome.h"
#include "LogTestSupport.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;
using testing::utc;

// Gives seconds since the writer's reference date instead of the Unix epoch, the form in which
// fileLoggingEnabledAt is stored, so tests can both seed that key and check it.
double referenceSeconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count() - FileLogWriter::kReferenceDateOffset;
}

std::string readOrEmpty(const std::filesystem::path& file) {
  std::error_code error;
  return std::filesystem::exists(file, error) ? readWholeFile(file) : std::string();
}

class FileLogWriterTest : public ::testing::Test {
 protected:
  // Both callbacks go through the fixture, so a writer sees later changes of clock_. A second
  // writer on the same home_ stands for a restart of the program.
  std::unique_ptr<FileLogWriter> makeWriter() {
    return std::make_unique<FileLogWriter>(
        FileLogWriter::Options{[this] { return home_.defaults(); }, [this] { return clock_.now(); }});
  }
  std::filesystem::path logs() const { return home_.cacheHome() / "Marquelle" / "Logs"; }
  std::string day(const char* date) const { return readOrEmpty(FileLogWriter::dayFile(logs(), date)); }

  testing::ScopedTimeZone zone_{"UTC"};
  testing::TempHome home_;
  testing::ManualClock clock_{utc(2025, 3, 10, 10, 0, 0)};
};

TEST_F(FileLogWriterTest, SwitchesItselfOffAfterExactly86400Seconds) {
  auto writer = makeWriter();
  writer->configure(logs());
  writer->setEnabled(true);
  EXPECT_EQ(home_.defaults()->boolValue("fileLoggingEnabled"), true);
  EXPECT_DOUBLE_EQ(home_.defaults()->doubleForKey("fileLoggingEnabledAt"), referenceSeconds(clock_.now()));

  writer->write("first");
  writer->flush();  // the day is that of the moment the worker writes
  clock_.set(utc(2025, 3, 11, 10, 0, 0));  // exactly 86,400 s later: not more, still on
  writer->write("last");
  writer->flush();
  EXPECT_TRUE(writer->isEnabled());
  clock_.advance(1us);
  writer->write("dropped");
  writer->flush();
  EXPECT_EQ(day("2025-03-10"), "first\n");
  EXPECT_EQ(day("2025-03-11"), "last\n");
  // The stored keys are read before isEnabled is called, because that call can expire the switch
  // by itself and would hide a write that did not.
  EXPECT_EQ(home_.defaults()->boolValue("fileLoggingEnabled"), false);
  EXPECT_FALSE(home_.defaults()->contains("fileLoggingEnabledAt"));
  EXPECT_FALSE(writer->isEnabled());
}

TEST_F(FileLogWriterTest, ReadingIsEnabledAlsoExpires) {
  auto writer = makeWriter();
  writer->setEnabled(true);
  clock_.advance(86401s);
  EXPECT_FALSE(writer->isEnabled());
  EXPECT_EQ(home_.defaults()->boolValue("fileLoggingEnabled"), false);
}

TEST_F(FileLogWriterTest, StoredStateSurvivesARestartAndKeepsItsStartTime) {
  home_.defaults()->set("fileLoggingEnabled", true);
  home_.defaults()->set("fileLoggingEnabledAt", referenceSeconds(clock_.now() - 86000s));
  auto writer = makeWriter();
  writer->configure(logs());
  EXPECT_TRUE(writer->isEnabled());
  // 86,000 s stored plus 401 s makes 86,401 s, past the limit. A count begun when the writer was
  // made would stand at 401 s and leave logging on.
  clock_.advance(401s);
  EXPECT_FALSE(writer->isEnabled()) << "the 24 hours count from the stored start";
}

TEST_F(FileLogWriterTest, StoredOnWithoutStartTimeHasNoLimit) {
  // A missing, zero or negative start time means no expiry. The passes share one clock, which
  // moves 30 days in each, so each writes to a day file of its own: 2025-04-09, 2025-05-09 and
  // 2025-06-08.
  for (const std::optional<double> stored : {std::optional<double>(), std::optional(0.0), std::optional(-5.0)}) {
    home_.defaults()->set("fileLoggingEnabled", true);
    if (stored) {
      home_.defaults()->set("fileLoggingEnabledAt", *stored);
    } else {
      home_.defaults()->remove("fileLoggingEnabledAt");
    }
    auto writer = makeWriter();
    writer->configure(logs());
    clock_.advance(24h * 30);
    EXPECT_TRUE(writer->isEnabled());
    writer->write("still here");
    writer->flush();
    EXPECT_EQ(readOrEmpty(FileLogWriter::dayFile(logs(), logformat::dayString(clock_.now()))), "still here\n");
  }
}

TEST_F(FileLogWriterTest, LinesBeforeConfigureOrWhileOffAreDropped) {
  auto writer = makeWriter();
  writer->setEnabled(true);
  // The switch is on but there is no folder yet. The line is dropped, not queued until configure.
  writer->write("before configure");
  writer->configure(logs());
  writer->setEnabled(false);
  writer->write("while off");
  writer->setEnabled(true);
  writer->write("kept");
  writer->flush();
  EXPECT_EQ(day("2025-03-10"), "kept\n");
  EXPECT_EQ(writer->logDirectory(), logs());
}

TEST_F(FileLogWriterTest, RestartOnTheSameDayAppends) {
  {
    auto writer = makeWriter();
    writer->configure(logs());
    writer->setEnabled(true);
    writer->write("one");
  }  // the destructor writes what is queued
  auto writer = makeWriter();
  // No setEnabled here: the on state comes from the defaults the first writer stored.
  writer->configure(logs());
  writer->write("two");
  writer->flush();
  EXPECT_EQ(day("2025-03-10"), "one\ntwo\n");
}

TEST_F(FileLogWriterTest, SwitchesFilesAtLocalMidnight) {
  auto writer = makeWriter();
  writer->configure(logs());
  writer->setEnabled(true);
  clock_.set(utc(2025, 3, 10, 23, 59, 59, 900000));
  writer->write("late");
  // Without this flush the worker might take up the line after the clock has passed midnight and
  // put it in the file for 11 March.
  writer->flush();
  clock_.set(utc(2025, 3, 11, 0, 0, 0, 100000));
  writer->write("early");
  writer->flush();
  EXPECT_EQ(day("2025-03-10"), "late\n");
  EXPECT_EQ(day("2025-03-11"), "early\n");
}

TEST_F(FileLogWriterTest, PruningRemovesOnlyDayFilesOlderThanTheDayBeforeYesterday) {
  std::filesystem::create_directories(logs());
  // With the clock on 10 March the oldest day kept is 8 March. Near misses must stay too:
  // marquelle-2024-12-31.log.gz has an old date but a further suffix, Marquelle-2025-01-01.log a
  // capital M.
  const std::vector<std::string> names = {"marquelle-2025-03-06.log", "marquelle-2025-03-07.log",
                                          "marquelle-2025-03-08.log", "marquelle-2025-03-09.log",
                                          "marquelle-2025-03-10.log", "marquelle-zzz.log",
                                          "marquelle-2024-12-31.log.gz", "other.log",
                                          "marquelle-notes.txt",      "Marquelle-2025-01-01.log"};
  for (const auto& name : names) std::ofstream(logs() / name) << "x\n";
  clock_.set(utc(2025, 3, 10, 0, 30));
  makeWriter()->configure(logs());
  for (const auto& name : names) {
    const bool removed = name == "marquelle-2025-03-06.log" || name == "marquelle-2025-03-07.log";
    EXPECT_EQ(std::filesystem::exists(logs() / name), !removed) << name;
  }
}

TEST_F(FileLogWriterTest, FilesAre0600InA0700Folder) {
  std::filesystem::create_directories(logs());
  // Folder and day file start out wider than wanted, so the test shows that existing modes are
  // narrowed, not just set on creation.
  std::filesystem::permissions(logs(), std::filesystem::perms(0755));
  std::ofstream(FileLogWriter::dayFile(logs(), "2025-03-10")) << "old\n";
  std::filesystem::permissions(FileLogWriter::dayFile(logs(), "2025-03-10"), std::filesystem::perms(0644));
  auto writer = makeWriter();
  writer->configure(logs());
  writer->setEnabled(true);
  writer->write("new");
  writer->flush();
  struct stat info {};
  ASSERT_EQ(::stat(logs().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(FileLogWriter::dayFile(logs(), "2025-03-10").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(day("2025-03-10"), "old\nnew\n");
}

TEST_F(FileLogWriterTest, DoesNotFollowALinkPlantedAsTheDayFile) {
  std::filesystem::create_directories(logs());
  const auto target = home_.root() / "elsewhere.txt";
  std::ofstream(target) << "untouched\n";
  std::filesystem::create_symlink(target, FileLogWriter::dayFile(logs(), "2025-03-10"));
  auto writer = makeWriter();
  writer->configure(logs());
  writer->setEnabled(true);
  writer->write("line");
  writer->flush();
  EXPECT_EQ(readWholeFile(target), "untouched\n");
}

TEST_F(FileLogWriterTest, AFolderThatCannotBeCreatedDropsEveryLineSilently) {
  const auto blocker = home_.root() / "not-a-folder";
  // A regular file where a parent folder is needed makes creating the log folder fail. Logging
  // still stays switched on.
  std::ofstream(blocker) << "file\n";
  auto writer = makeWriter();
  writer->configure(blocker / "Logs");
  writer->setEnabled(true);
  writer->write("lost");
  writer->flush();
  EXPECT_TRUE(writer->isEnabled());
  EXPECT_EQ(readWholeFile(blocker), "file\n");
}

TEST_F(FileLogWriterTest, WritesFromManyThreadsKeepEachThreadsOrder) {
  auto writer = makeWriter();
  writer->configure(logs());
  writer->setEnabled(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < 1000; ++i) writer->write(fmt::format("{} {}", t, i));
    });
  }
  for (auto& thread : threads) thread.join();
  writer->flush();
  std::istringstream in(day("2025-03-10"));
  std::vector<int> next(4, 0);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    const int t = line[0] - '0';
    // Order between threads is free, so each thread has its own expected number: "2 137" must be
    // number 137 of thread 2. Only the count below notices lines missing at the end of a thread's
    // run.
    EXPECT_EQ(std::stoi(line.substr(2)), next[t]++);
  }
  EXPECT_EQ(count, 4000);
}

}  // namespace
}  // namespace marquelle
