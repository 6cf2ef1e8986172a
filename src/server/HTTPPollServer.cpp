#include "server/HTTPPollServer.h"

#include "server/AcceptedSocket.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <array>
#include <atomic>
#include <deque>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/LogText.h"
#include "platform/FreedMemory.h"
#include "protocol/MessageSerializer.h"
#include "sessions/ClientSessionManager.h"
#include "server/ConnectionLogDigest.h"
#include "server/MessageRouter.h"
#include "server/PollLogin.h"
#include "server/PollSessionTable.h"
#include "server/RequestBody.h"
#include "server/RequestHeadReader.h"
#include "server/ServerErrors.h"
#include "server/TLSConfigurationProvider.h"
#include "server/TLSReadProgress.h"

namespace marquelle {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Stream = ssl::stream<tcp::socket>;

namespace {

// How long a connection told to come back is given to take its answer and close.
constexpr std::chrono::seconds kRefusalLinger{2};

// What the log digest counts for this server.
const ConnectionLogDigest::Kind kRejected{"Rejected HTTP poll connections"};
const ConnectionLogDigest::Kind kEvicted{"HTTP poll connections closed before a request of a logged-in client, to admit a new one,"};
const ConnectionLogDigest::Kind kEvictedAnswered{"HTTP poll connections closed after their answer, to admit a new one,"};
const ConnectionLogDigest::Kind kReceiveFailed{"HTTP poll connections that failed before their request was read"};

// IPv4 clients reach a dual-stack listener as ::ffff:a.b.c.d. They are written as plain IPv4, as
// the WebSocket server writes them, so one host has one login-throttling record on both transports
// and the address given to a client for HLS is one it can use.
std::string addressText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// The client ended its side (with or without a TLS close): not a fault worth a warning.
bool peerFinished(const boost::system::error_code& error) {
  return error == asio::error::eof || error == ssl::error::stream_truncated;
}

// Whether the client of a connection has gone: it reset the connection, or ended its sending side
// (a client sends nothing after its request until it has its answer, so one that has closed does not
// wait for it). The descriptor is asked, so any thread may ask; a descriptor closed meanwhile (the
// server closed the connection) counts as gone.
bool clientHasGone(int descriptor) {
  if (descriptor < 0) return true;
  pollfd polled{descriptor, POLLRDHUP, 0};
  if (::poll(&polled, 1, 0) < 0) return false;
  return (polled.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

using Reply = PollReply;

Reply text(int status, std::string body) { return PollReply::text(status, std::move(body)); }
Reply jsonError(int status, std::string_view message) { return PollReply::jsonError(status, message); }

// What a session has queued, framed for its poll, and its queue emptied.
std::string takeFramed(PollSession& session) {
  std::string body;
  for (const std::string& bytes : session.pending) body += HTTPPollServer::frame(bytes);
  session.pending.clear();
  session.pendingBytes = 0;
  return body;
}

}  // namespace

struct HTTPPollServer::Impl {
  Impl(asio::io_context& context, ServerConfiguration config, Dependencies deps, Options opts)
      : io(context),
        configuration(std::move(config)),
        dependencies(std::move(deps)),
        options(std::move(opts)),
        sessions({options.maxSessions, options.maxSessionsPerAddress, options.pollTimeout}),
        admission({options.maxConnections, options.maxConnectionsPerAddress}, {}, options.admissionClock,
                  [this](std::uint64_t ticket) { return requestWaiting(ticket); }),
        digest(ConnectionLogDigest::make(logger, context.get_executor())) {}
  ~Impl() {
    if (ownPool) ownPool->join();
  }

  asio::io_context& io;
  const ServerConfiguration configuration;
  Dependencies dependencies;  // what the login alone uses is moved to it
  Options options;
  std::unique_ptr<asio::thread_pool> ownPool;
  AppLogger logger{"HTTPPollServer"};

  mutable std::mutex mutex;
  std::shared_ptr<tcp::acceptor> acceptor;                   // guarded
  std::shared_ptr<ssl::context> tls;                         // guarded
  std::shared_ptr<asio::steady_timer> sweepTimer;            // guarded
  std::map<std::uint64_t, std::shared_ptr<Stream>> connections;  // guarded; by admission ticket
  // A session whose login answer its client took keeps its place for the poll time-out: long
  // enough to use its token.
  PollSessionTable sessions;                                 // guarded
  std::unique_ptr<PollLogin> login;                          // made once the blocking executor is known
  // The descriptors of connections whose request has not been read yet, by admission ticket. Their
  // own mutex: the admission table asks under its mutex, and the sessions' mutex is held while
  // the table is told of a proven connection.
  std::mutex unreadMutex;
  std::map<std::uint64_t, int> unreadDescriptors;  // guarded by unreadMutex
  // Whether bytes have come on a connection that has not had its request read (its handshake, or
  // its request): progress the connection has made before it was looked at. The descriptor is
  // asked, not the socket, whose state belongs to its strand.
  bool requestWaiting(std::uint64_t ticket) {
    std::lock_guard lock(unreadMutex);
    const auto found = unreadDescriptors.find(ticket);
    if (found == unreadDescriptors.end()) return false;
    int waiting = 0;
    return ::ioctl(found->second, FIONREAD, &waiting) == 0 && waiting > 0;
  }
  void requestRead(std::uint64_t ticket) {
    std::lock_guard lock(unreadMutex);
    unreadDescriptors.erase(ticket);
  }
  // A connection proves itself with a request of a logged-in client (a send or a poll).
  ConnectionAdmission admission;
  std::shared_ptr<ConnectionLogDigest> digest;

  void sessionEnded(const std::string& clientID) {
    if (dependencies.sessionManager) dependencies.sessionManager->removeSession(clientID);
    if (dependencies.clientDidDisconnect) dependencies.clientDidDisconnect(clientID);
  }
  // Whether a request carries the token of a live session (its activity is not renewed).
  bool isOfSessionLocked(const ParsedHTTPRequest& request) const {
    auto header = request.headers.find("authorization");
    if (header == request.headers.end() || !asciiLower(header->second).starts_with("bearer ")) return false;
    return sessions.contains(header->second.substr(7));
  }
  // The session of a bearer header, with its activity renewed.
  std::optional<std::string> bearerTokenLocked(const ParsedHTTPRequest& request) {
    auto header = request.headers.find("authorization");
    if (header == request.headers.end() || !asciiLower(header->second).starts_with("bearer ")) return std::nullopt;
    std::string token = header->second.substr(7);
    if (!sessions.renew(token)) return std::nullopt;
    return token;
  }
  // Refused connections being told to come back: at most `maxConnections` at once.
  std::atomic<std::size_t> refusalsAnswering{0};
};

std::shared_ptr<HTTPPollServer> HTTPPollServer::create(asio::io_context& io, ServerConfiguration configuration,
                                                      Dependencies dependencies, Options options) {
  return std::shared_ptr<HTTPPollServer>(
      new HTTPPollServer(io, std::move(configuration), std::move(dependencies), std::move(options)));
}

HTTPPollServer::HTTPPollServer(asio::io_context& io, ServerConfiguration configuration, Dependencies dependencies,
                               Options options)
    : impl_(std::make_shared<Impl>(io, std::move(configuration), std::move(dependencies), std::move(options))) {
  if (!impl_->options.blockingExecutor) {
    impl_->ownPool = std::make_unique<asio::thread_pool>(1);
    impl_->options.blockingExecutor = impl_->ownPool->get_executor();
  }
  Impl& d = *impl_;
  d.login = std::make_unique<PollLogin>(
      // What only the login uses is handed over to it, not shared.
      PollLogin::Dependencies{std::move(d.dependencies.settingsManager), std::move(d.dependencies.authThrottler),
                              d.dependencies.sessionManager, std::move(d.dependencies.devicesManager),
                              std::move(d.dependencies.computerName),
                              [&d](const std::string& clientID) { d.sessionEnded(clientID); }},
      PollLogin::Options{d.options.blockingExecutor, d.options.sessionPlaceWait}, d.mutex, d.sessions);
}

// Logins still in flight may be waiting for a password check on the server's own pool: those
// running end here, so none finishes into an event loop being torn down after the server is gone.
// (Once stopped, no login starts a check.)
HTTPPollServer::~HTTPPollServer() {
  stop();
  if (impl_->ownPool) impl_->ownPool->join();
}

std::optional<std::uint16_t> HTTPPollServer::port() const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->acceptor) return std::nullopt;
  boost::system::error_code ec;
  const auto endpoint = impl_->acceptor->local_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint.port();
}

std::size_t HTTPPollServer::clientCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

std::size_t HTTPPollServer::placesTaken() const { return impl_->admission.count(); }
std::size_t HTTPPollServer::progressingConnections() const { return impl_->admission.progressing(); }

std::size_t HTTPPollServer::heldPolls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.heldPolls();
}

