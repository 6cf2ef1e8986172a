#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace marquelle {

// What a producer's yield did.
enum class YieldOutcome {
  enqueued,    // the element waits for the consumer
  dropped,     // the element was accepted, pushing the oldest waiting element out
  terminated,  // the stream was finished or its consumer went away; the element is gone
};

struct YieldResult {
  YieldOutcome outcome = YieldOutcome::terminated;
  // Free places left after an enqueue (the unbounded stream reports the largest size_t).
  std::size_t remaining = 0;
};

// A single-consumer stream between a media session (producer) and the sender that pushes its
// messages to a client (consumer). A bounded stream keeps only the newest `limit` elements its
// consumer has not taken: when full, the oldest one is dropped for the new one, so a stalled
// client never makes the media pipeline wait and never makes memory grow.
//
// The stream ends when the producer finishes it (the consumer still takes what is buffered) or
// when the consumer cancels it (buffered elements are discarded). Either way the termination
// handler runs once, on the thread that ended the stream and outside the stream's lock.
//
// Concurrency: every member is safe from any thread; state is guarded by `mutex_`.
template <typename T>
class BoundedStream {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit BoundedStream(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}
  BoundedStream(const BoundedStream&) = delete;
  BoundedStream& operator=(const BoundedStream&) = delete;

  std::size_t limit() const { return limit_; }

  // Producer side.
  YieldResult yield(T value) {
    YieldResult result;
    std::function<void()> ready;
    {
      std::lock_guard lock(mutex_);
      if (finished_ || cancelled_) return {YieldOutcome::terminated, 0};
      if (limit_ != kUnbounded && queue_.size() >= limit_) {
        queue_.pop_front();
        result.outcome = YieldOutcome::dropped;
      } else {
        result.outcome = YieldOutcome::enqueued;
      }
      queue_.push_back(std::move(value));
      result.remaining = limit_ == kUnbounded ? kUnbounded : limit_ - queue_.size();
      ready = readyHandler_;
    }
    changed_.notify_all();
    if (ready) ready();
    return result;
  }

  void finish() { end(false); }

  // Consumer side. Blocks until an element arrives (returned) or the stream has ended and is
  // drained (nullopt).
  std::optional<T> next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !queue_.empty() || finished_ || cancelled_; });
    return popLocked();
  }

  // As next(), but gives up after `timeout` (nullopt; check ended() to tell the two apart).
  template <typename Rep, typename Period>
  std::optional<T> next(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return !queue_.empty() || finished_ || cancelled_; });
    return popLocked();
  }

  std::optional<T> tryNext() {
    std::lock_guard lock(mutex_);
    return popLocked();
  }

  // The consumer goes away: buffered elements are discarded and later yields report terminated.
  void cancel() { end(true); }

  // True once the stream has ended and nothing is left to take.
  bool ended() const {
    std::lock_guard lock(mutex_);
    return cancelled_ || (finished_ && queue_.empty());
  }
  bool isFinished() const {
    std::lock_guard lock(mutex_);
    return finished_ || cancelled_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  // Runs once when the stream is finished or cancelled (at once if that already happened).
  void setTerminationHandler(std::function<void()> handler) {
    {
      std::lock_guard lock(mutex_);
      if (!finished_ && !cancelled_) {
        terminationHandler_ = std::move(handler);
        return;
      }
    }
    if (handler) handler();
  }

  // Runs after every yield and at the end, on the producer's thread: lets an asynchronous
  // consumer wake up instead of blocking in next(). It must not call back into the producer.
  void setReadyHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    readyHandler_ = std::move(handler);
  }

 private:
  std::optional<T> popLocked() {
    if (cancelled_ || queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  void end(bool cancel) {
    std::function<void()> termination;
    std::function<void()> ready;
    {
      std::lock_guard lock(mutex_);
      if (cancel) {
        queue_.clear();
        if (cancelled_) return;
        const bool alreadyEnded = finished_;
        cancelled_ = true;
        if (alreadyEnded) return;
      } else {
        if (finished_ || cancelled_) return;
        finished_ = true;
      }
      termination = std::move(terminationHandler_);
      terminationHandler_ = nullptr;
      ready = readyHandler_;
    }
    changed_.notify_all();
    if (termination) termination();
    if (ready) ready();
  }

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> queue_;                         // guarded by mutex_
  bool finished_ = false;                       // guarded by mutex_
  bool cancelled_ = false;                      // guarded by mutex_
  std::function<void()> terminationHandler_;    // guarded by mutex_
  std::function<void()> readyHandler_;          // guarded by mutex_
};

}  // namespace marquelle
