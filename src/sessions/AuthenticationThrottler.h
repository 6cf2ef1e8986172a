#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "logging/AppLogger.h"

namespace marquelle {

// Slows down password guessing: before each password check a login from an address waits
// min(2^(n-1), maxDelay) seconds after n recorded failures. It never refuses or locks out. A success
// clears the address's record; records whose last failure is older than expirationInterval are
// forgotten on the next delay check.
//
// Login paths take an Attempt with beginAttempt(): only one attempt per address is in flight at a
// time, so guesses sent in parallel queue behind each other and each pays the delay of the failures
// before it.
//
// Concurrency: failures_ and inFlight_ are guarded by State::mutex; waits are timers on the caller's
// executor, so the delay holds back only the waiting login.
class AuthenticationThrottler : public std::enable_shared_from_this<AuthenticationThrottler> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct FailureRecord {
    std::int64_t failureCount = 0;
    std::chrono::system_clock::time_point lastAttempt;
  };

  struct Options {
    double maxDelay = 8.0;
    double expirationInterval = 900.0;
    Clock clock;  // wall clock for record ages; the system clock when empty
  };

  // One login attempt holding its address's turn until recordSuccess/recordFailure or destruction.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&& other) noexcept;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt();

    const std::string& address() const { return address_; }
    // True for an attempt given up before its check (its sender went away): it holds no turn,
    // and recording on it does nothing.
    bool abandoned() const { return abandoned_; }
    void recordSuccess();
    void recordFailure();

   private:
    friend class AuthenticationThrottler;
    Attempt(std::shared_ptr<AuthenticationThrottler> owner, std::string address);
    void release();

    std::shared_ptr<AuthenticationThrottler> owner_;
    std::string address_;
    bool abandoned_ = false;
  };

  AuthenticationThrottler();
  explicit AuthenticationThrottler(Options options);
  ~AuthenticationThrottler();

  double maxDelay() const { return options_.maxDelay; }
  double expirationInterval() const { return options_.expirationInterval; }

  // Waits for the address's turn, then for its delay. The throttler must be owned by a shared_ptr.
  // When `stillWanted` is given and says no once the turn has come (or after the delay), the turn
  // is handed on at once and an abandoned attempt is returned.
  boost::asio::awaitable<Attempt> beginAttempt(std::string address, std::function<bool()> stillWanted = {});

  // Waits the delay the address has earned (none without failures); returns the seconds waited.
  // With `stillWanted`, the wait ends early (within a quarter second) once it says no.
  boost::asio::awaitable<double> delayIfNeeded(std::string address, std::function<bool()> stillWanted = {});
  void recordFailure(const std::string& address);
  void recordSuccess(const std::string& address);

  // The record of an address, if any (for status and tests).
  std::optional<FailureRecord> record(const std::string& address) const;

 private:
  struct Waiters;
  void pruneExpiredRecordsLocked();
  void releaseTurn(const std::string& address);

  Options options_;
  AppLogger logger_{"AuthThrottle"};
  mutable std::mutex mutex_;
  std::map<std::string, FailureRecord> failures_;            // guarded by mutex_
  std::map<std::string, std::shared_ptr<Waiters>> inFlight_;  // guarded by mutex_
};

}  // namespace marquelle
