/*
 * Runs a cleanup scan each day at 03:00 local time on a thread of its own. The loop takes the
 * seconds to the next 03:00 from the wall clock, waits them out on the boot clock, then starts a
 * scan and waits for its end before planning the next one. Starting and stopping share
 * schedulerMutex_, and a stop request also cuts the wait short.
 */
#include <time.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "maintenance/LibraryCleaner.h"

namespace marquelle {

namespace {

double bootClockSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

// At 01:30 the result is 5400. At exactly 03:00:00 today's target no longer counts and tomorrow's
// is taken, 86400 s away, or 82800 when the clocks skip an hour in between. A failed time
// conversion falls back to 86400, one plain day.
double LibraryCleaner::timeIntervalUntilNext3AM(std::chrono::system_clock::time_point now) {
  const std::time_t nowSeconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  if (::localtime_r(&nowSeconds, &local) == nullptr) return 86400.0;
  // Today's 03:00:00 wall-clock time; mktime decides daylight saving itself (tm_isdst = -1).
  const auto atThree = [&](int dayOffset) -> std::optional<std::chrono::system_clock::time_point> {
    std::tm target = local;
    // mktime normalises a day past the end of the month: the 32nd of January becomes the 1st of
    // February.
    target.tm_mday += dayOffset;
    target.tm_hour = 3;
    target.tm_min = 0;
    target.tm_sec = 0;
    target.tm_isdst = -1;
    const std::time_t when = std::mktime(&target);
    if (when == static_cast<std::time_t>(-1)) return std::nullopt;
    return std::chrono::system_clock::from_time_t(when);
  };
  auto next = atThree(0);
  if (!next) return 86400.0;
  if (*next <= now) {
    next = atThree(1);
    if (!next) return 86400.0;
  }
  return std::chrono::duration<double>(*next - now).count();
}

void LibraryCleaner::startScheduler() {
  std::lock_guard lock(schedulerMutex_);
  if (scheduler_.joinable()) return;
  logger_.info("Starting cleanup scheduler (runs daily at 3 AM)");
  scheduler_ = std::jthread([this](std::stop_token stop) { schedulerLoop(stop); });
}

void LibraryCleaner::stopScheduler() {
  std::jthread scheduler;
  {
    // Taken out under the lock but joined after it is released, so schedulerMutex_ is not held for
    // as long as the thread needs to end.
    std::lock_guard lock(schedulerMutex_);
    scheduler = std::move(scheduler_);
  }
  if (scheduler.joinable()) {
    scheduler.request_stop();
    scheduler.join();
  }
}

void LibraryCleaner::schedulerLoop(std::stop_token stop) {
  const auto now = [this] { return options_.now ? options_.now() : std::chrono::system_clock::now(); };
  std::mutex waitMutex;
  while (!stop.stop_requested()) {
    const double delay = timeIntervalUntilNext3AM(now());
    logger_.info(fmt::format("Next cleanup scan scheduled in {} hours", static_cast<std::int64_t>(delay / 3600.0)));
    // Measured on the clock that keeps counting while the machine is suspended, in slices of at
    // most a minute, so a machine asleep at 03:00 scans as soon as it wakes.
    const double deadline = bootClockSeconds() + delay;
    std::unique_lock lock(waitMutex);
    while (!stop.stop_requested()) {
      const double remaining = deadline - bootClockSeconds();
      if (remaining <= 0) break;
      // The predicate never holds, so this returns at the end of the slice or on a stop request.
      // With 150 s left the slices are 60, 60 and 30.
      schedulerWake_.wait_for(lock, stop, std::chrono::duration<double>(std::min(remaining, 60.0)), [] { return false; });
    }
    if (stop.stop_requested()) return;
    logger_.info("Running scheduled cleanup scan at 3 AM");
    try {
      // wait() does not rethrow what the future may hold, so only a failed start reaches the
      // handlers below.
      startCleanupScan().wait();
    } catch (const LibraryCleanerError&) {
      // Refused because another maintenance job runs: this day's scan is skipped.
    } catch (const std::system_error&) {
    }
  }
}

}  // namespace marquelle
