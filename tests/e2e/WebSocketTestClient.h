#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "marquelle.pb.h"
#include "support/HangCap.h"

namespace marquelle::testing {

// A client app's side of the protocol for end-to-end tests: a TLS WebSocket (or a plain one) to
// 127.0.0.1 that sends one envelope per binary message and reads the answers. The server's
// certificate is self-signed, so it is not verified. Blocking calls with a deadline on every read.
class WebSocketTestClient {
 public:
  enum class Security { tls, plain };
  explicit WebSocketTestClient(std::uint16_t port, Security security = Security::tls);
  // From `from`, another loopback address (127.0.0.2 …): the server takes at most five connections
  // from one address, so a test or benchmark that needs more clients spreads them over addresses.
  WebSocketTestClient(std::uint16_t port, const std::string& from, Security security = Security::tls);
  ~WebSocketTestClient();
  WebSocketTestClient(const WebSocketTestClient&) = delete;
  WebSocketTestClient& operator=(const WebSocketTestClient&) = delete;

  void send(const MessageEnvelope& envelope);
  // One binary message holding exactly `bytes` (an empty one, or bytes that are no envelope).
  void sendBytes(const std::string& bytes);
  // The next envelope from the server; throws when none arrives within `timeout` (by default the
  // hang cap: an answer that is bound to come is waited for however long a loaded machine takes).
  MessageEnvelope receive(std::chrono::milliseconds timeout = kHangCap);
  // True when nothing arrives within `wait`.
  bool receivesNothingWithin(std::chrono::milliseconds wait);

  // Sends `envelope` `count` times as fast as the connection takes it, reading nothing; returns
  // how many were written when it ends (all, or fewer once hangUp() cut the connection).
  std::size_t sendRepeatedly(const MessageEnvelope& envelope, std::size_t count);
  // Cuts the TCP connection without a WebSocket close; safe from another thread while
  // sendRepeatedly() is blocked.
  void hangUp();

  // Sends a control request with a fresh request id and returns the answer that correlates to it.
  MessageEnvelope request(MessageEnvelope envelope, std::chrono::milliseconds timeout = kHangCap);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint64_t nextRequest_ = 1;
};

}  // namespace marquelle::testing
