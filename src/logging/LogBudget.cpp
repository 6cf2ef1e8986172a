/*
 * Decides for each line whether it is written or only counted, in windows that begin with a line
 * rather than on a fixed grid. spend() asks take() under the mutex and logs after the lock is
 * released, so a slow write does not hold up other threads' decisions. A window's count is
 * reported by the first spend() after that window ends. Notices go straight to the logger and use
 * up no budget.
 */
#include "logging/LogBudget.h"

#include <cctype>

#include <fmt/format.h>

namespace marquelle {

LogBudget::LogBudget(Limits limits, Clock clock)
    : limits_(limits), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

LogBudget::Spend LogBudget::take(std::uint64_t& countedBefore) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  // A line exactly one window after the start opens a new window. With one line per 10 s, lines at
  // 0, 3, 9 and 12 s give write, count, count, write, and the last hands back countedBefore = 2.
  if (!begun_ || now - windowStart_ >= limits_.window) {
    countedBefore = counted_;
    begun_ = true;
    windowStart_ = now;
    written_ = 0;
    counted_ = 0;
  }
  if (written_ < limits_.perWindow) {
    ++written_;
    return written_ == limits_.perWindow && limits_.noticeWhenFull ? Spend::writeNotice : Spend::write;
  }
  ++counted_;
  return Spend::count;
}

void LogBudget::spend(const AppLogger& logger, const std::function<void()>& write, std::source_location where) {
  std::uint64_t countedBefore = 0;
  const Spend spent = take(countedBefore);
  if (countedBefore > 0) {
    logger.log(AppLogger::Level::warning,
               fmt::format("{} more {} in the last {} s, not logged one by one", countedBefore, limits_.what,
                           limits_.window.count()),
               where);
  }
  if (spent == Spend::count) return;
  write();
  if (spent == Spend::writeNotice) {
    std::string what = limits_.what;
    if (!what.empty()) what.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(what.front())));
    logger.log(AppLogger::Level::warning,
               fmt::format("{} are many: the rest of these {} s are counted, not logged one by one", what,
                           limits_.window.count()),
               where);
  }
}

}  // namespace marquelle
