#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace marquelle {

class NetworkingCoordinator;
class SettingsManager;

// How a client reaches this server: what the Status screen's "Connect a Client" section shows
// and what the server prints when it is ready, for administrators without a window.
struct ConnectionFacts {
  std::string serverName;                 // the name clients list the server by
  std::string hostName;                   // the name on the local network; empty when none
  std::vector<std::string> lanAddresses;  // the machine's addresses on its networks (none when loopback only)
  std::string certificateFingerprint;     // SHA-256 of the TLS certificate; empty until made
  // The ports the listeners are bound to; none while a listener is off or not listening.
  std::optional<std::uint16_t> webSocketPort;
  std::optional<std::uint16_t> plainWebSocketPort;
  std::optional<std::uint16_t> hlsPort;
  std::optional<std::uint16_t> httpPollPort;
  bool passwordSet = false;
  // MARQUELLE_LOOPBACK_ONLY=1: the listeners are bound to 127.0.0.1 only.
  bool loopbackOnly = false;

  bool operator==(const ConnectionFacts&) const = default;
};

// Reads the facts now. Without a settings manager the password counts as not set. Safe from any
// thread; reads interface addresses and the host name, so it takes a moment: not on an I/O thread.
ConnectionFacts readConnectionFacts(NetworkingCoordinator& coordinator, const SettingsManager* settings);

// The facts as lines for standard output, ending in a newline.
std::string connectionSummary(const ConnectionFacts& facts);

}  // namespace marquelle
