/*
 * Runs the networking of the server: it makes sure a TLS identity exists, starts the WebSocket
 * listener and then the HLS and HTTP poll servers, and routes incoming envelopes through one
 * router shared by both message transports. startServerWithRetry repeats startServer with growing
 * pauses until it succeeds or is cancelled, and server callbacks feed state changes to a single
 * subscriber. mutex_ guards the shared pointers and the current state, while the retry task lives
 * on a strand. The poll dependencies have to be set before the start that uses them, and stop() is
 * final.
 */
#include "server/NetworkingCoordinator.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/HLSOutputRoot.h"
#include "platform/KeychainStore.h"
#include "server/CertificateGenerator.h"
#include "sessions/ClientSessionManager.h"
#include "server/HLSHTTPServer.h"
#include "server/HTTPPollServer.h"
#include "server/KeychainManager.h"
#include "logging/LogText.h"
#include "server/RequestCorrelator.h"
#include "server/ServerErrors.h"
#include "server/ServiceAdvertiser.h"
#include "server/TLSConfigurationProvider.h"

namespace marquelle {

namespace asio = boost::asio;
using boost::system::error_code;

std::string CoordinatorState::description() const {
  switch (kind) {
    case Kind::idle: return "Idle";
    case Kind::serverStarting: return "Server Starting";
    case Kind::serverRunning: return fmt::format("Server Running ({} clients)", clientCount);
    case Kind::serverFailed: return "Server Failed: " + message;
  }
  return "Idle";
}

// Compares just the field that belongs to the kind: clientCount matters while running and message
// after a failure. Two running states with 2 and 3 clients differ, while two idle states are equal
// whatever their other fields hold.
bool CoordinatorState::operator==(const CoordinatorState& other) const {
  if (kind != other.kind) return false;
  if (kind == Kind::serverRunning) return clientCount == other.clientCount;
  if (kind == Kind::serverFailed) return message == other.message;
  return true;
}

// One running retry loop: cancelling sets the flag and wakes its sleep.
struct NetworkingCoordinator::RetryTask {
  explicit RetryTask(const asio::strand<asio::io_context::executor_type>& strand) : sleep(strand) {}
  asio::steady_timer sleep;
  bool cancelled = false;  // on the strand
};

struct NetworkingCoordinator::Impl {
  explicit Impl(asio::io_context& io) : strand(asio::make_strand(io)) {}
  ~Impl() { blocking.join(); }
  asio::strand<asio::io_context::executor_type> strand;
  // One thread means blocking jobs run one after another: making the certificate and the poll
  // server's blocking work, which gets this executor too, wait for each other.
  asio::thread_pool blocking{1};
  std::shared_ptr<NetworkingCoordinator::RetryTask> retryTask;  // on the strand
};

std::shared_ptr<NetworkingCoordinator> NetworkingCoordinator::create(asio::io_context& io) {
  return create(io, Options{});
}

std::shared_ptr<NetworkingCoordinator> NetworkingCoordinator::create(asio::io_context& io, Options options) {
  return std::shared_ptr<NetworkingCoordinator>(new NetworkingCoordinator(io, std::move(options)));
}

NetworkingCoordinator::NetworkingCoordinator(asio::io_context& io, Options options)
    : io_(io), options_(std::move(options)), impl_(std::make_unique<Impl>(io)) {
  auto keychain = options_.keychain ? options_.keychain : std::make_shared<KeychainStore>();
  keychainManager_ = std::make_shared<KeychainManager>(keychain);
  certificateGenerator_ = std::make_shared<CertificateGenerator>(keychain);
  tlsProvider_ = std::make_shared<TLSConfigurationProvider>(keychainManager_, certificateGenerator_);
  serverRouter_ = std::make_shared<MessageRouter>("Server");
  correlator_ = std::make_shared<RequestCorrelator>(io, options_.correlatorTimeout);
  advertiser_ = options_.advertiser ? *options_.advertiser : makeServiceAdvertiser();
  // With the loopback-only switch nothing listens beyond this machine.
  if (isLoopbackOnly() && options_.bindAddress == "::") {
    options_.bindAddress = "127.0.0.1";
  }
  if (!options_.loadConfiguration) {
    options_.loadConfiguration = [](std::optional<std::uint16_t> port) { return ServerConfiguration::load(port); };
  }
}

NetworkingCoordinator::~NetworkingCoordinator() = default;

void NetworkingCoordinator::setTranscodingSessionManager(std::function<void(const std::string&)> stopSessionsForClient) {
  {
    std::lock_guard lock(mutex_);
    stopSessionsForClient_ = std::move(stopSessionsForClient);
  }
  logger_.info("Transcoding session manager registered with NetworkingCoordinator");
}

// The values are read when a start reaches the poll server, so a call after that takes effect
// there at the next start. The session manager is also used by the login check that startServer
// builds and, at once, by the WebSocket disconnect handler.
void NetworkingCoordinator::setHTTPPollDependencies(std::shared_ptr<AuthenticationThrottler> authThrottler,
                                                    std::shared_ptr<ClientSessionManager> sessionManager,
                                                    std::shared_ptr<DevicesManager> devicesManager,
                                                    std::shared_ptr<SettingsManager> settingsManager) {
  {
    std::lock_guard lock(mutex_);
    authThrottler_ = std::move(authThrottler);
    clientSessionManager_ = std::move(sessionManager);
    devicesManager_ = std::move(devicesManager);
    settingsManager_ = std::move(settingsManager);
  }
  logger_.info("HTTP poll dependencies registered with NetworkingCoordinator");
}

void NetworkingCoordinator::registerServerHandler(MessageType type, MessageHandler handler) {
  serverRouter_->registerHandler(type, std::move(handler));
  logger_.debug(fmt::format("Registered server handler for message type: {}", static_cast<int>(type)));
}

void NetworkingCoordinator::updateState(CoordinatorState state) { updateState(std::move(state), logger_); }

// The lock order is publishMutex_ first, then mutex_, as in subscribeState; a caller that already
// holds mutex_ would invert it and could deadlock. The subscriber runs with mutex_ released, so it
// may call currentState().
void NetworkingCoordinator::updateState(CoordinatorState state, const AppLogger& logger) {
  {
    // Stored and published under one lock, so the subscriber sees the changes in the order they
    // were stored and its last one is the current state.
    std::lock_guard publish(publishMutex_);
    {
      std::lock_guard lock(mutex_);
      currentState_ = state;
    }
    if (subscriber_) {
      (*subscriber_)(state);
    }
  }
  logger.info(fmt::format("Coordinator state changed to: {}", state.description()));
}

// There is one subscriber at a time: a new one replaces the old. It is called with the current
// state before this returns, under publishMutex_, so a concurrent change cannot slip in between
// that first call and the later ones. Dropping the returned token ends the subscription.
std::shared_ptr<void> NetworkingCoordinator::subscribeState(std::function<void(const CoordinatorState&)> subscriber) {
  auto stored = std::make_shared<std::function<void(const CoordinatorState&)>>(std::move(subscriber));
  {
    std::lock_guard lock(publishMutex_);
    subscriber_ = stored;
    (*stored)(currentState());
  }
  std::weak_ptr<NetworkingCoordinator> weak = weak_from_this();
  std::weak_ptr<std::function<void(const CoordinatorState&)>> weakStored = stored;
  // The token holds a null pointer and so tests false, yet its deleter still runs when the last
  // copy goes. It captures weak pointers, so keeping the token does not keep the coordinator
  // alive.
  return std::shared_ptr<void>(nullptr, [weak, weakStored](void*) {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->publishMutex_);
      // Drops the subscriber if it is still this token's own. When A was replaced by B and A's
      // token goes afterwards, A's function has expired, lock() gives null, which differs from B,
      // and B stays.
      if (self->subscriber_ == weakStored.lock()) {
        self->subscriber_.reset();
      }
    }
  });
}

