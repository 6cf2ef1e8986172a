#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/LogFormat.h"
#include "logging/SystemLog.h"

namespace marquelle::testing {

// Sets TZ for the test's lifetime (tests run in their own processes or one after another, never
// in parallel threads of one process) and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* previous = std::getenv("TZ")) saved_ = previous;
    ::setenv("TZ", zone, 1);
    ::tzset();
    logformat::timeZoneChanged();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    logformat::timeZoneChanged();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// A clock the test moves by hand.
class ManualClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  explicit ManualClock(TimePoint start) : nanos_(start.time_since_epoch().count()) {}
  TimePoint now() const { return TimePoint(TimePoint::duration(nanos_.load())); }
  void set(TimePoint at) { nanos_ = at.time_since_epoch().count(); }
  void advance(std::chrono::nanoseconds by) { nanos_ += by.count(); }

 private:
  std::atomic<TimePoint::duration::rep> nanos_;
};

// A point in UTC given by its fields.
inline std::chrono::system_clock::time_point utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                                                 int second = 0, int micros = 0) {
  using namespace std::chrono;
  return time_point_cast<system_clock::duration>(sys_days(year_month_day{std::chrono::year{year}, std::chrono::month{month},
                                                                         std::chrono::day{day}}) +
                                                 hours(hour) + minutes(minute) + seconds(second) +
                                                 microseconds(micros));
}

// Records what would have gone to syslog.
class RecordingSystemLog final : public SystemLog {
 public:
  struct Entry {
    int priority;
    std::string category;
    std::string line;
  };
  int disabledPriority = -1;

  bool isEnabled(int priority) const noexcept override { return priority != disabledPriority; }
  void emit(int priority, const std::string& category, const char* line) noexcept override {
    std::lock_guard lock(mutex_);
    entries_.push_back({priority, category, line});
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Routes every logger without its own outputs to a recording system log while it lives.
class CapturedSystemLog {
 public:
  CapturedSystemLog() { SystemLog::setStandardForTesting(log_); }
  ~CapturedSystemLog() { SystemLog::setStandardForTesting(nullptr); }
  CapturedSystemLog(const CapturedSystemLog&) = delete;
  CapturedSystemLog& operator=(const CapturedSystemLog&) = delete;

  // The message texts (after the arrow) of one category's lines.
  std::vector<std::string> messages(const std::string& category) const {
    std::vector<std::string> found;
    for (const auto& entry : log_->entries()) {
      const auto arrow = entry.line.find(" \xE2\x86\x92 ");
      if (entry.category == category && arrow != std::string::npos) found.push_back(entry.line.substr(arrow + 5));
    }
    return found;
  }

 private:
  std::shared_ptr<RecordingSystemLog> log_ = std::make_shared<RecordingSystemLog>();
};

}  // namespace marquelle::testing
