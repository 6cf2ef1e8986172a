/*
 * Copies the recent part of the daily logs into one new text file. gatherLogs turns the chosen
 * period into a cutoff time, findLogFiles picks day files by the date in their names, forEachLine
 * splits them into lines, and GatheredFile buffers the lines whose own timestamp passes the
 * cutoff. Dates narrow the files first because that needs no reading; the timestamps then make the
 * exact choice. The last buffered lines reach the disk through the final flush, so that call must
 * come before the path is returned.
 */
#include "logging/LogGatherer.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "logging/FileLogWriter.h"
#include "logging/LogFormat.h"
#include "logging/LogReportError.h"
#include "logging/LogReportFiles.h"
#include "platform/AppPaths.h"
#include "platform/Text.h"

namespace marquelle {
namespace {

// Both the size of one read from a log file and the fill level at which GatheredFile writes out.
constexpr std::size_t kChunkSize = 64 * 1024;

// Appends the kept lines to the gathered file through one buffer, so a report of many lines
// costs few system calls.
class GatheredFile {
 public:
  // Takes over `fd`, while `path` serves error messages. The buffer stays below one chunk between
  // calls, so twice the chunk size leaves room for a line of nearly 64 KiB without growing.
  GatheredFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) { buffer_.reserve(2 * kChunkSize); }
  // Closes without writing: text still in the buffer is lost unless flush() ran before.
  ~GatheredFile() { ::close(fd_); }
  GatheredFile(const GatheredFile&) = delete;
  GatheredFile& operator=(const GatheredFile&) = delete;

  void append(std::string_view line) {
    if (text::isValidUtf8(line)) {
      buffer_.append(line);
    } else {
      buffer_.append(text::sanitizeUtf8(line));
    }
    buffer_.push_back('\n');
    // Checked after the line feed is added, so a flush triggered here ends on a whole line.
    if (buffer_.size() >= kChunkSize) flush();
  }

  // Throws when the write fails and clears the buffer after success. With an empty buffer nothing
  // is written.
  void flush() {
    if (const int error = logreport::writeAll(fd_, buffer_); error != 0) {
      logreport::throwFileError("Cannot write gathered logs", path_, error);
    }
    buffer_.clear();
  }

 private:
  int fd_;
  std::filesystem::path path_;
  std::string buffer_;
};

// Feeds each non-empty line of `file` (split at line feeds) to `lineFn`. A file that cannot be
// opened or read is skipped from that point on.
template <typename LineFn>
void forEachLine(const std::filesystem::path& file, LineFn&& lineFn) {
  // A link in the log folder is not a day file: never gather (and upload) what it points at.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  // Holds the start of a line whose line feed has not been read yet, so a line cut by a chunk
  // border is joined before lineFn sees it.
  std::string pending;
  std::string chunk(kChunkSize, '\0');
  while (true) {
    const ssize_t count = ::read(fd, chunk.data(), chunk.size());
    // A signal can interrupt a read before it delivers data; that is neither an error nor the end
    // of the file.
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    std::string_view data(chunk.data(), static_cast<std::size_t>(count));
    while (!data.empty()) {
      const auto newline = data.find('\n');
      if (newline == std::string_view::npos) {
        pending.append(data);
        break;
      }
      // A line lying wholly inside the chunk is passed as a view without copying. The view is
      // valid during the call, since the next read overwrites the chunk.
      if (pending.empty()) {
        if (newline > 0) lineFn(data.substr(0, newline));
      } else {
        pending.append(data.substr(0, newline));
        lineFn(std::string_view(pending));
        pending.clear();
      }
      data.remove_prefix(newline + 1);
    }
  }
  // The last line may lack a line feed, for example while the log is still being written.
  if (!pending.empty()) lineFn(std::string_view(pending));
  ::close(fd);
}

}  // namespace