CoordinatorState NetworkingCoordinator::currentState() const {
  std::lock_guard lock(mutex_);
  return currentState_;
}

std::shared_ptr<WebSocketServer> NetworkingCoordinator::webSocketServer() const {
  std::lock_guard lock(mutex_);
  return server_;
}

std::optional<std::uint16_t> NetworkingCoordinator::runningServerPort() const {
  std::lock_guard lock(mutex_);
  return runningServerPort_;
}

std::optional<ServerConfiguration> NetworkingCoordinator::runningConfiguration() const {
  std::lock_guard lock(mutex_);
  return runningConfiguration_;
}

// The work is done on the strand, where the retry task is read and written, so it needs no lock.
// The flag reaches a loop that is busy with a start attempt, the timer cancel one that is asleep.
void NetworkingCoordinator::cancelRetry() {
  logger_.info("Cancelling server retry");
  asio::dispatch(impl_->strand, [self = shared_from_this()] {
    if (auto& task = self->impl_->retryTask) {
      task->cancelled = true;
      task->sleep.cancel();
      task.reset();
    }
  });
}

// Blocks the calling thread, so the io_context has to be run by another thread for the WebSocket
// stop to finish. The timeout bounds that wait alone, not the pool join at the end. A second call
// returns at once, even when the first is still at work.
void NetworkingCoordinator::stop(std::chrono::milliseconds timeout) {
  std::shared_ptr<WebSocketServer> server;
  std::shared_ptr<HLSHTTPServer> hls;
  std::shared_ptr<HTTPPollServer> poll;
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(stopped_, true)) return;
    server = server_;
    hls = hlsServer_;
    poll = pollServer_;
  }
  cancelRetry();
  if (server) {
    std::future<void> stopped = asio::co_spawn(io_, server->stop(), asio::use_future);
    if (stopped.wait_for(timeout) != std::future_status::ready) {
      logger_.warning("The WebSocket server did not stop in time");
    }
  }
  if (hls) hls->stop();
  if (poll) poll->stop();
  // A key generation still running hands its result to the io_context: it ends before the
  // caller takes the event loops down.
  impl_->blocking.join();
  logger_.info("Networking stopped");
}

