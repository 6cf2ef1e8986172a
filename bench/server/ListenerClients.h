// The composed server with its three listeners (TLS WebSocket, HLS, HTTP polling) on ephemeral
// loopback ports, and one real client's visit to each, for the benchmarks that measure how real
// clients fare beside connections that never prove themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "composition/ServerComposition.h"
#include "support/TempHome.h"

namespace marquelle::bench {

// Listener numbers: 0 the TLS WebSocket, 1 HLS, 2 HTTP polling. The password is "right"; an HLS
// session "BENCHSESSION" has a playlist to fetch.
struct ListenerServer {
  ListenerServer();
  std::uint16_t port(int listener) const;

  testing::TempHome home;
  std::unique_ptr<ServerComposition> composition;
};

// One process-wide server: building it costs a second, and every run of a benchmark shares it.
ListenerServer& listenerServer();

// A WebSocket login answered with success within `limit`.
bool webSocketLogin(std::uint16_t port, std::chrono::milliseconds limit);
// The HLS session's playlist answered 200.
bool hlsGet(std::uint16_t port);
// A polling login answered 200.
bool pollLogin(std::uint16_t port);

// The real client's visit for a listener number, each given `limit` where the protocol allows.
std::function<bool(std::uint16_t)> realClient(int listener, std::chrono::milliseconds limit);

}  // namespace marquelle::bench
