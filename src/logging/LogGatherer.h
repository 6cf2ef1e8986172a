#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "logging/AppLogger.h"

namespace marquelle {

// The periods a log report can cover, in the order the screen offers them.
enum class LogDuration { last15Minutes, last30Minutes, last1Hour, last2Hours, last4Hours };

inline constexpr std::array<LogDuration, 5> kAllLogDurations = {
    LogDuration::last15Minutes, LogDuration::last30Minutes, LogDuration::last1Hour, LogDuration::last2Hours,
    LogDuration::last4Hours};

// "Last 15 minutes" ...
std::string_view displayName(LogDuration duration);
std::chrono::seconds span(LogDuration duration);

// Collects every line of the daily log files stamped at or after now minus a period into one new
// temporary file "marquelle-logs-<UUID>.txt" (0600, created exclusively) in the report folder
// "marquelle-reports-<uid>" (0700) of the temporary folder. Lines keep the order of
// their files (oldest day first) and within a file. A line with an invalid UTF-8 byte is kept
// with that byte replaced by U+FFFD, so one damaged line costs neither itself nor the rest of
// its file. Files and lines without a parsable timestamp are skipped.
//
// Concurrency: holds no mutable state; gatherLogs blocks its caller (file reading) and must not
// run on an I/O thread. The log folder is read through the file log writer's queue.
class LogGatherer {
 public:
  struct Options {
    // The log folder; FileLogWriter::shared().logDirectory() when empty.
    std::function<std::optional<std::filesystem::path>()> logDirectory;
    // The current time; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> clock;
    // Where the gathered file goes; AppPaths::temporaryDirectory() when empty.
    std::function<std::filesystem::path()> temporaryDirectory;
  };

  LogGatherer() = default;
  explicit LogGatherer(Options options) : options_(std::move(options)) {}

  // Returns the gathered file. Throws LogReportError ("LogGatherer", -1) when file logging was
  // never configured, and std::filesystem::filesystem_error when the file cannot be created or
  // written.
  std::filesystem::path gatherLogs(LogDuration duration) const;

  // The day files of `directory` whose day is that of `cutoff` or later, oldest first.
  static std::vector<std::filesystem::path> findLogFiles(const std::filesystem::path& directory,
                                                         std::chrono::system_clock::time_point cutoff);

 private:
  AppLogger logger_{"LogGatherer"};
  Options options_;
};

}  // namespace marquelle
