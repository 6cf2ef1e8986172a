#include <chrono>

#include <unistd.h>

#include <fmt/format.h>

#include "config/DevicesManager.h"
#include "config/SettingsManager.h"
#include "handlers/BlockingWork.h"
#include "handlers/ServerMessageHandlers.h"
#include "platform/Text.h"
#include "server/AuthenticationThrottler.h"
#include "server/ClientSessionManager.h"
#include "server/NetworkingCoordinator.h"
#include "server/WebSocketServer.h"

namespace marquelle {

namespace asio = boost::asio;

bool ServerMessageHandlers::isAuthenticated(const std::string& clientID) const {
  const std::optional<ClientSession> session = sessionManager_->session(clientID);
  return session && session->isAuthenticated;
}

std::string ServerMessageHandlers::clientAddress(const std::string& clientID) const {
  // Every client whose address cannot be found shares the throttling record "unknown".
  const std::shared_ptr<NetworkingCoordinator> coordinator = this->coordinator();
  if (!coordinator) {
    return "unknown";
  }
  const std::optional<std::string> address = coordinator->remoteIP(clientID);
  return address && !address->empty() ? *address : std::string("unknown");
}

std::string ServerMessageHandlers::computerName() const {
  if (computerName_) {
    if (std::optional<std::string> name = computerName_(); name && !name->empty()) {
      return text::sanitizeUtf8(*name);
    }
    return "Marquelle Server";
  }
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof(buffer) - 1) == 0 && buffer[0] != '\0') {
    return text::sanitizeUtf8(buffer);
  }
  return "Marquelle Server";
}

void ServerMessageHandlers::fillListenerPorts(LoginResponse& response) const {
  // The ports of the listeners that are really running, so a client never tries a port that a
  // saved-but-not-yet-applied setting names, or a listener that failed to start.
  const std::shared_ptr<NetworkingCoordinator> coordinator = this->coordinator();
  if (!coordinator) {
    return;
  }
  const std::shared_ptr<WebSocketServer> server = coordinator->webSocketServer();
  if (!server) {
    return;
  }
  response.set_wss_port(server->boundPort().value_or(0));
  response.set_plain_ws_port(server->boundPlainPort().value_or(0));
  // This server runs no HLS or HTTP polling listener yet: their ports stay 0, as for a listener
  // that is switched off.
}

asio::awaitable<std::optional<MessageEnvelope>> ServerMessageHandlers::handleLoginRequest(
    const LoginRequest& request, const MessageEnvelope& envelope, const std::string& clientID) {
  const std::string deviceName = text::escapeControlCharacters(request.device_name());

  // No built-in password: until the administrator sets one, nobody can log in.
  if (!settingsManager_->isPasswordSet()) {
    logger_.warning(fmt::format("Login refused for device: {} - no server password is set", deviceName));
    LoginResponse response;
    response.set_success(false);
    response.set_error_message(std::string(kNoPasswordSet));
    co_return createResponseEnvelope(envelope, std::move(response));
  }

  const std::string address = clientAddress(clientID);
  // Waits for this address's turn and the delay its recent failures earned.
  auto turn = authThrottler_->beginAttempt(address);
  AuthenticationThrottler::Attempt attempt = co_await std::move(turn);

  // The key derivation takes tens of milliseconds of CPU: never on an I/O thread.
  auto check = runBlocking(blockingExecutor_, [settings = settingsManager_, password = request.password()] {
    return settings->checkPassword(password);
  });
  const bool passwordMatches = co_await std::move(check);

  if (!passwordMatches) {
    attempt.recordFailure();
    logger_.warning(fmt::format("Login failed for device: {} from {} - invalid password", deviceName,
                                text::escapeControlCharacters(address)));
    LoginResponse response;
    response.set_success(false);
    response.set_error_message(std::string(kInvalidPassword));
    co_return createResponseEnvelope(envelope, std::move(response));
  }

  attempt.recordSuccess();
  sessionManager_->createSession(clientID, request.device_identifier(), request.device_name());
  KnownDevice device;
  device.id = request.device_identifier();
  device.name = request.device_name();
  device.identifier = request.device_identifier();
  device.lastConnected = std::chrono::system_clock::now();
  // Saving the devices list writes the defaults file.
  auto save = runBlocking(blockingExecutor_,
                          [devices = devicesManager_, device = std::move(device)] { devices->addDevice(device); });
  co_await std::move(save);

  LoginResponse response;
  response.set_success(true);
  response.set_server_name(computerName());
  fillListenerPorts(response);
  logger_.info(fmt::format("Login successful for device: {}", deviceName));
  co_return createResponseEnvelope(envelope, std::move(response));
}

}  // namespace marquelle
