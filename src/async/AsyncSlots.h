#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace marquelle {

// A fixed number of slots for work that costs memory or threads while it runs (media probes):
// coroutines take a slot in the order they asked for one, and a slot is given back when its Slot
// object goes (released, destroyed, or its coroutine destroyed while waiting), so no failure path
// keeps one. At most `maxWaiting` callers wait at once; one more gets no slot, at once.
// `onIdle` runs each time the last busy slot is given back (to tell that freed memory may go back
// to the system, say), on the thread that gave it back and outside the lock.
//
// Concurrency: one mutex guards the count and the line; a waiter sleeps on a channel of its own
// executor and holds no thread. Safe from any thread.
class AsyncSlots : public std::enable_shared_from_this<AsyncSlots> {
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor) : signal(executor, 1) {}
    // One signal when the slot is handed over; buffered, so it is never lost.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
    bool granted = false;  // guarded by the slots' mutex_
    bool claimed = false;  // guarded by the slots' mutex_: the slot became a Slot
  };

 public:
  class Slot {
   public:
    Slot() = default;
    explicit Slot(std::shared_ptr<AsyncSlots> slots) : slots_(std::move(slots)) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        release();
        slots_ = std::move(other.slots_);
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release() {
      if (const auto slots = std::exchange(slots_, nullptr)) slots->giveBack();
    }

   private:
    std::shared_ptr<AsyncSlots> slots_;
  };

  static std::shared_ptr<AsyncSlots> create(std::size_t slots, std::size_t maxWaiting,
                                            std::function<void()> onIdle = {}) {
    return std::shared_ptr<AsyncSlots>(new AsyncSlots(slots, maxWaiting, std::move(onIdle)));
  }

  // A slot once one is free; none when `maxWaiting` callers wait already.
  boost::asio::awaitable<std::optional<Slot>> acquire() {
    auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
    {
      std::lock_guard lock(mutex_);
      if (busy_ < slots_) {
        ++busy_;
        co_return Slot(shared_from_this());
      }
      if (line_.size() >= maxWaiting_) co_return std::nullopt;
      line_.push_back(waiter);
    }
    // Should this frame go before its slot is claimed (its coroutine destroyed), the place in line
    // is left, or the slot it was handed passed on.
    struct Leave {
      std::shared_ptr<AsyncSlots> slots;
      std::shared_ptr<Waiter> waiter;
      ~Leave() { slots->leave(waiter); }
    } leave{shared_from_this(), waiter};
    co_await waiter->signal.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(mutex_);
    waiter->claimed = true;
    co_return Slot(shared_from_this());
  }

  std::size_t busy() const {
    std::lock_guard lock(mutex_);
    return busy_;
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return line_.size();
  }

 private:
  AsyncSlots(std::size_t slots, std::size_t maxWaiting, std::function<void()> onIdle)
      : slots_(slots == 0 ? 1 : slots), maxWaiting_(maxWaiting), onIdle_(std::move(onIdle)) {}

  void giveBack() {
    bool idle = false;
    {
      std::lock_guard lock(mutex_);
      if (line_.empty()) {
        idle = --busy_ == 0;
      } else {
        // The slot passes straight to the first in line, so no newcomer overtakes it.
        std::shared_ptr<Waiter> next = std::move(line_.front());
        line_.pop_front();
        next->granted = true;
        next->signal.try_send(boost::system::error_code{});
      }
    }
    if (idle && onIdle_) onIdle_();
  }

  void leave(const std::shared_ptr<Waiter>& waiter) {
    {
      std::lock_guard lock(mutex_);
      if (waiter->claimed) return;
      if (!waiter->granted) {
        std::erase(line_, waiter);
        return;
      }
    }
    giveBack();
  }

  const std::size_t slots_;
  const std::size_t maxWaiting_;
  const std::function<void()> onIdle_;
  mutable std::mutex mutex_;
  std::size_t busy_ = 0;                        // guarded by mutex_
  std::deque<std::shared_ptr<Waiter>> line_;    // guarded by mutex_
};

}  // namespace marquelle
