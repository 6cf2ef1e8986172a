// The WebSocket session behind ClientConnection: one template serves the TLS and the plain stream,
// so the two listeners share every line but the TLS handshake.

#include <poll.h>

#include <cstring>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <deque>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "logging/LogText.h"
#include "platform/Base64.h"
#include "protocol/MessageSerializer.h"
#include "server/ConnectionFactory.h"
#include "server/ServerErrors.h"
#include "server/TLSReadProgress.h"

namespace marquelle {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

constexpr auto kCloseGraceTime = std::chrono::seconds(2);
// How long a connection still in its handshakes may take to become ready once the server closes it.
constexpr auto kHandshakeCloseGrace = std::chrono::milliseconds(500);
constexpr std::size_t kMaxUpgradeHeaderBytes = 8 * 1024;

// What the handshake answers give as their Server field: the library would otherwise name itself
// and its version.
constexpr std::string_view kServerField = "Marquelle";

// The WebSocket standard's nonce: one Sec-WebSocket-Key field holding 16 bytes in base64. The
// library checks only that the field is there and not too long. A missing field is left to the
// library's own 400.
bool hasInvalidKey(const http::request<http::empty_body>& request) {
  const std::size_t fields = request.count(http::field::sec_websocket_key);
  if (fields == 0) return false;
  if (fields > 1) return true;
  const std::string_view key = request[http::field::sec_websocket_key];
  if (key.size() != 24) return true;
  const std::optional<std::vector<std::uint8_t>> nonce = base64Decode(key);
  return !nonce || nonce->size() != 16;
}

using PlainStream = websocket::stream<beast::tcp_stream>;
using TLSStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The peer going away (end of data, a TLS close without close_notify, a reset) ends the stream
// like a close frame does; none of these is a fault of ours.
bool isEndOfStream(const error_code& error) {
  return error == websocket::error::closed || error == asio::error::eof || error == http::error::end_of_stream ||
         error == asio::ssl::error::stream_truncated || error == asio::error::connection_reset ||
         error == asio::error::broken_pipe || error == asio::error::operation_aborted;
}

template <typename WebSocketStream>
class Session final : public ClientConnection {
  static constexpr bool kIsTLS = std::is_same_v<WebSocketStream, TLSStream>;

  struct PendingWrite {
    explicit PendingWrite(const asio::any_io_executor& executor) : done(executor) {
      done.expires_at(asio::steady_timer::time_point::max());
    }
    std::string bytes;
    std::optional<std::uint16_t> closeCode;
    std::string closeReason;
    asio::steady_timer done;  // cancelled when the write has finished
    bool finished = false;
    error_code error;
  };

 public:
  template <typename... StreamArguments>
  Session(Identity identity, std::shared_ptr<RequestCorrelator> correlator,
          std::weak_ptr<ClientConnectionDelegate> delegate, std::shared_ptr<asio::ssl::context> tls,
          StreamArguments&&... arguments)
      : ClientConnection(std::move(identity), std::move(correlator), std::move(delegate)),
        tls_(std::move(tls)),
        ws_(std::forward<StreamArguments>(arguments)...) {}

  void start() override {
    logger_.info(fmt::format("Starting client connection (control: true, listener-accepted: true, current state: {})",
                             toString(state())));
    logger_.debug("Listener-accepted connection in setup state, calling start()");
    asio::co_spawn(ws_.get_executor(), run(self()), asio::detached);
  }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  asio::awaitable<void> sendStreamData(std::string bytes) override {
    co_await writeMessage(std::move(bytes));
  }

  void close(std::uint16_t code, std::string reason) override {
    // A close frame's reason is at most 123 bytes.
    if (reason.size() > 123) reason.resize(123);
    asio::dispatch(ws_.get_executor(),
                   [self = self(), code, reason = std::move(reason)] { self->queueClose(code, reason); });
  }

 protected:
  asio::awaitable<void> writeMessage(std::string bytes) override {
    // Runs the queueing on the connection's strand and resumes the caller on its own executor.
    co_await asio::co_spawn(ws_.get_executor(), enqueue(self(), std::move(bytes)), asio::use_awaitable);
  }

