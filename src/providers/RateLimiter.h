#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

namespace marquelle {

// The time source of the rate limiters: the steady clock and a sleep that a stop request ends
// early. Tests inject a clock whose time they move by hand.
class LimiterClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~LimiterClock() = default;
  virtual TimePoint now() const = 0;
  // Blocks the calling thread for `duration`, or less when `stop` is requested meanwhile.
  virtual void sleepFor(std::chrono::nanoseconds duration, std::stop_token stop) = 0;

  // The steady clock with a real sleep.
  static std::shared_ptr<LimiterClock> system();
};

// A token bucket that paces the requests to one metadata service: each acquire() takes one token,
// tokens flow back at requestsPerSecond up to a capacity of ceil(2 × rate), and a caller that finds
// no whole token sleeps until one has accrued. Callers that sleep together each take their token
// on waking without a second test, so the balance may fall below zero and later callers repay the
// debt by waiting longer.
//
// Concurrency: the balance and the refill time are guarded by mutex_; the sleep happens outside
// the lock, so several callers can wait at once. acquire() blocks its thread: call it from worker
// threads, never from an I/O thread.
class RateLimiter {
 public:
  // Throws std::invalid_argument unless 0.001 <= rate <= 1000 (a rate the wait and the capacity
  // can be computed for).
  explicit RateLimiter(double requestsPerSecond, std::shared_ptr<LimiterClock> clock = LimiterClock::system());

  // Returns when one token has been taken for the caller. A stop request ends the wait early and
  // the token is taken all the same.
  void acquire(std::stop_token stop = {});

  double requestsPerSecond() const { return requestsPerSecond_; }
  std::int64_t bucketCapacity() const { return bucketCapacity_; }
  double availableTokens() const;
  LimiterClock::TimePoint lastRefillTime() const;

 private:
  void refillLocked();

  const double requestsPerSecond_;
  const std::int64_t bucketCapacity_;
  const std::shared_ptr<LimiterClock> clock_;
  mutable std::mutex mutex_;
  double availableTokens_;                  // guarded by mutex_
  LimiterClock::TimePoint lastRefillTime_;  // guarded by mutex_
};

}  // namespace marquelle
