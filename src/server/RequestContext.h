#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "marquelle.pb.h"

namespace marquelle {

// One client's road for pushed stream data: the bytes of envelopes already encoded, in order.
// Throws when the client can no longer be reached.
class ClientStreamSink {
 public:
  virtual ~ClientStreamSink() = default;
  virtual boost::asio::awaitable<void> sendStreamData(std::string bytes) = 0;
};

// A transport that carried a request and can send to the client that sent it: the WebSocket
// server today, the HTTP polling server next to it later. Safe from any thread.
class ClientTransport {
 public:
  virtual ~ClientTransport() = default;
  // Sends one envelope to the client. Throws ClientTransportError when this transport does not
  // hold the client, else the send's failure.
  virtual boost::asio::awaitable<void> sendToClient(MessageEnvelope envelope, std::string clientID) = 0;
  // The client's road for pushed stream data; none when this transport cannot push to it (it is
  // gone, or the transport only answers requests).
  virtual std::shared_ptr<ClientStreamSink> streamSink(const std::string& clientID) const = 0;
  // Whether the client is still connected through this transport.
  virtual bool holdsClient(const std::string& clientID) const = 0;
};

// Everything a request handler knows about who sent a request and how to reach them: handlers send
// answers that leave later and pushed frames only through this, never through a transport's own
// types. Copied freely; the transport is shared.
struct RequestContext {
  std::string clientID;
  // The sender's address without the port (login throttling is keyed by it); "unknown" when the
  // transport cannot tell.
  std::string remoteAddress = "unknown";
  // This server's address as the client reached it, when known.
  std::optional<std::string> localAddress;
  // None only where no client can be reached (unit tests of pure handlers).
  std::shared_ptr<ClientTransport> transport;

  // Sends through the transport that carried the request. Throws when there is none or the send
  // fails.
  boost::asio::awaitable<void> send(MessageEnvelope envelope) const;
  // The client's stream road; none when it cannot take pushed streams.
  std::shared_ptr<ClientStreamSink> streamSink() const;
  // Whether the client is still connected.
  bool isConnected() const;
};

}  // namespace marquelle
