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

// The text of a listener's start failure as users read it: a system error by its message alone
// (the library's exception text carries source locations), any other error by its what().
std::string listenerFailureText(const std::exception& error);

}  // namespace marquelle
