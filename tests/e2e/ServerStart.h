#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <thread>

#include "composition/ServerComposition.h"

namespace marquelle::testing {

// The port the composed server's WebSocket listener bound, once it has; throws when it has not
// within 10 s.
inline std::uint16_t waitForWebSocketPort(const ServerComposition& server) {
  for (int i = 0; i < 200; ++i) {
    if (std::optional<std::uint16_t> port = server.webSocketPort(); port && *port != 0) return *port;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("The server did not start");
}

}  // namespace marquelle::testing
