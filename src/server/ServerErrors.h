#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace marquelle {

// Failures of the WebSocket server and its client connections.
enum class WebSocketServerErrorCode {
  serverStartFailed,
  connectionFailed,
  sendFailed,
  receiveFailed,
  clientNotFound,
  serverAlreadyRunning,
  streamClosed,
};
std::string_view fixedText(WebSocketServerErrorCode code);
using WebSocketServerError = Error<WebSocketServerErrorCode>;

// A transport (WebSocket server or polling server) that does not hold the client; the message is
// the client identifier.
enum class ClientTransportErrorCode { clientNotFound };
std::string_view fixedText(ClientTransportErrorCode code);
using ClientTransportError = Error<ClientTransportErrorCode>;

// Failures of the networking coordinator; the router throws messageRoutingFailed.
enum class NetworkingCoordinatorErrorCode {
  certificateInitializationFailed,
  serverStartFailed,
  messageRoutingFailed,
  serverNotStarted,
};
std::string_view fixedText(NetworkingCoordinatorErrorCode code);
using NetworkingCoordinatorError = Error<NetworkingCoordinatorErrorCode>;

// An envelope the server can neither act on nor answer: one without a message, a response or stream
// message sent by a client, a report sent under another message_type. The transport that carried
// it ends the exchange with what() as the reason (a WebSocket closes with code 1008, a polling send
// is answered 400), so the client learns of its mistake instead of waiting for an answer. The
// reason fits a WebSocket close frame.
class UnanswerableEnvelopeError : public std::runtime_error {
 public:
  static constexpr std::size_t kMaxReasonBytes = 123;
  explicit UnanswerableEnvelopeError(std::string reason)
      : std::runtime_error(reason.size() > kMaxReasonBytes ? reason.substr(0, kMaxReasonBytes) : reason) {}
};

// The text of a listener's start failure as users read it: a system error by its message alone
// (the library's exception text carries source locations), any other error by its what().
std::string listenerFailureText(const std::exception& error);

}  // namespace marquelle