 private:
  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  // Both deadlines run on the connection's strand and end with it (cancelSocket()).
  void startDeadlines() {
    handshakeDeadline_.expires_after(kHandshakeTimeout);
    handshakeDeadline_.async_wait([weak = std::weak_ptr<Session>(self())](const error_code& waitError) {
      auto session = weak.lock();
      if (!session || waitError || session->cancelled_ || session->state() == ClientConnectionState::ready) return;
      // The step in progress ends with operation_aborted; handshakeError() tells it was the deadline.
      session->handshakeTimedOut_ = true;
      error_code ignored;
      session->tcp().socket().cancel(ignored);
    });
    if (identity_.loginDeadline.count() <= 0) return;
    loginDeadline_.expires_after(identity_.loginDeadline);
    loginDeadline_.async_wait([weak = std::weak_ptr<Session>(self())](const error_code& waitError) {
      if (auto session = weak.lock(); session && !waitError) session->enforceLoginDeadline();
    });
  }

  void handshakeProgressed() {
    if (auto delegate = delegate_.lock()) delegate->connectionDidProgressInHandshake(*this);
  }

  error_code handshakeError(const error_code& error) const {
    return handshakeTimedOut_ ? error_code(beast::error::timeout) : error;
  }

  // Answering pings keeps a connection idle-alive; one that never logs in would hold a place of
  // its address (and of the server) for ever.
  void enforceLoginDeadline() {
    if (cancelled_ || closing_) return;
    if (auto delegate = delegate_.lock(); delegate && delegate->connectionHasLoggedIn(*this)) return;
    logger_.info(fmt::format("Closing connection {}: not logged in within {} s", logId(identifier()),
                             std::chrono::duration<double>(identity_.loginDeadline).count()));
    queueClose(1008, fmt::format("Not logged in within {} s",  // policy violation
                                 std::chrono::duration<double>(identity_.loginDeadline).count()));
  }

  beast::tcp_stream& tcp() { return beast::get_lowest_layer(ws_); }

