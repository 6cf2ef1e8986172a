#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "logging/AppLogger.h"

namespace marquelle {

// How many of GStreamer's complaints reach the day log: its own warnings and errors (the debug
// output routed to the log) and the warnings sessions read from their pipelines' buses share one
// budget. A damaged file (a weak antenna's recording, a transport stream with broken packets) can
// make a demuxer or decoder complain about every packet: at most kMessagesPerWindow messages are
// written in each window of kWindow, the rest are counted and the count written with the next
// window's first message.
//
// Concurrency: one mutex guards the window; spend() is safe from any thread (GStreamer logs and
// posts from its streaming threads) and writes outside the lock.
class GStreamerMessageBudget {
 public:
  static constexpr int kMessagesPerWindow = 100;
  static constexpr std::chrono::seconds kWindow{10};
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The process's one budget, on the steady clock.
  static GStreamerMessageBudget& shared();

  // A budget of its own (tests); the steady clock when `clock` is empty.
  explicit GStreamerMessageBudget(Clock clock = {});

  // Calls `write` for one message when the budget allows it, else counts the message. Its notices
  // go to `logger`: the count of the window that ended, before the new window's first message, and
  // that the rest of a window is counted, after the message that fills it.
  void spend(const AppLogger& logger, const std::function<void()>& write);

 private:
  enum class Spend { write, writeNotice, count };
  Spend take(std::uint64_t& countedBefore);

  const Clock clock_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point windowStart_;  // guarded
  int written_ = 0;                                     // guarded
  std::uint64_t counted_ = 0;                           // guarded
};

}  // namespace marquelle
