/*
 * Implements a WebSocket client for tests and two helpers that speak raw TCP or TLS. Connecting
 * does its handshakes on the calling thread, puts the first read in flight and only then starts
 * the client's thread. From then on the stream is touched on that thread alone: sends, pings and
 * the close are posted to it and the caller waits. What arrives goes into a locked queue that the
 * test empties. The raw helpers have no thread and run a context of their own for a limited time.
 */
#include "TestClient.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <cctype>
#include <cstdlib>
#include <functional>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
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
using asio::ip::tcp;

// Holds the state shared by the test and the client's thread. The mutex guards the event queue
// only. The streams are declared after the context and the TLS settings they use, so they are
// destroyed first.
struct TestClient::Impl {
  asio::io_context io;
  // Keeps the client's thread running after the server has ended the connection: a write then
  // still runs (and fails) instead of waiting for ever on a thread that has nothing left to do.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> running;
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> tlsStream;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> plainStream;
  beast::flat_buffer buffer;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Event> events;
  std::vector<std::uint8_t> certificate;
  int version = 0;

  // Exactly one of the two streams is set by connect(). The callable must compile for both types,
  // hence the generic lambdas at the callers.
  template <typename F>
  void withStream(F&& f) {
    if (tlsStream) f(*tlsStream); else f(*plainStream);
  }

  void push(Event event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    arrived.notify_all();
  }

  // Each finished read starts the next one, so one read is in flight at a time, as Beast requires.
  // The handlers keep a plain pointer to this object, which therefore has to live until the thread
  // is joined.
  void readNext() {
    withStream([this](auto& ws) {
      ws.async_read(buffer, [this, &ws](beast::error_code error, std::size_t) {
        if (error) {
          Event event;
          if (error == websocket::error::closed) {
            event.kind = Event::Kind::closed;
            event.closeCode = static_cast<std::uint16_t>(ws.reason().code);
            event.data = std::string(ws.reason().reason.data(), ws.reason().reason.size());
          } else {
            event.kind = Event::Kind::error;
            event.data = error.message();
          }
          push(std::move(event));
          // No read follows an error, so a closed or error event is the last one queued.
          return;
        }
        Event event;
        event.kind = ws.got_binary() ? Event::Kind::binary : Event::Kind::text;
        event.data = beast::buffers_to_string(buffer.data());
        // A read appends to the buffer. Without this, the messages "a" and "b" would come out as
        // "a" and "ab".
        buffer.consume(buffer.size());
        push(std::move(event));
        readNext();
      });
    });
  }
};

TestClient::TestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestClient::~TestClient() {
  close();
}

std::unique_ptr<TestClient> TestClient::connect(std::uint16_t port, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->ssl.set_verify_mode(asio::ssl::verify_none);  // the server's certificate is self-signed
  if (options.maxTLSVersion != 0) {
    SSL_CTX_set_security_level(impl->ssl.native_handle(), 0);  // let old versions be offered at all
    // Both bounds get the same value, so the client offers exactly this version and cannot settle
    // on another one.
    SSL_CTX_set_min_proto_version(impl->ssl.native_handle(), options.maxTLSVersion);
    SSL_CTX_set_max_proto_version(impl->ssl.native_handle(), options.maxTLSVersion);
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  try {
    if (options.tls) {
      impl->tlsStream = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(impl->io, impl->ssl);
      auto& ws = *impl->tlsStream;
      beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
      beast::get_lowest_layer(ws).connect(endpoint);
      ws.next_layer().handshake(asio::ssl::stream_base::client);
      SSL* ssl = ws.next_layer().native_handle();
      impl->version = SSL_version(ssl);
      if (X509* peer = SSL_get1_peer_certificate(ssl)) {
        unsigned char* der = nullptr;
        // With a null pointer i2d_X509 allocates the buffer itself, so it is freed here.
        // SSL_get1_peer_certificate gives a reference of our own, which needs its own free.
        const int length = i2d_X509(peer, &der);
        impl->certificate.assign(der, der + length);
        OPENSSL_free(der);
        X509_free(peer);
      }
      ws.handshake("127.0.0.1", "/");
      // Lifts the limit before the first asynchronous read, which would otherwise end an idle
      // connection with a timeout error.
      beast::get_lowest_layer(ws).expires_never();
    } else {
      impl->plainStream = std::make_unique<websocket::stream<beast::tcp_stream>>(impl->io);
      auto& ws = *impl->plainStream;
      beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
      beast::get_lowest_layer(ws).connect(endpoint);
      ws.handshake("127.0.0.1", "/");
      beast::get_lowest_layer(ws).expires_never();
    }
  } catch (const std::exception& error) {
    // Whichever layer failed, the caller gets its text in one exception type. No thread has been
    // started yet, so there is nothing to join.
    throw std::runtime_error(error.what());
  }
  impl->withStream([](auto& ws) { ws.binary(true); });
  // Must come before the thread starts, while no other thread can touch the stream.
  impl->readNext();
  impl->running.emplace(impl->io.get_executor());
  // The raw pointer stays good when the unique_ptr moves into the client, because the Impl itself
  // does not move.
  impl->thread = std::thread([raw = impl.get()] { raw->io.run(); });
  return std::unique_ptr<TestClient>(new TestClient(std::move(impl)));
}

// Runs the write on the client's thread and waits for it, which is why the lambdas may refer to
// the locals here. Call it before close(); afterwards no thread would run the posted work and the
// wait would not end.
void TestClient::sendBinary(std::string bytes) {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    impl_->withStream([&](auto& ws) {
      ws.binary(true);
      beast::error_code error;
      // The overload with an error code keeps a failed write from throwing out of run(), which
      // would end the process. The error is dropped; a test learns of an ended connection through
      // next().
      ws.write(asio::buffer(bytes), error);
    });
    done.set_value();
  });
  done.get_future().wait();
}

