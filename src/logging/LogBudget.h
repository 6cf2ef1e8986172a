#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "logging/AppLogger.h"

namespace marquelle {

// How many lines of one kind reach the day log. A source that can write a line for every packet or
// buffer of a damaged file (GStreamer's own complaints, a session's lines about the buffers it
// reads) writes through a budget: at most `perWindow` lines in each window of `window`, the rest
// counted and the count written before the next window's first line.
//
// Concurrency: one mutex guards the window; spend() is safe from any thread (GStreamer logs and
// posts from its streaming threads) and writes outside the lock.
class LogBudget {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Limits {
    int perWindow = 1;
    std::chrono::seconds window{10};
    // What the notices call the lines ("GStreamer messages").
    const char* what = "lines like the next one";
    // Whether the line that fills a window is followed by a notice that the rest is counted.
    bool noticeWhenFull = false;
  };

  // The steady clock when `clock` is empty.
  explicit LogBudget(Limits limits, Clock clock = {});
  LogBudget(const LogBudget&) = delete;
  LogBudget& operator=(const LogBudget&) = delete;

  // Calls `write` for one line when the budget allows it, else counts the line. Its notices go to
  // `logger`: the count of the window that ended, before the new window's first line, and (when
  // the limits ask for it) that the rest of a window is counted, after the line that fills it.
  void spend(const AppLogger& logger, const std::function<void()>& write,
             std::source_location where = std::source_location::current());

  const Limits& limits() const { return limits_; }

 private:
  enum class Spend { write, writeNotice, count };
  Spend take(std::uint64_t& countedBefore);

  const Limits limits_;
  const Clock clock_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point windowStart_;  // guarded
  int written_ = 0;                                     // guarded
  std::uint64_t counted_ = 0;                           // guarded
  bool begun_ = false;                                  // guarded
};

// The budget of each line a session may write about any buffer it reads (one it cannot read, sound
// cut before the first picture, a gap in the times): one such line in every 10 s, the rest counted.
inline constexpr LogBudget::Limits kPerBufferLines{};

}  // namespace marquelle
