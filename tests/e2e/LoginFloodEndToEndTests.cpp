// A client that floods one connection with login requests: the server reads only as fast as it
// serves (the rest waits in the socket), notices the hang-up, drops the queued attempts and lets
// the address log in again. Memory figures for the same flood: bench/server/login_flood.cpp.
#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "ServerStart.h"
#include "WebSocketTestClient.h"
#include "composition/ServerComposition.h"
#include "config/SettingsManager.h"
#include "handlers/ServerMessageHandlers.h"
#include "sessions/AuthenticationThrottler.h"
#include "server/NetworkingCoordinator.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;
using testing::WebSocketTestClient;

TEST(LoginFloodEndToEndTest, AFloodOfLoginsOnOneConnectionLeavesTheAddressUsableOnceItCloses) {
  testing::TempHome home;
  ServerComposition server(ServerComposition::Options{.port = 0});
  server.settingsManager()->setPassword("right");
  server.start();
  const std::uint16_t port = testing::waitForWebSocketPort(server);

  MessageEnvelope wrong;
  wrong.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  wrong.set_request_id("flood");
  wrong.mutable_login_request()->set_password("wrong");
  wrong.mutable_login_request()->set_device_name("Flooder");

  WebSocketTestClient flooder(port);
  auto flood = std::async(std::launch::async, [&] { return flooder.sendRepeatedly(wrong, 100'000); });
  // Whatever the socket takes is written; the rest would wait for the server, which reads a
  // connection's next request only once one of its few in flight is done.
  if (flood.wait_for(5s) != std::future_status::ready) flooder.hangUp();
  const std::size_t sent = flood.get();
  flooder.hangUp();
  RecordProperty("login_requests_written", static_cast<int>(sent));
  std::cout << "login requests written before the hang-up: " << sent << "\n";

  for (const auto giveUp = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
       (server.coordinator()->connectedClientCount() != 0) && std::chrono::steady_clock::now() < giveUp;) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.coordinator()->connectedClientCount(), 0u) << "the hang-up is noticed while requests wait";

  // The queued attempts were dropped, not checked: only the few that ran count as failures.
  const auto record = server.serverMessageHandlers()->authThrottler()->record("127.0.0.1");
  EXPECT_LT(record ? record->failureCount : 0, 16);

  // The address is usable again: a fresh connection logs in (after at most the delay the few
  // failures earned).
  WebSocketTestClient fresh(port);
  MessageEnvelope login;
  login.mutable_login_request()->set_password("right");
  login.mutable_login_request()->set_device_identifier("AFTER-FLOOD");
  EXPECT_TRUE(fresh.request(login, 30s).login_response().success());
}

}  // namespace
}  // namespace marquelle
