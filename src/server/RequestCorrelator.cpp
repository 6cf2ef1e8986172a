/*
 * Keeps a table of waiting requests, each with its handler and a running timer, and ends an entry
 * by answer, cancel or timeout, whichever takes the mutex first. Registration goes through
 * Impl::add; answers come in through handleResponse, expiries through Impl::handleTimeout. Both
 * take the handler out under the lock and call it after release, so a handler may register or
 * cancel here without deadlocking. The io_context must outlive the object, since timers are
 * created on it for each registration and streaming answer.
 */
#include "server/RequestCorrelator.h"

#include <map>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace marquelle {

namespace asio = boost::asio;

struct RequestCorrelator::Impl : std::enable_shared_from_this<Impl> {
  struct PendingRequest {
    Handler handler;
    bool isStreaming = false;
    std::shared_ptr<asio::steady_timer> timeout;
  };

  Impl(asio::io_context& context, double timeoutSeconds) : io(context), defaultTimeout(timeoutSeconds) {}

  // Starts a timeout for the entry; the timer refers to the correlator weakly.
  std::shared_ptr<asio::steady_timer> startTimeout(const std::string& correlationID) {
    auto timer = std::make_shared<asio::steady_timer>(io);
    timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(defaultTimeout)));
    // Needs a shared_ptr owner for shared_from_this. The weak reference lets a late expiry find
    // the table gone instead of keeping it alive.
    std::weak_ptr<Impl> weak = shared_from_this();
    timer->async_wait([weak, correlationID, timer](const boost::system::error_code& error) {
      if (error) {
        return;  // cancelled
      }
      if (auto self = weak.lock()) {
        self->handleTimeout(correlationID, timer.get());
      }
    });
    return timer;
  }

  void add(const std::string& correlationID, Handler handler, bool streaming) {
    std::lock_guard lock(mutex);
    auto timer = startTimeout(correlationID);
    // Creates an empty entry for a new identifier, whose timeout is still null; only a replaced
    // request has one to cancel.
    auto& entry = pending[correlationID];
    if (entry.timeout) {
      entry.timeout->cancel();  // the replaced request's timeout must not end the new one
    }
    entry = PendingRequest{std::move(handler), streaming, std::move(timer)};
  }

  void handleTimeout(const std::string& correlationID, const asio::steady_timer* timer) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      auto found = pending.find(correlationID);
      // An expiry already queued when its timer was cancelled still arrives without an error.
      // Comparing timers keeps it from ending a newer entry under the same identifier; the wait
      // holds its own timer alive, so the address cannot have been reused.
      if (found == pending.end() || found->second.timeout.get() != timer) {
        return;
      }
      if (found->second.isStreaming) {
        handler = std::move(found->second.handler);
      }
      pending.erase(found);
    }
    if (handler) {
      MessageEnvelope last;
      last.set_correlation_id(correlationID);
      last.set_is_eof(true);
      handler(last);
    }
  }

  asio::io_context& io;
  double defaultTimeout;
  mutable std::mutex mutex;
  std::map<std::string, PendingRequest> pending;  // guarded by mutex
};

RequestCorrelator::RequestCorrelator(asio::io_context& io, double defaultTimeoutSeconds)
    : impl_(std::make_shared<Impl>(io, defaultTimeoutSeconds)) {}

RequestCorrelator::~RequestCorrelator() {
  std::lock_guard lock(impl_->mutex);
  for (auto& [id, entry] : impl_->pending) {
    entry.timeout->cancel();
  }
}

double RequestCorrelator::defaultTimeout() const { return impl_->defaultTimeout; }

void RequestCorrelator::registerRequest(const std::string& correlationID, Handler handler) {
  impl_->add(correlationID, std::move(handler), false);
}

void RequestCorrelator::registerStreaming(const std::string& correlationID, Handler handler) {
  impl_->add(correlationID, std::move(handler), true);
}

void RequestCorrelator::handleResponse(const MessageEnvelope& envelope) {
  const std::string& correlationID = envelope.correlation_id();
  if (correlationID.empty()) {
    return;
  }
  Handler handler;
  {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->pending.find(correlationID);
    if (found == impl_->pending.end()) {
      return;
    }
    auto& entry = found->second;
    found->second.timeout->cancel();
    if (!entry.isStreaming || envelope.is_eof()) {
      handler = std::move(entry.handler);
      impl_->pending.erase(found);
    } else {
      // Copied, not moved: the entry stays and needs its handler for the next answer.
      handler = entry.handler;
      // With a timeout of 30 seconds, an answer at second 20 moves the end to second 50.
      entry.timeout = impl_->startTimeout(correlationID);  // counts from the latest answer
    }
  }
  handler(envelope);
}

void RequestCorrelator::cancel(const std::string& correlationID) {
  std::lock_guard lock(impl_->mutex);
  if (auto found = impl_->pending.find(correlationID); found != impl_->pending.end()) {
    found->second.timeout->cancel();
    impl_->pending.erase(found);
  }
}

std::size_t RequestCorrelator::pendingCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pending.size();
}

}  // namespace marquelle
