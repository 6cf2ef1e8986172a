/*
 * Paces callers with a token bucket whose balance is brought up to date only when a caller arrives
 * or wakes, so no background thread is needed. acquire() refills, then takes a whole token or
 * works out its wait, sleeps without the lock, refills again and takes its token. The balance and
 * the refill time change together under mutex_.
 */
#include "providers/RateLimiter.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <stdexcept>
#include <thread>

namespace marquelle {

namespace {

class SystemLimiterClock final : public LimiterClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  void sleepFor(std::chrono::nanoseconds duration, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is constantly false, so a spurious wake-up does not end the sleep; only the
    // timeout or a stop request does.
    wake.wait_for(lock, stop, duration, [] { return false; });
  }
};

std::int64_t capacityFor(double rate) {
  // NaN would slip through both range comparisons, hence the finite test. The lowest rate still
  // gives ceil(0.002) = 1, so a full bucket holds at least one token; a rate of 2.5 gives 5.
  if (!std::isfinite(rate) || rate < 0.001 || rate > 1000.0) {
    throw std::invalid_argument("RateLimiter: the rate must lie between 0.001 and 1000 requests per second");
  }
  return static_cast<std::int64_t>(std::ceil(2.0 * rate));
}

}  // namespace

std::shared_ptr<LimiterClock> LimiterClock::system() {
  static const auto clock = std::make_shared<SystemLimiterClock>();
  return clock;
}

// Members are initialised in declaration order: the capacity, which may throw, comes before the
// starting balance, and the clock before its first reading.
RateLimiter::RateLimiter(double requestsPerSecond, std::shared_ptr<LimiterClock> clock)
    : requestsPerSecond_(requestsPerSecond),
      bucketCapacity_(capacityFor(requestsPerSecond)),
      clock_(clock ? std::move(clock) : LimiterClock::system()),
      availableTokens_(static_cast<double>(bucketCapacity_)),
      lastRefillTime_(clock_->now()) {}

void RateLimiter::refillLocked() {
  const auto now = clock_->now();
  const double elapsed = std::chrono::duration<double>(now - lastRefillTime_).count();
  availableTokens_ = std::min(availableTokens_ + elapsed * requestsPerSecond_, static_cast<double>(bucketCapacity_));
  lastRefillTime_ = now;
}

void RateLimiter::acquire(std::stop_token stop) {
  std::chrono::nanoseconds wait{0};
  {
    std::lock_guard lock(mutex_);
    refillLocked();
    if (availableTokens_ >= 1.0) {
      availableTokens_ -= 1.0;
      return;
    }
    // At 4 requests per second a balance of 0.5 waits 0.125 s; at 1 per second a balance of -1
    // waits 2 s.
    const double seconds = (1.0 - availableTokens_) / requestsPerSecond_;
    wait = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
  }
  clock_->sleepFor(wait, stop);
  std::lock_guard lock(mutex_);
  refillLocked();
  availableTokens_ -= 1.0;
}

double RateLimiter::availableTokens() const {
  std::lock_guard lock(mutex_);
  return availableTokens_;
}

LimiterClock::TimePoint RateLimiter::lastRefillTime() const {
  std::lock_guard lock(mutex_);
  return lastRefillTime_;
}

}  // namespace marquelle
