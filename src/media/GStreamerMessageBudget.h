#pragma once

#include <chrono>

#include "logging/LogBudget.h"

namespace marquelle {

// How many of GStreamer's complaints reach the day log: its own warnings and errors (the debug
// output routed to the log) and the warnings sessions read from their pipelines' buses share one
// budget. A damaged file (a weak antenna's recording, a transport stream with broken packets) can
// make a demuxer or decoder complain about every packet: at most kMessagesPerWindow messages are
// written in each window of kWindow, the rest are counted and the count written with the next
// window's first message.
class GStreamerMessageBudget : public LogBudget {
 public:
  static constexpr int kMessagesPerWindow = 100;
  static constexpr std::chrono::seconds kWindow{10};

  // The process's one budget, on the steady clock.
  static GStreamerMessageBudget& shared();

  // A budget of its own (tests); the steady clock when `clock` is empty.
  explicit GStreamerMessageBudget(Clock clock = {})
      : LogBudget({kMessagesPerWindow, kWindow, "GStreamer messages", true}, std::move(clock)) {}
};

}  // namespace marquelle
