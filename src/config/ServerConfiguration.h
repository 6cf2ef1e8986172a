#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace marquelle {

class UserDefaults;

// The ports and listener switches the listeners start with. The settings screen writes the keys
// (through SettingsManager); the listeners read them here, so a saved change takes effect at the
// next start. A plain value: copy it freely between threads.
struct ServerConfiguration {
  static constexpr std::uint16_t kDefaultPort = 18080;
  static constexpr std::uint16_t kDefaultPlainPort = 18081;
  static constexpr std::uint16_t kDefaultHLSPort = 18082;
  static constexpr std::uint16_t kDefaultHTTPPollPort = 18083;

  static constexpr std::string_view kPortKey = "com.ostrel.Marquelle.serverPort";
  static constexpr std::string_view kPlainWSEnabledKey = "com.ostrel.Marquelle.plainWSEnabled";
  static constexpr std::string_view kPlainPortKey = "com.ostrel.Marquelle.plainWSPort";
  static constexpr std::string_view kHLSEnabledKey = "com.ostrel.Marquelle.hlsEnabled";
  static constexpr std::string_view kHLSPortKey = "com.ostrel.Marquelle.hlsPort";
  static constexpr std::string_view kHTTPPollEnabledKey = "com.ostrel.Marquelle.httpPollEnabled";
  static constexpr std::string_view kHTTPPollPortKey = "com.ostrel.Marquelle.httpPollPort";

  std::uint16_t port = kDefaultPort;
  bool plainWSEnabled = false;
  std::uint16_t plainPort = kDefaultPlainPort;
  bool hlsEnabled = true;
  std::uint16_t hlsPort = kDefaultHLSPort;
  bool httpPollEnabled = false;
  std::uint16_t httpPollPort = kDefaultHTTPPollPort;

  // Reads the configuration from the standard user defaults. An explicit port replaces the
  // stored TLS WebSocket port as given (the coordinator passes one per start attempt).
  static ServerConfiguration load(std::optional<std::uint16_t> explicitPort = std::nullopt);
  // The same from a given store. Never fails: absent or unusable values give the defaults.
  static ServerConfiguration load(const UserDefaults& defaults, std::optional<std::uint16_t> explicitPort = std::nullopt);

  // The port rule shared with the settings screen: only 1024...65535 is a usable port.
  static constexpr bool isUsablePort(std::int64_t value) { return value >= 1024 && value <= 65535; }

  bool operator==(const ServerConfiguration&) const = default;
};

}  // namespace marquelle
