#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "handlers/HandlerConcern.h"
#include "logging/AppLogger.h"

namespace marquelle {

class AuthenticationThrottler;
class ClientSessionManager;
class DevicesManager;
class SettingsManager;

// The ports of the listeners that really run; 0 for one that is switched off or failed.
struct ListenerPorts {
  std::uint32_t webSocketTLS = 0;
  std::uint32_t webSocketPlain = 0;
  std::uint32_t hls = 0;
  std::uint32_t httpPoll = 0;
};

// Login: checks the password (throttled per address), records the client's session and its device.
//
// Concurrency: bound to no thread; the password check and the devices file run on the blocking
// pool. Every field is set at construction.
class LoginConcern : public HandlerConcern, public std::enable_shared_from_this<LoginConcern> {
 public:
  struct Dependencies {
    std::shared_ptr<ClientSessionManager> sessionManager;
    std::shared_ptr<SettingsManager> settingsManager;
    std::shared_ptr<DevicesManager> devicesManager;
    std::shared_ptr<AuthenticationThrottler> authThrottler;
    boost::asio::any_io_executor blockingExecutor;
    // The computer's name for the login answer; computerName() of the platform when empty.
    std::function<std::optional<std::string>()> computerName;
    // The running listeners' ports for the login answer; all 0 when empty.
    std::function<ListenerPorts()> listenerPorts;
  };

  explicit LoginConcern(Dependencies dependencies);

  void registerHandlers(RequestHandlerRegistry& registry) override;

  boost::asio::awaitable<std::optional<MessageEnvelope>> handleLoginRequest(const LoginRequest& request,
                                                                             const MessageEnvelope& envelope,
                                                                             const RequestContext& context);

 private:
  std::string computerName() const;

  Dependencies services_;
  AppLogger logger_{"ServerMessageHandlers"};
};

}  // namespace marquelle