void NetworkingCoordinator::checkNotStopped() const {
  std::lock_guard lock(mutex_);
  if (stopped_) throw NetworkingCoordinatorError(NetworkingCoordinatorErrorCode::serverNotStarted, "");
}

// Returns without waiting for the server to be up: failed attempts are logged and retried, not
// thrown. An error from loading the configuration, which happens here on the caller's thread when
// no port is given, does reach the caller.
void NetworkingCoordinator::startServerWithRetry(std::optional<std::uint16_t> requestedPort) {
  // Goes to the same strand ahead of the new task, so it ends an older loop and cannot hit the one
  // started below.
  cancelRetry();
  const std::uint16_t port = requestedPort ? *requestedPort : options_.loadConfiguration(std::nullopt).port;
  logger_.info(fmt::format("Starting server with retry on port {}", port));
  std::weak_ptr<NetworkingCoordinator> weak = weak_from_this();
  asio::dispatch(impl_->strand, [weak, port] {
    auto self = weak.lock();
    if (!self) return;
    auto task = std::make_shared<RetryTask>(self->impl_->strand);
    self->impl_->retryTask = task;
    asio::co_spawn(self->impl_->strand, retryLoop(weak, task, port), asio::detached);
  });
}


// Takes a weak pointer and locks it again for each attempt, so the loop holds the coordinator
// during a start but not during a sleep; when the coordinator is gone the loop just ends.
asio::awaitable<void> NetworkingCoordinator::retryLoop(std::weak_ptr<NetworkingCoordinator> weak,
                                                       std::shared_ptr<RetryTask> task, std::uint16_t port) {
  for (int attempt = 1;; ++attempt) {
    auto coordinator = weak.lock();
    if (!coordinator) co_return;
    if (task->cancelled) {
      coordinator->logger_.info("Retry loop ended due to cancellation");
      co_return;
    }
    // The error is carried out of the catch block as text because the retry sleep below needs
    // co_await, which a handler may not contain.
    std::optional<std::string> failure;
    try {
      co_await coordinator->startServer(port);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (!failure) {
      coordinator->logger_.info(fmt::format("Server started successfully after {} attempt(s)", attempt));
      co_return;
    }
    coordinator->logger_.warning(fmt::format("Server start failed (attempt {}): {}", attempt, *failure));
    // Checked again because cancelling the timer has no effect while no sleep is pending; without
    // this the loop would still wait out the full delay.
    if (task->cancelled) {
      coordinator->logger_.info("Retry cancelled during start attempt");
      co_return;
    }
    // Doubles from one unit up to 30: attempts 1, 2, 3, 4 and 5 wait 1, 2, 4, 8 and 16 units, and
    // attempt 6 would give 32 and is cut to 30. The inner min bounds the exponent at 30 however
    // long the loop runs. The logged seconds match the real wait when retryDelayUnit is one
    // second.
    const double delay = std::min(std::ldexp(1.0, std::min(attempt - 1, 30)), 30.0);
    coordinator->logger_.info(fmt::format("Retrying in {:.1f} seconds...", delay));
    task->sleep.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        delay * std::chrono::duration<double>(coordinator->options_.retryDelayUnit)));
    coordinator.reset();  // the coordinator may go away while the loop sleeps
    error_code error;
    co_await task->sleep.async_wait(asio::redirect_error(asio::use_awaitable, error));
    // redirect_error puts a cancelled wait into error instead of throwing. The flag is tested too,
    // since a timer that had already expired when cancel() came reports no error.
    if (error || task->cancelled) {
      if (auto still = weak.lock()) still->logger_.info("Retry sleep cancelled");
      co_return;
    }
  }
}

