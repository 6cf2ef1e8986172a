/*
 * Dispatches an envelope to the handler stored for its message type, or to the fallback when the
 * type has none. Registration and lookup share the handler map under one mutex, while the handler
 * runs on a copy taken before the lock is released. Its answer is passed back unchanged, and a
 * std::exception from it is logged and rethrown as a NetworkingCoordinatorError.
 */
#include "server/MessageRouter.h"

#include <fmt/format.h>

#include "server/ServerErrors.h"
#include "logging/LogText.h"

namespace marquelle {

MessageRouter::MessageRouter(std::string label)
    : label_(std::move(label)), logger_(fmt::format("MessageRouter[{}]", label_)) {}

void MessageRouter::registerHandler(MessageType type, MessageHandler handler) {
  {
    std::lock_guard lock(mutex_);
    handlers_[static_cast<int>(type)] = std::move(handler);
  }
  logger_.debug(fmt::format("Registered handler for message type: {}", static_cast<int>(type)));
}

void MessageRouter::setFallbackHandler(MessageHandler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

boost::asio::awaitable<std::optional<MessageEnvelope>> MessageRouter::routeMessage(MessageEnvelope envelope,
                                                                                  RequestContext context) {
  const int type = static_cast<int>(envelope.message_type());
  logger_.debug(fmt::format("Routing message: type={}, clientId = {}, requestID={}", type, logId(context.clientID),
                            logId(envelope.request_id())));
  // Copied rather than referenced, so a concurrent registerHandler may replace the map entry while
  // this call is still running.
  MessageHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (auto found = handlers_.find(type); found != handlers_.end()) {
      handler = found->second;
    } else {
      handler = fallback_;
    }
  }
  if (!handler) {
    logger_.warning(fmt::format("No handler registered for message type: {}", type));
    co_return std::nullopt;
  }
  // Saved now because the envelope is moved into the handler below and the log line after it still
  // needs the id.
  const std::string requestID = envelope.request_id();
  std::optional<MessageEnvelope> response;
  std::optional<std::string> failure;
  try {
    auto handling = handler(std::move(envelope), std::move(context));
    response = co_await std::move(handling);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    logger_.error(fmt::format("Handler failed for message type {}: {}", type, *failure));
    throw NetworkingCoordinatorError(NetworkingCoordinatorErrorCode::messageRoutingFailed, *failure);
  }
  if (response) {
    logger_.debug(fmt::format("Handler returned response for requestID={}", logId(requestID)));
  } else {
    logger_.debug("Handler completed without response (fire-and-forget)");
  }
  co_return response;
}

}  // namespace marquelle
