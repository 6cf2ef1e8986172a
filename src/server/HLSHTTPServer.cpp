#include "server/HLSHTTPServer.h"

#include "server/AcceptedSocket.h"

#include <sys/ioctl.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "async/BlockingWork.h"
#include "logging/LogText.h"
#include "platform/FileUtil.h"
#include "platform/FreedMemory.h"
#include "platform/HLSOutputRoot.h"
#include "platform/Text.h"
#include "server/ConnectionLogDigest.h"
#include "server/HLSPlaylistExposure.h"
#include "server/RequestBody.h"
#include "server/RequestHeadReader.h"
#include "server/ServerErrors.h"

namespace marquelle {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

// What the log digest counts for this server.
const ConnectionLogDigest::Kind kRejected{"Rejected HLS connections"};
const ConnectionLogDigest::Kind kEvicted{"HLS connections closed before being served, to admit a new one,"};
const ConnectionLogDigest::Kind kEvictedIdle{"HLS connections closed while idle between requests, to admit a new one,"};
const ConnectionLogDigest::Kind kNewConnection{"New HLS connections"};

// Unicode letters, marks and digits, plus the extra characters given.
bool allowedText(std::string_view text, std::string_view extra) {
  if (text.empty()) return false;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
    const bool alphanumeric = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
    if (!alphanumeric && (c > 0x7f || extra.find(static_cast<char>(c)) == std::string_view::npos)) return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find(separator, start);
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

constexpr std::string_view kKeepAlive = "Connection: keep-alive\r\n";
constexpr std::string_view kClose = "Connection: close\r\n";

// Every answer carries it, error answers included: a web page's fetch that gets an answer without
// it sees only a network failure, and could not tell a stopped session (404) from a lost network.
constexpr std::string_view kCrossOrigin = "Access-Control-Allow-Origin: *\r\n";
constexpr std::string_view kServedMethods = "GET, HEAD, OPTIONS";

// `headers` (each line ending in CRLF) follow the length.
HLSHTTPServer::Response errorResponse(int status, std::string_view reason, std::string_view headers = kKeepAlive) {
  const std::string body = fmt::format("{} {}", status, reason);
  return {status,
          fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n{}{}\r\n{}", status,
                      reason, body.size(), kCrossOrigin, headers, body),
          headers.ends_with(kClose)};
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The answer to a newcomer for whom no place could be made: a player tells "busy, ask again" from
// a lost connection.
HLSHTTPServer::Response busyResponse() {
  return errorResponse(503, "Service Unavailable", "Retry-After: 1\r\nConnection: close\r\n");
}

// How long a connection that ends with its answer (a refused one, or one whose request asked to
// close) is given to take it and close, and how much of what it sends meanwhile is read (and
// dropped) at the most: a refused newcomer's request, and what a served connection still sends
// after its last answer (the rest of an oversized head or of a body past kBodyDrain), which may be
// larger.
constexpr std::chrono::seconds kRefusalLinger{2};
constexpr std::size_t kRefusalDrain = 64 * 1024;
constexpr std::size_t kAnswerLingerDrain = 1024 * 1024;
// A request's body is read and dropped, at most this much of it; the answer to a request with a
// larger body says "Connection: close".
constexpr std::size_t kBodyDrain = 64 * 1024;

// The file's bytes; none when it is not a regular file or cannot be read.
std::optional<std::string> readServedFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  try {
    return readWholeFile(path);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

// The length of the file a GET would send, without reading it; none when a GET would find none.
std::optional<std::size_t> servedFileSize(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  if (!std::ifstream(path, std::ios::binary)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::size_t>(size);
}

// The trimmed value of the head's first field named `name` (any case).
std::optional<std::string_view> fieldValue(std::string_view head, std::string_view name) {
  const std::vector<std::string_view> lines = split(head, '\n');
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon != std::string_view::npos && equalsIgnoringCase(lines[i].substr(0, colon), name)) {
      return trimmed(lines[i].substr(colon + 1));
    }
  }
  return std::nullopt;
}

// The header names a preflight asks to send, echoed in its answer only when they are a plain list
// of header names: nothing else a client sends reaches an answer.
std::optional<std::string_view> requestedHeaders(std::string_view head) {
  constexpr std::size_t kMaxEchoed = 1024;
  const std::optional<std::string_view> value = fieldValue(head, "Access-Control-Request-Headers");
  if (!value || value->empty() || value->size() > kMaxEchoed) return std::nullopt;
  constexpr std::string_view kNameAndListMarks = "!#$%&'*+-.^_`|~, \t";
  const bool plain = std::all_of(value->begin(), value->end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kNameAndListMarks.find(c) != std::string_view::npos;
  });
  return plain ? value : std::nullopt;
}

// A browser asks before a fetch that is not simple (one with a header of the player's own, such
// as Range): the methods served and the asked headers are allowed, for a while.
HLSHTTPServer::Response preflightResponse(std::string_view head, std::string_view connection) {
  std::string allowedHeaders;
  if (const std::optional<std::string_view> asked = requestedHeaders(head)) {
    allowedHeaders = fmt::format("Access-Control-Allow-Headers: {}\r\n", *asked);
  }
  return {204,
          fmt::format("HTTP/1.1 204 No Content\r\n{}Access-Control-Allow-Methods: {}\r\n{}"
                      "Access-Control-Max-Age: 600\r\n{}\r\n",
                      kCrossOrigin, kServedMethods, allowedHeaders, connection),
          connection == kClose};
}

}  // namespace