namespace {

asio::awaitable<void> ensureIdentity(std::shared_ptr<TLSConfigurationProvider> provider) {
  provider->ensureCertificateExists();
  co_return;
}

}  // namespace

// After a success later calls return early; after a failure the flag stays false, so the next
// attempt tries again. The lock is dropped before co_await, as a coroutine may resume on another
// thread while a mutex has to be unlocked by the thread that locked it.
asio::awaitable<void> NetworkingCoordinator::ensureCertificateInitialized() {
  {
    std::lock_guard lock(mutex_);
    if (certificateInitialized_) {
      logger_.debug("Certificate already initialized");
      co_return;
    }
  }
  checkNotStopped();  // the blocking pool no longer runs anything once stopped
  logger_.info("Initializing TLS certificate");
  std::optional<std::string> failure;
  try {
    // Key generation and file access block: run them on the blocking pool.
    co_await asio::co_spawn(impl_->blocking, ensureIdentity(tlsProvider_), asio::use_awaitable);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    logger_.error(fmt::format("Failed to initialize certificate: {}", *failure));
    throw NetworkingCoordinatorError(NetworkingCoordinatorErrorCode::certificateInitializationFailed, *failure);
  }
  {
    std::lock_guard lock(mutex_);
    certificateInitialized_ = true;
  }
  logger_.info("TLS certificate initialized successfully");
}

// Picks a text by substring on a lowercased copy, and the first match wins: "bind: Address already
// in use" matches the first test and gives the port message. A description that matches nothing is
// returned whole, in its own case, after a prefix. The port is not used.
std::string NetworkingCoordinator::friendlyErrorMessage(const std::string& description, std::uint16_t) {
  std::string lower = description;
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which non-ASCII bytes can have where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  if (has("address already in use") || has("eaddrinuse")) {
    return "Port already in use. Another application may be using this port.";
  }
  if (has("permission denied") || has("eperm")) {
    return "Network permission denied. Please check the system's network settings.";
  }
  if (has("network down") || has("network is down") || has("enetdown")) {
    return "Network is unavailable. Please check your connection.";
  }
  if (has("connection refused") || has("econnrefused")) {
    return "Connection refused. The server may not be running.";
  }
  return "Server failed to start: " + description;
}

// Compares addresses. Between startServer taking the old server out of server_ and storing the new
// one this is false for both, so their state callbacks are ignored.
bool NetworkingCoordinator::isCurrent(const WebSocketServer& server) const {
  std::lock_guard lock(mutex_);
  return server_.get() == &server;
}

