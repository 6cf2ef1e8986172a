#include "config/ServerConfiguration.h"

#include "platform/UserDefaults.h"

namespace marquelle {
namespace {

// A stored port outside 1024...65535 gives the default. Values above 65535 can only come from a
// hand-edited file; truncating them to 16 bits would open some unrelated port, so they fall back
// to the default too.
std::uint16_t storedPort(const UserDefaults& defaults, std::string_view key, std::uint16_t fallback) {
  const std::int64_t value = defaults.integerForKey(key);
  return ServerConfiguration::isUsablePort(value) ? static_cast<std::uint16_t>(value) : fallback;
}

// A switch written by hand as 0/1 is read as the number says; anything else that is not a boolean
// reads as absent.
std::optional<bool> storedSwitch(const UserDefaults& defaults, std::string_view key) {
  if (auto flag = defaults.boolValue(key)) {
    return flag;
  }
  if (auto number = defaults.integerValue(key)) {
    return *number != 0;
  }
  return std::nullopt;
}

}  // namespace

ServerConfiguration ServerConfiguration::load(std::optional<std::uint16_t> explicitPort) {
  return load(*UserDefaults::standard(), explicitPort);
}

ServerConfiguration ServerConfiguration::load(const UserDefaults& defaults, std::optional<std::uint16_t> explicitPort) {
  ServerConfiguration configuration;
  configuration.port = explicitPort ? *explicitPort : storedPort(defaults, kPortKey, kDefaultPort);
  configuration.plainWSEnabled = storedSwitch(defaults, kPlainWSEnabledKey).value_or(false);
  configuration.plainPort = storedPort(defaults, kPlainPortKey, kDefaultPlainPort);
  // The one switch that is on when the key has never been stored.
  configuration.hlsEnabled = defaults.contains(kHLSEnabledKey) ? storedSwitch(defaults, kHLSEnabledKey).value_or(false) : true;
  configuration.hlsPort = storedPort(defaults, kHLSPortKey, kDefaultHLSPort);
  configuration.httpPollEnabled = storedSwitch(defaults, kHTTPPollEnabledKey).value_or(false);
  configuration.httpPollPort = storedPort(defaults, kHTTPPollPortKey, kDefaultHTTPPollPort);
  return configuration;
}

}  // namespace marquelle
