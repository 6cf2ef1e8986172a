#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "media/BoundedStream.h"

namespace marquelle {

// Lets a coroutine on the I/O threads consume a media session's BoundedStream without blocking a
// thread: the stream's ready handler (run on the producer's pull thread) only raises a flag and
// posts a wake-up to the reader's strand, where the waiting coroutine sleeps on a timer.
//
// cancel() makes the next (or the pending) next() return none at once; items still buffered are
// not taken. Destroying the reader (or finish()) cancels the stream on the consumer side, so the
// producer's later yields go nowhere and buffered frames are freed.
//
// Concurrency: next() must be awaited by one coroutine at a time; cancel() is safe from any
// thread. The timer is only touched on `strand_`; `pending_` and `cancelled_` are atomics.
template <typename T>
class AsyncStreamReader : public std::enable_shared_from_this<AsyncStreamReader<T>> {
 public:
  static std::shared_ptr<AsyncStreamReader> create(boost::asio::any_io_executor executor,
                                                   std::shared_ptr<BoundedStream<T>> stream) {
    auto reader = std::shared_ptr<AsyncStreamReader>(new AsyncStreamReader(std::move(executor), std::move(stream)));
    std::weak_ptr<AsyncStreamReader> weak = reader;
    if (reader->stream_) {
      reader->stream_->setReadyHandler([weak] {
        if (auto self = weak.lock()) self->wake();
      });
    }
    return reader;
  }

  ~AsyncStreamReader() { finish(); }
  AsyncStreamReader(const AsyncStreamReader&) = delete;
  AsyncStreamReader& operator=(const AsyncStreamReader&) = delete;

  // The next item; none when the stream has ended (and is drained) or the reader was cancelled.
  boost::asio::awaitable<std::optional<T>> next() {
    namespace asio = boost::asio;
    co_await asio::post(strand_, asio::use_awaitable);
    for (;;) {
      if (cancelled_.load()) co_return std::nullopt;
      if (!stream_) co_return std::nullopt;
      if (std::optional<T> item = stream_->tryNext()) co_return item;
      if (stream_->ended()) co_return std::nullopt;
      if (pending_.exchange(false)) continue;
      // Sleep until a wake-up cancels the timer. A wake-up raised after the check above is posted
      // to this strand, so it runs after the wait has begun and is never lost.
      timer_.expires_at(std::chrono::steady_clock::time_point::max());
      boost::system::error_code ignored;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  void cancel() {
    cancelled_.store(true);
    wake();
  }
  bool isCancelled() const { return cancelled_.load(); }

  // The consumer goes away: the producer's further items are discarded.
  void finish() {
    if (stream_) {
      stream_->setReadyHandler(nullptr);
      stream_->cancel();
    }
  }

 private:
  AsyncStreamReader(boost::asio::any_io_executor executor, std::shared_ptr<BoundedStream<T>> stream)
      : strand_(boost::asio::make_strand(executor)), timer_(strand_), stream_(std::move(stream)) {}

  void wake() {
    pending_.store(true);
    std::weak_ptr<AsyncStreamReader> weak = this->weak_from_this();
    boost::asio::post(strand_, [weak] {
      if (auto self = weak.lock()) self->timer_.cancel();
    });
  }

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;  // only on strand_
  std::shared_ptr<BoundedStream<T>> stream_;
  std::atomic<bool> pending_{false};
  std::atomic<bool> cancelled_{false};
};

}  // namespace marquelle
