/*
 * Supplies the fixed wording for each error code and turns a listener's start failure into text.
 * The fixedText overloads are chosen by enum type; texts ending in a colon and space leave room
 * for a detail, the others stand alone.
 */
#include "server/ServerErrors.h"

#include <boost/system/system_error.hpp>

namespace marquelle {

std::string_view fixedText(WebSocketServerErrorCode code) {
  switch (code) {
    case WebSocketServerErrorCode::serverStartFailed: return "Failed to start server: ";
    case WebSocketServerErrorCode::connectionFailed: return "Connection failed: ";
    case WebSocketServerErrorCode::sendFailed: return "Failed to send message: ";
    case WebSocketServerErrorCode::receiveFailed: return "Failed to receive message: ";
    case WebSocketServerErrorCode::clientNotFound: return "Client not found: ";
    case WebSocketServerErrorCode::serverAlreadyRunning: return "Server is already running";
    case WebSocketServerErrorCode::streamClosed: return "Stream closed";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; with no default case
  // above, compilers can warn when a new code lacks a text.
  return "WebSocket server error: ";
}

std::string_view fixedText(ClientTransportErrorCode code) {
  switch (code) {
    case ClientTransportErrorCode::clientNotFound: return "Client not found on transport: ";
  }
  return "Client transport error: ";
}

std::string_view fixedText(NetworkingCoordinatorErrorCode code) {
  switch (code) {
    case NetworkingCoordinatorErrorCode::certificateInitializationFailed: return "Certificate initialization failed: ";
    case NetworkingCoordinatorErrorCode::serverStartFailed: return "Server failed to start: ";
    case NetworkingCoordinatorErrorCode::messageRoutingFailed: return "Message routing failed: ";
    case NetworkingCoordinatorErrorCode::serverNotStarted: return "Server is not started";
  }
  return "Networking error: ";
}

std::string listenerFailureText(const std::exception& error) {
  // The cast yields null for other exception types, which then fall through to what().
  if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error)) {
    return system->code().message();
  }
  return error.what();
}

}  // namespace marquelle
