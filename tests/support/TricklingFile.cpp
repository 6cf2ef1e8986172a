#include "support/TricklingFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace marquelle::testing {

namespace {
constexpr auto kLook = std::chrono::milliseconds(5);
constexpr auto kBetweenPieces = std::chrono::milliseconds(30);
}  // namespace

std::function<std::chrono::steady_clock::time_point()> SteppedClock::clock() const {
  return [nanoseconds = nanoseconds_, reads = reads_] {
    reads->fetch_add(1);
    return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) +
           std::chrono::nanoseconds(nanoseconds->load());
  };
}

void SteppedClock::advance(std::chrono::milliseconds step) const {
  nanoseconds_->fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(step).count());
}

std::chrono::milliseconds SteppedClock::elapsed() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(nanoseconds_->load()));
}

TricklingFile::TricklingFile(const std::filesystem::path& source, const std::filesystem::path& folder)
    : fifo_(folder / ("trickling-" + source.filename().string())) {
  std::ifstream in(source, std::ios::binary);
  contents_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (contents_.empty()) throw std::runtime_error("cannot read " + source.string());
  std::filesystem::remove(fifo_);
  if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("cannot make a FIFO at " + fifo_.string());
  // A reader that closes early must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
}

TricklingFile::~TricklingFile() {
  stopFeeding();
  std::error_code ignored;
  std::filesystem::remove(fifo_, ignored);
}

void TricklingFile::stopFeeding() {
  stop_.store(true);
  if (feeder_.joinable()) feeder_.join();
  if (writer_ >= 0) {
    ::close(writer_);
    writer_ = -1;
  } else {
    // A reader still waiting in its open (no piece was ever fed to it) is let through to the end
    // of the file as well: work left running on the file ends too.
    letWaitingReadersThrough();
  }
}

void TricklingFile::letWaitingReadersThrough() const {
  // A writer that comes and goes: without one the open fails at once, and nothing waits.
  const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

bool TricklingFile::openWriter() {
  while (!stop_.load()) {
    // Without a reader yet the open fails at once: look again shortly.
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      writer_ = fd;
      return true;
    }
    if (errno != ENXIO) return false;
    std::this_thread::sleep_for(kLook);
  }
  return false;
}

bool TricklingFile::hand(std::size_t offset, std::size_t length) {
  std::size_t written = 0;
  while (written < length) {
    pollfd ready{writer_, POLLOUT, 0};
    if (stop_.load()) return false;
    if (::poll(&ready, 1, static_cast<int>(kLook.count())) <= 0) continue;
    if ((ready.revents & (POLLERR | POLLHUP)) != 0) return false;
    const ssize_t n = ::write(writer_, contents_.data() + offset + written, length - written);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  // Taken once the pipe holds nothing unread.
  for (;;) {
    int unread = 0;
    if (::ioctl(writer_, FIONREAD, &unread) != 0) return false;
    if (unread == 0) break;
    if (stop_.load()) return false;
    std::this_thread::sleep_for(kLook);
  }
  taken_.store(offset + length);
  return true;
}

void TricklingFile::feedInPieces(SteppedClock clock, std::chrono::milliseconds step, std::size_t pieces) {
  feeder_ = std::thread([this, clock, step, pieces] {
    const std::size_t piece = (contents_.size() + pieces - 1) / pieces;
    // A reader that closes the file and opens it again (a pipeline built anew) is served from the
    // beginning, as a file would be; the clock goes on from where it was.
    while (openWriter()) {
      bool whole = true;
      for (std::size_t offset = 0; offset < contents_.size() && whole; offset += piece) {
        clock.advance(step);
        whole = hand(offset, std::min(piece, contents_.size() - offset));
        // A moment for the reader's waiter to look between two pieces, as it would between two
        // reads of a slow disk: a wait that measured the clock from its start would see it pass
        // its limit.
        if (whole) std::this_thread::sleep_for(kBetweenPieces);
      }
      ::close(writer_);
      writer_ = -1;
      if (whole || stop_.load()) return;
    }
  });
}

void TricklingFile::feedThenStall(std::size_t bytes) {
  feeder_ = std::thread([this, bytes] {
    if (!openWriter()) return;
    hand(0, std::min(bytes, contents_.size()));
  });
}

}  // namespace marquelle::testing