std::optional<std::string> HTTPPollServer::localAddress(const std::string& clientID) const {
  std::lock_guard lock(impl_->mutex);
  const PollSession* session = impl_->sessions.findClient(clientID);
  if (session == nullptr) return std::nullopt;
  return session->localIP;
}

bool HTTPPollServer::holdsClient(const std::string& clientID) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.holdsClient(clientID);
}

std::shared_ptr<ClientStreamSink> HTTPPollServer::streamSink(const std::string&) const { return nullptr; }

asio::awaitable<void> HTTPPollServer::sendToClient(MessageEnvelope envelope, std::string clientID) {
  Impl& d = *impl_;
  std::string bytes;
  try {
    bytes = MessageSerializer::serialize(envelope);
  } catch (const std::exception& error) {
    d.logger.error(fmt::format("Failed to serialize message for client {}: {}", clientID.substr(0, 8), error.what()));
    co_return;
  }
  std::optional<std::string> dropped;
  {
    std::lock_guard lock(d.mutex);
    const PollSessionTable::QueueOutcome queued =
        d.sessions.enqueue(clientID, std::move(bytes), d.options.maxPendingBytesPerSession);
    if (queued.outcome == PollSessionTable::Queued::noClient) {
      throw ClientTransportError(ClientTransportErrorCode::clientNotFound, clientID);
    }
    if (queued.outcome == PollSessionTable::Queued::queued) {
      PollSession& session = *d.sessions.find(queued.token);
      if (session.waitingPoll) {
        session.waitingPoll->answer = takeFramed(session);
        session.waitingPoll->wake();
        session.waitingPoll.reset();
      }
      co_return;
    }
    d.logger.warning(fmt::format("HTTP poll client {} exceeded pending message limit ({} bytes), dropping session",
                                 clientID.substr(0, 8), queued.pendingBytes));
    dropped = d.sessions.end(queued.token);
  }
  if (dropped) d.sessionEnded(*dropped);
  throw ClientTransportError(ClientTransportErrorCode::clientNotFound, clientID);
}