bool HLSHTTPServer::isSafeSessionID(std::string_view text) { return allowedText(text, "-_"); }

bool HLSHTTPServer::isSafeFilename(std::string_view text) {
  return !text.empty() && text.front() != '.' && allowedText(text, "-_.");
}

bool HLSHTTPServer::asksToClose(std::string_view head) {
  const std::vector<std::string_view> lines = split(head, '\n');
  if (lines.empty()) return true;
  const std::vector<std::string_view> words = split(trimmed(lines.front()), ' ');
  bool close = false;
  bool keepAlive = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !equalsIgnoringCase(line.substr(0, colon), "Connection")) continue;
    for (std::string_view option : split(line.substr(colon + 1), ',')) {
      option = trimmed(option);
      close = close || equalsIgnoringCase(option, "close");
      keepAlive = keepAlive || equalsIgnoringCase(option, "keep-alive");
    }
  }
  if (close) return true;
  // HTTP/1.0 keeps the connection only when asked; HTTP/1.1 (and a head that names no version, as
  // it always did) unless asked.
  const bool before11 = words.size() >= 3 && (words[2] == "HTTP/1.0" || words[2].starts_with("HTTP/0."));
  return before11 && !keepAlive;
}

namespace {

// The answer to a GET (or, `headOnly`, the length of it) of `target` under `root`.
HLSHTTPServer::Response serveTarget(std::string_view target, const fs::path& root, const AppLogger& logger,
                                    HLSPlaylistExposure* exposure, std::string_view connection, bool headOnly) {
  const auto errorResponse = [connection](int status, std::string_view reason) {
    return ::marquelle::errorResponse(status, reason, connection);
  };
  target = target.substr(0, target.find('?'));
  const std::vector<std::string_view> pieces = split(target, '/');
  if (pieces.size() != 2) {
    logger.debug("HLS 404: invalid path " + logClientText(target, kMaxLoggedTextBeforeLogin));
    return errorResponse(404, "Not Found");
  }
  const std::string sessionID(pieces[0]);
  const std::string filename(pieces[1]);
  if (!HLSHTTPServer::isSafeSessionID(sessionID) || !HLSHTTPServer::isSafeFilename(filename)) {
    logger.warning("HLS 403: rejected unsafe path " + logClientText(target, kMaxLoggedTextBeforeLogin));
    return errorResponse(403, "Forbidden");
  }
  const fs::path folder = (root / sessionID).lexically_normal();
  const fs::path file = (folder / filename).lexically_normal();
  if (!file.string().starts_with(folder.string() + "/")) {
    logger.warning("HLS 403: rejected path traversal attempt for session " + logId(sessionID));
    return errorResponse(403, "Forbidden");
  }
  const bool playlist = filename.ends_with(".m3u8");
  // A HEAD of a segment needs only its length; a playlist's shown length needs its text.
  std::optional<std::string> body;
  std::optional<std::size_t> length;
  if (headOnly && !playlist) {
    length = servedFileSize(file);
    if (length) body.emplace();
  } else {
    body = readServedFile(file);
    if (body) length = body->size();
  }
  if (!body) {
    logger.debug("HLS 404: file not found: session=" + logId(sessionID) +
                 " file=" + logClientText(filename, kMaxLoggedTextBeforeLogin));
    return errorResponse(404, "Not Found");
  }
  std::string type = "application/octet-stream";
  if (playlist) {
    type = "application/vnd.apple.mpegurl";
    if (text::isValidUtf8(*body)) {
      *body = exposure ? exposure->serve(sessionID, *body)
                       : HLSPlaylistExposure::shown(*body, std::numeric_limits<double>::infinity());
    }
    length = body->size();
  } else if (filename.ends_with(".ts")) {
    type = "video/MP2T";
  }
  logger.info(fmt::format("HLS 200: {} ({} bytes) session={}", filename, *length, sessionID.substr(0, 8)));
  std::string response =
      fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-cache\r\n{}{}\r\n",
                  type, *length, kCrossOrigin, connection);
  response += *body;
  return {200, std::move(response), connection == kClose};
}

}  // namespace

