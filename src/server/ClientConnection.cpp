/*
 * Carries the part of a client connection that does not depend on the transport: state changes,
 * handing on decoded messages, and encoding outgoing ones. Incoming envelopes pass through
 * deliver() to the correlator, then to the delegate; outgoing ones pass through send() to the
 * subclass's writeMessage(). The delegate is held weakly and locked for each call, so
 * notifications stop once it is gone.
 */
#include "server/ClientConnection.h"

#include <fmt/format.h>

#include "logging/LogHold.h"
#include "logging/LogText.h"
#include "protocol/MessageSerializer.h"
#include "server/RequestCorrelator.h"
#include "server/ServerErrors.h"

namespace marquelle {

std::string_view toString(ClientConnectionState state) {
  switch (state) {
    case ClientConnectionState::setup: return "setup";
    case ClientConnectionState::waiting: return "waiting";
    case ClientConnectionState::ready: return "ready";
    case ClientConnectionState::failed: return "failed";
    case ClientConnectionState::cancelled: return "cancelled";
  }
  return "unknown";
}

ClientConnection::ClientConnection(Identity identity, std::shared_ptr<RequestCorrelator> correlator,
                                   std::weak_ptr<ClientConnectionDelegate> delegate)
    : identity_(std::move(identity)),
      correlator_(std::move(correlator)),
      delegate_(std::move(delegate)),
      logger_(AppLogger(fmt::format("ClientConnection[{}]", logId(identity_.identifier))).holdingIn(identity_.logHold)) {}

ClientConnection::~ClientConnection() = default;

void ClientConnection::prove() {
  // The exchange lets one caller through even when several race, so the hold is released at most
  // once.
  if (proven_.exchange(true)) return;
  if (identity_.logHold) identity_.logHold->release();
}

std::string ClientConnection::failureDescription() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void ClientConnection::changeState(ClientConnectionState state, std::string failure) {
  // The text is stored before the state, so whoever reads failed also finds its description. The
  // lock ends before the delegate is called, which may therefore call failureDescription() without
  // deadlock.
  if (state == ClientConnectionState::failed) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
  }
  state_.store(state);
  if (auto delegate = delegate_.lock()) {
    delegate->connectionDidChangeState(*this, state);
  }
}

void ClientConnection::deliver(MessageEnvelope envelope, RequestSlot slot) {
  logger_.debug(fmt::format("Received message: type={}, requestID={}", static_cast<int>(envelope.message_type()),
                            logId(envelope.request_id())));
  // The correlator goes first because the envelope is moved away below.
  if (correlator_) {
    correlator_->handleResponse(envelope);
  }
  // Without a delegate the envelope is dropped, and this reference to the slot ends on return.
  if (auto delegate = delegate_.lock()) {
    delegate->connectionDidReceiveMessage(*this, std::move(envelope), std::move(slot));
  }
}

boost::asio::awaitable<void> ClientConnection::send(const MessageEnvelope& envelope) {
  // The body first runs when awaited, so the referenced envelope must live until then.
  if (state() != ClientConnectionState::ready) {
    throw WebSocketServerError(WebSocketServerErrorCode::connectionFailed, "Connection not ready");
  }
  std::string bytes;
  try {
    bytes = MessageSerializer::serialize(envelope);
  } catch (const std::exception& error) {
    throw WebSocketServerError(WebSocketServerErrorCode::sendFailed,
                               fmt::format("Failed to encode message: {}", error.what()));
  }
  co_await writeMessage(std::move(bytes));
}

}  // namespace marquelle
