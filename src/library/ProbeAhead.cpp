/*
 * Worker threads and the caller share one ordered request list. A worker claims the request at
 * next_, probes it without the lock and stores the outcome in the slot of the same index. take()
 * empties that slot and, by raising taken_, lets later requests start. Both sides sleep on one
 * condition variable, hence notify_all().
 */
#include "library/ProbeAhead.h"

#include <algorithm>

namespace marquelle {

ProbeAhead::ProbeAhead(MediaProbe& probe, std::vector<ProbeRequest> requests, std::size_t workers,
                       std::size_t window, std::stop_token cancelled)
    : probe_(probe),
      window_(std::max<std::size_t>(window, 1)),
      cancelled_(std::move(cancelled)),
      requests_(std::move(requests)) {
  outcomes_.resize(requests_.size());
  // Taking mutex_ keeps a cancel from falling between a waiter's check and its sleep. An already
  // cancelled token runs this callback right here, so mutex_ must not be held.
  wakeOnCancel_.emplace(cancelled_, std::function<void()>([this] {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }));
  const auto probing = static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(),
                    [](const ProbeRequest& request) { return request.kind != ProbeRequest::Kind::none; }));
  const std::size_t count = std::min(std::max<std::size_t>(workers, 1), std::max<std::size_t>(probing, 1));
  try {
    for (std::size_t i = 0; i < count && probing > 0; ++i) workers_.emplace_back([this] { work(); });
  } catch (...) {
    stop();
    if (workers_.empty()) throw;  // not even one thread: the scan cannot run
  }
}

ProbeAhead::~ProbeAhead() { stop(); }

std::size_t ProbeAhead::defaultWorkers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores == 0 ? 2 : cores, 1, 16);
}

void ProbeAhead::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

std::optional<ProbeOutcome> ProbeAhead::take(std::size_t index) {
  std::unique_lock lock(mutex_);
  if (index >= requests_.size()) return std::nullopt;
  // With a window of 4, take(10) lets requests up to index 14 start.
  taken_ = std::max(taken_, index);
  changed_.notify_all();
  if (requests_[index].kind == ProbeRequest::Kind::none) return std::nullopt;
  // A request no worker will start (stopped, or the scan cancelled) gives nothing.
  changed_.wait(lock, [&] {
    // next_ <= index means no worker has claimed the request; a probe already running is waited
    // for even after a stop.
    return outcomes_[index].has_value() || ((stopped_ || cancelled_.stop_requested()) && next_ <= index);
  });
  std::optional<ProbeOutcome> outcome = std::move(outcomes_[index]);
  // A moved-from optional still holds a value, so the slot is cleared explicitly.
  outcomes_[index].reset();
  return outcome;
}

void ProbeAhead::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    // Requests that need no probe are passed over without counting against the window.
    while (next_ < requests_.size() && requests_[next_].kind == ProbeRequest::Kind::none) ++next_;
    changed_.wait(lock, [&] { return stopped_ || (next_ < requests_.size() && next_ <= taken_ + window_); });
    if (stopped_ || cancelled_.stop_requested()) return;
    // During the wait another worker may have moved next_ to a request of kind none; going round
    // again skips it.
    if (requests_[next_].kind == ProbeRequest::Kind::none) continue;
    const std::size_t index = next_++;
    const ProbeRequest request = requests_[index];
    lock.unlock();

    ProbeOutcome outcome;
    outcome.path = request.path;
    // An exception leaving a thread's function would end the process, so it becomes failure text.
    try {
      if (request.kind == ProbeRequest::Kind::duration) {
        outcome.duration = probe_.durationSeconds(request.path);
      } else {
        outcome.tags = probe_.musicTags(request.path);
      }
    } catch (const std::exception& failure) {
      outcome.failure = failure.what();
    } catch (...) {
      outcome.failure = "Unknown error";
    }

    lock.lock();
    outcomes_[index] = std::move(outcome);
    changed_.notify_all();
  }
}

}  // namespace marquelle