HLSHTTPServer::Response HLSHTTPServer::respond(std::string_view head, const fs::path& root, const AppLogger& logger,
                                               HLSPlaylistExposure* exposure, bool closes) {
  const std::string_view connection = closes || asksToClose(head) ? kClose : kKeepAlive;
  if (!text::isValidUtf8(head)) return errorResponse(400, "Bad Request", connection);
  const std::string_view firstLine = head.substr(0, head.find("\r\n"));
  const std::vector<std::string_view> words = split(firstLine, ' ');
  const std::string_view method = words.size() >= 2 ? words[0] : std::string_view();
  if (method == "OPTIONS") return preflightResponse(head, connection);
  if (method != "GET" && method != "HEAD") {
    return errorResponse(405, "Method Not Allowed", fmt::format("Allow: {}\r\n{}", kServedMethods, connection));
  }
  const bool headOnly = method == "HEAD";
  Response response = serveTarget(words[1], root, logger, exposure, connection, headOnly);
  // A HEAD is told what a GET would be told, without the body.
  if (headOnly) response.bytes.resize(response.bytes.find("\r\n\r\n") + 4);
  return response;
}

// ---- Listener and connections --------------------------------------------------------------------

struct HLSHTTPServer::Impl {
  asio::io_context& io;
  ServerConfiguration configuration;
  Options options;
  AppLogger logger{"HLSHTTPServer"};
  mutable std::mutex mutex;
  HLSHTTPServerState state = HLSHTTPServerState::stopped;  // guarded
  std::shared_ptr<tcp::acceptor> acceptor;                        // guarded
  struct Connection {
    std::shared_ptr<tcp::socket> socket;
    int descriptor = -1;  // asked for bytes not yet read, until the socket closes
  };
  std::map<std::uint64_t, Connection> connections;  // guarded; by admission ticket
  // A connection proves itself when it is served a file; between requests it rests.
  ConnectionAdmission admission;
  std::atomic<std::size_t> refusalsAnswering{0};  // refused connections being told 503
  // A session lives while its folder does: it deletes the folder when it stops.
  HLSPlaylistExposure exposure{[this](const std::string& sessionID) {
    std::error_code ignored;
    return fs::is_directory(options.root / sessionID, ignored);
  }};
  std::shared_ptr<ConnectionLogDigest> digest;
  std::unique_ptr<asio::thread_pool> ownPool;

  Impl(asio::io_context& context, ServerConfiguration config, Options opts)
      : io(context),
        configuration(std::move(config)),
        options(std::move(opts)),
        admission({options.maxConnections, options.maxConnectionsPerAddress}, {}, {},
                  [this](std::uint64_t ticket) { return requestWaiting(ticket); }),
        digest(ConnectionLogDigest::make(logger, context.get_executor())) {}
  ~Impl() {
    if (ownPool) ownPool->join();
  }

