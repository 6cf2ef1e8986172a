#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <thread>

#include "composition/ServerComposition.h"
#include "server/NetworkingCoordinator.h"
#include "support/HangCap.h"

namespace marquelle::testing {

// The port the composed server's WebSocket listener bound, once it has (a first start makes the
// server's key pair first, which a loaded machine makes slow); throws when it has not within the
// hang cap, with the coordinator's last word.
inline std::uint16_t waitForWebSocketPort(const ServerComposition& server) {
  const auto giveUp = std::chrono::steady_clock::now() + kHangCap;
  for (;;) {
    if (std::optional<std::uint16_t> port = server.webSocketPort(); port && *port != 0) return *port;
    if (std::chrono::steady_clock::now() > giveUp) {
      throw std::runtime_error("The server did not start: " + server.coordinator()->currentState().message);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace marquelle::testing
