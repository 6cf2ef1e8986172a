#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "logging/AppLogger.h"

namespace marquelle {

// Compresses a gathered log file into a new temporary file "marquelle-logs-<UUID>.log.gz" (0600,
// created exclusively, in the 0700 report folder "marquelle-reports-<uid>" of the temporary
// folder) in the gzip format (RFC 1952) as `gzip -c <file>` writes it with its default
// settings: level 6, the input's name and modification time in the header. The work runs in
// process on zlib rather than in a child gzip process; failures keep gzip's shape: domain
// "LogCompressor", code 1 (gzip's exit status for an error) and "Compression failed: " followed
// by what went wrong.
//
// Concurrency: holds no mutable state; compress blocks its caller and must not run on an I/O
// thread.
class LogCompressor {
 public:
  // The largest compressed report the service accepts, inclusive.
  static constexpr std::uintmax_t kMaximumSize = 20971520;

  struct Options {
    // Where the compressed file goes; AppPaths::temporaryDirectory() when empty.
    std::function<std::filesystem::path()> temporaryDirectory;
  };

  LogCompressor() = default;
  explicit LogCompressor(Options options) : options_(std::move(options)) {}

  // Returns the compressed file. Throws std::filesystem::filesystem_error when the input's size
  // cannot be read, the output cannot be created or cannot be closed (the partial output then
  // stays), and LogReportError ("LogCompressor", 1) when reading, compressing or writing fails
  // (the partial output is removed).
  std::filesystem::path compress(const std::filesystem::path& input) const;

  // Throws LogReportError ("LogCompressor", -2, "This log file is too large. Please select a
  // shorter timeframe.") when `file` is larger than kMaximumSize.
  void validateSize(const std::filesystem::path& file) const;

 private:
  AppLogger logger_{"LogCompressor"};
  Options options_;
};

}  // namespace marquelle
