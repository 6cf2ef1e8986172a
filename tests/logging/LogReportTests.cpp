/*
 * Checks how a log report is made. The gatherer copies the lines from a cutoff onwards out of the
 * day files into one text file, the compressor turns that into a gzip file, and validateSize holds
 * the result to a limit. Folders and clock are handed in as callbacks, which lets the tests work
 * inside a TempHome. Several tests also capture the log messages of these classes, so their
 * wording is part of what is tested. The pipeline test runs the whole path, from logged lines to
 * the unpacked text.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "logging/AppLogger.h"
#include "logging/FileLogWriter.h"
#include "logging/LogCompressor.h"
#include "logging/LogGatherer.h"
#include "logging/LogReportError.h"
#include "platform/FileUtil.h"
#include "support/TempHome.h"
#include "LogTestSupport.h"

namespace marquelle {
namespace {

using testing::utc;

struct Gunzipped {
  std::string content;
  std::string headerName;
};

// Unpacks a gzip file in memory and also returns the file name stored in its header. It expects
// one member that ends exactly where the file ends, so a stream cut short or followed by other
// bytes fails the calling test.
Gunzipped gunzip(const std::filesystem::path& file) {
  const std::string compressed = readWholeFile(file);
  z_stream stream{};
  // 15 is the largest window size, and adding 16 makes zlib accept gzip framing only, not its own
  // zlib format.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  char name[256] = {};
  gz_header header{};
  header.name = reinterpret_cast<Bytef*>(name);
  // One byte less than the zeroed buffer: zlib does not terminate a name that is longer than
  // name_max, so the last byte stays as the terminator.
  header.name_max = sizeof name - 1;
  // Has to come after inflateInit2 and before the first inflate. The header is filled in while
  // inflating, so header and name must live through the loop.
  inflateGetHeader(&stream, &header);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  Gunzipped result;
  char buffer[65536];
  int status = Z_OK;
  // Goes on while inflate reports Z_OK. Z_STREAM_END ends it at the end of the stream, and so does
  // an error, such as Z_BUF_ERROR when input cut short allows no more progress, so damaged input
  // cannot loop forever.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    // avail_out is the room inflate left unused, so the difference is what it wrote in this round.
    result.content.append(buffer, sizeof buffer - stream.avail_out);
  }
  EXPECT_EQ(status, Z_STREAM_END) << "a complete gzip stream";
  EXPECT_EQ(stream.avail_in, 0u) << "nothing after the gzip member";
  inflateEnd(&stream);
  result.headerName = name;
  return result;
}

// Regular files anywhere below `folder`.
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_directory()) files.push_back(entry.path());
  }
  return files;
}

// Gives for example marquelle-reports-1000 for user id 1000. It has to match the name the gatherer
// builds, since a test plants a link and then a folder there beforehand.
std::filesystem::path reportFolder(const std::filesystem::path& temporary) {
  return temporary / ("marquelle-reports-" + std::to_string(::geteuid()));
}

unsigned modeOf(const std::filesystem::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  return info.st_mode & 0777;
}

class LogReportTest : public ::testing::Test {
 protected:
  std::filesystem::path logs() const { return home_.cacheHome() / "Marquelle" / "Logs"; }

  // The directory is copied into its callback, so the argument need not outlive the call. An empty
  // optional stands for file logging without a folder.
  LogGatherer gatherer(std::optional<std::filesystem::path> directory) {
    return LogGatherer({[directory] { return directory; }, [this] { return clock_.now(); },
                        [this] { return home_.tmpDir(); }});
  }

  void writeDayFile(const char* day, const std::string& content) {
    std::filesystem::create_directories(logs());
    std::ofstream(FileLogWriter::dayFile(logs(), day), std::ios::binary) << content;
  }

  testing::ScopedTimeZone zone_{"UTC"};
  testing::TempHome home_;
  // A quarter past midnight, so a 30-minute report reaches back to 23:45 on the day before and
  // needs two day files.
  testing::ManualClock clock_{utc(2025, 3, 10, 0, 15, 0)};
};

TEST_F(LogReportTest, GathersExactlyTheLinesAtOrAfterTheCutoffAcrossMidnight) {
  writeDayFile("2025-03-08", "[INFO] [A] 2025-03-08 23:59:00.000000+0000 [a.cpp:1] f \xE2\x86\x92 too old day\n");
  // The cutoff is 23:45:00: a line one microsecond earlier is left out, one exactly on it is
  // taken. Lines are compared as instants, so 00:46 at +0100 counts as 23:46 UTC and is taken. The
  // line without a stamp, the empty one and the one dated 30 February are left out, and the stray
  // FF byte comes out as U+FFFD.
  writeDayFile("2025-03-09",
               "[INFO] [A] 2025-03-09 23:40:00.000000+0000 [a.cpp:1] f \xE2\x86\x92 before\n"
               "[INFO] [A] 2025-03-09 23:44:59.999999+0000 [a.cpp:1] f \xE2\x86\x92 just before\n"
               "[INFO] [A] 2025-03-09 23:45:00.000000+0000 [a.cpp:1] f \xE2\x86\x92 at the cutoff\n"
               "a continuation line without a stamp\n"
               "\n"
               "[INFO] [A] 2025-03-10 00:46:00.000000+0100 [a.cpp:2] f \xE2\x86\x92 other zone, 23:46 UTC\n"
               "[INFO] [A] 2025-02-30 23:50:00.000000+0000 [a.cpp:3] f \xE2\x86\x92 impossible date\n"
               "[ERROR] [A] 2025-03-09 23:55:00.000000+0000 [a.cpp:4] f \xE2\x86\x92 stray \xFF byte\n");
  writeDayFile("2025-03-10",
               "[INFO] [A] 2025-03-10 00:05:00.000000+0000 [a.cpp:5] f \xE2\x86\x92 after midnight\n"
               "[INFO] [A] 2025-03-10 00:10:00.000000+0000 [a.cpp:6] f \xE2\x86\x92 no final line feed");
  // The stamp is from 9 March although the file is that of the 11th. Lines are not sorted by time,
  // so this one comes last in the result.
  writeDayFile("2025-03-11", "[INFO] [A] 2025-03-09 23:59:00.000000+0000 [a.cpp:7] f \xE2\x86\x92 file order kept\n");
  const auto secret = home_.root() / "secret.txt";
  std::ofstream(secret) << "[INFO] [A] 2025-03-10 00:01:00.000000+0000 [a.cpp:9] f \xE2\x86\x92 not through a link\n";
  // The linked line has a stamp within the span, so only the link can keep it out. In the same
  // way, only its name keeps notes.txt out.
  std::filesystem::create_symlink(secret, FileLogWriter::dayFile(logs(), "2025-03-12"));
  std::ofstream(logs() / "notes.txt") << "[INFO] [A] 2025-03-10 00:00:00.000000+0000 [a.cpp:8] f \xE2\x86\x92 not a day file\n";

  testing::CapturedSystemLog captured;
  const auto gathered = gatherer(logs()).gatherLogs(LogDuration::last30Minutes);
  EXPECT_EQ(captured.messages("LogGatherer"),
            (std::vector<std::string>{"Gathering logs for duration: Last 30 minutes",
                                      "Gathered 6 log entries to " + gathered.filename().string()}));
  EXPECT_EQ(readWholeFile(gathered),
            "[INFO] [A] 2025-03-09 23:45:00.000000+0000 [a.cpp:1] f \xE2\x86\x92 at the cutoff\n"
            "[INFO] [A] 2025-03-10 00:46:00.000000+0100 [a.cpp:2] f \xE2\x86\x92 other zone, 23:46 UTC\n"
            "[ERROR] [A] 2025-03-09 23:55:00.000000+0000 [a.cpp:4] f \xE2\x86\x92 stray \xEF\xBF\xBD byte\n"
            "[INFO] [A] 2025-03-10 00:05:00.000000+0000 [a.cpp:5] f \xE2\x86\x92 after midnight\n"
            "[INFO] [A] 2025-03-10 00:10:00.000000+0000 [a.cpp:6] f \xE2\x86\x92 no final line feed\n"
            "[INFO] [A] 2025-03-09 23:59:00.000000+0000 [a.cpp:7] f \xE2\x86\x92 file order kept\n");
  // The name carries an upper-case random UUID: the fixed 4 is its version, and one of 8, 9, A or
  // B marks its variant.
  EXPECT_TRUE(std::regex_match(gathered.filename().string(),
                               std::regex("marquelle-logs-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.txt")))
      << gathered;
  EXPECT_EQ(gathered.parent_path(), reportFolder(home_.tmpDir()));
  EXPECT_EQ(modeOf(gathered), 0600u);
  EXPECT_EQ(modeOf(gathered.parent_path()), 0700u);
}

TEST_F(LogReportTest, ChoosesDayFilesFromTheCutoffsDayOnOldestFirst) {
  // Empty files will do, as the choice goes by name. They are created out of order, so the
  // expected order has to come from sorting. "zzz" is no date but is kept, and comes after the
  // digits.
  for (const char* day : {"2025-03-10", "2025-03-08", "2025-03-09", "zzz"}) writeDayFile(day, "");
  const auto files = LogGatherer::findLogFiles(logs(), utc(2025, 3, 9, 23, 0));
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(file.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"marquelle-2025-03-09.log", "marquelle-2025-03-10.log",
                                             "marquelle-zzz.log"}));
  EXPECT_TRUE(LogGatherer::findLogFiles(home_.root() / "missing", clock_.now()).empty());
}

TEST_F(LogReportTest, WithoutALogFolderGatheringFailsAndCreatesNothing) {
  try {
    gatherer(std::nullopt).gatherLogs(LogDuration::last1Hour);
    FAIL() << "expected an error";
  } catch (const LogReportError& error) {
    EXPECT_EQ(error.domain(), "LogGatherer");
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.description(), "File logging is not configured.");
  }
  // filesIn leaves out folders, so this says that no file was made.
  EXPECT_TRUE(filesIn(home_.tmpDir()).empty());
}

TEST_F(LogReportTest, NoMatchingLinesGiveAnEmptyFile) {
  const auto gathered = gatherer(logs()).gatherLogs(LogDuration::last4Hours);  // the folder does not even exist
  EXPECT_EQ(readWholeFile(gathered), "");
}

TEST_F(LogReportTest, ReportFolderMustBeThisUsersOwn) {
  // A link planted under the report folder's name must not lead the report elsewhere.
  const auto elsewhere = home_.root() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, reportFolder(home_.tmpDir()));
  EXPECT_THROW(gatherer(logs()).gatherLogs(LogDuration::last1Hour), std::filesystem::filesystem_error);
  EXPECT_TRUE(filesIn(elsewhere).empty());
  // This removes the link itself, not the folder it points to, so a real folder can take its place
  // below.
  std::filesystem::remove(reportFolder(home_.tmpDir()));

  // A folder left wider by someone (ourselves, earlier) is narrowed.
  std::filesystem::create_directories(reportFolder(home_.tmpDir()));
  std::filesystem::permissions(reportFolder(home_.tmpDir()), std::filesystem::perms(0755));
  gatherer(logs()).gatherLogs(LogDuration::last1Hour);
  EXPECT_EQ(modeOf(reportFolder(home_.tmpDir())), 0700u);
}

TEST(LogDurations, HaveTheirNamesAndSpansInOrder) {
  const std::vector<std::pair<std::string, long>> expected = {{"Last 15 minutes", 900},
                                                              {"Last 30 minutes", 1800},
                                                              {"Last 1 hour", 3600},
                                                              {"Last 2 hours", 7200},
                                                              {"Last 4 hours", 14400}};
  // ASSERT rather than EXPECT: with a shorter list the loop below would index past its end.
  ASSERT_EQ(kAllLogDurations.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(displayName(kAllLogDurations[i]), expected[i].first);
    EXPECT_EQ(span(kAllLogDurations[i]).count(), expected[i].second);
  }
}

TEST(LogReportPipeline, LoggedLinesAreGatheredCompressedAndGunzipCleanly) {
  testing::TempHome home;
  auto writer = std::make_shared<FileLogWriter>(FileLogWriter::Options{[&home] { return home.defaults(); }, {}});
  const auto logs = home.cacheHome() / "Marquelle" / "Logs";
  writer->configure(logs);
  writer->setEnabled(true);
  const AppLogger logger("Pipeline", std::make_shared<testing::RecordingSystemLog>(), writer);
  for (int i = 0; i < 2000; ++i) logger.info(fmt::format("entry {} with some repeated text to compress", i));
  writer->flush();

  // The clock callback is left empty here, and the lines logged a moment ago must still fall
  // within the last 15 minutes.
  LogGatherer gatherer({[&logs] { return std::optional(logs); }, {}, [&home] { return home.tmpDir(); }});
  const auto gathered = gatherer.gatherLogs(LogDuration::last15Minutes);
  const std::string text = readWholeFile(gathered);
  // Each entry ends in a line feed and escaping keeps it on one line, so counting line feeds
  // counts entries.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2000);
  EXPECT_EQ(text.rfind("[INFO] [Pipeline] ", 0), 0u);

  const LogCompressor compressor({[&home] { return home.tmpDir(); }});
  testing::CapturedSystemLog captured;
  const auto compressed = compressor.compress(gathered);
  const auto inputSize = std::filesystem::file_size(gathered);
  const auto outputSize = std::filesystem::file_size(compressed);
  // The percentage is a whole-number division and rounds down: 12,345 of 200,000 bytes would read
  // as 6%.
  EXPECT_EQ(captured.messages("LogCompressor"),
            (std::vector<std::string>{
                fmt::format("Compressing {} bytes of log data", inputSize),
                fmt::format("Compressed to {} bytes ({}% of original)", outputSize, outputSize * 100 / inputSize)}));
  EXPECT_TRUE(std::regex_match(compressed.filename().string(),
                               std::regex("marquelle-logs-[0-9A-F-]{36}\\.log\\.gz")));
  EXPECT_EQ(modeOf(compressed), 0600u);
  EXPECT_LT(std::filesystem::file_size(compressed), std::filesystem::file_size(gathered) / 4);
  const Gunzipped unpacked = gunzip(compressed);
  EXPECT_EQ(unpacked.content, text);
  EXPECT_EQ(unpacked.headerName, gathered.filename().string()) << "gzip records the input's name";
  // The system tool agrees.
  EXPECT_EQ(std::system(("gzip -t '" + compressed.string() + "'").c_str()), 0);
  EXPECT_NO_THROW(compressor.validateSize(compressed));
}

TEST(LogCompressorTest, CompressesAnEmptyFile) {
  testing::TempHome home;
  const auto input = home.tmpDir() / "empty.txt";
  std::ofstream(input).close();
  testing::CapturedSystemLog captured;
  const auto compressed = LogCompressor({[&home] { return home.tmpDir(); }}).compress(input);
  EXPECT_EQ(gunzip(compressed).content, "");
  const auto messages = captured.messages("LogCompressor");
  ASSERT_EQ(messages.size(), 2u);
  // An empty input gives no size to divide by, so the share is reported as 0%, although the gzip
  // file itself takes up some bytes.
  EXPECT_EQ(messages[1], fmt::format("Compressed to {} bytes (0% of original)", std::filesystem::file_size(compressed)));
}

TEST(LogCompressorTest, AReadFailureIsAnErrorAndLeavesNoOutput) {
  testing::TempHome home;
  const LogCompressor compressor({[&home] { return home.tmpDir(); }});
  // The kernel reports a size for this file but refuses to read it from offset 0.
  try {
    compressor.compress("/proc/self/mem");
    FAIL() << "expected an error";
  } catch (const LogReportError& error) {
    EXPECT_EQ(error.domain(), "LogCompressor");
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.description(), "Compression failed: /proc/self/mem: Input/output error");
  }
  EXPECT_TRUE(filesIn(home.tmpDir()).empty());
  // A missing input surfaces as filesystem_error, not as LogReportError, so a caller has two kinds
  // of exception to handle.
  EXPECT_THROW(compressor.compress(home.tmpDir() / "missing.txt"), std::filesystem::filesystem_error);
  EXPECT_TRUE(filesIn(home.tmpDir()).empty());
}

TEST(LogCompressorTest, SizeLimitIsInclusive) {
  testing::TempHome home;
  const LogCompressor compressor;
  const auto file = home.tmpDir() / "report.log.gz";
  std::ofstream(file).close();
  // resize_file sets the length without the test writing 20 MiB of data. The content is not gzip,
  // which does not matter, as validateSize accepts it on its size. The first size is exactly the
  // limit, the second one byte more.
  std::filesystem::resize_file(file, LogCompressor::kMaximumSize);
  EXPECT_NO_THROW(compressor.validateSize(file));
  std::filesystem::resize_file(file, LogCompressor::kMaximumSize + 1);
  testing::CapturedSystemLog captured;
  try {
    compressor.validateSize(file);
    FAIL() << "expected an error";
  } catch (const LogReportError& error) {
    EXPECT_EQ(error.domain(), "LogCompressor");
    EXPECT_EQ(error.code(), -2);
    EXPECT_STREQ(error.what(), "This log file is too large. Please select a shorter timeframe.");
  }
  EXPECT_EQ(captured.messages("LogCompressor"),
            std::vector<std::string>{"Compressed log file exceeds maximum size: 20971521 bytes > 20971520 bytes"});
  EXPECT_THROW(compressor.validateSize(home.tmpDir() / "missing"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace marquelle
