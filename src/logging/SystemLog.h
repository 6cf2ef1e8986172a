#pragma once

#include <memory>

namespace marquelle {

// Where AppLogger sends the system-log form of each line. The real one is syslog(3) (journald
// keeps it); tests put a recording one in its place.
class SystemLog {
 public:
  virtual ~SystemLog() = default;
  // Whether lines at this syslog priority (LOG_DEBUG ... LOG_CRIT) are wanted at all.
  virtual bool isEnabled(int priority) const noexcept = 0;
  // Emits one line (NUL-terminated) at the priority. Never throws.
  virtual void emit(int priority, const char* line) noexcept = 0;

  // syslog(3) under the identifier "com.ostrel.Marquelle". A priority is enabled when the
  // process's log mask (setlogmask) lets it through.
  static SystemLog& standard();
};

}  // namespace marquelle