// Runs in a fixed order: identity, configuration, stopping the old listener, starting the new one,
// then the HLS and poll servers. A failure to start the WebSocket listener is published and
// thrown, while the two HTTP servers log theirs and the start goes on.
asio::awaitable<void> NetworkingCoordinator::startServer(std::optional<std::uint16_t> requestedPort) {
  checkNotStopped();
  logger_.info("Starting WebSocket server");
  updateState(CoordinatorState::serverStarting());
  co_await ensureCertificateInitialized();
  checkNotStopped();  // stopped while the identity was made

  const std::uint16_t port = requestedPort.value_or(ServerConfiguration::kDefaultPort);
  const ServerConfiguration configuration = options_.loadConfiguration(port);

  // Listeners of an earlier start would otherwise keep their ports and clients.
  std::shared_ptr<WebSocketServer> previous;
  {
    std::lock_guard lock(mutex_);
    // Taken out of server_ before it is stopped, so its state callbacks during the stop no longer
    // count as current and cannot publish an idle state in the middle of a start.
    previous = std::move(server_);
  }
  if (previous) {
    logger_.info("Stopping the previous WebSocket server before starting again");
    co_await previous->stop();
  }

  // A logged-in client's connection keeps its place when others would take it.
  std::function<bool(const std::string&)> isLoggedIn;
  {
    std::lock_guard lock(mutex_);
    if (std::shared_ptr<ClientSessionManager> sessions = clientSessionManager_) {
      isLoggedIn = [sessions](const std::string& clientID) {
        const std::optional<ClientSession> session = sessions->session(clientID);
        return session && session->isAuthenticated;
      };
    }
  }
  auto server = std::make_shared<WebSocketServer>(
      io_, tlsProvider_, configuration, correlator_,
      WebSocketServer::Options{options_.bindAddress, advertiser_, options_.defaults, std::move(isLoggedIn),
                               options_.loginDeadline});
  server->setDelegate(weak_from_this());
  std::optional<std::string> failure;
  try {
    server->start();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    logger_.error(fmt::format("Failed to start server: {}", *failure));
    updateState(CoordinatorState::serverFailed(friendlyErrorMessage(*failure, port)));
    throw NetworkingCoordinatorError(NetworkingCoordinatorErrorCode::serverStartFailed, *failure);
  }
  {
    // The flag is tested and server_ stored under one lock. stop() sets the flag and copies
    // server_ under that lock too, so either it sees this server and stops it, or the flag is seen
    // here.
    std::lock_guard lock(mutex_);
    if (stopped_) {
      // stop() ran while this server was being made: it never serves.
      server->setDelegate({});
      asio::co_spawn(io_, server->stop(), asio::detached);
      throw NetworkingCoordinatorError(NetworkingCoordinatorErrorCode::serverNotStarted, "");
    }
    server_ = server;
    runningServerPort_ = port;
    runningConfiguration_ = configuration;
  }
  restartHLSServer(configuration);
  restartPollServer(configuration);
  updateState(CoordinatorState::serverRunning(server->clientCount()));
  logger_.info(fmt::format("WebSocket server started on port {}", port));
}

// Stops the old server before the new one is made, since both may want the same port. With HLS
// disabled no new one follows and hlsServer_ stays empty.
void NetworkingCoordinator::restartHLSServer(const ServerConfiguration& configuration) {
  std::shared_ptr<HLSHTTPServer> previous;
  bool clearRoot = false;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(hlsServer_);
    // exchange gives the old value: false at the first start, so clearRoot is true, and true
    // afterwards, so a restart leaves the folders alone. The flag is set even when the clearing
    // then fails.
    clearRoot = !std::exchange(hlsRootCleared_, true);
  }
  if (previous) previous->stop();
  if (clearRoot) {
    // Folders left by an earlier process belong to sessions that no longer exist.
    try {
      HLSOutputRoot::clear();
    } catch (const std::exception& error) {
      logger_.warning(std::string("HLS output folder not usable: ") + error.what());
    }
  }
  if (!configuration.hlsEnabled) return;
  auto hls = HLSHTTPServer::create(io_, configuration, HLSHTTPServer::Options{options_.bindAddress});
  try {
    hls->start();
  } catch (const std::exception& error) {
    logger_.error(std::string("Failed to start HLS HTTP server: ") + error.what());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    hlsServer_ = std::move(hls);
  }
  logger_.info(fmt::format("HLS HTTP server started on port {}", configuration.hlsPort));
}

