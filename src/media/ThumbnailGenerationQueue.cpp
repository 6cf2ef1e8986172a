#include "media/ThumbnailGenerationQueue.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace marquelle {

namespace asio = boost::asio;

std::string_view fixedText(ThumbnailQueueErrorCode code) {
  switch (code) {
    case ThumbnailQueueErrorCode::timedOut: return "Timed out waiting for thumbnail generation: ";
    case ThumbnailQueueErrorCode::full: return "Too many thumbnails waiting: ";
  }
  return "";
}

struct ThumbnailQueueWaiter {
  ThumbnailQueueWaiter(const asio::any_io_executor& executor, ThumbnailGenerationQueue::Kind kind)
      : timer(executor), signal(executor, 1), kind(kind) {}
  asio::steady_timer timer;  // used only by the waiting coroutine
  // finishTurn() posts one signal here; buffered, so it is never lost when the waiter has not
  // started listening yet.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
  bool granted = false;  // guarded by the queue's mutex_
  bool claimed = false;  // guarded by the queue's mutex_: the turn became a Turn
  const ThumbnailGenerationQueue::Kind kind;
};

ThumbnailGenerationQueue::Turn& ThumbnailGenerationQueue::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

void ThumbnailGenerationQueue::Turn::release() {
  if (const auto queue = std::exchange(queue_, nullptr)) queue->finishTurn();
}

ThumbnailGenerationQueue::Ticket::~Ticket() {
  if (queue_ && waiter_) queue_->leave(waiter_);
}

std::shared_ptr<ThumbnailGenerationQueue> ThumbnailGenerationQueue::create(std::chrono::milliseconds waitLimit,
                                                                           std::size_t maxWaiting, std::size_t turns) {
  return std::shared_ptr<ThumbnailGenerationQueue>(new ThumbnailGenerationQueue(waitLimit, maxWaiting, turns));
}

ThumbnailGenerationQueue::Ticket ThumbnailGenerationQueue::reserve(const asio::any_io_executor& executor, Kind kind) {
  auto waiter = std::make_shared<ThumbnailQueueWaiter>(executor, kind);
  std::lock_guard lock(mutex_);
  if (generating_ < turns_) {
    ++generating_;
    waiter->granted = true;
  } else if (pending_.size() >= maxWaiting_) {
    throw ThumbnailQueueError(ThumbnailQueueErrorCode::full, std::to_string(pending_.size()) + " already waiting");
  } else {
    pending_.push_back(waiter);
  }
  return Ticket(shared_from_this(), std::move(waiter));
}

asio::awaitable<ThumbnailGenerationQueue::Turn> ThumbnailGenerationQueue::waitForTurn() {
  co_return co_await waitForTurn(reserve(co_await asio::this_coro::executor));
}

asio::awaitable<ThumbnailGenerationQueue::Turn> ThumbnailGenerationQueue::waitForTurn(Ticket ticket) {
  // The ticket stays alive in this frame: a time-out, an exception or a destroyed coroutine drops
  // it, which leaves the line or passes the turn on.
  const std::shared_ptr<ThumbnailQueueWaiter> waiter = ticket.waiter_;
  {
    std::lock_guard lock(mutex_);
    if (waiter->granted) {
      waiter->claimed = true;
      co_return Turn(shared_from_this());
    }
  }
  waiter->timer.expires_after(waitLimit_);
  using namespace asio::experimental::awaitable_operators;
  co_await (waiter->signal.async_receive(asio::as_tuple(asio::use_awaitable)) ||
            waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  {
    std::lock_guard lock(mutex_);
    if (waiter->granted) {
      waiter->claimed = true;
      co_return Turn(shared_from_this());
    }
  }
  throw ThumbnailQueueError(ThumbnailQueueErrorCode::timedOut,
                            std::to_string(waitLimit_.count()) + " ms passed before its turn");
}

asio::awaitable<ThumbnailGenerationQueue::Turn> ThumbnailGenerationQueue::letWaitingSinglesPass(Turn turn) {
  if (turn.queue_.get() != this) co_return std::move(turn);
  auto comeback = std::make_shared<ThumbnailQueueWaiter>(co_await asio::this_coro::executor, Kind::batch);
  {
    std::lock_guard lock(mutex_);
    const auto batches = singlesFirstLocked();
    if (batches == pending_.begin()) co_return std::move(turn);
    // The holder comes back after the single frames and before the batches that wait.
    pending_.insert(batches, comeback);
    // The turn passes without a moment of being free, so no newcomer can take it in between.
    turn.queue_.reset();
    grantFirstLocked();
  }
  co_return co_await waitForTurn(Ticket(shared_from_this(), std::move(comeback)));
}

void ThumbnailGenerationQueue::leave(const std::shared_ptr<ThumbnailQueueWaiter>& waiter) {
  {
    std::lock_guard lock(mutex_);
    if (waiter->claimed) return;
    if (!waiter->granted) {
      pending_.erase(std::remove(pending_.begin(), pending_.end(), waiter), pending_.end());
      return;
    }
  }
  finishTurn();
}

void ThumbnailGenerationQueue::finishTurn() {
  std::function<void()> idle;
  {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) {
      if (--generating_ == 0) idle = idleHandler_;
    } else {
      // The turn passes straight to the first waiter, so no newcomer can overtake it.
      grantFirstLocked();
    }
  }
  if (idle) idle();
}

std::deque<std::shared_ptr<ThumbnailQueueWaiter>>::iterator ThumbnailGenerationQueue::singlesFirstLocked() {
  return std::stable_partition(pending_.begin(), pending_.end(),
                               [](const auto& waiter) { return waiter->kind == Kind::single; });
}

void ThumbnailGenerationQueue::grantFirstLocked() {
  singlesFirstLocked();
  std::shared_ptr<ThumbnailQueueWaiter> next = std::move(pending_.front());
  pending_.pop_front();
  next->granted = true;
  next->signal.try_send(boost::system::error_code{});
}

void ThumbnailGenerationQueue::setIdleHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  idleHandler_ = std::move(handler);
}

bool ThumbnailGenerationQueue::isGenerating() const { return generating() > 0; }

std::size_t ThumbnailGenerationQueue::generating() const {
  std::lock_guard lock(mutex_);
  return generating_;
}

std::size_t ThumbnailGenerationQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace marquelle
