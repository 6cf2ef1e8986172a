#include "WebSocketTestClient.h"

#include <memory>
#include <stdexcept>

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace marquelle::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WebSocketTestClient::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  // The constructor fills one of these two pointers and leaves the other null. Both are declared
  // after `io` and `tls`, which the streams refer to, so they are destroyed first.
  std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> plain;

  Impl(std::uint16_t port, Security security, const std::string& from = {}) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    // A source address has to be bound before connecting, and binding needs an open socket. Port 0
    // lets the system choose a free port.
    const auto bindTo = [&](beast::tcp_stream& tcpStream) {
      if (from.empty()) return;
      tcpStream.socket().open(tcp::v4());
      tcpStream.socket().bind(tcp::endpoint(asio::ip::make_address(from), 0));
    };
    if (security == Security::tls) {
      tls.set_verify_mode(asio::ssl::verify_none);
      secure = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(io, tls);
      auto& tcpStream = beast::get_lowest_layer(*secure);
      bindTo(tcpStream);
      tcpStream.expires_after(std::chrono::seconds(10));
      tcpStream.connect(endpoint);
      secure->next_layer().handshake(asio::ssl::stream_base::client);
      tcpStream.expires_never();
      // Serialized envelopes are arbitrary bytes, while a WebSocket text message must be valid
      // UTF-8.
      secure->binary(true);
      secure->handshake("127.0.0.1", "/");
    } else {
      plain = std::make_unique<websocket::stream<beast::tcp_stream>>(io);
      auto& tcpStream = beast::get_lowest_layer(*plain);
      bindTo(tcpStream);
      tcpStream.expires_after(std::chrono::seconds(10));
      tcpStream.connect(endpoint);
      tcpStream.expires_never();
      plain->binary(true);
      plain->handshake("127.0.0.1", "/");
    }
  }

  // Runs `work` with whichever stream this client uses.
  template <typename Work>
  decltype(auto) with(Work&& work) {
    // `work` is compiled for both stream types, so it must return the same type for either.
    if (secure) return work(*secure);
    return work(*plain);
  }

  tcp::socket& socket() {
    return with([](auto& ws) -> tcp::socket& { return beast::get_lowest_layer(ws).socket(); });
  }

  void write(const std::string& bytes, beast::error_code& error) {
    with([&](auto& ws) { ws.write(asio::buffer(bytes), error); });
  }

  // Runs one asynchronous read with a deadline; nullopt on timeout.
  std::optional<std::string> read(std::chrono::milliseconds timeout) {
    // The read handler refers to these locals, so this method must not return while the read is
    // pending. That is why the timeout path runs the context again, without a limit, until the
    // cancelled handler has finished.
    beast::flat_buffer buffer;
    beast::error_code result = asio::error::would_block;
    bool done = false;
    with([&](auto& ws) {
      ws.async_read(buffer, [&](beast::error_code error, std::size_t) {
        result = error;
        done = true;
      });
    });
    // A context that ran out of work stays stopped, and without a restart the next run would
    // return at once.
    io.restart();
    io.run_for(timeout);
    if (!done) {
      // Cancel the read and let its handler run so the stream stays usable.
      socket().cancel();
      io.restart();
      io.run();
      return std::nullopt;
    }
    if (result) {
      throw std::runtime_error("WebSocket read failed: " + result.message());
    }
    return beast::buffers_to_string(buffer.data());
  }
};

WebSocketTestClient::WebSocketTestClient(std::uint16_t port, Security security)
    : impl_(std::make_unique<Impl>(port, security)) {}

WebSocketTestClient::WebSocketTestClient(std::uint16_t port, const std::string& from, Security security)
    : impl_(std::make_unique<Impl>(port, security, from)) {}

WebSocketTestClient::~WebSocketTestClient() {
  // The error overload keeps the destructor from throwing when closing fails.
  beast::error_code ignored;
  impl_->socket().close(ignored);
}

void WebSocketTestClient::send(const MessageEnvelope& envelope) { sendBytes(envelope.SerializeAsString()); }

void WebSocketTestClient::sendBytes(const std::string& bytes) {
  beast::error_code error;
  impl_->write(bytes, error);
  if (error) throw std::runtime_error("WebSocket write failed: " + error.message());
}

MessageEnvelope WebSocketTestClient::receive(std::chrono::milliseconds timeout) {
  const std::optional<std::string> bytes = impl_->read(timeout);
  if (!bytes) {
    throw std::runtime_error("No message from the server in time");
  }
  MessageEnvelope envelope;
  if (!envelope.ParseFromString(*bytes)) {
    throw std::runtime_error("The server sent bytes that are not an envelope");
  }
  return envelope;
}

// Stops at the first failed write without throwing, unlike sendBytes(), and does not count that
// write.
std::size_t WebSocketTestClient::sendRepeatedly(const MessageEnvelope& envelope, std::size_t count) {
  const std::string bytes = envelope.SerializeAsString();
  std::size_t sent = 0;
  beast::error_code error;
  while (sent < count) {
    impl_->write(bytes, error);
    if (error) break;
    ++sent;
  }
  return sent;
}

void WebSocketTestClient::hangUp() {
  ::shutdown(impl_->socket().native_handle(), SHUT_RDWR);
}

// A message that does arrive is consumed and lost to later reads. A closed connection throws
// instead of counting as silence.
bool WebSocketTestClient::receivesNothingWithin(std::chrono::milliseconds wait) {
  return !impl_->read(wait).has_value();
}

MessageEnvelope WebSocketTestClient::request(MessageEnvelope envelope, std::chrono::milliseconds timeout) {
  const std::string requestId = "test-request-" + std::to_string(nextRequest_++);
  envelope.set_request_id(requestId);
  envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  send(envelope);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One deadline covers the whole wait: with 5000 ms, an unrelated message after 2000 ms leaves
    // 3000 ms for the next read. Less than a millisecond left rounds to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw std::runtime_error("No answer to " + requestId + " in time");
    }
    // Messages with another correlation id are dropped, so a test cannot receive them afterwards.
    MessageEnvelope answer = receive(left);
    if (answer.correlation_id() == requestId) {
      return answer;
    }
  }
}

}  // namespace marquelle::testing