void TestClient::sendText(std::string text) {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    impl_->withStream([&](auto& ws) {
      ws.text(true);
      beast::error_code error;
      ws.write(asio::buffer(text), error);
      // Puts back the binary mode that connect() chose.
      ws.binary(true);
    });
    done.set_value();
  });
  done.get_future().wait();
}

void TestClient::ping() {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    impl_->withStream([&](auto& ws) {
      beast::error_code error;
      // The pong is handled inside the pending read and does not show up as an event.
      ws.ping({}, error);
    });
    done.set_value();
  });
  done.get_future().wait();
}

TestClient::Event TestClient::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // The predicate is checked before waiting, so an event already queued is returned at once, even
  // with a timeout of zero.
  if (!impl_->arrived.wait_for(lock, timeout, [&] { return !impl_->events.empty(); })) {
    return Event{};
  }
  Event event = std::move(impl_->events.front());
  impl_->events.pop_front();
  return event;
}

// Filled in before the thread starts and not changed later, so it is read without the lock.
std::vector<std::uint8_t> TestClient::peerCertificate() const { return impl_->certificate; }

int TestClient::tlsVersion() const { return impl_->version; }

void TestClient::close() {
  // Makes a second call do nothing, such as the destructor's after an explicit close.
  if (!impl_ || !impl_->thread.joinable()) {
    return;
  }
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->withStream([](auto& ws) {
      beast::error_code error;
      // Ends the TCP connection directly, with no WebSocket close frame and no TLS shutdown.
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, error);
      beast::get_lowest_layer(ws).socket().close(error);
    });
    // With the guard gone and the socket closed, the pending read fails, queues its event and
    // leaves run() without work, so the join below can finish. Events already queued can still be
    // fetched afterwards.
    impl->running.reset();
  });
  impl_->thread.join();
}

std::string probeRawConnection(std::uint16_t port, std::chrono::milliseconds timeout) {
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code connectError;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), connectError);
  if (connectError) {
    return "refused";
  }
  // Stays as it is when the time runs out with no byte and no close.
  std::string result = "open";
  char byte = 0;
  socket.async_read_some(asio::buffer(&byte, 1), [&](beast::error_code error, std::size_t count) {
    if (error == asio::error::operation_aborted) return;
    // A reset counts as closed just like an orderly end.
    result = (error || count == 0) ? "closed" : "data";
  });
  // Returns as soon as the read completes, so only an open connection takes the whole timeout.
  io.run_for(timeout);
  return result;
}

namespace {

// Whether `received` holds a whole HTTP head and the body its Content-Length announces.
bool holdsWholeAnswer(const std::string& received) {
  const std::size_t headEnd = received.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  std::size_t bodyLength = 0;
  std::string head = received.substr(0, headEnd);
  // Header names may come in any case. Only the copy is changed, and the cast keeps tolower() away
  // from negative values.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (const std::size_t field = head.find("\r\ncontent-length:"); field != std::string::npos) {
    // The 17 skips the line break and "content-length:"; strtoul then passes over the blank. For
    // "HTTP/1.1 200 OK" followed by "Content-Length: 5", the head ends at 34 and the answer is
    // whole at 34 + 4 + 5 = 43 bytes. Without the field the body counts as empty.
    bodyLength = std::strtoul(head.c_str() + field + 17, nullptr, 10);
  }
  return received.size() >= headEnd + 4 + bodyLength;
}

template <typename Stream>
std::string exchange(Stream& stream, asio::io_context& io, const std::string& request, std::chrono::milliseconds timeout) {
  std::string received;
  beast::error_code error;
  asio::async_write(stream, asio::buffer(request), [&](beast::error_code writeError, std::size_t) { error = writeError; });
  char chunk[4096];
  // The handlers refer to this function and the other locals, so io must not be run again once
  // exchange() has returned.
  std::function<void()> readMore = [&] {
    stream.async_read_some(asio::buffer(chunk), [&](beast::error_code readError, std::size_t count) {
      // Appended before the error is looked at, so bytes that come with the end of the connection
      // are kept.
      received.append(chunk, count);
      if (!readError && !holdsWholeAnswer(received)) readMore();
      else io.stop();
    });
  };
  readMore();
  // On a timeout, whatever has arrived so far is returned, possibly an incomplete answer or
  // nothing.
  io.run_for(timeout);
  return received;
}

}  // namespace

std::string rawExchange(std::uint16_t port, bool tls, const std::string& request, std::chrono::milliseconds timeout) {
  asio::io_context io;
  tcp::socket socket(io);
  // Throws when nothing listens, unlike probeRawConnection(). Connecting and the TLS handshake are
  // done before the timeout starts to count.
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  if (!tls) return exchange(socket, io, request, timeout);
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> stream(std::move(socket), context);
  stream.handshake(asio::ssl::stream_base::client);
  return exchange(stream, io, request, timeout);
}

}  // namespace marquelle::testing
