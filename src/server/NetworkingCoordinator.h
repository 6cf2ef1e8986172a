#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/ServerConfiguration.h"
#include "logging/AppLogger.h"
#include "marquelle.pb.h"
#include "server/MessageRouter.h"
#include "server/WebSocketServer.h"

namespace boost::asio {
class io_context;
}

namespace marquelle {

class AuthenticationThrottler;
class CertificateGenerator;
class ClientSessionManager;
class HLSHTTPServer;
class HTTPPollServer;
class DevicesManager;
class KeychainManager;
class KeychainStore;
class RequestCorrelator;
class ServiceAdvertiser;
class SettingsManager;
class TLSConfigurationProvider;
class UserDefaults;

// What the coordinator reports to the status screen.
struct CoordinatorState {
  enum class Kind { idle, serverStarting, serverRunning, serverFailed };
  Kind kind = Kind::idle;
  std::size_t clientCount = 0;  // serverRunning
  std::string message;          // serverFailed

  static CoordinatorState idle() { return {}; }
  static CoordinatorState serverStarting() { return {Kind::serverStarting, 0, {}}; }
  static CoordinatorState serverRunning(std::size_t clients) { return {Kind::serverRunning, clients, {}}; }
  static CoordinatorState serverFailed(std::string text) { return {Kind::serverFailed, 0, std::move(text)}; }

