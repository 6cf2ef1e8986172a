#pragma once

// The composed server as the benchmarks that go through it run it, and a client that has logged in
// over TLS. For the targets that link the composition and tests/e2e's WebSocketTestClient.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "WebSocketTestClient.h"
#include "composition/ServerComposition.h"
#include "config/LocationsManager.h"
#include "config/SettingsManager.h"
#include "support/TempHome.h"

namespace marquelle::bench {

inline constexpr char kServerPassword[] = "bench password";

// An empty Media folder in `home`, for a server that will answer on loopback only (no announcement,
// listeners on 127.0.0.1).
inline std::filesystem::path loopbackMediaFolder(const testing::TempHome& home) {
  ::setenv("MARQUELLE_LOOPBACK_ONLY", "1", 1);
  const std::filesystem::path media = home.root() / "Media";
  std::filesystem::create_directories(media);
  return media;
}

// The port the server's WebSocket listener bound, once it has; none after ten seconds without one
// (its first start makes its key pair, which a loaded machine makes slow).
inline std::optional<std::uint16_t> boundWebSocketPort(const ServerComposition& server) {
  for (int i = 0; i < 400; ++i) {
    if (std::optional<std::uint16_t> bound = server.webSocketPort()) return bound;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return std::nullopt;
}

// Starts `server` with `media` as its one location and kServerPassword; the port its WebSocket
// listener bound, or 0 (said on stderr) when it did not bind.
inline std::uint16_t startWithMedia(ServerComposition& server, const std::filesystem::path& media) {
  server.settingsManager()->setPassword(kServerPassword);
  server.locationsManager()->addLocation(media.string());
  server.start();
  const std::optional<std::uint16_t> port = boundWebSocketPort(server);
  if (!port) std::fprintf(stderr, "server did not start\n");
  return port.value_or(0);
}

// A TLS client of `port` that has logged in with `password` (as `device`, name and identifier,
// unless it is empty); null when the login was refused.
inline std::unique_ptr<testing::WebSocketTestClient> loggedInClient(std::uint16_t port, const std::string& password,
                                                                    const std::string& device) {
  auto client = std::make_unique<testing::WebSocketTestClient>(port);
  MessageEnvelope login;
  login.mutable_login_request()->set_password(password);
  if (!device.empty()) {
    login.mutable_login_request()->set_device_name(device);
    login.mutable_login_request()->set_device_identifier(device);
  }
  if (!client->request(login).login_response().success()) return nullptr;
  return client;
}

// `envelope` as a control request with the id its answer will carry.
inline MessageEnvelope controlRequest(MessageEnvelope envelope, const std::string& id) {
  envelope.set_request_id(id);
  envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  return envelope;
}

}  // namespace marquelle::bench