  asio::awaitable<void> run(std::shared_ptr<Session> keepAlive) {
    error_code error;
    if (cancelled_) {
      co_return;  // closed before it began
    }
    startDeadlines();
    logger_.info("Connection preparing");
    changeState(ClientConnectionState::waiting);

    // The client's first bytes, left unread: until they come the connection is an idle socket,
    // from then on a handshake in progress.
    co_await tcp().socket().async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, error));
    if (cancelled_) {
      co_return;  // closed by the server; already reported cancelled
    }
    if (error) {
      fail(handshakeError(error));
      co_return;
    }
    if (auto delegate = delegate_.lock()) {
      delegate->connectionDidBeginHandshake(*this, handshakeDeadline_.expiry());
    }
    // Every byte read from the client until the upgrade has been read is progress: of the TLS
    // handshake, whatever record it belongs to (a ChangeCipherSpec alone included), and of the
    // upgrade request, before its record is whole.
    std::optional<TLSReadProgress> tlsProgress;
    if constexpr (kIsTLS) {
      tlsProgress.emplace(ws_.next_layer().native_handle(), [this] { handshakeProgressed(); });
      co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                asio::redirect_error(asio::use_awaitable, error));
      if (cancelled_) {
        co_return;  // closed by the server while shaking hands; already reported cancelled
      }
      if (error) {
        // A client that closes before saying anything of TLS (a port check, a scanner, a client
        // giving up) is gone, not failed: a note, and the connection ends as a failed one does.
        if (!handshakeTimedOut_ && (error == asio::ssl::error::stream_truncated || error == asio::error::eof)) {
          logger_.info("The client closed its connection before the TLS handshake");
          changeState(ClientConnectionState::failed, error.message());
          cancelSocket();
          co_return;
        }
        fail(handshakeError(error));
        co_return;
      }
      handshakeProgressed();
    }
    logTLSMetadata("preparing");

    // The upgrade request: a fresh parser with a header limit, within the handshake deadline, read
    // as it comes (each piece is progress, however little of the head it holds).
    beast::flat_buffer buffer(kMaxUpgradeHeaderBytes);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxUpgradeHeaderBytes);
    co_await readUpgrade(buffer, parser, error);
    tlsProgress.reset();
    if (cancelled_) {
      co_return;
    }
    // A plain client that closes before sending anything (a port check, a client giving up) is
    // gone, not failed, as on the TLS listener.
    if constexpr (!kIsTLS) {
      if (error == http::error::end_of_stream && !handshakeTimedOut_) {
        logger_.info("The client closed its connection before the WebSocket handshake");
        changeState(ClientConnectionState::failed, error.message());
        cancelSocket();
        co_return;
      }
    }
    if (!error && !websocket::is_upgrade(parser.get())) {
      error = websocket::error::no_connection_upgrade;
    }
    if (error) {
      fail(handshakeError(error));
      co_return;
    }
    if (hasInvalidKey(parser.get())) {
      co_await refuseHandshake(parser.get().version(), "Invalid Sec-WebSocket-Key");
      co_return;
    }
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, kServerField); }));
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxMessageSize);
    ws_.auto_fragment(false);
    co_await ws_.async_accept(parser.get(), asio::redirect_error(asio::use_awaitable, error));
    if (cancelled_) {
      co_return;
    }
    if (error) {
      fail(handshakeError(error));
      co_return;
    }
    // From here on the WebSocket layer keeps its own timeouts.
    handshakeDeadline_.cancel();
    setNoDelay();
    logger_.info("Connection ready");
    changeState(ClientConnectionState::ready);
    if (pendingCloseCode_) {
      queueClose(*pendingCloseCode_, pendingCloseReason_);
    }
    co_await receiveLoop();
    (void)keepAlive;
  }

  // Reads the upgrade request into `parser` one piece at a time as the network splits it, telling
  // of each piece. The connection's end before any byte is end_of_stream; within the head,
  // partial_message.
  asio::awaitable<void> readUpgrade(beast::flat_buffer& buffer, http::request_parser<http::empty_body>& parser,
                                    error_code& error) {
    while (!parser.is_done()) {
      const std::size_t got = co_await ws_.next_layer().async_read_some(
          buffer.prepare(buffer.max_size() - buffer.size()), asio::redirect_error(asio::use_awaitable, error));
      if (cancelled_) co_return;
      if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
        error = parser.got_some() || buffer.size() > 0 ? error_code(http::error::partial_message)
                                                        : error_code(http::error::end_of_stream);
      }
      if (error) co_return;
      buffer.commit(got);
      handshakeProgressed();
      buffer.consume(parser.put(buffer.data(), error));
      if (error == http::error::need_more) error = {};
      if (error) co_return;
    }
  }

  // Answers an upgrade request the WebSocket layer would wrongly accept with 400 and ends the
  // connection.
  asio::awaitable<void> refuseHandshake(unsigned version, std::string_view reason) {
    http::response<http::string_body> refusal{http::status::bad_request, version};
    refusal.set(http::field::server, kServerField);
    refusal.set(http::field::content_type, "text/plain");
    refusal.keep_alive(false);
    refusal.body() = reason;
    refusal.prepare_payload();
    error_code error;
    co_await http::async_write(ws_.next_layer(), refusal, asio::redirect_error(asio::use_awaitable, error));
    if (cancelled_) co_return;
    logger_.warning(fmt::format("Handshake refused: {}", reason));
    fail(websocket::error::bad_sec_key);
  }

  // One slot of the requests in flight; giving it back wakes a receive loop waiting for one.
  RequestSlot takeRequestSlot() {
    inFlight_->count.fetch_add(1);
    return RequestSlot(nullptr, [inFlight = inFlight_](void*) {
      if (inFlight->count.fetch_sub(1) >= kMaxRequestsInFlight) {
        asio::post(inFlight->freed.get_executor(), [inFlight] { inFlight->freed.cancel(); });
      }
    });
  }

  // Whether the client has closed its side or reset the connection, messages still unread or not.
  bool peerHungUp() {
    pollfd poller{tcp().socket().native_handle(), POLLRDHUP, 0};
    return ::poll(&poller, 1, 0) > 0 && (poller.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // Waits until fewer than kMaxRequestsInFlight requests are being handled. While it waits the
  // socket is not read, so a client that hangs up is noticed here: true when it did.
  asio::awaitable<bool> waitForRequestSlot() {
    while (inFlight_->count.load() >= kMaxRequestsInFlight && !cancelled_) {
      inFlight_->freed.expires_after(std::chrono::milliseconds(200));
      error_code ignored;
      co_await inFlight_->freed.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      if (peerHungUp()) co_return true;
    }
    co_return false;
  }

  asio::awaitable<void> receiveLoop() {
    for (;;) {
      if (co_await waitForRequestSlot()) {
        logger_.info("Client hung up while its requests were being handled");
        break;
      }
      if (cancelled_) break;
      beast::flat_buffer buffer;
      error_code error;
      co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        if (error == websocket::error::closed) {
          logger_.info("Received WebSocket close frame", std::source_location::current());
        }
        if (isEndOfStream(error)) {
          logger_.info("Stream closed, stopping receive loop");
        } else {
          // A broken stream stays broken: reading again would only spin on the same error.
          logger_.error(fmt::format("Receive error: {}{}", fixedText(WebSocketServerErrorCode::receiveFailed),
                                    error.message()));
          changeState(ClientConnectionState::failed, error.message());
        }
        break;
      }
      if (!ws_.got_binary()) {
        continue;  // text messages never carry envelopes
      }
      MessageEnvelope envelope;
      try {
        envelope = MessageSerializer::deserialize(beast::buffers_to_string(buffer.data()));
      } catch (const std::exception& decodeError) {
        logger_.error(fmt::format("Receive error: {}Failed to decode message: {}",
                                  fixedText(WebSocketServerErrorCode::receiveFailed), decodeError.what()));
        continue;
      }
      deliver(std::move(envelope), takeRequestSlot());
    }
    logger_.info("Receive loop ended, cancelling connection");
    if (closing_ && !cancelled_ && !writeFailed_) {
      // Our own close frame is being answered: its operation ends the TLS session cleanly and
      // cancels the connection (or the grace timer does).
      co_return;
    }
    cancelSocket();
  }

  void fail(const error_code& error) {
    logger_.error(fmt::format("Connection failed: {}", error.message()));
    logger_.error(fmt::format("Connection failure details - Domain: {}, Code: {}", error.category().name(),
                              error.value()));
    if (error.category() == asio::error::get_system_category()) {
      const char* name = ::strerrorname_np(error.value());
      logger_.error(fmt::format("POSIX error code: {} ({})", error.value(), name != nullptr ? name : error.message()));
      if (error.value() == ENOTCONN) {
        logger_.error(
            "ENOTCONN: client disconnected during TLS handshake. The client may have rejected the server's "
            "certificate, or a network device sent a TCP RST during TLS negotiation.");
      }
    } else if (error.category() == asio::error::get_ssl_category()) {
      logger_.error(fmt::format("TLS error status: {} ({})", error.value(), error.message()));
    }
    logTLSMetadata("failed");
    changeState(ClientConnectionState::failed, error.message());
    cancelSocket();
  }

  void logTLSMetadata(std::string_view label) {
    if constexpr (!kIsTLS) {
      logger_.debug(fmt::format("TLS metadata ({}): no TLS metadata available", label));
    } else {
      SSL* ssl = ws_.next_layer().native_handle();
      const SSL_CIPHER* cipher = ssl ? SSL_get_current_cipher(ssl) : nullptr;
      if (ssl == nullptr || cipher == nullptr) {
        logger_.debug(fmt::format("TLS metadata ({}): no TLS metadata available", label));
        return;
      }
      logger_.info(fmt::format("TLS metadata ({}): negotiated version = {}", label, SSL_version(ssl)));
      logger_.info(fmt::format("TLS metadata ({}): cipher suite = {}", label, SSL_CIPHER_get_protocol_id(cipher)));
      STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
      int index = 0;
      for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
        char subject[256];
        if (X509_NAME_oneline(X509_get_subject_name(sk_X509_value(chain, i)), subject, sizeof subject) != nullptr) {
          logger_.info(fmt::format("TLS metadata ({}): peer cert[{}] = {}", label, index++, subject));
        }
      }
      if (index == 0) {
        logger_.info(
            fmt::format("TLS metadata ({}): no peer certificates (client didn't send cert, which is expected)", label));
      }
    }
  }

  void setNoDelay() {
    error_code ignored;
    tcp().socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  }

  // Ends the network connection; runs on the strand.
  void cancelSocket() {
    if (cancelled_) {
      return;
    }
    cancelled_ = true;
    inFlight_->freed.cancel();  // a receive loop waiting for a request slot ends now
    handshakeDeadline_.cancel();
    loginDeadline_.cancel();
    error_code ignored;
    tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    tcp().socket().close(ignored);
    closeWatchdog_.reset();
    failQueued(asio::error::operation_aborted);
    logger_.info("Connection cancelled");
    changeState(ClientConnectionState::cancelled);
  }

  void failQueued(const error_code& error) {
    for (auto& item : queue_) {
      // The message drain() is writing is no longer queued; drain() takes its bytes off itself.
      queuedBytes_ -= item->bytes.size();
      item->error = error;
      item->finished = true;
      item->done.cancel();
    }
    queue_.clear();
  }

  static asio::awaitable<void> enqueue(std::shared_ptr<Session> self, std::string bytes) {
    if (self->state() != ClientConnectionState::ready || self->closing_) {
      throw WebSocketServerError(WebSocketServerErrorCode::sendFailed, "Connection not ready");
    }
    if (self->queuedBytes_ + bytes.size() > kMaxQueuedBytes) {
      throw WebSocketServerError(WebSocketServerErrorCode::sendFailed, "Send queue full");
    }
    auto item = std::make_shared<PendingWrite>(self->ws_.get_executor());
    item->bytes = std::move(bytes);
    self->queuedBytes_ += item->bytes.size();
    self->queue_.push_back(item);
    self->startWriting();
    if (!item->finished) {
      error_code ignored;
      co_await item->done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (item->error) {
      throw WebSocketServerError(WebSocketServerErrorCode::sendFailed, item->error.message());
    }
  }

  void queueClose(std::uint16_t code, const std::string& reason) {
    if (closing_ || cancelled_) {
      return;
    }
    if (state() != ClientConnectionState::ready) {
      // Still in its handshakes: there is no WebSocket yet to carry a close frame. A client whose
      // handshake is just finishing (its upgrade answer may already be on the wire) gets the close
      // frame once the connection is ready; one that stalls is cut off after a short grace rather
      // than at its handshake deadline.
      if (!pendingCloseCode_) {
        pendingCloseCode_ = code;
        pendingCloseReason_ = reason;
        closeWatchdog_ = std::make_shared<asio::steady_timer>(ws_.get_executor(), kHandshakeCloseGrace);
        closeWatchdog_->async_wait([weak = std::weak_ptr<Session>(self())](const error_code& waitError) {
          if (auto session = weak.lock();
              session && !waitError && session->state() != ClientConnectionState::ready) {
            session->cancelSocket();
          }
        });
      }
      return;
    }
    closing_ = true;
    auto item = std::make_shared<PendingWrite>(ws_.get_executor());
    item->closeCode = code;
    item->closeReason = reason;
    queue_.push_back(item);
    startWriting();
  }

  void startWriting() {
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(ws_.get_executor(), drain(self()), asio::detached);
    }
  }

  // The only writer of the stream: Beast allows one write at a time.
  asio::awaitable<void> drain(std::shared_ptr<Session> keepAlive) {
    while (!queue_.empty()) {
      auto item = queue_.front();
      queue_.pop_front();
      error_code error;
      if (item->closeCode) {
        // A client that never answers the close frame must not keep the socket open.
        closeWatchdog_ = std::make_shared<asio::steady_timer>(ws_.get_executor(), kCloseGraceTime);
        closeWatchdog_->async_wait([weak = std::weak_ptr<Session>(self())](const error_code& waitError) {
          if (auto session = weak.lock(); session && !waitError) {
            session->cancelSocket();
          }
        });
        co_await ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(*item->closeCode), item->closeReason),
                                 asio::redirect_error(asio::use_awaitable, error));
        cancelSocket();
      } else {
        ws_.binary(true);
        co_await ws_.async_write(asio::buffer(item->bytes), asio::redirect_error(asio::use_awaitable, error));
        queuedBytes_ -= item->bytes.size();
      }
      item->error = error;
      item->finished = true;
      item->done.cancel();
      if (error) {
        writeFailed_ = true;
        failQueued(error);
        break;
      }
    }
    writing_ = false;
    (void)keepAlive;
  }

  // The requests of this connection being handled; the timer lives on the connection's strand.
  struct InFlight {
    explicit InFlight(const asio::any_io_executor& executor) : freed(executor) {}
    std::atomic<std::size_t> count{0};
    asio::steady_timer freed;
  };

  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
  WebSocketStream ws_;
  std::shared_ptr<InFlight> inFlight_ = std::make_shared<InFlight>(ws_.get_executor());
  // Guarded by the strand:
  std::deque<std::shared_ptr<PendingWrite>> queue_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool cancelled_ = false;
  bool writeFailed_ = false;
  std::optional<std::uint16_t> pendingCloseCode_;  // a close asked for during the handshakes
  std::string pendingCloseReason_;
  std::shared_ptr<asio::steady_timer> closeWatchdog_;
  asio::steady_timer handshakeDeadline_{ws_.get_executor()};
  bool handshakeTimedOut_ = false;
  asio::steady_timer loginDeadline_{ws_.get_executor()};
};

}  // namespace

std::shared_ptr<ClientConnection> makeClientConnection(asio::ip::tcp::socket socket,
                                                       std::shared_ptr<asio::ssl::context> tls,
                                                       ClientConnection::Identity identity,
                                                       std::shared_ptr<RequestCorrelator> correlator,
                                                       std::weak_ptr<ClientConnectionDelegate> delegate) {
  if (tls) {
    auto& context = *tls;
    return std::make_shared<Session<TLSStream>>(std::move(identity), std::move(correlator), std::move(delegate),
                                                std::move(tls), beast::tcp_stream(std::move(socket)), context);
  }
  return std::make_shared<Session<PlainStream>>(std::move(identity), std::move(correlator), std::move(delegate),
                                                nullptr, beast::tcp_stream(std::move(socket)));
}

}  // namespace marquelle