// ---- Routes -----------------------------------------------------------------------------------

namespace {

asio::awaitable<Reply> handleSend(std::shared_ptr<HTTPPollServer::Impl> d, std::shared_ptr<HTTPPollServer> self,
                                  ParsedHTTPRequest request) {
  RequestContext context;
  {
    std::lock_guard lock(d->mutex);
    std::optional<std::string> token = d->bearerTokenLocked(request);
    if (!token) co_return jsonError(401, "Invalid or expired token");
    const PollSession& session = *d->sessions.find(*token);
    context.clientID = session.clientID;
    context.localAddress = session.localIP;
  }
  context.remoteAddress = request.clientIP;
  context.transport = self;
  MessageEnvelope envelope;
  try {
    envelope = MessageSerializer::deserialize(request.body);
  } catch (const std::exception& error) {
    d->logger.error(std::string("HTTP poll /send: failed to decode protobuf: ") + error.what());
    co_return text(400, "Invalid protobuf message");
  }
  std::optional<MessageEnvelope> answer;
  std::optional<std::string> failure;
  try {
    auto route = d->dependencies.messageRouter->routeMessage(std::move(envelope), context);
    answer = co_await std::move(route);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    d->logger.error("HTTP poll /send: router error: " + *failure);
    co_return text(500, "Message routing failed");
  }
  if (!answer) co_return Reply{};
  try {
    co_return Reply{200, "application/x-protobuf", MessageSerializer::serialize(*answer), false};
  } catch (const std::exception& error) {
    d->logger.error(std::string("HTTP poll /send: failed to serialize response: ") + error.what());
    co_return text(500, "Internal server error");
  }
}

asio::awaitable<Reply> handlePoll(std::shared_ptr<HTTPPollServer::Impl> d, ParsedHTTPRequest request,
                                  asio::any_io_executor executor) {
  std::shared_ptr<HeldPoll> held;
  std::string token;
  {
    std::lock_guard lock(d->mutex);
    std::optional<std::string> found = d->bearerTokenLocked(request);
    if (!found) co_return jsonError(401, "Invalid or expired token");
    token = *found;
    PollSession& session = *d->sessions.find(token);
    if (session.waitingPoll) {  // the earlier poll is answered empty; this one takes its place
      session.waitingPoll->answer = std::string();
      session.waitingPoll->wake();
      session.waitingPoll.reset();
    }
    if (!session.pending.empty()) co_return Reply{200, "application/octet-stream", takeFramed(session), false};
    held = std::make_shared<HeldPoll>(executor);
    held->timer.expires_after(d->options.pollTimeout);
    session.waitingPoll = held;
    d->logger.debug(fmt::format("HTTP poll held for client {}", session.clientID.substr(0, 8)));
  }
  boost::system::error_code ec;
  co_await held->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(d->mutex);
  if (held->dropped) co_return Reply{200, "", "", true};
  if (held->answer) co_return Reply{200, "application/octet-stream", *held->answer, false};
  // Time-out: whatever is queued by now, else empty.
  PollSession* session = d->sessions.find(token);
  if (session == nullptr || session->waitingPoll != held) co_return Reply{};
  session->waitingPoll.reset();
  co_return Reply{200, "application/octet-stream", takeFramed(*session), false};
}

}  // namespace