  std::string description() const;
  bool operator==(const CoordinatorState& other) const;
};

// The one way the application reaches the network: owns the TLS identity, the listeners, the
// router and the correlator; starts the listeners with retry and back-off (min(2^(n-1), 30) s,
// unlimited attempts); routes every received envelope in a task of its own and sends the answer
// back; and sends envelopes to any client by identifier.
//
// Concurrency: the fields below are guarded by mutex_ (never held across a suspension or a call
// into another object); the retry loop runs on strand_; routing tasks run on the io_context.
// Key generation and key-store access run on a blocking pool of one thread.
class NetworkingCoordinator : public WebSocketServerDelegate,
                              public std::enable_shared_from_this<NetworkingCoordinator> {
 public:
  struct Options {
    std::shared_ptr<KeychainStore> keychain;  // default: the application's key store
    // Reads the listener configuration for an explicit port; default ServerConfiguration::load.
    std::function<ServerConfiguration(std::optional<std::uint16_t>)> loadConfiguration;
    // nullopt: Avahi unless MARQUELLE_LOOPBACK_ONLY=1; a value (also null) is used as given.
    std::optional<std::shared_ptr<ServiceAdvertiser>> advertiser;
    std::string bindAddress = "::";
    std::shared_ptr<UserDefaults> defaults;  // where the server identifier is kept; default standard
    double correlatorTimeout = 30.0;
    // A WebSocket connection that has not logged in this long after it was accepted is closed.
    std::chrono::milliseconds loginDeadline = std::chrono::seconds(30);
    // The unit of the retry back-off: attempt n is followed by min(2^(n-1), 30) units of sleep.
    std::chrono::milliseconds retryDelayUnit = std::chrono::seconds(1);
  };

  static std::shared_ptr<NetworkingCoordinator> create(boost::asio::io_context& io);
  static std::shared_ptr<NetworkingCoordinator> create(boost::asio::io_context& io, Options options);
  ~NetworkingCoordinator() override;

  // Wiring at start-up, before the listeners start.
  void setTranscodingSessionManager(std::function<void(const std::string& clientID)> stopSessionsForClient);
  void setHTTPPollDependencies(std::shared_ptr<AuthenticationThrottler> authThrottler,
                               std::shared_ptr<ClientSessionManager> sessionManager,
                               std::shared_ptr<DevicesManager> devicesManager,
                               std::shared_ptr<SettingsManager> settingsManager);
  void registerServerHandler(MessageType type, MessageHandler handler);

  // Starts the listeners in a retry loop and returns at once; a running loop is cancelled first.
  // Without a port the configured one is used.
  void startServerWithRetry(std::optional<std::uint16_t> port = std::nullopt);
  void cancelRetry();
  // Ends the network side for good: cancels the retry loop, stops the listeners (the WebSocket
  // server is given `timeout` to close its clients) and waits for the coordinator's own thread to
  // finish the job it runs (a key generation, a password check), which would otherwise report to
  // event loops that are gone. Start attempts after it do nothing. Blocks: call it from outside the
  // io_context's threads, once, as the application quits.
  void stop(std::chrono::milliseconds timeout = std::chrono::seconds(1));
  // One start attempt (the retry loop's step). Throws NetworkingCoordinatorError.
  boost::asio::awaitable<void> startServer(std::optional<std::uint16_t> port);

  // Sends to a client on whichever transport holds it. Throws ClientTransportError when none
  // does, NetworkingCoordinatorError(serverNotStarted) without a listener, else the send's error.
  boost::asio::awaitable<void> sendMessage(MessageEnvelope envelope, std::string clientID);
  std::optional<std::string> localAddress(const std::string& clientID) const;
  // The remote address the login throttling is keyed by; none when the client is unknown.
  std::optional<std::string> remoteIP(const std::string& clientID) const;
  std::size_t connectedClientCount() const;

  // The one state subscriber: called at once with the current state, then with every published
  // state, on the thread that publishes it. A new subscription replaces the previous one; dropping
  // the returned token ends it.
  [[nodiscard]] std::shared_ptr<void> subscribeState(std::function<void(const CoordinatorState&)> subscriber);
  CoordinatorState currentState() const;

  std::shared_ptr<WebSocketServer> webSocketServer() const;
  // The HLS file server when it is enabled and listening.
  std::shared_ptr<HLSHTTPServer> hlsServer() const;
  // The HTTP polling server when it is enabled and listening.
  std::shared_ptr<HTTPPollServer> httpPollServer() const;
  std::optional<std::uint16_t> runningServerPort() const;
  // The configuration the running listeners were started with (settings saved since wait for the
  // next start); none before the first start.
  std::optional<ServerConfiguration> runningConfiguration() const;
  MessageRouter& router() { return *serverRouter_; }
  const std::shared_ptr<RequestCorrelator>& correlator() const { return correlator_; }
  const std::shared_ptr<TLSConfigurationProvider>& tlsProvider() const { return tlsProvider_; }

  // The user-facing text for a start failure.
  static std::string friendlyErrorMessage(const std::string& description, std::uint16_t port);

  // WebSocketServerDelegate
  void serverDidChangeState(WebSocketServer& server, WebSocketServerState state, const std::string& error) override;
  void serverDidAcceptConnection(WebSocketServer& server, const std::shared_ptr<ClientConnection>& connection,
                                 const AppLogger& connectionLogger) override;
  void serverDidReceiveMessage(WebSocketServer& server, MessageEnvelope envelope, const std::string& clientID,
                               RequestSlot slot, boost::asio::any_io_executor connectionExecutor) override;
  void serverClientDidDisconnect(WebSocketServer& server, const std::string& clientID,
                                 const AppLogger& connectionLogger) override;

 private:
  struct Impl;
  struct RetryTask;
  NetworkingCoordinator(boost::asio::io_context& io, Options options);

  static boost::asio::awaitable<void> retryLoop(std::weak_ptr<NetworkingCoordinator> weak, std::shared_ptr<RetryTask> task,
                                                std::uint16_t port);
  static boost::asio::awaitable<void> routeAndAnswer(std::shared_ptr<NetworkingCoordinator> self,
                                                     std::shared_ptr<WebSocketServer> transport, MessageEnvelope envelope,
                                                     std::string clientID, RequestSlot slot);
  boost::asio::awaitable<void> ensureCertificateInitialized();
  // Replaces the HLS file server of an earlier start; a failure only logs (HLS is optional).
  void restartHLSServer(const ServerConfiguration& configuration);
  // The same for the HTTP polling server (it needs the polling dependencies to be set).
  void restartPollServer(const ServerConfiguration& configuration);
  void pollClientDidDisconnect(const std::string& clientID);
  void updateState(CoordinatorState state);
  // The same, with its line written by `logger` (a connection's, when a connection caused it).
  void updateState(CoordinatorState state, const AppLogger& logger);
  bool isCurrent(const WebSocketServer& server) const;
  // Throws serverNotStarted once stop() has begun.
  void checkNotStopped() const;

  boost::asio::io_context& io_;
  Options options_;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<KeychainManager> keychainManager_;
  std::shared_ptr<CertificateGenerator> certificateGenerator_;
  std::shared_ptr<TLSConfigurationProvider> tlsProvider_;
  std::shared_ptr<MessageRouter> serverRouter_;
  std::shared_ptr<RequestCorrelator> correlator_;
  std::shared_ptr<ServiceAdvertiser> advertiser_;
  AppLogger logger_{"NetworkingCoordinator"};

  mutable std::mutex mutex_;
  bool stopped_ = false;                                                  // guarded by mutex_
  std::shared_ptr<WebSocketServer> server_;                               // guarded by mutex_
  CoordinatorState currentState_;                                         // guarded by mutex_
  bool certificateInitialized_ = false;                                   // guarded by mutex_
  std::function<void(const std::string&)> stopSessionsForClient_;         // guarded by mutex_
  std::shared_ptr<AuthenticationThrottler> authThrottler_;                // guarded by mutex_
  std::shared_ptr<ClientSessionManager> clientSessionManager_;            // guarded by mutex_
  std::shared_ptr<DevicesManager> devicesManager_;                        // guarded by mutex_
  std::shared_ptr<SettingsManager> settingsManager_;                      // guarded by mutex_
  std::optional<std::uint16_t> runningServerPort_;                        // guarded by mutex_
  std::optional<ServerConfiguration> runningConfiguration_;               // guarded by mutex_
  std::shared_ptr<HLSHTTPServer> hlsServer_;                              // guarded by mutex_
  bool hlsRootCleared_ = false;                                           // guarded by mutex_
  std::shared_ptr<HTTPPollServer> pollServer_;                            // guarded by mutex_

  std::mutex publishMutex_;  // keeps subscriber calls in publishing order
  std::shared_ptr<std::function<void(const CoordinatorState&)>> subscriber_;  // guarded by publishMutex_
};

}  // namespace marquelle