  // Whether a request has come on the connection that it has not read yet. The descriptor is
  // asked, not the socket, whose state belongs to its strand; it is forgotten before the socket
  // closes (see PlaceEvents::closing).
  bool requestWaiting(std::uint64_t ticket) {
    std::lock_guard lock(mutex);
    const auto found = connections.find(ticket);
    if (found == connections.end() || found->second.descriptor < 0) return false;
    int waiting = 0;
    return ::ioctl(found->second.descriptor, FIONREAD, &waiting) == 0 && waiting > 0;
  }
};

std::shared_ptr<HLSHTTPServer> HLSHTTPServer::create(asio::io_context& io, ServerConfiguration configuration,
                                                     Options options) {
  return std::shared_ptr<HLSHTTPServer>(new HLSHTTPServer(io, std::move(configuration), std::move(options)));
}

HLSHTTPServer::HLSHTTPServer(asio::io_context& io, ServerConfiguration configuration, Options options)
    : impl_(std::make_unique<Impl>(io, std::move(configuration), std::move(options))) {
  if (impl_->options.root.empty()) impl_->options.root = HLSOutputRoot::location();
  if (!impl_->options.blockingExecutor) {
    impl_->ownPool = std::make_unique<asio::thread_pool>(2);
    impl_->options.blockingExecutor = impl_->ownPool->get_executor();
  }
}

HLSHTTPServer::~HLSHTTPServer() { stop(); }

HLSHTTPServerState HLSHTTPServer::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

std::optional<std::uint16_t> HLSHTTPServer::port() const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->acceptor || !impl_->acceptor->is_open()) return std::nullopt;
  boost::system::error_code ec;
  const tcp::endpoint endpoint = impl_->acceptor->local_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint.port();
}

HLSHTTPServer::Places HLSHTTPServer::places() const {
  return {impl_->admission.count(), impl_->admission.resting()};
}

