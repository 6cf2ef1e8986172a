#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "library/LibraryScanner.h"

namespace marquelle::ui {

// Carries the scanner's state to the GUI thread a few times a second instead of once per file.
// A scan publishes its progress before every item; drawn as it comes, a first scan of a large
// library keeps the window redrawing non-stop. Changes of phase (discovering a location, the
// first item, completion, back to idle) reach the GUI in order and at once; the progress from one
// item to the next within the item phase is merged, and shown at most every `interval`; the first
// value of each phase is always shown.
//
// Concurrency: push() runs on the scanner's thread, take() and the timing on the GUI thread;
// `mutex_` guards the queue and the posting flag.
class ScanStateThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ScanStateThrottle(std::chrono::milliseconds interval = std::chrono::milliseconds(250))
      : interval_(interval) {}

  // Queues a state. True when the caller must post a take() to the GUI thread (none is pending,
  // or the phase changed and should show without waiting for a pending one).
  bool push(const ScannerState& state) {
    std::lock_guard lock(mutex_);
    const Phase phase = phaseOf(state);
    const bool phaseChanged = phase != lastPushedPhase_;
    lastPushedPhase_ = phase;
    if (!phaseChanged && phase == Phase::items && !queue_.empty() && phaseOf(queue_.back().state) == Phase::items &&
        !queue_.back().startsPhase) {
      queue_.back().state = state;  // one item's progress replaced by the next
    } else {
      queue_.push_back({state, phaseChanged});
    }
    const bool post = !takePending_ || phaseChanged;
    takePending_ = true;
    return post;
  }

  // On the GUI thread: the states to show now, in order. A last state that only moves the item
  // progress on stays queued while the last progress shown is younger than the interval; then
  // `retryIn` says when to take again (no further post arrives for it).
  std::vector<ScannerState> take(Clock::time_point now, std::optional<Clock::duration>& retryIn) {
    std::lock_guard lock(mutex_);
    retryIn.reset();
    std::vector<ScannerState> due;
    while (!queue_.empty()) {
      const ScannerState& next = queue_.front().state;
      const bool progressOnly =
          phaseOf(next) == Phase::items && shownPhase_ == Phase::items && !queue_.front().startsPhase;
      if (progressOnly && queue_.size() > 1) {
        queue_.pop_front();  // a change of phase follows: the progress before it is not worth a frame
        continue;
      }
      if (progressOnly && now - lastProgressShown_ < interval_) {
        retryIn = interval_ - (now - lastProgressShown_);
        return due;  // takePending_ stays set: the retry takes the rest
      }
      if (phaseOf(next) == Phase::items) lastProgressShown_ = now;
      shownPhase_ = phaseOf(next);
      due.push_back(next);
      queue_.pop_front();
    }
    takePending_ = false;
    return due;
  }

 private:
  enum class Phase { idle, discovering, items, complete };
  static Phase phaseOf(const ScannerState& state) {
    if (state.discoveryScanPath) return Phase::discovering;
    if (!state.currentProgress) return Phase::idle;
    return state.currentProgress->isComplete ? Phase::complete : Phase::items;
  }

  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  struct Queued {
    ScannerState state;
    bool startsPhase = false;  // the first value after a change of phase: never merged away
  };
  std::deque<Queued> queue_;             // guarded by mutex_
  bool takePending_ = false;             // guarded by mutex_
  Phase lastPushedPhase_ = Phase::idle;  // guarded by mutex_
  Phase shownPhase_ = Phase::idle;       // guarded by mutex_
  Clock::time_point lastProgressShown_{};  // guarded by mutex_
};

}  // namespace marquelle::ui
