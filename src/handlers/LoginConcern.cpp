#include <chrono>

#include <fmt/format.h>

#include "config/DevicesManager.h"
#include "config/SettingsManager.h"
#include "async/BlockingWork.h"
#include "handlers/LoginConcern.h"
#include "handlers/ServerMessageHandlers.h"
#include "logging/LogText.h"
#include "platform/HostName.h"
#include "platform/Text.h"
#include "sessions/AuthenticationThrottler.h"
#include "sessions/ClientSessionManager.h"

namespace marquelle {

namespace asio = boost::asio;

LoginConcern::LoginConcern(Dependencies dependencies) : services_(std::move(dependencies)) {}

void LoginConcern::registerHandlers(RequestHandlerRegistry& registry) {
  registry.add(MessageEnvelope::kLoginRequest,
               [self = shared_from_this()](const MessageEnvelope& envelope, const RequestContext& context) {
                 return self->handleLoginRequest(envelope.login_request(), envelope, context);
               });
}

std::string LoginConcern::computerName() const {
  if (services_.computerName) {
    if (std::optional<std::string> name = services_.computerName(); name && !name->empty()) {
      return text::sanitizeUtf8(*name);
    }
    return "Marquelle Server";
  }
  // The name the service advertisement and the HTTP polling login give: one name everywhere.
  return text::sanitizeUtf8(marquelle::computerName());
}

asio::awaitable<std::optional<MessageEnvelope>> LoginConcern::handleLoginRequest(
    const LoginRequest& request, const MessageEnvelope& envelope, const RequestContext& context) {
  // The sender has not logged in yet: its texts reach the log only as a short, cut summary.
  const std::string deviceName = logClientText(request.device_name(), kMaxLoggedTextBeforeLogin);

  // No built-in password: until the administrator sets one, nobody can log in.
  if (!services_.settingsManager->isPasswordSet()) {
    logger_.warning(fmt::format("Login refused for device: {} - no server password is set", deviceName));
    LoginResponse response;
    response.set_success(false);
    response.set_error_message(std::string(ServerMessageHandlers::kNoPasswordSet));
    co_return ServerMessageHandlers::createResponseEnvelope(envelope, std::move(response));
  }

  const std::string& address = context.remoteAddress;
  // Waits for this address's turn and the delay its recent failures earned.
  // A login still queued when its connection closes is dropped: nobody waits for its answer, and
  // checking it would only add to the address's delay.
  auto turn = services_.authThrottler->beginAttempt(address, [context] { return context.isConnected(); });
  AuthenticationThrottler::Attempt attempt = co_await std::move(turn);
  if (attempt.abandoned()) {
    logger_.debug(fmt::format("Dropped a queued login of client {}: its connection closed", logId(context.clientID)));
    co_return std::nullopt;
  }

  // The key derivation takes tens of milliseconds of CPU: never on an I/O thread.
  auto check = runBlocking(services_.blockingExecutor, [settings = services_.settingsManager, password = request.password()] {
    return settings->checkPassword(password);
  });
  const bool passwordMatches = co_await std::move(check);

  if (!passwordMatches) {
    attempt.recordFailure();
    logger_.warning(fmt::format("Login failed for device: {} from {} - invalid password", deviceName,
                                logClientText(address, kMaxLoggedTextBeforeLogin)));
    LoginResponse response;
    response.set_success(false);
    response.set_error_message(std::string(ServerMessageHandlers::kInvalidPassword));
    co_return ServerMessageHandlers::createResponseEnvelope(envelope, std::move(response));
  }

  attempt.recordSuccess();
  // The device record is only a record for the devices screen: a login whose record cannot be
  // written (a full disk) still succeeds; the failed write is logged.
  KnownDevice device;
  device.id = request.device_identifier();
  device.name = request.device_name();
  device.identifier = request.device_identifier();
  device.lastConnected = std::chrono::system_clock::now();
  // Saving the devices list writes the defaults file.
  auto save = runBlocking(services_.blockingExecutor, [devices = services_.devicesManager, device = std::move(device)] {
    return devices->recordLogin(device);
  });
  if (std::optional<std::string> failure = co_await std::move(save)) {
    logger_.error(fmt::format("Could not save the device record of {}: {}", deviceName, *failure));
  }
  services_.sessionManager->createSession(context.clientID, request.device_identifier(), request.device_name());

  LoginResponse response;
  response.set_success(true);
  response.set_server_name(computerName());
  if (services_.listenerPorts) {
    // The ports of the listeners that are really running, so a client never tries a port that a
    // saved-but-not-yet-applied setting names, or a listener that failed to start.
    const ListenerPorts ports = services_.listenerPorts();
    response.set_wss_port(ports.webSocketTLS);
    response.set_plain_ws_port(ports.webSocketPlain);
    response.set_hls_port(ports.hls);
    response.set_http_poll_port(ports.httpPoll);
  }
  logger_.info(fmt::format("Login successful for device: {}", deviceName));
  co_return ServerMessageHandlers::createResponseEnvelope(envelope, std::move(response));
}

}  // namespace marquelle