void NetworkingCoordinator::restartPollServer(const ServerConfiguration& configuration) {
  std::shared_ptr<HTTPPollServer> previous;
  HTTPPollServer::Dependencies dependencies;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(pollServer_);
    // Filled by position, so the values have to keep the order of the Dependencies members. The
    // empty ones at the end leave their members at their defaults; clientDidDisconnect is set by
    // name further down.
    dependencies = {tlsProvider_,      authThrottler_,   clientSessionManager_, devicesManager_,
                    settingsManager_,  serverRouter_,    {},                    {}};
  }
  if (previous) previous->stop();
  if (!configuration.httpPollEnabled) return;
  if (!dependencies.authThrottler || !dependencies.sessionManager || !dependencies.devicesManager ||
      !dependencies.settingsManager) {
    logger_.warning("HTTP poll server not started: dependencies not set (call setHTTPPollDependencies first)");
    return;
  }
  std::weak_ptr<NetworkingCoordinator> weak = weak_from_this();
  // The coordinator owns the poll server, so a strong capture here would form a cycle that keeps
  // both alive.
  dependencies.clientDidDisconnect = [weak](const std::string& clientID) {
    if (auto self = weak.lock()) self->pollClientDidDisconnect(clientID);
  };
  HTTPPollServer::Options options;
  options.bindAddress = options_.bindAddress;
  options.blockingExecutor = impl_->blocking.get_executor();
  auto poll = HTTPPollServer::create(io_, configuration, std::move(dependencies), options);
  try {
    poll->start();
  } catch (const std::exception& error) {
    logger_.error(std::string("Failed to start HTTP poll server: ") + error.what());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    pollServer_ = std::move(poll);
  }
  logger_.info(fmt::format("HTTP poll server started on port {}", configuration.httpPollPort));
}

void NetworkingCoordinator::pollClientDidDisconnect(const std::string& clientID) {
  logger_.info(fmt::format("HTTP poll client disconnected: {}", logId(clientID)));
  std::function<void(const std::string&)> stopSessions;
  {
    std::lock_guard lock(mutex_);
    stopSessions = stopSessionsForClient_;
  }
  if (stopSessions) stopSessions(clientID);
  updateState(CoordinatorState::serverRunning(connectedClientCount()));
}

std::shared_ptr<HTTPPollServer> NetworkingCoordinator::httpPollServer() const {
  std::lock_guard lock(mutex_);
  return pollServer_;
}

std::shared_ptr<HLSHTTPServer> NetworkingCoordinator::hlsServer() const {
  std::lock_guard lock(mutex_);
  return hlsServer_;
}

asio::awaitable<void> NetworkingCoordinator::sendMessage(MessageEnvelope envelope, std::string clientID) {
  auto server = webSocketServer();
  if (!server) {
    throw NetworkingCoordinatorError(NetworkingCoordinatorErrorCode::serverNotStarted, "");
  }
  // The WebSocket server first; the polling server only when the WebSocket server lacks the client.
  std::shared_ptr<HTTPPollServer> poll = httpPollServer();
  // A client found on neither transport goes to the poll server when there is one, otherwise to
  // the WebSocket server. The check above means that a WebSocket server has to exist even for a
  // client that polls.
  if (!poll || server->holdsClient(clientID)) {
    co_await server->send(envelope, clientID);
    co_return;
  }
  co_await poll->sendToClient(std::move(envelope), clientID);
}

std::optional<std::string> NetworkingCoordinator::localAddress(const std::string& clientID) const {
  if (auto server = webSocketServer()) {
    if (auto address = server->localAddress(clientID)) return address;
  }
  if (auto poll = httpPollServer()) return poll->localAddress(clientID);
  return std::nullopt;
}

std::optional<std::string> NetworkingCoordinator::remoteIP(const std::string& clientID) const {
  if (auto server = webSocketServer()) {
    return server->remoteIP(clientID);
  }
  return std::nullopt;
}

// A sum over both transports: 2 WebSocket clients and 1 poll client give 3, and a transport that
// is not there adds 0. The counts are read one after the other, so the sum may mix two moments.
std::size_t NetworkingCoordinator::connectedClientCount() const {
  auto server = webSocketServer();
  auto poll = httpPollServer();
  return (server ? server->clientCount() : 0) + (poll ? poll->clientCount() : 0);
}

void NetworkingCoordinator::serverDidChangeState(WebSocketServer& server, WebSocketServerState state,
                                                 const std::string& error) {
  if (!isCurrent(server)) {
    return;  // a server being started or replaced; startServer() publishes for it
  }
  switch (state) {
    case WebSocketServerState::stopped: updateState(CoordinatorState::idle()); break;
    case WebSocketServerState::starting: updateState(CoordinatorState::serverStarting()); break;
    case WebSocketServerState::running: updateState(CoordinatorState::serverRunning(connectedClientCount())); break;
    case WebSocketServerState::failed:
      logger_.error(fmt::format("WebSocket server failed on port {}: {}",
                                server.boundPort().value_or(server.configuration().port), error));
      updateState(CoordinatorState::serverFailed(
          friendlyErrorMessage(error, server.boundPort().value_or(server.configuration().port))));
      break;
  }
}

