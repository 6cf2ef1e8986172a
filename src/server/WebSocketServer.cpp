/*
 * Accepts TLS and, if enabled, plain WebSocket connections, limits how many may stay and links
 * them to the delegate. start() opens the listeners and spawns an accept loop for each; a loop
 * hands its sockets to handleNewConnection, which asks admission_ for a place, enters the
 * connection in clients_ and tickets_, then starts it. The connection reports back through the
 * connectionDid callbacks, which find its ticket under mutex_ and pass handshake progress on to
 * admission_. Entries leave through removeClient or stop(). Delegate calls and admission_ calls
 * are made after mutex_ has been released.
 */
#include "server/WebSocketServer.h"

#include "server/AcceptedSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/LogHold.h"
#include "platform/Random.h"
#include "platform/FreedMemory.h"
#include "platform/UserDefaults.h"
#include "server/ConnectionFactory.h"
#include "logging/LogText.h"
#include "server/ServerErrors.h"
#include "server/ServiceAdvertiser.h"
#include "server/TLSConfigurationProvider.h"

namespace marquelle {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Changing this key would make the next start find no stored identifier and create a new one.
constexpr const char* kServerUUIDKey = "com.ostrel.Marquelle.serverUUID";
constexpr const char* kServiceType = "_marquelle._tcp";

// What the log digest counts for this server.
const ConnectionLogDigest::Kind kRejected{"Rejected connections"};
const ConnectionLogDigest::Kind kEvicted{"Connections closed before logging in, to admit a new one,"};
const ConnectionLogDigest::Kind kNotLoggedIn{"Connections that ended without logging in"};

// IPv4 clients reach a dual-stack listener as ::ffff:a.b.c.d; they are the same address.
asio::ip::address normalised(const asio::ip::address& address) {
  // Native IPv6 and plain IPv4 addresses pass through unchanged. The text of the result is the key
  // under which admission_ and digest_ count an address, so one host must not appear in two
  // spellings.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const auto address = normalised(endpoint.address());
  // The brackets keep the port apart from the address's own colons: ::1 with port 8080 gives
  // [::1]:8080, while ::1:8080 would read as a longer address.
  if (address.is_v6()) {
    return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace

// One listening socket and what its accept loop needs. It is shared by the loop and the server, so
// the acceptor outlives stop()'s reset of the server's pointer until the loop has returned.
// tlsContext stays null for the plain listener.
struct WebSocketServer::Listener {
  Listener(const asio::any_io_executor& strand, bool tls) : acceptor(strand), isTLS(tls) {}
  tcp::acceptor acceptor;  // on the server's accept strand
  bool isTLS;
  std::uint16_t port = 0;
  std::shared_ptr<asio::ssl::context> tlsContext;
};

struct WebSocketServer::Accepted {
  tcp::socket socket;
};

// Members are initialised in the order the header declares them, and this list depends on it:
// options_ must precede admission_, which reads it after the parameter has been moved from, and
// logger_ must precede digest_.
WebSocketServer::WebSocketServer(asio::io_context& io, std::shared_ptr<TLSConfigurationProvider> tlsProvider,
                                 ServerConfiguration configuration, std::shared_ptr<RequestCorrelator> correlator,
                                 Options options)
    : io_(io),
      tlsProvider_(std::move(tlsProvider)),
      configuration_(configuration),
      correlator_(std::move(correlator)),
      options_(std::move(options)),
      acceptStrand_(asio::make_strand(io)),
      digest_(ConnectionLogDigest::make(logger_, io.get_executor())),
      admission_({kMaxConnections, kMaxConnectionsPerIP}, options_.isLoggedIn, options_.admissionClock) {}

// The accept loops hold the server, so it is destroyed only after stop() closed its listeners.
WebSocketServer::~WebSocketServer() = default;

void WebSocketServer::setDelegate(std::weak_ptr<WebSocketServerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

// The weak delegate is turned into a strong pointer under the lock but called after it, so the
// delegate may call state() or any other method that takes mutex_ without deadlocking. The error
// text is only passed on, not kept.
void WebSocketServer::setState(WebSocketServerState state, const std::string& error) {
  std::shared_ptr<WebSocketServerDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    state_ = state;
    delegate = delegate_.lock();
  }
  if (delegate) {
    delegate->serverDidChangeState(*this, state, error);
  }
}

WebSocketServerState WebSocketServer::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Returns a bound, listening acceptor or throws. If a step fails, the unique_ptr destroys the
// listener on the way out, which closes a socket that was already open.
std::unique_ptr<WebSocketServer::Listener> WebSocketServer::openListener(std::uint16_t port, bool isTLS) {
  auto listener = std::make_unique<Listener>(acceptStrand_, isTLS);
  // Each step reports its failure by the system's text alone, with the port: the library's own
  // exception texts carry source locations, which have no place in what users read.
  const auto check = [port](const error_code& error, std::string_view step) {
    if (error) {
      throw std::runtime_error(fmt::format("{} on port {}: {}", step, port, error.message()));
    }
  };
  error_code error;
  // Only a numeric address parses here; a host name is refused with the error below.
  auto address = asio::ip::make_address(options_.bindAddress, error);
  if (error) {
    throw std::runtime_error(fmt::format("invalid listen address {}", options_.bindAddress));
  }
  tcp::endpoint endpoint(address, port);
  listener->acceptor.open(endpoint.protocol(), error);
  check(error, "open");
  if (address.is_v6()) {
    // Has to come before bind, and is set explicitly because the default differs between systems.
    listener->acceptor.set_option(asio::ip::v6_only(false), error);  // one listener for IPv4 and IPv6
  }
  // Lets a restarted server bind its port while connections of the previous run still linger in
  // TIME_WAIT.
  listener->acceptor.set_option(asio::socket_base::reuse_address(true), error);
  check(error, "set_option");
  listener->acceptor.bind(endpoint, error);
  check(error, "bind");
  listener->acceptor.listen(asio::socket_base::max_listen_connections, error);
  check(error, "listen");
  // Read back from the socket rather than copied from the argument, because for port 0 the system
  // picks the number during bind.
  listener->port = listener->acceptor.local_endpoint(error).port();
  check(error, "local_endpoint");
  return listener;
}

void WebSocketServer::start() {
  {
    std::lock_guard lock(mutex_);
    // A failed start is refused here too: the state stays failed until stop() sets it to stopped,
    // so a retry has to call stop() first.
    if (state_ != WebSocketServerState::stopped) {
      throw WebSocketServerError(WebSocketServerErrorCode::serverAlreadyRunning, "");
    }
  }
  logger_.info(fmt::format("Starting WebSocket server on port {}", configuration_.port));
  setState(WebSocketServerState::starting);

  std::shared_ptr<Listener> listener;
  try {
    // Made before the port is opened, so a failure of the TLS identity leaves no socket bound. The
    // first call may generate and store a certificate, which blocks the calling thread.
    auto tlsContext = tlsProvider_->createServerTLSContext();
    listener = openListener(configuration_.port, true);
    listener->tlsContext = std::move(tlsContext);
  } catch (const std::exception& error) {
    // Say which port: "Address already in use" alone does not tell the user what to change.
    logger_.error(fmt::format("Failed to start server: {}", error.what()));
    // The delegate learns of the failure before the caller does, and both get the same text.
    setState(WebSocketServerState::failed, error.what());
    throw WebSocketServerError(WebSocketServerErrorCode::serverStartFailed, error.what());
  }
  {
    std::lock_guard lock(mutex_);
    listener_ = listener;
  }
  // Announces the bound port, not the configured one. A client that connects before the accept
  // loop runs waits in the listen queue, since the socket is already listening.
  advertise(listener->port);

  // The loop's shared pointer keeps the server alive until its listener is closed. The server must
  // therefore be owned by a shared_ptr, or shared_from_this() throws.
  asio::co_spawn(acceptStrand_, acceptLoop(shared_from_this(), listener), asio::detached);

  logger_.info("WebSocket server started successfully with Bonjour advertisement and signaling QoS");
  logger_.info(fmt::format("TLS listener ready on port {}", listener->port));
  setState(WebSocketServerState::running);

  // Comes after the running state because the plain listener is optional: its failure is logged
  // and leaves the TLS listener serving.
  if (configuration_.plainWSEnabled) {
    startPlainListener();
  }
}

// Coroutines here take what they use as parameters (copied into the frame) rather than lambda
// captures, which g++ 12 does not keep alive reliably for a detached coroutine.
asio::awaitable<void> WebSocketServer::acceptLoop(std::shared_ptr<WebSocketServer> self, std::shared_ptr<Listener> listener) {
  const char* name = listener->isTLS ? "TLS listener" : "Plain WS listener";
  for (;;) {
    error_code error;
    // The socket gets a new strand, so each connection's work is serialised on its own, while this
    // coroutine stays on the accept strand.
    tcp::socket socket = co_await listener->acceptor.async_accept(asio::make_strand(self->io_),
                                                                  asio::redirect_error(asio::use_awaitable, error));
    // Closing the acceptor aborts a pending accept. The is_open() test covers a close that came
    // when no accept was waiting, for example during the pause below; without it the loop would
    // keep failing on a closed socket and never end.
    if (error == asio::error::operation_aborted || !listener->acceptor.is_open()) {
      self->logger_.info(fmt::format("{} cancelled", name));
      co_return;
    }
    if (error) {
      // Usually out of file descriptors: pause instead of spinning on the same error.
      self->logger_.error(fmt::format("{} failed: {}", name, error.message()));
      // Limits a lasting error to about ten attempts, and ten log lines, a second. The outcome of
      // the wait does not matter, as the next accept sets error afresh.
      asio::steady_timer pause(self->acceptStrand_, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    // Not a coroutine call: the next accept starts only after this connection has been refused or
    // entered in the table.
    self->handleNewConnection(*listener, Accepted{std::move(socket)});
  }
}

// A coroutine so that stop() can run it on the accept strand and wait for it; an acceptor must not
// be used from two threads at once. The parameter keeps the listener alive during the close.
asio::awaitable<void> WebSocketServer::closeListener(std::shared_ptr<Listener> listener) {
  error_code ignored;
  listener->acceptor.close(ignored);
  co_return;
}

void WebSocketServer::startPlainListener() {
  const std::uint16_t port = configuration_.plainPort;
  logger_.info(fmt::format("Starting plain WS listener on port {}", port));
  std::shared_ptr<Listener> listener;
  try {
    listener = openListener(port, false);
  } catch (const std::exception& error) {
    // Not rethrown, as the TLS listener is already running. plainListener_ stays empty, so
    // hasPlainListener() answers false.
    logger_.error(fmt::format("Failed to start plain WS listener: {}", error.what()));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    plainListener_ = listener;
    runningPlainPort_ = port;
  }
  asio::co_spawn(acceptStrand_, acceptLoop(shared_from_this(), listener), asio::detached);
  logger_.info(fmt::format("Plain WS listener started on port {}", port));
}

// Gathers everything before looking at the advertiser, so the server identifier is created, stored
// and logged even when nothing is announced. The host name entry is left out when there is none.
void WebSocketServer::advertise(std::uint16_t port) {
  const std::string serverID = getOrCreateServerUUID();
  const std::string name = computerName();
  const auto hostName = localNetworkHostName();
  ServiceAdvertisement service{name, kServiceType, port, {}};
  service.txtRecord = {{"serverID", serverID}, {"serverName", name}, {"serverPort", std::to_string(port)}};
  if (hostName) {
    service.txtRecord.emplace_back("serverHostname", *hostName);
  }
  logger_.info(fmt::format("Configured Bonjour service: {} on port {}", kServiceType, port));
  logger_.info(fmt::format("Server UUID: {}", serverID));
  logger_.info(fmt::format("Server Name: {}", name));
  if (hostName) {
    logger_.info(fmt::format("Server Hostname: {}", *hostName));
  }
  if (options_.advertiser) {
    options_.advertiser->advertise(service);
  } else {
    logger_.info("Bonjour advertisement disabled: MARQUELLE_LOOPBACK_ONLY is set");
  }
}

std::string WebSocketServer::getOrCreateServerUUID() {
  auto defaults = options_.defaults ? options_.defaults : UserDefaults::standard();
  if (auto stored = defaults->stringValue(kServerUUIDKey)) {
    return *stored;
  }
  // Only the first start without a stored identifier gets here; later starts return the same one
  // for as long as the defaults keep it.
  std::string created = makeUuidString();
  defaults->set(kServerUUIDKey, created);
  return created;
}

// Runs on the accept strand: this admission and the connection's entry in the table happen
// before the next admission, so an eviction always finds the connection it names.
void WebSocketServer::handleNewConnection(Listener& listener, Accepted&& accepted) {
  error_code error;
  const tcp::endpoint remote = accepted.socket.remote_endpoint(error);
  if (error) {
    accepted.socket.close(error);  // gone before we looked at it
    return;
  }
  // A failure here does not end the connection. The error is looked at further down, where it
  // leaves localAddress unset.
  const tcp::endpoint local = accepted.socket.local_endpoint(error);
  const std::string host = normalised(remote.address()).to_string();

  ClientConnection::Identity identity;
  // Drawn before admission because admission_ takes the identifier, which is what its isLoggedIn
  // callback is asked with.
  identity.identifier = makeUuidString();
  const ConnectionAdmission::Decision decision = admission_.admit(host, identity.identifier);
  switch (decision.outcome) {
    // Both refusals close the bare socket before any handshake, so the client sees no close code.
    // Nothing has been entered in the tables yet, so there is nothing to undo.
    case ConnectionAdmission::Outcome::refusedAllPlacesTaken:
      if (digest_->note(kRejected, host)) {
        logger_.warning(fmt::format("Rejecting connection: max connections ({}) reached", kMaxConnections));
      }
      accepted.socket.close(error);
      return;
    case ConnectionAdmission::Outcome::refusedAddressAtLimit:
      if (digest_->note(kRejected, host)) {
        logger_.warning(fmt::format("Rejecting connection from {}: per-IP limit ({}) reached", host, kMaxConnectionsPerIP));
      }
      accepted.socket.close(error);
      return;
    case ConnectionAdmission::Outcome::admitted: break;
  }
  // The newcomer already has its place at this point; what remains is to close the connection that
  // lost its own.
  if (decision.evicted) {
    if (digest_->note(kEvicted, decision.evicted->address)) {
      logger_.info(fmt::format("Closing a connection from {} that has not logged in, to admit a new one ({})",
                               decision.evicted->address,
                               decision.evictedForAddressLimit ? fmt::format("per-IP limit {}", kMaxConnectionsPerIP)
                                                               : fmt::format("max connections {}", kMaxConnections)));
    }
    // The lookup finds nothing if that connection has just ended. Otherwise it stays in clients_
    // until it reports its end, so clientCount() can briefly be 101 while placesTaken() is 100.
    if (auto evicted = connectionOfTicket(decision.evicted->ticket)) evicted->close(kEvictedCloseCode);
  }
  identity.isTLS = listener.isTLS;
  identity.remoteIP = host;
  identity.remoteEndpoint = endpointText(remote);
  if (!error) {
    identity.localAddress = normalised(local.address()).to_string();
  }
  // The first connection of an address in the digest's interval is logged as it goes; the lines of
  // later ones wait until they log in.
  if (!digest_->show(kNotLoggedIn, host)) identity.logHold = std::make_shared<LogHold>();
  identity.loginDeadline = options_.loginDeadline;

  prepareAcceptedSocket(accepted.socket);

  // The connection gets only a weak pointer to the server. The table owns the connection, so a
  // strong one would form a cycle that keeps both alive.
  auto connection = makeClientConnection(std::move(accepted.socket), listener.isTLS ? listener.tlsContext : nullptr,
                                         identity, correlator_, weak_from_this());
  const AppLogger lines = connectionLogger(*connection);
  lines.info(fmt::format("New {} control connection from client: {}", listener.isTLS ? "TLS" : "plain",
                         logId(identity.identifier)));
  std::shared_ptr<WebSocketServerDelegate> delegate;
  {
    // The entry must exist before start(): the handshake reports look up the ticket here and do
    // nothing when it is missing, so admission_ would miss the beginning of the handshake.
    std::lock_guard lock(mutex_);
    clients_[identity.identifier] = Client{connection, decision.ticket};
    tickets_[decision.ticket] = identity.identifier;
    delegate = delegate_.lock();
  }
  connection->start();
  if (delegate) {
    delegate->serverDidAcceptConnection(*this, connection, lines);
  }
}

// Goes from ticket to identifier to connection under one lock, so removeClient cannot take the
// entry away between the two lookups.
std::shared_ptr<ClientConnection> WebSocketServer::connectionOfTicket(std::uint64_t ticket) const {
  std::lock_guard lock(mutex_);
  const auto owner = tickets_.find(ticket);
  if (owner == tickets_.end()) return nullptr;
  const auto found = clients_.find(owner->second);
  return found == clients_.end() ? nullptr : found->second.connection;
}

// Call it without holding mutex_, as the callers here do: the callback is supplied from outside
// and may take locks of its own or call back into the server.
bool WebSocketServer::isLoggedIn(const std::string& clientID) const {
  return options_.isLoggedIn && options_.isLoggedIn(clientID);
}

AppLogger WebSocketServer::connectionLogger(const ClientConnection& connection) const {
  return logger_.holdingIn(connection.logHold());
}

// Copies the shared pointer under the lock and sends after releasing it, since a mutex must not be
// held across a suspension. The copy keeps the connection alive if it is removed meanwhile. Both
// arguments are references, so the caller must keep them until the send has ended.
asio::awaitable<void> WebSocketServer::send(const MessageEnvelope& envelope, const std::string& clientID) {
  std::shared_ptr<ClientConnection> connection;
  std::string known;
  {
    std::lock_guard lock(mutex_);
    if (auto found = clients_.find(clientID); found != clients_.end()) {
      connection = found->second.connection;
    } else {
      for (const auto& [id, client] : clients_) {
        // Client identifiers grant access to a client's sessions: logs carry only their prefix.
        known += fmt::format("{}\"{}\"", known.empty() ? "" : ", ", logId(id));
      }
    }
  }
  if (!connection) {
    logger_.info(fmt::format("Could not find clientId = {}; available clientIds = [{}]", logId(clientID), known));
    throw ClientTransportError(ClientTransportErrorCode::clientNotFound, clientID);
  }
  co_await connection->send(envelope);
}

// Takes its arguments by value: they live in this coroutine's frame, so the references send()
// holds stay valid even when the caller's originals are gone.
asio::awaitable<void> WebSocketServer::sendToClient(MessageEnvelope envelope, std::string clientID) {
  auto sending = send(envelope, clientID);
  co_await std::move(sending);
}

std::shared_ptr<ClientStreamSink> WebSocketServer::streamSink(const std::string& clientID) const {
  return client(clientID);
}

bool WebSocketServer::holdsClient(const std::string& clientID) const { return client(clientID) != nullptr; }

// Counts table entries, which includes connections still in their handshakes and those that are
// closing but have not yet reported their end.
std::size_t WebSocketServer::clientCount() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

std::size_t WebSocketServer::tlsClientCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(clients_.begin(), clients_.end(), [](const auto& entry) { return entry.second.connection->isTLS(); }));
}

std::size_t WebSocketServer::plainClientCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(clients_.begin(), clients_.end(), [](const auto& entry) { return !entry.second.connection->isTLS(); }));
}

// Sorted by identifier, the order of the map. The identifiers are returned whole, so a caller that
// logs them has to shorten them with logId, as send() does.
std::vector<std::pair<std::string, std::string>> WebSocketServer::clientAddresses() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>> addresses;
  for (const auto& [id, client] : clients_) {
    addresses.emplace_back(id, client.connection->remoteEndpoint());
  }
  return addresses;
}

