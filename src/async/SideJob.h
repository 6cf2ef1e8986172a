#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

namespace marquelle {

// Work offered to a pool that its owner can just as well do itself: whichever claims it first runs
// it. get() runs it on the calling thread when no pool thread has started it yet, or waits for the
// pool thread that has; so a busy pool (or one whose threads all wait on jobs like this) only means
// the owner does the work, never a wait for a job that has not begun. Waking an idle pool thread
// takes microseconds, where a thread started afresh beside a busy one may wait milliseconds for a
// processor.
//
// The work may refer to the owner's locals: the job never runs after the SideJob has ended (its
// destructor withdraws a job no one has started and waits for one that is running).
//
// Concurrency: the claim is one atomic flag; the result is handed over under one mutex.
template <typename Result>
class SideJob {
 public:
  SideJob(boost::asio::any_io_executor pool, std::function<Result()> work)
      : state_(std::make_shared<State>(std::move(work))) {
    if (!pool) return;  // no pool: get() runs it here
    try {
      boost::asio::post(pool, [state = state_] { state->runIfUnclaimed(); });
    } catch (...) {
      // The pool takes no more work: get() runs it here.
    }
  }
  SideJob(const SideJob&) = delete;
  SideJob& operator=(const SideJob&) = delete;
  ~SideJob() {
    if (!settled_ && state_->claimed.exchange(true)) state_->waitUntilDone();
  }

  // The work's result (or what it threw), run here unless a pool thread began it first. Once.
  Result get() {
    settled_ = true;
    if (!state_->claimed.exchange(true)) return state_->work();
    state_->waitUntilDone();
    if (state_->failure) std::rethrow_exception(state_->failure);
    if constexpr (!std::is_void_v<Result>) return std::move(*state_->result);
  }

 private:
  using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;

  struct State {
    explicit State(std::function<Result()> job) : work(std::move(job)) {}

    void runIfUnclaimed() {
      if (claimed.exchange(true)) return;
      std::exception_ptr caught;
      std::optional<Stored> value;
      try {
        if constexpr (std::is_void_v<Result>) {
          work();
          value = true;
        } else {
          value = work();
        }
      } catch (...) {
        caught = std::current_exception();
      }
      std::lock_guard lock(mutex);
      result = std::move(value);
      failure = caught;
      done = true;
      finished.notify_all();
    }

    void waitUntilDone() {
      std::unique_lock lock(mutex);
      finished.wait(lock, [&] { return done; });
    }

    std::function<Result()> work;
    std::atomic<bool> claimed{false};
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::optional<Stored> result;
    std::exception_ptr failure;
  };

  std::shared_ptr<State> state_;
  bool settled_ = false;  // get() has run: nothing is left to run or wait for
};

}  // namespace marquelle
