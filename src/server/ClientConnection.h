#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "logging/AppLogger.h"
#include "marquelle.pb.h"
#include "server/RequestContext.h"

namespace marquelle {

class ClientConnection;
class LogHold;
class RequestCorrelator;

// Held while one received request is being handled. A connection reads its next message only while
// fewer than ClientConnection::kMaxRequestsInFlight of its slots are held, so a client that sends
// faster than it is served waits in its socket, not in the server's memory.
using RequestSlot = std::shared_ptr<void>;

enum class ClientConnectionState { setup, waiting, ready, failed, cancelled };
std::string_view toString(ClientConnectionState state);

// Told about every envelope a connection decodes and every state it enters. Called on the
// connection's own strand: return quickly and never block.
class ClientConnectionDelegate {
 public:
  virtual ~ClientConnectionDelegate() = default;
  virtual void connectionDidReceiveMessage(ClientConnection& connection, MessageEnvelope envelope,
                                           RequestSlot slot) = 0;
  virtual void connectionDidChangeState(ClientConnection& connection, ClientConnectionState state) = 0;
  // The client's first bytes have arrived: its handshakes have begun and must end by `deadline`.
  virtual void connectionDidBeginHandshake(ClientConnection&, std::chrono::steady_clock::time_point /*deadline*/) {}
  // The handshakes moved on (bytes of the TLS handshake or of the upgrade request were read, or
  // the TLS handshake ended): a handshake that stops moving on may give way to a newcomer.
  virtual void connectionDidProgressInHandshake(ClientConnection&) {}
  // Asked when the connection's login deadline passes: a client that has not logged in is closed.
  virtual bool connectionHasLoggedIn(ClientConnection&) { return false; }
};

// The server side of one client's WebSocket connection (TLS or plain): runs the handshakes with
// deadlines, the receive loop (binary messages are envelopes; text messages are ignored; pings are
// answered by the WebSocket layer; a message that does not decode is logged and skipped) and one
// write queue shared by envelopes and pre-encoded stream messages.
//
// The connection owns its deadlines: its handshakes (the client's first bytes, TLS and the upgrade)
// must end within kHandshakeTimeout of its start, and a client that has not logged in
// `loginDeadline` after it is closed (1008). Both timers live and die with the connection on its
// strand; nobody else holds them.
//
// Concurrency: the stream, the write queue, the timers and the receive loop live on the
// connection's own strand. The fields below are fixed at creation, but state_ (atomic) and
// failure_ (under mutex_). send() and sendStreamData() may be called from any executor; each
// returns once its message has been written or failed.
class ClientConnection : public ClientStreamSink, public std::enable_shared_from_this<ClientConnection> {
 public:
  // Messages larger than this are refused by the WebSocket layer, which then ends the connection.
  static constexpr std::size_t kMaxMessageSize = 16 * 1024 * 1024;
  // Most bytes waiting in the write queue; a send beyond it fails instead of growing memory.
  static constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
  // Most requests of one connection handled at once; further messages stay unread in the socket.
  static constexpr std::size_t kMaxRequestsInFlight = 8;
  // From the start to the end of the handshakes (first bytes, TLS, WebSocket upgrade).
  static constexpr std::chrono::seconds kHandshakeTimeout{10};

  struct Identity {
    std::string identifier;
    bool isTLS = false;
    std::optional<std::string> remoteIP;  // host text without the port, IPv4-mapped addresses as IPv4
    std::string remoteEndpoint;           // "host:port"
    std::optional<std::string> localAddress;
    // Where the connection's lines wait until it proves itself; null: they are written at once.
    std::shared_ptr<LogHold> logHold;
    // How long the client has to log in; zero: for ever.
    std::chrono::milliseconds loginDeadline{0};
  };

  ~ClientConnection() override;

  const std::string& identifier() const { return identity_.identifier; }
  bool isControlConnection() const { return true; }
  bool isTLS() const { return identity_.isTLS; }
  const std::optional<std::string>& remoteIP() const { return identity_.remoteIP; }
  const std::string& remoteEndpoint() const { return identity_.remoteEndpoint; }
  // The address of this server as the client reached it.
  const std::optional<std::string>& localAddress() const { return identity_.localAddress; }
  // Where this connection's lines wait until it proves itself (null: nowhere).
  const std::shared_ptr<LogHold>& logHold() const { return identity_.logHold; }
  // The client has logged in: its lines so far are written, later ones at once.
  void prove();
  bool isProven() const { return proven_.load(); }

  ClientConnectionState state() const { return state_.load(); }
  std::string failureDescription() const;

  // Starts the handshakes and, once ready, the receive loop.
  virtual void start() = 0;

  // The connection's own strand. Requests are started on it in the order they arrived, so work
  // that is served in arrival order (thumbnails) takes its place in that order.
  virtual boost::asio::any_io_executor executor() = 0;

  // Encodes and sends one envelope. Throws WebSocketServerError: connectionFailed "Connection not
  // ready" unless ready; sendFailed when encoding or writing fails.
  boost::asio::awaitable<void> send(const MessageEnvelope& envelope);
  // Sends the bytes of one already encoded envelope. Throws WebSocketServerError(sendFailed).
  boost::asio::awaitable<void> sendStreamData(std::string bytes) override = 0;

  // Queues a close frame with the code (and the reason text, cut to what a close frame holds);
  // when it has gone out (or after a short grace time) the connection is cancelled. A connection
  // still in its handshakes is cancelled at once. Does not wait.
  virtual void close(std::uint16_t code, std::string reason) = 0;
  void close(std::uint16_t code) { close(code, {}); }

 protected:
  ClientConnection(Identity identity, std::shared_ptr<RequestCorrelator> correlator,
                   std::weak_ptr<ClientConnectionDelegate> delegate);

  void changeState(ClientConnectionState state, std::string failure = {});
  void deliver(MessageEnvelope envelope, RequestSlot slot);
  virtual boost::asio::awaitable<void> writeMessage(std::string bytes) = 0;

  Identity identity_;
  std::shared_ptr<RequestCorrelator> correlator_;
  std::weak_ptr<ClientConnectionDelegate> delegate_;
  AppLogger logger_;

 private:
  std::atomic<ClientConnectionState> state_{ClientConnectionState::setup};
  std::atomic<bool> proven_{false};
  mutable std::mutex mutex_;
  std::string failure_;  // guarded by mutex_
};

}  // namespace marquelle
