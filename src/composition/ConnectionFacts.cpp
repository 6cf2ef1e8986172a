/*
 * Gathers what a client needs to reach this server into one plain value, and turns such a value
 * into text for the console. The reading half asks the platform, the coordinator's listeners and
 * the settings in turn, so the result is a series of separate reads and not one atomic snapshot.
 * The formatting half uses only the value it is given, and absent entries become words such as
 * "off" or "none found".
 */
#include "composition/ConnectionFacts.h"

#include <fmt/format.h>

#include "config/SettingsManager.h"
#include "platform/HostName.h"
#include "platform/LanAddresses.h"
#include "server/HLSHTTPServer.h"
#include "server/HTTPPollServer.h"
#include "server/NetworkingCoordinator.h"
#include "server/ServiceAdvertiser.h"
#include "server/TLSConfigurationProvider.h"
#include "server/WebSocketServer.h"

namespace marquelle {

ConnectionFacts readConnectionFacts(NetworkingCoordinator& coordinator, const SettingsManager* settings) {
  ConnectionFacts facts;
  facts.serverName = computerName();
  facts.hostName = localNetworkHostName().value_or("");
  facts.loopbackOnly = isLoopbackOnly();
  // Bound to 127.0.0.1, the server cannot be reached at the machine's other addresses.
  if (!facts.loopbackOnly) facts.lanAddresses = lanAddresses();
  if (const std::shared_ptr<TLSConfigurationProvider>& tls = coordinator.tlsProvider()) {
    facts.certificateFingerprint = tls->certificateFingerprint().value_or("");
  }
  // Holding the pointer for the whole block takes both ports from the same server object and keeps
  // it alive between the two reads. With no server, both ports stay unset.
  if (const std::shared_ptr<WebSocketServer> server = coordinator.webSocketServer()) {
    facts.webSocketPort = server->boundPort();
    facts.plainWebSocketPort = server->boundPlainPort();
  }
  if (const std::shared_ptr<HLSHTTPServer> hls = coordinator.hlsServer()) facts.hlsPort = hls->port();
  if (const std::shared_ptr<HTTPPollServer> poll = coordinator.httpPollServer()) facts.httpPollPort = poll->port();
  // The null test must come first: without settings, the summary then reports that no password is
  // set.
  facts.passwordSet = settings != nullptr && settings->isPasswordSet();
  return facts;
}

namespace {

std::string portLine(const std::optional<std::uint16_t>& port, std::string_view form) {
  if (!port) return "off";
  return fmt::format("port {} ({})", *port, fmt::format(fmt::runtime(form), *port));
}

}  // namespace

std::string connectionSummary(const ConnectionFacts& facts) {
  std::string addresses;
  for (const std::string& address : facts.lanAddresses) {
    if (!addresses.empty()) addresses += ", ";
    addresses += address;
  }
  // An empty list has two causes, told apart here: loopback-only mode skips the lookup, otherwise
  // the lookup returned nothing.
  if (addresses.empty()) {
    addresses = facts.loopbackOnly ? "none (MARQUELLE_LOOPBACK_ONLY=1: listening on 127.0.0.1 only)" : "none found";
  }
  std::string text = "How a client connects (see proto/CLIENTS.md):\n";
  text += fmt::format("  Server name:         {}\n", facts.serverName);
  text += fmt::format("  Host name:           {}\n", facts.hostName.empty() ? "none on this network" : facts.hostName);
  text += fmt::format("  LAN addresses:       {}\n", addresses);
  text += fmt::format("  TLS WebSocket:       {}\n", portLine(facts.webSocketPort, "wss://<host>:{}/"));
  text += fmt::format("  Plain WebSocket:     {}\n", portLine(facts.plainWebSocketPort, "ws://<host>:{}/"));
  text += fmt::format("  HLS:                 {}\n", portLine(facts.hlsPort, "http://<host>:{}/"));
  text += fmt::format("  HTTP polling:        {}\n", portLine(facts.httpPollPort, "https://<host>:{}/"));
  text += fmt::format("  Certificate SHA-256: {}\n",
                      facts.certificateFingerprint.empty() ? "not made yet" : facts.certificateFingerprint);
  text += "                       (self-signed: clients pin this fingerprint)\n";
  if (facts.passwordSet) {
    text += "  Server password:     set\n";
  } else {
    text +=
        "  Server password:     none set, so no client can log in. Set one in the window's Settings, or\n"
        "                       without a window: marquelle-server --set-password (see the README)\n";
  }
  return text;
}

}  // namespace marquelle
