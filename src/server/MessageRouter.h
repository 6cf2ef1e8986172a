#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "logging/AppLogger.h"
#include "marquelle.pb.h"
#include "server/RequestContext.h"

namespace marquelle {

// A handler for one message type: gets the request and its context (the sending client, its
// address and the transport that carried it) and gives the response envelope (already filled with its request_id, type and correlation_id), or none when
// it answers later or not at all. It may throw; it runs on the caller's executor and must not block
// an I/O thread.
using MessageHandler =
    std::function<boost::asio::awaitable<std::optional<MessageEnvelope>>(MessageEnvelope envelope, RequestContext context)>;

// Maps an envelope's message_type to its one handler. Transports route every received envelope
// through it and send back what it returns.
//
// Concurrency: handlers_ is guarded by mutex_; the handler itself runs outside the lock, so requests
// of one or many clients are handled concurrently.
class MessageRouter {
 public:
  explicit MessageRouter(std::string label);

  const std::string& label() const { return label_; }

  // Replaces any handler registered for the type.
  void registerHandler(MessageType type, MessageHandler handler);
  // Handles envelopes of every type that has no handler of its own (a client that sent a request
  // under the wrong type gets told so, rather than no answer).
  void setFallbackHandler(MessageHandler handler);

  // The handler's answer; none when no handler is registered or it answered nothing. A handler's
  // failure is rethrown as NetworkingCoordinatorError(messageRoutingFailed).
  boost::asio::awaitable<std::optional<MessageEnvelope>> routeMessage(MessageEnvelope envelope, RequestContext context);

 private:
  std::string label_;
  AppLogger logger_;
  mutable std::mutex mutex_;
  std::map<int, MessageHandler> handlers_;  // guarded by mutex_; keyed by the raw number (enums are open)
  MessageHandler fallback_;                 // guarded by mutex_
};

}  // namespace marquelle
