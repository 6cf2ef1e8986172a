#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace marquelle::testing {

// A steady clock that moves only when a test moves it; safe to read from any thread.
class SteppedClock {
 public:
  std::function<std::chrono::steady_clock::time_point()> clock() const;
  // Copies share one time: moving one moves them all.
  void advance(std::chrono::milliseconds step) const;
  std::chrono::milliseconds elapsed() const;
  // How many times the time has been read, by any copy: a test moves the clock on once the work it
  // drives has looked since the last step.
  std::uint64_t reads() const { return reads_->load(); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> nanoseconds_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> reads_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// A media file that reaches its reader as slowly as the test says: it is served through a named
// pipe (a FIFO) in place of the file, so a pipeline, a probe or a thumbnail that opens it reads
// only what the test has fed so far, and waits (making no progress) in between. The reader sees a
// stream that cannot seek. Feeding is done by a thread of the test's own, at a pace measured on
// a SteppedClock: each step moves the clock and then hands over one piece of the file, waiting
// until the reader has taken it, so however slowly a loaded machine reads, the clock never runs
// ahead of the reading by more than one step.
class TricklingFile {
 public:
  // The FIFO is made in `folder`, named like `source` so readers take its kind from the name.
  TricklingFile(const std::filesystem::path& source, const std::filesystem::path& folder);
  ~TricklingFile();
  TricklingFile(const TricklingFile&) = delete;
  TricklingFile& operator=(const TricklingFile&) = delete;

  const std::filesystem::path& path() const { return fifo_; }
  std::size_t size() const { return contents_.size(); }

  // Feeds the file in `pieces` equal pieces, moving `clock` by `step` before each, then ends the
  // file; stops early, without ending it, once `stop` is raised. A reader that closes the file
  // before its end and opens it again is fed again from the beginning. Runs on a thread of its
  // own; joined by stopFeeding() or the destructor.
  void feedInPieces(SteppedClock clock, std::chrono::milliseconds step, std::size_t pieces);
  // Feeds the first `bytes` (at once) and then nothing more, keeping the file open: the reader
  // waits for ever.
  void feedThenStall(std::size_t bytes);
  // How many bytes the reader has taken.
  std::size_t taken() const { return taken_.load(); }
  // Ends the feeding thread (the reader sees the end of the file if it is still reading or still
  // opening it).
  void stopFeeding();
  // Lets a reader waiting in its open (nothing was ever fed, or feeding stopped) through to the
  // end of the file; one that opens later waits again.
  void letWaitingReadersThrough() const;

 private:
  // Opens the write end once a reader has opened the other; false when stopped first.
  bool openWriter();
  // Writes `length` bytes from `offset` and waits until the reader has taken them; false when
  // stopped first or the reader went away.
  bool hand(std::size_t offset, std::size_t length);

  std::filesystem::path fifo_;
  std::string contents_;
  int writer_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> taken_{0};
  std::thread feeder_;
};

}  // namespace marquelle::testing