// ---- Connections ------------------------------------------------------------------------------

namespace {

// Reads one request. Returns a reply to send instead when the request is refused before routing,
// or nothing when the connection is to close silently.
// `progressed` is told of every piece of the head and of the body that comes.
asio::awaitable<std::variant<ParsedHTTPRequest, Reply>> readRequest(Stream& stream, const HTTPPollServer::Impl& d,
                                                                    asio::steady_timer& deadline,
                                                                    const std::string& host,
                                                                    std::function<void()> progressed) {
  asio::streambuf buffer(HTTPPollServer::kMaxRequestHead + d.options.maxRequestBodySize);
  // The head may come in several reads; it must end within 8,192 bytes.
  auto reading = readRequestHead(stream, buffer, HTTPPollServer::kMaxRequestHead, progressed);
  const RequestHead read = co_await std::move(reading);
  if (read.outcome == RequestHead::Outcome::tooLarge) co_return text(400, "Incomplete headers");
  if (read.outcome == RequestHead::Outcome::failed) {
    if (!peerFinished(read.error) && d.digest->note(kReceiveFailed, host)) {
      d.logger.warning("HTTP poll connection receive error: " + read.error.message());
    }
    co_return Reply{0, "", "", true};
  }
  const std::size_t headLength = read.length;
  const std::string head(static_cast<const char*>(buffer.data().data()), headLength - 4);
  try {
    (void)nlohmann::json(head).dump();
  } catch (const std::exception&) {
    co_return text(400, "Bad Request");
  }
  ParsedHTTPRequest request;
  std::size_t lineStart = 0;
  bool first = true;
  while (lineStart <= head.size()) {
    const std::size_t lineEnd = std::min(head.find("\r\n", lineStart), head.size());
    const std::string_view line(head.data() + lineStart, lineEnd - lineStart);
    if (first) {
      std::vector<std::string> words;
      std::size_t at = 0;
      while (at < line.size()) {
        const std::size_t next = std::min(line.find(' ', at), line.size());
        if (next > at) words.emplace_back(line.substr(at, next - at));
        at = next + 1;
      }
      if (words.size() < 2) co_return text(400, "Bad Request");
      request.method = words[0];
      request.path = words[1].substr(0, words[1].find('?'));
      first = false;
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      request.headers[asciiLower(trimmed(line.substr(0, colon)))] = trimmed(line.substr(colon + 1));
    }
    lineStart = lineEnd + 2;
  }
  boost::system::error_code ignored;
  const tcp::endpoint remote = stream.next_layer().remote_endpoint(ignored);
  if (!ignored) request.clientIP = addressText(remote.address());
  // The body, however it is framed and whatever the method, read as it comes (each piece is
  // progress that keeps the connection's place): only a POST's is kept.
  const BodyFraming framing = requestBodyFraming(head);
  buffer.consume(headLength);
  auto bodyReading = readRequestBody(stream, buffer, framing, d.options.maxRequestBodySize, progressed);
  RequestBody body = co_await std::move(bodyReading);
  switch (body.outcome) {
    case RequestBody::Outcome::complete: break;
    case RequestBody::Outcome::tooLarge: co_return text(413, "Request body too large");
    case RequestBody::Outcome::malformed: co_return text(400, "Bad Request");
    case RequestBody::Outcome::failed:
      if (d.digest->note(kReceiveFailed, host)) {
        d.logger.warning(!peerFinished(body.error) ? "HTTP poll body receive error: " + body.error.message()
                         : framing.kind == BodyFraming::Kind::length
                             ? fmt::format("HTTP poll: truncated body ({}/{} bytes)", body.received, framing.length)
                             : fmt::format("HTTP poll: truncated chunked body ({} bytes)", body.received));
      }
      co_return Reply{0, "", "", true};
  }
  if (request.method == "POST") request.body = std::move(body.bytes);
  deadline.cancel();
  co_return request;
}

// Closes the stream's socket when `timer` expires after `after`: a peer that stalls (in its
// handshake, its request, or taking its answer) must not keep its connection.
void closeWhenDue(asio::steady_timer& timer, const std::shared_ptr<Stream>& stream, std::chrono::milliseconds after) {
  timer.expires_after(after);
  timer.async_wait([stream](const boost::system::error_code& ec) {
    if (!ec) {
      boost::system::error_code ignored;
      stream->next_layer().close(ignored);
    }
  });
}

// The TLS handshake and the request, within the header deadline armed on `deadline`.
asio::awaitable<std::variant<ParsedHTTPRequest, Reply>> handshakeAndRead(HTTPPollServer::Impl& d, Stream& stream,
                                                                          asio::steady_timer& deadline,
                                                                          const std::string& host,
                                                                          std::function<void()> progressed) {
  boost::system::error_code ec;
  // Every byte read from the client is progress: of the handshake, whatever record it belongs to
  // (a ChangeCipherSpec alone included), and of the request, before its record is whole.
  const TLSReadProgress watch(stream.native_handle(), progressed);
  co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Reply{0, "", "", true};
  if (progressed) progressed();
  auto read = readRequest(stream, d, deadline, host, std::move(progressed));
  co_return co_await std::move(read);
}

// The connection a login came on, asked whether its client is still there to take the answer: on
// the connection's strand by its socket, from the blocking pool by the descriptor it had when the
// login began.
PollLogin::Connection loginConnection(const std::shared_ptr<Stream>& stream) {
  const int descriptor = stream->next_layer().native_handle();
  return {[stream] { return stream->next_layer().is_open() && !clientHasGone(stream->next_layer().native_handle()); },
          [descriptor] { return clientHasGone(descriptor); }};
}

// The route's answer to a request read on a connection with a place.
asio::awaitable<Reply> answerRequest(std::shared_ptr<HTTPPollServer::Impl> d, std::weak_ptr<HTTPPollServer> weak,
                                     std::shared_ptr<Stream> stream, std::uint64_t ticket,
                                     ParsedHTTPRequest request) {
  auto self = weak.lock();
  if (!self) co_return Reply{0, "", "", true};
  {
    std::lock_guard lock(d->mutex);
    if (d->isOfSessionLocked(request)) d->admission.markProven(ticket);
  }
  std::optional<std::string> localIP;
  boost::system::error_code ignored;
  const tcp::endpoint local = stream->next_layer().local_endpoint(ignored);
  if (!ignored) localIP = addressText(local.address());
  // Every request is answered: a failure of what a route relies on (the settings file, the device
  // list) is this request's 500, never the end of the server.
  std::optional<std::string> failure;
  Reply reply;
  try {
    if (request.method == "POST" && request.path == "/login") {
      auto work = d->login->handle(std::move(request), localIP, loginConnection(stream));
      reply = co_await std::move(work);
    } else if (request.method == "POST" && request.path == "/send") {
      auto work = handleSend(d, self, std::move(request));
      reply = co_await std::move(work);
    } else if (request.method == "GET" && request.path == "/poll") {
      self.reset();  // a held poll does not keep the server alive
      auto work = handlePoll(d, std::move(request), stream->get_executor());
      reply = co_await std::move(work);
    } else {
      reply = text(404, "Not Found");
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    d->logger.error("HTTP poll request failed: " + *failure);
    reply = text(500, "Internal server error");
  }
  co_return reply;
}

// Writes the answer and ends TLS, within the response deadline. A login's session lives only when
// its answer was written whole: then its client has it, however the connection ends after (a
// client may reset it instead of answering the TLS close), and its grace begins.
asio::awaitable<void> sendReply(HTTPPollServer::Impl& d, const std::shared_ptr<Stream>& stream,
                                asio::steady_timer& deadline, const Reply& reply, std::uint64_t ticket) {
  closeWhenDue(deadline, stream, d.options.responseDeadline);
  const std::string bytes = HTTPPollServer::httpResponse(reply.status, reply.contentType, reply.body);
  boost::system::error_code ec;
  co_await asio::async_write(*stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  const bool written = !ec;
  if (!written) {
    if (reply.grantedToken) d.login->undo(*reply.grantedToken);
    d.logger.warning("HTTP poll send error: " + ec.message());
  }
  d.admission.endRequest(ticket);
  co_await stream->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  deadline.cancel();
  if (written && reply.grantedToken) d.login->answerDelivered(*reply.grantedToken);
}

// The connection is done: its socket closed, its place freed.
void endConnection(HTTPPollServer::Impl& d, Stream& stream, std::uint64_t ticket) {
  d.requestRead(ticket);  // forgotten before the descriptor closes
  boost::system::error_code ignored;
  stream.next_layer().close(ignored);
  d.admission.release(ticket);
  FreedMemory::shared().connectionEnded();
  std::lock_guard lock(d.mutex);
  d.connections.erase(ticket);
}

// Answers the request read on a connection that holds `ticket`, then ends the connection.
asio::awaitable<void> answerAndEnd(std::shared_ptr<HTTPPollServer::Impl> d, std::weak_ptr<HTTPPollServer> weak,
                                   std::shared_ptr<Stream> stream, asio::steady_timer& deadline, std::uint64_t ticket,
                                   std::variant<ParsedHTTPRequest, Reply> outcome) {
  // Its request is being answered: the connection keeps its place (a login while its password is
  // checked included) until the answer has gone.
  d->admission.beginRequest(ticket);
  Reply reply{0, "", "", true};
  if (auto* refused = std::get_if<Reply>(&outcome)) {
    reply = std::move(*refused);
  } else {
    auto answering = answerRequest(d, weak, stream, ticket, std::get<ParsedHTTPRequest>(std::move(outcome)));
    reply = co_await std::move(answering);
  }
  if (!reply.silent) {
    auto sending = sendReply(*d, stream, deadline, reply, ticket);
    co_await std::move(sending);
  }
  deadline.cancel();
  endConnection(*d, *stream, ticket);
}

asio::awaitable<void> serveConnection(std::shared_ptr<HTTPPollServer::Impl> d, std::weak_ptr<HTTPPollServer> weak,
                                      std::shared_ptr<Stream> stream, std::uint64_t ticket, std::string host) {
  // The handshake and the whole request must arrive within the deadline.
  asio::steady_timer deadline(stream->get_executor());
  closeWhenDue(deadline, stream, d->options.headerDeadline);
  // Until its first bytes come the connection is an idle socket; from then until its request has
  // been read it keeps its place while bytes come.
  boost::system::error_code ec;
  co_await stream->next_layer().async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  std::variant<ParsedHTTPRequest, Reply> outcome = Reply{0, "", "", true};
  if (!ec) {
    d->admission.beginHandshake(ticket, deadline.expiry());
    auto reading = handshakeAndRead(*d, *stream, deadline, host, [&d, ticket] { d->admission.handshakeProgressed(ticket); });
    outcome = co_await std::move(reading);
  }
  deadline.cancel();
  d->requestRead(ticket);
  auto answering = answerAndEnd(d, weak, stream, deadline, ticket, std::move(outcome));
  co_await std::move(answering);
}

// Closes the connection of the ticket a newcomer was given the place of, on its own executor (an
// operation may be running there).
void closeEvicted(HTTPPollServer::Impl& d, const ConnectionAdmission::Decision& decision) {
  if (!decision.evicted) return;
  const ConnectionAdmission::Limits& limits = d.admission.limits();
  // A logged-in client's connection gives way only once its answer has gone (it is closing).
  const bool answered = decision.evictedIdleBetweenRequests;
  if (d.digest->note(answered ? kEvictedAnswered : kEvicted, decision.evicted->address)) {
    d.logger.info(fmt::format(
        "HTTP poll connection from {} closed to admit a new one: {} ({})", decision.evicted->address,
        answered ? "its answer had gone" : "it had sent no request of a logged-in client",
        decision.evictedForAddressLimit ? fmt::format("per-address limit {}", limits.maxPerAddress)
                                        : fmt::format("connection limit {}", limits.maxConnections)));
  }
  std::shared_ptr<Stream> evicted;
  {
    std::lock_guard lock(d.mutex);
    if (auto found = d.connections.find(decision.evicted->ticket); found != d.connections.end()) evicted = found->second;
  }
  if (evicted) {
    asio::post(evicted->get_executor(), [evicted] {
      boost::system::error_code closeError;
      evicted->next_layer().close(closeError);
    });
  }
}

// The connection's entry in the listener's tables, under the place `ticket`.
void registerConnection(HTTPPollServer::Impl& d, const std::shared_ptr<Stream>& stream, std::uint64_t ticket) {
  {
    std::lock_guard lock(d.unreadMutex);
    d.unreadDescriptors.emplace(ticket, stream->next_layer().native_handle());
  }
  std::lock_guard lock(d.mutex);
  d.connections.emplace(ticket, stream);
}

void noteRefused(HTTPPollServer::Impl& d, const std::string& host, ConnectionAdmission::Outcome outcome) {
  if (!d.digest->note(kRejected, host)) return;
  d.logger.warning(outcome == ConnectionAdmission::Outcome::refusedAllPlacesTaken
                       ? std::string("HTTP poll connection refused: connection limit reached")
                       : fmt::format("HTTP poll connection from {} refused: per-address limit ({}) reached", host,
                                     d.admission.limits().maxPerAddress));
}

// A connection for which no place could be made. Its handshake and request are read (within the
// header deadline; the request at most its head and the largest body): a logged-in client's
// request asks for a place again (one may have been freed, or stopped making progress, meanwhile)
// and is served when it gets one. Any other is told to come back, `503` with `Retry-After: 1`,
// and closed once it has taken the answer (within kRefusalLinger): a client tells "busy, ask
// again" from a lost connection.
asio::awaitable<void> answerRefused(std::shared_ptr<HTTPPollServer::Impl> d, std::weak_ptr<HTTPPollServer> weak,
                                    std::shared_ptr<Stream> stream, std::string host) {
  struct Answering {
    HTTPPollServer::Impl& d;
    ~Answering() { d.refusalsAnswering.fetch_sub(1); }
  } answering{*d};
  asio::steady_timer deadline(stream->get_executor());
  closeWhenDue(deadline, stream, d->options.headerDeadline);
  auto reading = handshakeAndRead(*d, *stream, deadline, host, {});
  std::variant<ParsedHTTPRequest, Reply> outcome = co_await std::move(reading);
  deadline.cancel();
  auto* request = std::get_if<ParsedHTTPRequest>(&outcome);
  if (request == nullptr && std::get<Reply>(outcome).silent) {
    boost::system::error_code ignored;
    stream->next_layer().close(ignored);
    co_return;
  }
  bool ofSession = false;
  if (request != nullptr) {
    std::lock_guard lock(d->mutex);
    ofSession = d->isOfSessionLocked(*request) && !d->sessions.closed();
  }
  if (ofSession) {
    const ConnectionAdmission::Decision decision = d->admission.admit(host);
    if (decision.outcome == ConnectionAdmission::Outcome::admitted) {
      closeEvicted(*d, decision);
      registerConnection(*d, stream, decision.ticket);
      d->requestRead(decision.ticket);
      auto serving = answerAndEnd(d, weak, stream, deadline, decision.ticket, std::move(outcome));
      co_await std::move(serving);
      co_return;
    }
  }
  closeWhenDue(deadline, stream, kRefusalLinger);
  const std::string busy = HTTPPollServer::httpResponse(503, "text/plain", "Service Unavailable", "Retry-After: 1\r\n");
  boost::system::error_code ec;
  co_await asio::async_write(*stream, asio::buffer(busy), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await stream->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  deadline.cancel();
  boost::system::error_code ignored;
  stream->next_layer().close(ignored);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<HTTPPollServer::Impl> d, std::weak_ptr<HTTPPollServer> weak,
                                 std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<ssl::context> tls) {
  for (;;) {
    tcp::socket socket(asio::make_strand(d->io));
    boost::system::error_code ec;
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) continue;
    const std::string host = remoteHostText(socket);
    if (host.empty()) continue;  // gone before we looked at it
    prepareAcceptedSocket(socket);
    // Admission and the connection's entry in the table happen here, one connection after
    // another, so an eviction always finds the connection it names if it is still open.
    const ConnectionAdmission::Decision decision = d->admission.admit(host);
    if (decision.outcome != ConnectionAdmission::Outcome::admitted) {
      noteRefused(*d, host, decision.outcome);
      // Told to come back, a bounded number at once; beyond them the socket is just closed.
      if (d->refusalsAnswering.fetch_add(1) >= d->admission.limits().maxConnections) {
        d->refusalsAnswering.fetch_sub(1);
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      auto refused = std::make_shared<Stream>(std::move(socket), *tls);
      asio::co_spawn(refused->get_executor(), answerRefused(d, weak, refused, host), asio::detached);
      continue;
    }
    closeEvicted(*d, decision);
    auto stream = std::make_shared<Stream>(std::move(socket), *tls);
    registerConnection(*d, stream, decision.ticket);
    asio::co_spawn(stream->get_executor(), serveConnection(d, weak, stream, decision.ticket, host), asio::detached);
  }
}

asio::awaitable<void> sweepLoop(std::shared_ptr<HTTPPollServer::Impl> d, std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    timer->expires_after(d->options.cleanupInterval);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::vector<std::pair<std::string, std::string>> expired;  // client id, device name
    {
      std::lock_guard lock(d->mutex);
      for (PollSessionTable::Expired& ended :
           d->sessions.expire(d->options.sessionTimeout, d->options.unusedSessionTimeout)) {
        expired.emplace_back(std::move(ended.clientID), std::move(ended.deviceName));
      }
    }
    for (const auto& [clientID, name] : expired) {
      d->logger.info(fmt::format("HTTP poll session expired: client={}, device={}", clientID.substr(0, 8),
                                 logClientText(name, 64)));
      d->sessionEnded(clientID);
    }
  }
}

}  // namespace

void HTTPPollServer::start() {
  Impl& d = *impl_;
  std::lock_guard lock(d.mutex);
  if (d.acceptor) {
    d.logger.warning("HTTP poll server already running");
    return;
  }
  const std::uint16_t port = d.configuration.httpPollPort;
  d.logger.info(fmt::format("Starting HTTP poll server on port {}", port));
  d.sessions.open();
  try {
    auto tls = d.dependencies.tlsProvider->createServerTLSContext();
    auto acceptor = openListener(d.io, d.options.bindAddress, port);
    d.acceptor = acceptor;
    d.tls = tls;
    d.sweepTimer = std::make_shared<asio::steady_timer>(asio::make_strand(d.io));
    asio::co_spawn(d.io, acceptLoop(impl_, weak_from_this(), acceptor, tls), asio::detached);
    asio::co_spawn(d.sweepTimer->get_executor(), sweepLoop(impl_, d.sweepTimer), asio::detached);
    d.logger.info(fmt::format("HTTP poll server started on port {}", port));
  } catch (const std::exception& error) {
    const std::string description = listenerFailureText(error);
    d.logger.error("Failed to start HTTP poll server: " + description);
    d.acceptor.reset();
    if (dynamic_cast<const boost::system::system_error*>(&error) != nullptr) throw std::runtime_error(description);
    throw;
  }
}

void HTTPPollServer::stop() {
  Impl& d = *impl_;
  std::vector<std::string> ended;
  {
    std::lock_guard lock(d.mutex);
    if (d.acceptor) {
      asio::post(d.acceptor->get_executor(), [acceptor = d.acceptor] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
      });
      d.acceptor.reset();
    }
    if (d.sweepTimer) {
      asio::post(d.sweepTimer->get_executor(), [timer = d.sweepTimer] { timer->cancel(); });
      d.sweepTimer.reset();
    }
    for (const auto& [ticket, stream] : d.connections) {
      asio::post(stream->get_executor(), [stream] {
        boost::system::error_code ignored;
        stream->next_layer().close(ignored);
      });
    }
    ended = d.sessions.close();
  }
  // Their clients are gone as surely as after an expiry: what they owned is released.
  for (const std::string& clientID : ended) d.sessionEnded(clientID);
  d.digest->flush();
}

}  // namespace marquelle
