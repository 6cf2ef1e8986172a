#include "logging/SystemLog.h"

#include <sys/stat.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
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
    socketPresent();
  }

  bool isEnabled(int priority) const noexcept override {
    return socketPresent() && (::setlogmask(0) & LOG_MASK(priority)) != 0;
  }

  void emit(int priority, const std::string& category, const char* line) noexcept override {
    if (!socketPresent()) return;
    ::syslog(priority, "[%s] %s", category.c_str(), line);
  }

 private:
  // glibc's socket; with none there (containers without journald or a syslog daemon) every
  // syslog() call would open a socket, fail to connect and close it again, under glibc's lock.
  static constexpr const char* kSocketPath = "/dev/log";
  // A daemon started after us is found within this time; glibc connects on its next call.
  static constexpr std::int64_t kRecheckNanoseconds = std::int64_t{60} * 1'000'000'000;

  // Lock-free: any thread may log. One thread wins each due re-check; the others keep the
  // previous answer meanwhile. The first check runs in the constructor, before any caller.
  bool socketPresent() const noexcept {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t due = nextCheck_.load(std::memory_order_relaxed);
    if (now >= due &&
        nextCheck_.compare_exchange_strong(due, now + kRecheckNanoseconds, std::memory_order_relaxed)) {
      struct stat status {};
      // stat, not lstat: /dev/log is usually a link to journald's socket.
      const bool present = ::stat(kSocketPath, &status) == 0 && S_ISSOCK(status.st_mode);
      present_.store(present, std::memory_order_relaxed);
    }
    return present_.load(std::memory_order_relaxed);
  }

  mutable std::atomic<std::int64_t> nextCheck_{std::numeric_limits<std::int64_t>::min()};
  mutable std::atomic<bool> present_{false};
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
  // Never destroyed, like the standard log: a worker thread may still log through a replacement
  // while the process runs its exit handlers.
  static auto* mutex = new std::mutex;
  static auto* keptAlive = new std::vector<std::shared_ptr<SystemLog>>;
  std::lock_guard lock(*mutex);
  if (replacement) keptAlive->push_back(replacement);
  gReplacement.store(replacement.get(), std::memory_order_release);
}

}  // namespace marquelle
