#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/ServerConfiguration.h"
#include "logging/AppLogger.h"
#include "marquelle.pb.h"
#include "server/ClientConnection.h"
#include "server/ConnectionAdmission.h"
#include "server/ConnectionLogDigest.h"

namespace boost::asio {
class io_context;
}

namespace marquelle {

class RequestCorrelator;
class ServiceAdvertiser;
class TLSConfigurationProvider;
class UserDefaults;
class WebSocketServer;

enum class WebSocketServerState { stopped, starting, running, failed };

// What the coordinator learns from the server. Called from the server's and the connections'
// strands: return quickly and never block. What it logs about one connection goes through the
// connection's own log hold (`connectionLogger`), so a connection that never logs in leaves no
// lines of its own.
class WebSocketServerDelegate {
 public:
  virtual ~WebSocketServerDelegate() = default;
  virtual void serverDidChangeState(WebSocketServer& server, WebSocketServerState state, const std::string& error) = 0;
  virtual void serverDidAcceptConnection(WebSocketServer& server, const std::shared_ptr<ClientConnection>& connection,
                                         const AppLogger& connectionLogger) = 0;
  // `slot` is held until the request has been handled and answered; `connectionExecutor` is the
  // connection's strand (the caller is on it).
  virtual void serverDidReceiveMessage(WebSocketServer& server, MessageEnvelope envelope, const std::string& clientID,
                                       RequestSlot slot, boost::asio::any_io_executor connectionExecutor) = 0;
  virtual void serverClientDidDisconnect(WebSocketServer& server, const std::string& clientID,
                                         const AppLogger& connectionLogger) = 0;
};

// The TLS WebSocket listener (always) and the plain one (when enabled), with admission limits
// checked before any handshake (100 clients in all, 5 per remote address over both listeners;
// IPv4-mapped IPv6 addresses count as their IPv4 address; a connection that has not logged in
// gives its place to a newcomer, see ConnectionAdmission), a fresh random client identifier per
// connection, the table of connected clients and the DNS-SD announcement of the TLS port.
//
// The server is the one owner of its connections: the table holds each one (and through it the
// connection's deadlines) from admission until the connection reports its end. Evictions, the
// login deadline and stop() reach a connection only through the table, by identifier or
// admission ticket, and find nothing once it is gone.
//
// Refusals, evictions and connections that end without logging in are logged in full once per
// address per interval and otherwise counted (ConnectionLogDigest); the lines of such a
// connection wait in its log hold and are written only if it logs in.
//
// Concurrency: clients_, tickets_, state_ and the listeners are guarded by mutex_; admission_ has
// its own lock (never taken inside mutex_); both accept loops run on acceptStrand_, so one
// admission and its entry in the table happen before the next and an eviction always finds the
// connection it names, if it is still there; connections run on strands of their own.
class WebSocketServer : public ClientConnectionDelegate,
                        public ClientTransport,
                        public std::enable_shared_from_this<WebSocketServer> {
 public:
  static constexpr std::size_t kMaxConnections = 100;
  static constexpr std::size_t kMaxConnectionsPerIP = ConnectionAdmission::kDefaultMaxPerAddress;
  // The close code of a connection that gave its place to a newcomer before it logged in.
  static constexpr std::uint16_t kEvictedCloseCode = 1013;  // try again later

  struct Options {
    // The address the listeners bind: every interface, IPv4 and IPv6, unless given.
    std::string bindAddress = "::";
    std::shared_ptr<ServiceAdvertiser> advertiser;  // none: no announcement
    std::shared_ptr<UserDefaults> defaults;         // where the server identifier is kept; none: standard
    // Whether a client has logged in: such a connection keeps its place. None: nobody has.
    std::function<bool(const std::string& clientID)> isLoggedIn;
    // A connection that has not logged in this long after it was accepted is closed; zero: never.
    std::chrono::milliseconds loginDeadline{0};
    // The time the admission of connections reads (how long a handshake has been silent); empty:
    // the steady clock.
    ConnectionAdmission::Clock admissionClock;
  };

  WebSocketServer(boost::asio::io_context& io, std::shared_ptr<TLSConfigurationProvider> tlsProvider,
                  ServerConfiguration configuration, std::shared_ptr<RequestCorrelator> correlator, Options options);
  ~WebSocketServer() override;

  void setDelegate(std::weak_ptr<WebSocketServerDelegate> delegate);

  // Opens the listeners. Throws WebSocketServerError (serverAlreadyRunning unless stopped;
  // serverStartFailed naming the port when the TLS listener cannot be opened). A plain listener
  // that cannot be opened is logged and left out.
  void start();
  // Sends every client a close frame (code 1000), waits 0.1 s, drops the clients and closes the
  // listeners.
  boost::asio::awaitable<void> stop();

  // Throws ClientTransportError when the client is not connected here, else what the
  // connection's send() throws.
  boost::asio::awaitable<void> send(const MessageEnvelope& envelope, const std::string& clientID);

  // ClientTransport: what request handlers reach the client through.
  boost::asio::awaitable<void> sendToClient(MessageEnvelope envelope, std::string clientID) override;
  std::shared_ptr<ClientStreamSink> streamSink(const std::string& clientID) const override;
  bool holdsClient(const std::string& clientID) const override;

  WebSocketServerState state() const;
  std::size_t clientCount() const;
  // The connections holding admission places (admitted and not yet ended or evicted).
  std::size_t placesTaken() const { return admission_.count(); }
  std::size_t tlsClientCount() const;
  std::size_t plainClientCount() const;
  std::vector<std::pair<std::string, std::string>> clientAddresses() const;
  std::optional<std::string> localAddress(const std::string& clientID) const;
  std::optional<std::string> remoteIP(const std::string& clientID) const;
  std::shared_ptr<ClientConnection> client(const std::string& clientID) const;
  bool hasPlainListener() const;
  std::optional<std::uint16_t> runningPlainPort() const;
  // The port the TLS listener is bound to (the configured one, or the system's pick for port 0).
  std::optional<std::uint16_t> boundPort() const;
  std::optional<std::uint16_t> boundPlainPort() const;
  const ServerConfiguration& configuration() const { return configuration_; }

  void removeClient(const std::string& clientID);
  // A request of the client has been handled: if that logged it in, its connection keeps its place
  // and its held lines are written.
  void requestHandled(const std::string& clientID);

  // ClientConnectionDelegate
  void connectionDidReceiveMessage(ClientConnection& connection, MessageEnvelope envelope, RequestSlot slot) override;
  void connectionDidChangeState(ClientConnection& connection, ClientConnectionState state) override;
  void connectionDidBeginHandshake(ClientConnection& connection, std::chrono::steady_clock::time_point deadline) override;
  void connectionDidProgressInHandshake(ClientConnection& connection) override;
  bool connectionHasLoggedIn(ClientConnection& connection) override;

 private:
  struct Listener;
  struct Accepted;

  struct Client {
    std::shared_ptr<ClientConnection> connection;
    std::uint64_t ticket = 0;
  };

  std::unique_ptr<Listener> openListener(std::uint16_t port, bool isTLS);
  void startPlainListener();
  void handleNewConnection(Listener& listener, Accepted&& accepted);
  // The connection holding an admission place, if it is still in the table.
  std::shared_ptr<ClientConnection> connectionOfTicket(std::uint64_t ticket) const;
  bool isLoggedIn(const std::string& clientID) const;
  AppLogger connectionLogger(const ClientConnection& connection) const;
  static boost::asio::awaitable<void> acceptLoop(std::shared_ptr<WebSocketServer> self, std::shared_ptr<Listener> listener);
  static boost::asio::awaitable<void> closeListener(std::shared_ptr<Listener> listener);
  void setState(WebSocketServerState state, const std::string& error = {});
  void advertise(std::uint16_t port);
  std::string getOrCreateServerUUID();

  boost::asio::io_context& io_;
  std::shared_ptr<TLSConfigurationProvider> tlsProvider_;
  ServerConfiguration configuration_;
  std::shared_ptr<RequestCorrelator> correlator_;
  Options options_;
  AppLogger logger_{"WebSocketServer"};

  boost::asio::any_io_executor acceptStrand_;  // a strand of io_
  std::shared_ptr<ConnectionLogDigest> digest_;

  mutable std::mutex mutex_;
  WebSocketServerState state_ = WebSocketServerState::stopped;                  // guarded by mutex_
  ConnectionAdmission admission_;
  std::map<std::string, Client> clients_;                                       // guarded by mutex_; by client id
  std::map<std::uint64_t, std::string> tickets_;                               // guarded by mutex_; admission place -> client id
  std::shared_ptr<Listener> listener_;                                          // guarded by mutex_
  std::shared_ptr<Listener> plainListener_;                                     // guarded by mutex_
  std::optional<std::uint16_t> runningPlainPort_;                               // guarded by mutex_
  std::weak_ptr<WebSocketServerDelegate> delegate_;                             // guarded by mutex_
};

}  // namespace marquelle