namespace {

// What a connection tells its server about its place (see ConnectionAdmission).
struct PlaceEvents {
  std::function<void(std::chrono::steady_clock::time_point)> requestBegan;  // first bytes of a head
  std::function<void()> requestProgressed;  // more bytes of it
  std::function<void()> requestRead;  // being answered
  std::function<void()> served;  // a file of a live session is going out
  std::function<void()> answered;  // the answer has gone
  std::function<void()> closing;  // about to close the socket
  std::function<void()> done;
};

// Ends a connection whose last answer has been written: nothing more is sent, and what the client
// still sends is read and dropped until it closes (at most `limit` bytes; the caller bounds the
// time). Closing with unread bytes would reset the connection, which can destroy the answer before
// it is read.
asio::awaitable<void> dropUntilClosed(tcp::socket& socket, std::size_t limit) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 4096> dropped{};
  for (std::size_t drained = 0; !ec && drained < limit;) {
    drained += co_await socket.async_read_some(asio::buffer(dropped), asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Closes `socket` on its own executor (where this runs), telling `closing` first.
void closeConnection(tcp::socket& socket, const std::function<void()>& closing) {
  closing();
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Ends a connection after its last answer in order (see dropUntilClosed), within kRefusalLinger.
asio::awaitable<void> endAfterAnswer(const std::shared_ptr<tcp::socket>& socket, asio::steady_timer& timer,
                                     const std::function<void()>& closing) {
  timer.expires_after(kRefusalLinger);
  timer.async_wait([socket, closing](const boost::system::error_code& waitError) {
    if (!waitError) closeConnection(*socket, closing);
  });
  co_await dropUntilClosed(*socket, kAnswerLingerDrain);
}

asio::awaitable<void> serveConnection(std::shared_ptr<tcp::socket> socket, fs::path root,
                                      asio::any_io_executor blocking,
                                      std::chrono::milliseconds deadline, std::chrono::milliseconds responseDeadline,
                                      const AppLogger* logger, HLSPlaylistExposure* exposure,
                                      std::shared_ptr<void> keepAlive, PlaceEvents events) {
  asio::streambuf buffer(HLSHTTPServer::kMaxRequestHead);
  asio::steady_timer timer(socket->get_executor());
  for (;;) {
    // A head may arrive in several pieces; it must be complete within the deadline.
    timer.expires_after(deadline);
    timer.async_wait([socket, closing = events.closing](const boost::system::error_code& ec) {
      if (!ec) closeConnection(*socket, closing);
    });
    boost::system::error_code ec;
    // Until a request begins the connection is idle; while its head arrives it keeps its place.
    if (buffer.size() == 0) {
      co_await socket->async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    events.requestBegan(timer.expiry());
    // The head, read as it comes: each piece is progress that keeps the connection's place.
    auto reading = readRequestHead(*socket, buffer, HLSHTTPServer::kMaxRequestHead, events.requestProgressed);
    const RequestHead read = co_await std::move(reading);
    if (read.outcome == RequestHead::Outcome::failed) break;  // closed, deadline or read error
    events.requestRead();
    std::string head;
    // The body is read (within the head's deadline) and dropped before the answer, so the next
    // request begins where it ends; a body that is not read ends the connection with the answer.
    RequestBody body{RequestBody::Outcome::malformed};
    if (read.outcome == RequestHead::Outcome::complete) {
      head.assign(asio::buffers_begin(buffer.data()),
                  asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(read.length));
      buffer.consume(read.length);
      const BodyFraming framing = requestBodyFraming(head);
      // A client that waits for a go-ahead before its body would wait for nothing.
      if (framing.kind != BodyFraming::Kind::none && framing.kind != BodyFraming::Kind::unclear &&
          expectsContinue(head)) {
        body.outcome = RequestBody::Outcome::tooLarge;
      } else {
        auto draining = readRequestBody(*socket, buffer, framing, kBodyDrain, events.requestProgressed);
        body = co_await std::move(draining);
      }
    }
    timer.cancel();
    if (body.outcome == RequestBody::Outcome::failed) break;
    if (read.outcome == RequestHead::Outcome::tooLarge || body.outcome == RequestBody::Outcome::malformed) {
      // The rest of the request may still be coming: it is read and dropped after the answer (see
      // endAfterAnswer), or closing would reset the connection under the client's writes.
      const HLSHTTPServer::Response refused = errorResponse(400, "Bad Request", kClose);
      co_await asio::async_write(*socket, asio::buffer(refused.bytes), asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        events.answered();  // no longer a request being answered: it may give way to a newcomer
        co_await endAfterAnswer(socket, timer, events.closing);
      }
      break;
    }
    const bool closes = body.outcome == RequestBody::Outcome::tooLarge;
    // Reading the file blocks: it runs on the blocking pool, never on the connection's executor.
    auto responding = runBlocking(blocking, [&head, &root, logger, exposure, closes] {
      return HLSHTTPServer::respond(head, root, *logger, exposure, closes);
    });
    const HLSHTTPServer::Response response = co_await std::move(responding);
    // A file of a live session was asked for: a player, whose place is safe from other addresses.
    if (response.status == 200) events.served();
    // A client that stops reading must not hold its connection for ever.
    timer.expires_after(responseDeadline);
    timer.async_wait([socket, closing = events.closing](const boost::system::error_code& waitError) {
      if (!waitError) closeConnection(*socket, closing);
    });
    co_await asio::async_write(*socket, asio::buffer(response.bytes), asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    if (ec) {
      logger->warning("HLS send error: " + ec.message());
      break;
    }
    if (response.closes) {
      co_await endAfterAnswer(socket, timer, events.closing);
      break;
    }
    events.answered();
  }
  timer.cancel();
  closeConnection(*socket, events.closing);
  events.done();
  (void)keepAlive;
}

// Tells a connection for which no place could be made that the server is busy. Its request is
// read and dropped until it closes (within kRefusalLinger, at most kRefusalDrain bytes): closing
// with unread bytes would reset the connection, which can destroy the answer before it is read.
asio::awaitable<void> refuseConnection(std::shared_ptr<tcp::socket> socket, std::shared_ptr<void> keepAlive,
                                       std::function<void()> done) {
  asio::steady_timer timer(socket->get_executor());
  timer.expires_after(kRefusalLinger);
  timer.async_wait([socket](const boost::system::error_code& ec) {
    if (!ec) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  });
  const HLSHTTPServer::Response busy = busyResponse();
  boost::system::error_code ec;
  co_await asio::async_write(*socket, asio::buffer(busy.bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await dropUntilClosed(*socket, kRefusalDrain);
  timer.cancel();
  boost::system::error_code ignored;
  socket->close(ignored);
  done();
  (void)keepAlive;
}

asio::awaitable<void> acceptLoop(std::weak_ptr<HLSHTTPServer> weak, std::shared_ptr<tcp::acceptor> acceptor,
                                 asio::io_context& io,
                                 std::function<std::optional<std::uint64_t>(std::shared_ptr<tcp::socket>)> admit,
                                 std::function<void(std::shared_ptr<tcp::socket>, std::uint64_t)> serve) {
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(asio::make_strand(io));
    boost::system::error_code ec;
    co_await acceptor->async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor->is_open() || weak.expired()) co_return;
    if (ec) continue;
    // A socket that gets no place is closed when dropped, or kept by its refusal's answer.
    const std::optional<std::uint64_t> ticket = admit(socket);
    if (ticket) serve(socket, *ticket);
  }
}

}  // namespace

void HLSHTTPServer::start() {
  Impl& d = *impl_;
  std::lock_guard lock(d.mutex);
  if (d.state != HLSHTTPServerState::stopped) {
    d.logger.warning("HLS HTTP server already running or starting");
    return;
  }
  const std::uint16_t port = d.configuration.hlsPort;
  d.logger.info(fmt::format("Starting HLS HTTP server on port {}", port));
  d.state = HLSHTTPServerState::starting;
  try {
    auto acceptor = openListener(d.io, d.options.bindAddress, port);
    d.acceptor = acceptor;
    d.logger.info(fmt::format("HLS HTTP server started on port {}", port));
    d.logger.info(fmt::format("HLS listener ready on port {}", port));
    d.state = HLSHTTPServerState::running;

    std::weak_ptr<HLSHTTPServer> weak = weak_from_this();
    // Admission and the connection's entry in the table happen on the accept loop, one connection
    // after another, so an eviction always finds the connection it names if it is still open.
    auto admit = [weak](std::shared_ptr<tcp::socket> socket) -> std::optional<std::uint64_t> {
      auto self = weak.lock();
      if (!self) return std::nullopt;
      Impl& impl = *self->impl_;
      {
        std::lock_guard guard(impl.mutex);
        if (impl.state != HLSHTTPServerState::running) return std::nullopt;
      }
      const std::string host = remoteHostText(*socket);
      if (host.empty()) return std::nullopt;  // gone before we looked at it
      const ConnectionAdmission::Decision decision = impl.admission.admit(host);
      const ConnectionAdmission::Limits& limits = impl.admission.limits();
      // Refused: told 503 (a bounded number at once; beyond them the socket is just closed).
      const auto refuse = [&] {
        if (impl.refusalsAnswering.fetch_add(1) >= limits.maxConnections) {
          impl.refusalsAnswering.fetch_sub(1);
          return;
        }
        prepareAcceptedSocket(*socket);
        asio::co_spawn(socket->get_executor(),
                       refuseConnection(socket, self, [weak] {
                         if (auto owner = weak.lock()) owner->impl_->refusalsAnswering.fetch_sub(1);
                       }),
                       asio::detached);
      };
      switch (decision.outcome) {
        case ConnectionAdmission::Outcome::refusedAllPlacesTaken:
          if (impl.digest->note(kRejected, host)) impl.logger.warning("HLS connection refused: connection limit reached");
          refuse();
          return std::nullopt;
        case ConnectionAdmission::Outcome::refusedAddressAtLimit:
          if (impl.digest->note(kRejected, host)) {
            impl.logger.warning(fmt::format("HLS connection from {} refused: per-address limit ({}) reached", host,
                                            limits.maxPerAddress));
          }
          refuse();
          return std::nullopt;
        case ConnectionAdmission::Outcome::admitted: break;
      }
      if (decision.evicted) {
        const std::string limit = decision.evictedForAddressLimit
                                      ? fmt::format("per-address limit {}", limits.maxPerAddress)
                                      : fmt::format("connection limit {}", limits.maxConnections);
        if (decision.evictedIdleBetweenRequests) {
          if (impl.digest->note(kEvictedIdle, decision.evicted->address)) {
            impl.logger.info(fmt::format("HLS connection from {} closed to admit a new one: it was idle between "
                                         "requests ({})",
                                         decision.evicted->address, limit));
          }
        } else if (impl.digest->note(kEvicted, decision.evicted->address)) {
          impl.logger.info(fmt::format("HLS connection from {} closed to admit a new one: it had not been served ({})",
                                       decision.evicted->address, limit));
        }
        std::shared_ptr<tcp::socket> evicted;
        {
          std::lock_guard guard(impl.mutex);
          if (auto found = impl.connections.find(decision.evicted->ticket); found != impl.connections.end()) {
            evicted = found->second.socket;
            found->second.descriptor = -1;
          }
        }
        // Closed on its own executor: an operation may be running there.
        if (evicted) {
          asio::post(evicted->get_executor(), [evicted] {
            boost::system::error_code ignored;
            evicted->close(ignored);
          });
        }
      }
      prepareAcceptedSocket(*socket);
      {
        std::lock_guard guard(impl.mutex);
        impl.connections.emplace(decision.ticket, Impl::Connection{socket, socket->native_handle()});
      }
      if (impl.digest->note(kNewConnection, host)) impl.logger.info("HLS new connection from " + host);
      return decision.ticket;
    };
    auto serve = [weak](std::shared_ptr<tcp::socket> socket, std::uint64_t ticket) {
      auto self = weak.lock();
      if (!self) return;
      Impl& impl = *self->impl_;
      PlaceEvents events;
      events.requestBegan = [weak, ticket](std::chrono::steady_clock::time_point deadline) {
        if (auto owner = weak.lock()) owner->impl_->admission.beginHandshake(ticket, deadline);
      };
      events.requestProgressed = [weak, ticket] {
        if (auto owner = weak.lock()) owner->impl_->admission.handshakeProgressed(ticket);
      };
      events.requestRead = [weak, ticket] {
        if (auto owner = weak.lock()) owner->impl_->admission.beginRequest(ticket);
      };
      events.served = [weak, ticket] {
        if (auto owner = weak.lock()) owner->impl_->admission.markProven(ticket);
      };
      events.answered = [weak, ticket] {
        if (auto owner = weak.lock()) owner->impl_->admission.endRequest(ticket);
      };
      events.closing = [weak, ticket] {
        if (auto owner = weak.lock()) {
          std::lock_guard guard(owner->impl_->mutex);
          if (auto found = owner->impl_->connections.find(ticket); found != owner->impl_->connections.end()) {
            found->second.descriptor = -1;
          }
        }
      };
      events.done = [weak, ticket] {
        FreedMemory::shared().connectionEnded();
        if (auto owner = weak.lock()) {
          owner->impl_->admission.release(ticket);
          std::lock_guard guard(owner->impl_->mutex);
          owner->impl_->connections.erase(ticket);
        }
      };
      asio::co_spawn(socket->get_executor(),
                     serveConnection(socket, impl.options.root, impl.options.blockingExecutor,
                                     impl.options.headerDeadline, impl.options.responseDeadline, &impl.logger,
                                     &impl.exposure, self, std::move(events)),
                     asio::detached);
    };
    asio::co_spawn(d.io, acceptLoop(weak, acceptor, d.io, std::move(admit), std::move(serve)), asio::detached);
  } catch (const std::exception& error) {
    const std::string description = listenerFailureText(error);
    d.logger.error("Failed to start HLS HTTP server: " + description);
    d.state = HLSHTTPServerState::failed;
    d.acceptor.reset();
    throw std::runtime_error(description);
  }
}

void HLSHTTPServer::stop() {
  Impl& d = *impl_;
  std::lock_guard lock(d.mutex);
  // Sockets are closed on their own executors: an operation may be running on them.
  if (d.acceptor) {
    asio::post(d.acceptor->get_executor(), [acceptor = d.acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
    d.acceptor.reset();
    d.logger.info("HLS listener cancelled");
  }
  for (const auto& [ticket, connection] : d.connections) {
    asio::post(connection.socket->get_executor(), [socket = connection.socket] {
      boost::system::error_code ignored;
      socket->close(ignored);
    });
  }
  d.connections.clear();
  d.state = HLSHTTPServerState::stopped;
  d.digest->flush();
}

}  // namespace marquelle
