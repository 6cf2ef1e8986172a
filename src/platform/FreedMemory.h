#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace marquelle {

// Hands the memory the allocator holds free back to the system once work has ended: the one place
// that does (nothing else trims the allocator). Sessions and connections tell it that they ended.
//
// glibc gives back the free top of its main arena by itself, but memory freed below blocks still
// in use, and the free tops of its other arenas, stay with the process until malloc_trim walks
// them. Work that comes in bursts of many short-lived objects (connections opened and cut by the
// thousand, each with its TLS state and buffers) would otherwise leave the process tens of MiB
// larger for good.
//
// A session's end (a pipeline, or a burst of frame grabs or probes) frees hundreds of MiB at once:
// it is given back at once, on the thread that tells (never an I/O thread: a trim walks every
// arena). Connections end by the thousand under churn: releaseSoon() may be called as often as
// they end, and the release runs on a thread of its own once no further call has come for
// `quiet`, and while calls keep coming at most every `longest`, so a steady stream of ends costs
// one trim per `longest`.
//
// Concurrency: one mutex over the schedule; the trim runs outside it.
class FreedMemory {
 public:
  static constexpr std::chrono::milliseconds kQuiet{1000};
  static constexpr std::chrono::milliseconds kLongest{10000};

  static FreedMemory& shared();

  // A playback session, or the media work of frame grabs or probes, has ended: trims now, on the
  // calling thread.
  void sessionEnded() { releaseNow(); }
  // A connection has ended: trims once connections have calmed down.
  void connectionEnded() { releaseSoon(); }

  void releaseSoon();
  // Trims on the calling thread.
  static void releaseNow();

 private:
  FreedMemory() = default;
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;  // the releasing thread runs
  std::optional<std::chrono::steady_clock::time_point> first_;  // first call since the last release
  std::chrono::steady_clock::time_point last_;
};

}  // namespace marquelle