void NetworkingCoordinator::serverDidAcceptConnection(WebSocketServer&, const std::shared_ptr<ClientConnection>& connection,
                                                      const AppLogger& connectionLogger) {
  connectionLogger.info(fmt::format("Server accepted connection: {}", logId(connection->identifier())));
  updateState(CoordinatorState::serverRunning(connectedClientCount()), connectionLogger);
}

void NetworkingCoordinator::serverClientDidDisconnect(WebSocketServer&, const std::string& clientID,
                                                      const AppLogger& connectionLogger) {
  connectionLogger.info(fmt::format("Client disconnected: {}", logId(clientID)));
  std::function<void(const std::string&)> stopSessions;
  std::shared_ptr<ClientSessionManager> sessions;
  {
    std::lock_guard lock(mutex_);
    stopSessions = stopSessionsForClient_;
    sessions = clientSessionManager_;
  }
  // Only a client that logged in can have started a stream (every request but the login needs
  // one): asking the streams' owner for each connection that never did would write a line per
  // connection that a host renewing connections could fill the log with.
  if (stopSessions && (!sessions || sessions->session(clientID))) {
    // Without a session manager nothing shows who logged in, so the callback is then asked for
    // each client. The lookup has to come before removeSession below, which deletes the entry it
    // relies on.
    stopSessions(clientID);
  }
  // A login belongs to its connection: a client id is never reused, so the entry would only pile up.
  if (sessions) {
    sessions->removeSession(clientID);
  }
  updateState(CoordinatorState::serverRunning(connectedClientCount()), connectionLogger);
}

// Returns without waiting for the answer. The task holds shared pointers to the coordinator and
// the server, so both stay alive until it ends, even when a restart replaces the server meanwhile.
void NetworkingCoordinator::serverDidReceiveMessage(WebSocketServer& server, MessageEnvelope envelope,
                                                    const std::string& clientID, RequestSlot slot,
                                                    asio::any_io_executor connectionExecutor) {
  // Each envelope gets its own task on the connection's strand: a client's requests start in the
  // order they arrived and run interleaved (blocking work leaves the strand), and answers may
  // leave in another order.
  asio::co_spawn(connectionExecutor, routeAndAnswer(shared_from_this(), server.shared_from_this(), std::move(envelope), clientID,
                                     std::move(slot)),
                 asio::detached);
}

// Errors end here: the task is detached, with no caller to receive them, so a std::exception from
// the handler or from sending the answer is logged and goes no further.
asio::awaitable<void> NetworkingCoordinator::routeAndAnswer(std::shared_ptr<NetworkingCoordinator> self,
                                                            std::shared_ptr<WebSocketServer> transport,
                                                            MessageEnvelope envelope, std::string clientID,
                                                            RequestSlot slot) {
  // `slot` is held (a parameter of this frame) until the answer has gone out.
  const int type = static_cast<int>(envelope.message_type());
  RequestContext context;
  context.clientID = clientID;
  if (std::optional<std::string> address = transport->remoteIP(clientID); address && !address->empty()) {
    context.remoteAddress = *address;
  }
  context.localAddress = transport->localAddress(clientID);
  context.transport = transport;
  std::optional<std::string> failure;
  try {
    // The context is passed as a copy because context.send is still needed for the answer, while
    // the envelope is moved; its type was read above for the log.
    auto routing = self->serverRouter_->routeMessage(std::move(envelope), context);
    auto response = co_await std::move(routing);
    if (response) {
      auto sending = context.send(std::move(*response));
      co_await std::move(sending);
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    self->logger_.error(fmt::format("Handler failed for type={}: {}", type, *failure));
  }
  // A login has been answered by now: its connection keeps its place from here on.
  transport->requestHandled(clientID);
  // Reached after a logged failure as well, so a failed request gives its slot back too, and not
  // before requestHandled has run.
  slot.reset();
}

}  // namespace marquelle
