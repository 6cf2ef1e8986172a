#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "config/ServerConfiguration.h"
#include "server/ConnectionAdmission.h"
#include "server/PollRequest.h"
#include "server/RequestContext.h"

namespace boost::asio {
class io_context;
}

namespace marquelle {

class AuthenticationThrottler;
class ClientSessionManager;
class DevicesManager;
class MessageRouter;
class SettingsManager;
class TLSConfigurationProvider;

// The second client transport: HTTP/1.1 over TLS for clients that cannot keep a WebSocket open.
// POST /login (Basic credentials: device identifier and server password) gives a bearer token and
// a client identifier; POST /send carries one envelope to the same request table as the WebSocket
// (its answer comes back in the response); GET /poll collects, as 4-byte big-endian length +
// envelope frames, what the server queued for the client, held open until something arrives or
// the poll time-out passes. One request per connection; every response closes it.
//
// Login (PollLogin) follows the WebSocket login's rules: no login while no password is set, the
// stored verifier checked off the I/O threads, one attempt per address at a time with the
// throttler's delay. A login whose client has gone (reset or closed its connection) before its
// check is dropped unchecked and unrecorded. The sessions, their queues and their sweep are a
// PollSessionTable; this listener reads requests, writes answers and keeps connections' places.
//
// Bounds: sessions (`maxSessions`, where a new login takes the place of another address's session
// whose token was never used, and is refused with 503 when there is none; `maxSessionsPerAddress`
// from one address, where a new login renews the address's oldest session whose token was never
// used, and is refused with 503 when there is none; an unused token expires after
// `unusedSessionTimeout`), queued bytes per session (a session that would
// exceed it is dropped), request bodies (Content-Length or chunked, read whatever the method, a
// POST's kept; 413 past `maxRequestBodySize`, 400 for framing that could be read two ways), request heads (8,192 bytes, accumulated across
// reads within `headerDeadline`), open connections (`maxConnections` in all and
// `maxConnectionsPerAddress` from one remote address; see ConnectionAdmission: only a request of a
// logged-in client keeps its place, and a connection keeps it while its handshake and request
// arrive, so idle sockets and logins never shut a client out), the
// delivery of an answer (`responseDeadline`, then the connection is closed) and idle sessions
// (swept after `sessionTimeout`).
//
// Refusals, evictions and connections that fail before their request was read are logged in full
// once per address per interval and otherwise counted (ConnectionLogDigest).
//
// Concurrency: sessions and listener state are guarded by one mutex, never held across a
// suspension; each connection runs as a coroutine on a strand of its own.
class HTTPPollServer : public ClientTransport, public std::enable_shared_from_this<HTTPPollServer> {
 public:
  struct Options {
    std::string bindAddress = "::";
    std::chrono::milliseconds pollTimeout = std::chrono::seconds(25);
    std::chrono::milliseconds sessionTimeout = std::chrono::seconds(120);
    // A session whose token has not been used (by a send or a poll) within this is swept.
    std::chrono::milliseconds unusedSessionTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds cleanupInterval = std::chrono::seconds(15);
    std::chrono::milliseconds headerDeadline = std::chrono::seconds(15);
    // The answer must be taken, and the TLS close answered, within this.
    std::chrono::milliseconds responseDeadline = std::chrono::seconds(30);
    std::size_t maxRequestBodySize = 65536;
    std::size_t maxPendingBytesPerSession = 1048576;
    std::size_t maxSessions = 20;
    // A login that finds every session taken and none to give way waits this long for a place (in
    // turn with the others waiting) before it is refused.
    std::chrono::milliseconds sessionPlaceWait = std::chrono::seconds(10);
    // Sessions logged in from one address: a share of `maxSessions`.
    std::size_t maxSessionsPerAddress = 5;
    std::size_t maxConnections = 64;
    std::size_t maxConnectionsPerAddress = ConnectionAdmission::kDefaultMaxPerAddress;
    // Where the password check runs (a key derivation); empty: a pool of the server's own.
    boost::asio::any_io_executor blockingExecutor;
    // The time the admission of connections reads (how long a handshake or request has been
    // silent); empty: the steady clock.
    ConnectionAdmission::Clock admissionClock;
  };
  struct Dependencies {
    std::shared_ptr<TLSConfigurationProvider> tlsProvider;
    std::shared_ptr<AuthenticationThrottler> authThrottler;
    std::shared_ptr<ClientSessionManager> sessionManager;
    std::shared_ptr<DevicesManager> devicesManager;
    std::shared_ptr<SettingsManager> settingsManager;
    std::shared_ptr<MessageRouter> messageRouter;
    // Told of every session that ends (evicted, expired, dropped for its queue).
    std::function<void(const std::string& clientID)> clientDidDisconnect;
    std::function<std::string()> computerName;  // empty: the system's
  };
  static constexpr std::size_t kMaxRequestHead = 8192;

  static std::shared_ptr<HTTPPollServer> create(boost::asio::io_context& io, ServerConfiguration configuration,
                                                Dependencies dependencies, Options options);
  ~HTTPPollServer() override;

  // Listens on the poll port (0: any free port). Throws on TLS or bind failure; a second start
  // while listening only warns.
  void start();
  // Closes the listener, every connection and every held poll; every session ends as after an
  // expiry (its registration removed, its client reported gone).
  void stop();
  std::optional<std::uint16_t> port() const;
  std::size_t clientCount() const;
  // The connections holding admission places (admitted and not yet ended or evicted).
  std::size_t placesTaken() const;
  // Connections whose handshake or request is still coming and has made progress lately.
  std::size_t progressingConnections() const;
  // The polls held open, waiting for something to answer them with.
  std::size_t heldPolls() const;
  std::optional<std::string> localAddress(const std::string& clientID) const;

  // ClientTransport: queues for the client's next poll (or answers its held poll).
  boost::asio::awaitable<void> sendToClient(MessageEnvelope envelope, std::string clientID) override;
  std::shared_ptr<ClientStreamSink> streamSink(const std::string& clientID) const override;
  bool holdsClient(const std::string& clientID) const override;

  // Pure pieces of the HTTP layer.
  static std::string reasonPhrase(int status);
  // `extraHeaders`: whole lines, each ending in CRLF.
  static std::string httpResponse(int status, std::string_view contentType, std::string_view body,
                                  std::string_view extraHeaders = {});
  static std::string frame(const std::string& envelopeBytes);

  struct Impl;  // the state shared with the connection coroutines

 private:
  HTTPPollServer(boost::asio::io_context& io, ServerConfiguration configuration, Dependencies dependencies,
                 Options options);
  std::shared_ptr<Impl> impl_;
};

}  // namespace marquelle