// Null when the client is not in the table. The returned pointer keeps the object alive after
// removal, so holding it does not mean the client is still connected.
std::shared_ptr<ClientConnection> WebSocketServer::client(const std::string& clientID) const {
  std::lock_guard lock(mutex_);
  const auto found = clients_.find(clientID);
  return found == clients_.end() ? nullptr : found->second.connection;
}

// An empty answer has two meanings: the client is unknown, or its local address could not be read
// when it was accepted.
std::optional<std::string> WebSocketServer::localAddress(const std::string& clientID) const {
  auto connection = client(clientID);
  return connection ? connection->localAddress() : std::nullopt;
}

std::optional<std::string> WebSocketServer::remoteIP(const std::string& clientID) const {
  auto connection = client(clientID);
  return connection ? connection->remoteIP() : std::nullopt;
}

bool WebSocketServer::hasPlainListener() const {
  std::lock_guard lock(mutex_);
  return plainListener_ != nullptr;
}

std::optional<std::uint16_t> WebSocketServer::runningPlainPort() const {
  std::lock_guard lock(mutex_);
  return runningPlainPort_;
}

// Empty until start() has opened the listener, and again once stop() has dropped it.
std::optional<std::uint16_t> WebSocketServer::boundPort() const {
  std::lock_guard lock(mutex_);
  return listener_ ? std::optional<std::uint16_t>(listener_->port) : std::nullopt;
}

