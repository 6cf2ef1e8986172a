#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "marquelle.pb.h"
#include "server/RequestContext.h"

namespace marquelle {

// The handler of one request kind: the request envelope and its context in, the answer out (none
// for kinds that are never answered, or answered later through the context). It may throw: the
// dispatcher turns any failure into the kind's response with error_message set. Login has already
// been checked when it runs (see RequestKinds.h). Both arguments outlive the call.
using RequestHandler = std::function<boost::asio::awaitable<std::optional<MessageEnvelope>>(
    const MessageEnvelope& envelope, const RequestContext& context)>;

// Where a concern puts its handlers: one per request kind (the envelope's one-of case); a later
// registration for the same kind replaces the earlier one.
class RequestHandlerRegistry {
 public:
  virtual ~RequestHandlerRegistry() = default;
  virtual void add(MessageEnvelope::MessageCase kind, RequestHandler handler) = 0;
};

// One concern of the request handlers (login, browsing, playback, status reports, ...): it keeps
// its own state and code and offers its handlers through registerHandlers(). A concern never
// calls another concern's handlers; state two concerns share is a small object both are given.
class HandlerConcern {
 public:
  virtual ~HandlerConcern() = default;
  virtual void registerHandlers(RequestHandlerRegistry& registry) = 0;
};

}  // namespace marquelle
