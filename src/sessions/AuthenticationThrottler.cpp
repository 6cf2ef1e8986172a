/*
 * Slows repeated logins by letting one attempt per address run at a time and making it sleep
 * according to that address's recorded failures. beginAttempt() takes the turn or queues for it,
 * waits out delayIfNeeded() and returns an Attempt that holds the turn; recording a result on it,
 * or destroying it, goes through releaseTurn(), which hands the turn to the next in the queue. An
 * entry in inFlight_ means the turn is taken, even when its queue is empty. One mutex covers both
 * maps and is let go before a timer is awaited.
 */
#include "sessions/AuthenticationThrottler.h"

#include <cmath>
#include <deque>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

namespace marquelle {

namespace asio = boost::asio;

// The attempts queued behind the one in flight for an address; each waits on its own timer, which
// is cancelled to hand it the turn.
struct AuthenticationThrottler::Waiters {
  // The waiting coroutine holds the other reference to its timer, so releaseTurn() can tell by the
  // use count whether that coroutine still exists.
  std::deque<std::shared_ptr<asio::steady_timer>> queue;
};

AuthenticationThrottler::AuthenticationThrottler() : AuthenticationThrottler(Options{}) {}

AuthenticationThrottler::AuthenticationThrottler(Options options) : options_(std::move(options)) {
  // recordFailure() and the pruning call the clock with the mutex held, so a supplied clock must
  // not call back into this object.
  if (!options_.clock) {
    options_.clock = [] { return std::chrono::system_clock::now(); };
  }
}

AuthenticationThrottler::~AuthenticationThrottler() = default;

void AuthenticationThrottler::pruneExpiredRecordsLocked() {
  const auto now = options_.clock();
  std::erase_if(failures_, [&](const auto& entry) {
    return std::chrono::duration<double>(now - entry.second.lastAttempt).count() > options_.expirationInterval;
  });
}

asio::awaitable<double> AuthenticationThrottler::delayIfNeeded(std::string address,
                                                               std::function<bool()> stillWanted) {
  double delay = 0;
  {
    std::lock_guard lock(mutex_);
    pruneExpiredRecordsLocked();
    const auto found = failures_.find(address);
    if (found == failures_.end() || found->second.failureCount < 1) {
      co_return 0.0;
    }
    // One failure gives 1 s, three give 4 s, and with a ceiling of 8 s the fifth gives 8 rather
    // than 16.
    const std::int64_t count = found->second.failureCount;
    // 2^(n-1) overflows nothing: past the ceiling the exponent no longer matters.
    delay = std::min(std::ldexp(1.0, static_cast<int>(std::min<std::int64_t>(count - 1, 62))), options_.maxDelay);
    logger_.info(fmt::format("Throttling auth response for {}: {:.1f}s delay (attempt {})", address, delay, count));
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(delay));
  // In slices, so a login whose sender has gone stops waiting (and holding its address's turn).
  constexpr auto kSlice = std::chrono::milliseconds(250);
  // Without stillWanted this is one sleep to the end; with it, a 1 s delay takes about four slices
  // with a question after each, and the last slice is cut off at the end.
  while (std::chrono::steady_clock::now() < end) {
    timer.expires_at(stillWanted ? std::min(end, std::chrono::steady_clock::now() + kSlice) : end);
    boost::system::error_code ignored;  // a cancelled sleep just returns early
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (stillWanted && !stillWanted()) break;
  }
  co_return delay;
}

void AuthenticationThrottler::recordFailure(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto& record = failures_[address];
  record.failureCount += 1;
  record.lastAttempt = options_.clock();
  logger_.info(fmt::format("Auth failure recorded for {}: {} total failures", address, record.failureCount));
}

void AuthenticationThrottler::recordSuccess(const std::string& address) {
  std::lock_guard lock(mutex_);
  if (failures_.erase(address) > 0) {
    logger_.info(fmt::format("Auth throttle cleared for {} after successful login", address));
  }
}

// Reads without pruning, so a record past its interval can still be returned until the next delay
// check.
std::optional<AuthenticationThrottler::FailureRecord> AuthenticationThrottler::record(const std::string& address) const {
  std::lock_guard lock(mutex_);
  const auto found = failures_.find(address);
  if (found == failures_.end()) {
    return std::nullopt;
  }
  return found->second;
}

asio::awaitable<AuthenticationThrottler::Attempt> AuthenticationThrottler::beginAttempt(std::string address,
                                                                                     std::function<bool()> stillWanted) {
  auto self = shared_from_this();
  std::shared_ptr<asio::steady_timer> turn;
  {
    std::lock_guard lock(mutex_);
    // operator[] leaves a null pointer for a new address, which is how a free turn is told from a
    // taken one.
    auto& waiters = inFlight_[address];
    if (!waiters) {
      waiters = std::make_shared<Waiters>();  // nobody in flight: the turn is ours at once
    } else {
      turn = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
      // Never expires by itself, so the wait ends through a cancel.
      turn->expires_at(asio::steady_timer::time_point::max());
      waiters->queue.push_back(turn);
    }
  }
  if (turn) {
    boost::system::error_code handedOver;
    co_await turn->async_wait(asio::redirect_error(asio::use_awaitable, handedOver));
  }
  Attempt attempt(std::move(self), address);  // holds the turn; released on every path from here
  const auto abandon = [&attempt] {
    attempt.release();
    attempt.abandoned_ = true;
  };
  if (stillWanted && !stillWanted()) {
    abandon();
    co_return attempt;
  }
  co_await delayIfNeeded(address, stillWanted);
  if (stillWanted && !stillWanted()) abandon();
  co_return attempt;
}

void AuthenticationThrottler::releaseTurn(const std::string& address) {
  std::lock_guard lock(mutex_);
  const auto found = inFlight_.find(address);
  if (found == inFlight_.end()) {
    return;
  }
  auto& queue = found->second->queue;
  // A timer only the queue still holds belongs to an attempt that was abandoned while waiting.
  while (!queue.empty() && queue.front().use_count() == 1) {
    queue.pop_front();
  }
  if (queue.empty()) {
    inFlight_.erase(found);
    return;
  }
  // The map entry stays, so a newcomer still sees the turn as taken and joins the queue.
  auto next = queue.front();
  queue.pop_front();
  next->cancel();  // wakes the next attempt, which now holds the turn
}

AuthenticationThrottler::Attempt::Attempt(std::shared_ptr<AuthenticationThrottler> owner, std::string address)
    : owner_(std::move(owner)), address_(std::move(address)) {}

// Moving empties the source's owner_, so its destructor releases nothing and a turn is given back
// once.
AuthenticationThrottler::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(std::move(other.owner_)), address_(std::move(other.address_)), abandoned_(other.abandoned_) {}

AuthenticationThrottler::Attempt& AuthenticationThrottler::Attempt::operator=(Attempt&& other) noexcept {
  if (this != &other) {
    // The turn held until now is given back before another one is taken over.
    release();
    owner_ = std::move(other.owner_);
    address_ = std::move(other.address_);
    abandoned_ = other.abandoned_;
  }
  return *this;
}

AuthenticationThrottler::Attempt::~Attempt() { release(); }

void AuthenticationThrottler::Attempt::release() {
  if (owner_) {
    owner_->releaseTurn(address_);
    owner_.reset();
  }
}

void AuthenticationThrottler::Attempt::recordSuccess() {
  if (owner_) {
    owner_->recordSuccess(address_);
    release();
  }
}

void AuthenticationThrottler::Attempt::recordFailure() {
  if (owner_) {
    // Recorded before the release, so the next attempt in the queue already computes its delay
    // with this failure.
    owner_->recordFailure(address_);
    release();
  }
}

}  // namespace marquelle