std::optional<std::uint16_t> WebSocketServer::boundPlainPort() const {
  std::lock_guard lock(mutex_);
  return plainListener_ ? std::optional<std::uint16_t>(plainListener_->port) : std::nullopt;
}

void WebSocketServer::removeClient(const std::string& clientID) {
  std::size_t remaining = 0;
  // The entry is moved out so that its ticket can be released, its end logged and the connection
  // possibly destroyed after mutex_ is free. A second call for the same client finds nothing and
  // returns before the release.
  std::optional<Client> removed;
  {
    std::lock_guard lock(mutex_);
    if (auto found = clients_.find(clientID); found != clients_.end()) {
      removed = std::move(found->second);
      tickets_.erase(removed->ticket);
      clients_.erase(found);
    }
    remaining = clients_.size();
  }
  if (!removed) return;
  admission_.release(removed->ticket);
  // Its TLS state and buffers are freed as it ends (under churn, thousands of connections' worth).
  FreedMemory::shared().connectionEnded();
  connectionLogger(*removed->connection)
      .info(fmt::format("Client disconnected: {}, active clients: {}", logId(clientID), remaining));
}

void WebSocketServer::requestHandled(const std::string& clientID) {
  std::shared_ptr<ClientConnection> connection;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    const auto found = clients_.find(clientID);
    // Ends early for a connection already proven, so requests after the login skip the callback
    // and the admission update.
    if (found == clients_.end() || found->second.connection->isProven()) return;
    connection = found->second.connection;
    ticket = found->second.ticket;
  }
  if (!isLoggedIn(clientID)) return;
  // The place is secured first, then the connection itself is told.
  admission_.markProven(ticket);
  connection->prove();
}

