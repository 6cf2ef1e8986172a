#include "logging/SystemLog.h"

#include <syslog.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace marquelle {
namespace {

class Syslog final : public SystemLog {
 public:
  Syslog() {
    // The identifier is the product's subsystem, so journalctl -t com.ostrel.Marquelle finds
    // every line. LOG_NDELAY connects now, before any thread races to connect lazily.
    ::openlog("com.ostrel.Marquelle", LOG_PID | LOG_NDELAY, LOG_USER);
  }

  bool isEnabled(int priority) const noexcept override {
    return (::setlogmask(0) & LOG_MASK(priority)) != 0;
  }

  void emit(int priority, const std::string& category, const char* line) noexcept override {
    ::syslog(priority, "[%s] %s", category.c_str(), line);
  }
};

std::atomic<SystemLog*> gReplacement{nullptr};

}  // namespace

SystemLog& SystemLog::standard() {
  if (SystemLog* replacement = gReplacement.load(std::memory_order_acquire)) {
    return *replacement;
  }
  // Never destroyed: loggers owned by static objects may still log while the process exits.
  static Syslog* instance = new Syslog();
  return *instance;
}

void SystemLog::setStandardForTesting(std::shared_ptr<SystemLog> replacement) {
  static std::mutex mutex;
  static std::vector<std::shared_ptr<SystemLog>> keptAlive;
  std::lock_guard lock(mutex);
  if (replacement) keptAlive.push_back(replacement);
  gReplacement.store(replacement.get(), std::memory_order_release);
}

}  // namespace marquelle
