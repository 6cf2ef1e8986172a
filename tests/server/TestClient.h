#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/HangCap.h"

namespace marquelle::testing {

// A WebSocket client for tests, on 127.0.0.1 only. It runs its own thread that keeps one read in
// flight and queues what arrives, so a test can wait for a message with a timeout without
// disturbing the stream.
class TestClient {
 public:
  struct Options {
    bool tls = true;
    // Highest TLS version the client offers (e.g. TLS1_1_VERSION); 0 for the library default.
    int maxTLSVersion = 0;
  };

  struct Event {
    enum class Kind { binary, text, closed, error, timeout };
    Kind kind = Kind::timeout;
    std::string data;  // a message's bytes, an error's text or a close frame's reason
    std::uint16_t closeCode = 0;
  };

  // Connects and completes the TLS and WebSocket handshakes. Throws std::runtime_error with the
  // reason on failure.
  static std::unique_ptr<TestClient> connect(std::uint16_t port, Options options);
  static std::unique_ptr<TestClient> connect(std::uint16_t port) { return connect(port, Options{}); }
  ~TestClient();

  void sendBinary(std::string bytes);
  void sendText(std::string text);
  void ping();
  // The next message or event, or a timeout event. By default it waits as long as a loaded machine
  // may take to bring what is due (the hang cap); a test that expects nothing names a short time.
  Event next(std::chrono::milliseconds timeout = kHangCap);
  // The DER of the server's certificate (TLS only).
  std::vector<std::uint8_t> peerCertificate() const;
  // The negotiated protocol version (e.g. TLS1_2_VERSION), 0 for plain.
  int tlsVersion() const;
  void close();

  struct Impl;

 private:
  explicit TestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens a bare TCP connection and reports whether the server closed it without sending a byte
// within the timeout ("closed"), sent something ("data") or left it open ("open"); "refused" when
// nothing listens.
std::string probeRawConnection(std::uint16_t port, std::chrono::milliseconds timeout);

// Sends `request` (an HTTP upgrade request written by hand) over TLS or plain TCP and gives what
// the server answered until it closed the connection, sent a whole head (and the body its
// Content-Length announces) or `timeout` passed.
std::string rawExchange(std::uint16_t port, bool tls, const std::string& request,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace marquelle::testing