// Hands the message and its slot to the delegate by move, together with the connection's strand.
// Without a delegate both are destroyed when this returns, and the message goes unanswered.
void WebSocketServer::connectionDidReceiveMessage(ClientConnection& connection, MessageEnvelope envelope,
                                                  RequestSlot slot) {
  std::shared_ptr<WebSocketServerDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    delegate = delegate_.lock();
  }
  if (delegate) {
    delegate->serverDidReceiveMessage(*this, std::move(envelope), connection.identifier(), std::move(slot),
                                      connection.executor());
  }
}

void WebSocketServer::connectionDidBeginHandshake(ClientConnection& connection,
                                                  std::chrono::steady_clock::time_point deadline) {
  std::optional<std::uint64_t> ticket;
  {
    std::lock_guard lock(mutex_);
    if (auto found = clients_.find(connection.identifier()); found != clients_.end()) ticket = found->second.ticket;
  }
  // Used after the lock is released, because admission_ has its own lock. A connection no longer
  // in the table is ignored.
  if (ticket) admission_.beginHandshake(*ticket, deadline);
}

// These reports let admission_ tell a handshake that is still moving from one that has fallen
// silent.
void WebSocketServer::connectionDidProgressInHandshake(ClientConnection& connection) {
  std::optional<std::uint64_t> ticket;
  {
    std::lock_guard lock(mutex_);
    if (auto found = clients_.find(connection.identifier()); found != clients_.end()) ticket = found->second.ticket;
  }
  if (ticket) admission_.handshakeProgressed(*ticket);
}

