/*
 * Turns one log file into a gzip file in a private temporary folder, and checks a file against the
 * size limit. compress() creates the output, opens the input and lets deflateFile() stream between
 * the two descriptors in fixed chunks, so memory use does not grow with the log. Failures on the
 * way travel as CompressionFailure and become a LogReportError in one place, after the partial
 * output is closed and removed. validateSize() is a separate step that compress() does not run.
 */
#include "logging/LogCompressor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "logging/LogReportError.h"
#include "logging/LogReportFiles.h"
#include "platform/AppPaths.h"

namespace marquelle {
namespace {

constexpr std::size_t kChunkSize = 128 * 1024;
constexpr int kGzipErrorStatus = 1;
constexpr int kGzipDefaultLevel = 6;

struct CompressionFailure {
  std::string message;
};

CompressionFailure fileFailure(const std::filesystem::path& file, int error) {
  return {fmt::format("{}: {}", file.string(), std::strerror(error))};
}

// Deflates the open input into the open output with a gzip header naming the input. Throws
// CompressionFailure.
void deflateFile(int inputFd, const std::filesystem::path& input, int outputFd, const std::filesystem::path& output) {
  z_stream stream{};
  // 15 asks zlib for its largest window and the added 16 for a gzip wrapper, without which
  // deflateSetHeader would be refused.
  if (deflateInit2(&stream, kGzipDefaultLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw CompressionFailure{"cannot start the compressor"};
  }
  // Frees zlib's state on the normal path and on each throw below.
  struct DeflateEnd {
    z_stream* stream;
    ~DeflateEnd() { deflateEnd(stream); }
  } end{&stream};

  // As gzip does for a named input: its name and modification time go into the header.
  std::string name = input.filename().string();
  // zlib keeps the pointers to this header and its name and reads them while deflate runs, so both
  // must stay alive and unchanged until the header is written.
  gz_header header{};
  header.name = reinterpret_cast<Bytef*>(name.data());
  header.os = 3;  // Unix
  struct stat info {};
  if (::fstat(inputFd, &info) == 0 && info.st_mtime > 0) {
    header.time = static_cast<uLong>(info.st_mtime);
  }
  deflateSetHeader(&stream, &header);

  std::vector<unsigned char> in(kChunkSize);
  std::vector<unsigned char> out(kChunkSize);
  int flush = Z_NO_FLUSH;
  do {
    const ssize_t count = ::read(inputFd, in.data(), in.size());
    if (count < 0) {
      // In a do-while, continue goes to the loop condition; flush is still Z_NO_FLUSH here, so the
      // read is tried again.
      if (errno == EINTR) continue;
      throw fileFailure(input, errno);
    }
    // A read of 0 bytes is the end of the input. Z_FINISH then makes deflate give up what it holds
    // and add the gzip trailer, so an empty input still yields a complete gzip file.
    flush = count == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = in.data();
    stream.avail_in = static_cast<uInt>(count);
    // A completely filled output buffer may mean that more is pending, so deflate is called again
    // until it leaves room.
    do {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      if (deflate(&stream, flush) == Z_STREAM_ERROR) {
        throw CompressionFailure{"internal compressor error"};
      }
      const std::size_t produced = out.size() - stream.avail_out;
      if (const int error = logreport::writeAll(
              outputFd, std::string_view(reinterpret_cast<const char*>(out.data()), produced));
          error != 0) {
        throw fileFailure(output, error);
      }
    } while (stream.avail_out == 0);
  } while (flush != Z_FINISH);
}

}  // namespace

std::filesystem::path LogCompressor::compress(const std::filesystem::path& input) const {
  const std::uintmax_t inputSize = std::filesystem::file_size(input);
  logger_.info(fmt::format("Compressing {} bytes of log data", inputSize));

  const auto temporary = options_.temporaryDirectory ? options_.temporaryDirectory() : AppPaths::temporaryDirectory();
  const auto output = logreport::temporaryName(logreport::privateTemporaryFolder(temporary), ".log.gz");
  const int outputFd = logreport::createExclusive(output);

  std::optional<CompressionFailure> failure;
  const int inputFd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (inputFd < 0) {
    failure = fileFailure(input, errno);
  } else {
    try {
      deflateFile(inputFd, input, outputFd, output);
    } catch (const CompressionFailure& caught) {
      failure = caught;
    }
    ::close(inputFd);
  }
  if (failure) {
    ::close(outputFd);
    // The error_code overload keeps a failed removal from replacing the compression error.
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
    throw LogReportError("LogCompressor", kGzipErrorStatus, "Compression failed: " + failure->message);
  }
  // close can report a write error that write did not, so the file is returned only after it
  // succeeds.
  if (::close(outputFd) != 0) {
    logreport::throwFileError("Cannot close compressed logs", output, errno);
  }

  const std::uintmax_t compressedSize = std::filesystem::file_size(output);
  // The cast drops the fraction: 1,000 bytes compressed to 256 give 25. An empty input gives 0
  // instead of a division by zero.
  const auto percent =
      inputSize == 0 ? 0 : static_cast<long long>(static_cast<double>(compressedSize) / static_cast<double>(inputSize) * 100.0);
  logger_.info(fmt::format("Compressed to {} bytes ({}% of original)", compressedSize, percent));
  return output;
}

void LogCompressor::validateSize(const std::filesystem::path& file) const {
  const std::uintmax_t size = std::filesystem::file_size(file);
  if (size <= kMaximumSize) return;
  logger_.warning(fmt::format("Compressed log file exceeds maximum size: {} bytes > {} bytes", size, kMaximumSize));
  throw LogReportError("LogCompressor", -2, "This log file is too large. Please select a shorter timeframe.");
}

}  // namespace marquelle
