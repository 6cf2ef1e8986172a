#include "media/GStreamerMessageBudget.h"

#include <fmt/format.h>

namespace marquelle {

GStreamerMessageBudget& GStreamerMessageBudget::shared() {
  // Lives as long as the process: GStreamer may log from any thread until the end.
  static GStreamerMessageBudget* const budget = new GStreamerMessageBudget();
  return *budget;
}

GStreamerMessageBudget::GStreamerMessageBudget(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

GStreamerMessageBudget::Spend GStreamerMessageBudget::take(std::uint64_t& countedBefore) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  if (now - windowStart_ >= kWindow) {
    countedBefore = counted_;
    windowStart_ = now;
    written_ = 0;
    counted_ = 0;
  }
  if (written_ < kMessagesPerWindow) {
    ++written_;
    return written_ == kMessagesPerWindow ? Spend::writeNotice : Spend::write;
  }
  ++counted_;
  return Spend::count;
}

void GStreamerMessageBudget::spend(const AppLogger& logger, const std::function<void()>& write) {
  std::uint64_t countedBefore = 0;
  const Spend spent = take(countedBefore);
  if (countedBefore > 0) {
    logger.warning(fmt::format("{} more GStreamer messages in the last {} s, not logged one by one", countedBefore,
                               kWindow.count()));
  }
  if (spent == Spend::count) return;
  write();
  if (spent == Spend::writeNotice) {
    logger.warning(fmt::format("GStreamer messages are many: the rest of these {} s are counted, not logged one by one",
                               kWindow.count()));
  }
}

}  // namespace marquelle