bool WebSocketServer::connectionHasLoggedIn(ClientConnection& connection) {
  return isLoggedIn(connection.identifier());
}

// Acts on three states: ready ends the handshake phase, while failed and cancelled both take the
// connection out. Other states change nothing here.
void WebSocketServer::connectionDidChangeState(ClientConnection& connection, ClientConnectionState state) {
  if (state == ClientConnectionState::ready) {
    // Its handshakes are over: from now on it keeps its place by logging in.
    std::optional<std::uint64_t> ticket;
    {
      std::lock_guard lock(mutex_);
      if (auto found = clients_.find(connection.identifier()); found != clients_.end()) ticket = found->second.ticket;
    }
    if (ticket) admission_.endHandshake(*ticket);
    return;
  }
  if (state != ClientConnectionState::failed && state != ClientConnectionState::cancelled) {
    return;
  }
  // Connections that stop() has dropped also end here: it cleared the table and tells the delegate
  // itself, so a late report does not announce the same disconnect again.
  bool wasListed = false;
  {
    std::lock_guard lock(mutex_);
    wasListed = clients_.count(connection.identifier()) > 0;
  }
  // A connection reports failed and then cancelled; the second report finds nothing to do.
  if (!wasListed) {
    return;
  }
  // Its lines so far are written only if it had logged in (asked before the coordinator forgets it).
  const bool loggedIn = connection.isProven() || isLoggedIn(connection.identifier());
  // Removed before the delegate is told, so a delegate that asks holdsClient() or clientCount()
  // sees the server without this client.
  removeClient(connection.identifier());
  std::shared_ptr<WebSocketServerDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    delegate = delegate_.lock();
  }
  if (delegate) {
    delegate->serverClientDidDisconnect(*this, connection.identifier(), connectionLogger(connection));
  }
  // Settled last, so the disconnect lines from removeClient and the delegate share the fate of the
  // held ones. There is no hold when the connection was logged openly from the start.
  if (const std::shared_ptr<LogHold>& hold = connection.logHold()) {
    if (loggedIn) {
      hold->release();
    } else if (hold->discard() && connection.remoteIP()) {
      digest_->count(kNotLoggedIn, *connection.remoteIP());
    }
  }
}