std::string_view displayName(LogDuration duration) {
  switch (duration) {
    case LogDuration::last15Minutes: return "Last 15 minutes";
    case LogDuration::last30Minutes: return "Last 30 minutes";
    case LogDuration::last1Hour: return "Last 1 hour";
    case LogDuration::last2Hours: return "Last 2 hours";
    case LogDuration::last4Hours: return "Last 4 hours";
  }
  // Reached for a value outside the enumerators; span() falls back to the same 15 minutes.
  return "Last 15 minutes";
}

std::chrono::seconds span(LogDuration duration) {
  switch (duration) {
    case LogDuration::last15Minutes: return std::chrono::seconds(900);
    case LogDuration::last30Minutes: return std::chrono::seconds(1800);
    case LogDuration::last1Hour: return std::chrono::seconds(3600);
    case LogDuration::last2Hours: return std::chrono::seconds(7200);
    case LogDuration::last4Hours: return std::chrono::seconds(14400);
  }
  return std::chrono::seconds(900);
}

std::vector<std::filesystem::path> LogGatherer::findLogFiles(const std::filesystem::path& directory,
                                                             std::chrono::system_clock::time_point cutoff) {
  constexpr std::string_view kPrefix = "marquelle-";
  constexpr std::string_view kSuffix = ".log";
  const std::string cutoffDay = logformat::dayString(cutoff);
  std::vector<std::string> names;
  if (DIR* folder = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(folder)) {
      const std::string_view name = entry->d_name;
      // The length test comes first so that prefix and suffix cannot overlap and the subtraction
      // below cannot wrap around. "marquelle-2031-05-01.log" has 24 characters; less 10 and 4, the
      // day is the 10 in the middle.
      if (name.size() < kPrefix.size() + kSuffix.size() || name.substr(0, kPrefix.size()) != kPrefix ||
          name.substr(name.size() - kSuffix.size()) != kSuffix) {
        continue;
      }
      const auto day = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
      // Zero-padded year-month-day text sorts like the dates themselves. A cutoff of 23:55 on
      // 2031-05-01 keeps that day's file and the one of 2031-05-02.
      if (day >= cutoffDay) names.emplace_back(name);
    }
    ::closedir(folder);
  }
  // readdir gives no useful order; sorting the names puts the oldest day first.
  std::sort(names.begin(), names.end());
  std::vector<std::filesystem::path> files;
  files.reserve(names.size());
  for (const auto& name : names) files.push_back(directory / name);
  return files;
}

std::filesystem::path LogGatherer::gatherLogs(LogDuration duration) const {
  const auto directory =
      options_.logDirectory ? options_.logDirectory() : FileLogWriter::shared().logDirectory();
  if (!directory) {
    throw LogReportError("LogGatherer", -1, "File logging is not configured.");
  }
  logger_.info(fmt::format("Gathering logs for duration: {}", displayName(duration)));
  // Read once, so the lines of different files are held against the same cutoff.
  const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  const auto cutoff = now - span(duration);
  const auto files = findLogFiles(*directory, cutoff);

  const auto temporary = options_.temporaryDirectory ? options_.temporaryDirectory() : AppPaths::temporaryDirectory();
  const auto outputPath = logreport::temporaryName(logreport::privateTemporaryFolder(temporary), ".txt");
  GatheredFile output(logreport::createExclusive(outputPath), outputPath);
  std::size_t count = 0;
  for (const auto& file : files) {
    forEachLine(file, [&](std::string_view line) {
      const auto stamped = logformat::findTimestamp(line);
      // The first file usually begins before the cutoff, so its name alone is not enough. There is
      // no upper bound: a line stamped after `now` is kept too.
      if (stamped && *stamped >= cutoff) {
        output.append(line);
        ++count;
      }
    });
  }
  output.flush();
  logger_.info(fmt::format("Gathered {} log entries to {}", count, outputPath.filename().string()));
  return outputPath;
}

}  // namespace marquelle
