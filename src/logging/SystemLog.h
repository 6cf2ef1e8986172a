#pragma once

#include <memory>
#include <string>

namespace marquelle {

// Where AppLogger sends the system-log form of each line. The real one is syslog(3) (journald
// keeps it); tests put a recording one in its place.
//
// syslog has no field for a logger's category, so the real one carries it as a bracketed prefix
// before the line: "[SQLiteDataStore] 2025-03-10 14:02:03.123456+0100 [SQLiteDataStore.cpp:42] ...".
class SystemLog {
 public:
  virtual ~SystemLog() = default;
  // Whether lines at this syslog priority (LOG_DEBUG ... LOG_CRIT) are wanted at all.
  virtual bool isEnabled(int priority) const noexcept = 0;
  // Emits one line (NUL-terminated) of the logger `category` at the priority. Never throws.
  virtual void emit(int priority, const std::string& category, const char* line) noexcept = 0;

  // syslog(3) under the identifier "com.ostrel.Marquelle". A priority is enabled when the
  // process's log mask (setlogmask) lets it through.
  static SystemLog& standard();

  // For tests: every logger without a system log of its own writes to `replacement` from now on
  // (nullptr goes back to syslog). Replaced instances are kept alive, since a logger on another
  // thread may still be using one.
  static void setStandardForTesting(std::shared_ptr<SystemLog> replacement);
};

}  // namespace marquelle