// Uses the server through a plain this after the accept loops have let go of it, so the caller
// must keep the server alive until the returned awaitable has finished.
asio::awaitable<void> WebSocketServer::stop() {
  logger_.info("Stopping WebSocket server");
  std::vector<std::shared_ptr<ClientConnection>> connections;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, client] : clients_) {
      connections.push_back(client.connection);
    }
  }
  for (const auto& connection : connections) {
    connection->close(1000);  // not awaited; each connection ends itself once its close frame is out
  }
  // Waits without blocking the thread, which leaves the connections free to send their close
  // frames and report their ends.
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
  error_code ignored;
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));

  std::vector<std::shared_ptr<ClientConnection>> dropped;
  std::vector<std::uint64_t> places;
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mutex_);
    // Reads the table again instead of reusing the first list. If 8 of 10 clients ended during the
    // pause, they were already reported and only 2 are dropped here; a client accepted during the
    // pause is included as well.
    for (const auto& [id, client] : clients_) {
      dropped.push_back(client.connection);
      places.push_back(client.ticket);
    }
    clients_.clear();
    tickets_.clear();
    for (auto& listener : {listener_, plainListener_}) {
      if (listener) {
        listeners.push_back(listener);
      }
    }
    // Drops only the server's own references; the local list keeps the listeners until they are
    // closed below.
    listener_.reset();
    plainListener_.reset();
    runningPlainPort_.reset();
  }
  // The tickets were collected above because places are released only once mutex_ is free.
  for (const std::uint64_t place : places) admission_.release(place);
  if (!places.empty()) FreedMemory::shared().connectionEnded();
  for (const auto& listener : listeners) {
    // Closed on the accept strand, where its accept loop runs; once this returns the port is free.
    co_await asio::co_spawn(acceptStrand_, closeListener(listener), asio::use_awaitable);
  }
  if (options_.advertiser) {
    options_.advertiser->withdraw();
  }
  // Clients dropped here before their connection reported its end still count as disconnected.
  std::shared_ptr<WebSocketServerDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    delegate = delegate_.lock();
  }
  for (const auto& connection : dropped) {
    if (delegate) {
      delegate->serverClientDidDisconnect(*this, connection->identifier(), connectionLogger(*connection));
    }
  }
  digest_->flush();
  // Set only after the listeners are closed and the delegate has heard of the dropped clients,
  // because this state is what lets start() run again.
  setState(WebSocketServerState::stopped);
  logger_.info("WebSocket server stopped, Bonjour advertisement cancelled");
}

}  // namespace marquelle
