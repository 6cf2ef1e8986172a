// Connection churn against the whole server as it runs, with every service that hears of a
// connection's end: what a connection that never logs in leaves in the log is summarised, so a
// host renewing connections cannot fill the disk through it. The listeners alone are tested under
// churn in the server tests; this is where a service behind them would still log each one.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "ServerStart.h"
#include "composition/ServerComposition.h"
#include "config/SettingsManager.h"
#include "server/WebSocketServer.h"
#include "support/HangCap.h"
#include "support/ConnectionChurn.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;

// "[File.cpp:42] Function" of a captured line: what wrote it.
std::string writer(const std::string& line) {
  const std::size_t source = line.find(" [", 1);
  const std::size_t arrow = line.find(" \u2192 ");
  if (source == std::string::npos || arrow == std::string::npos || arrow < source) return line.substr(0, 60);
  return line.substr(source + 1, arrow - source - 1);
}

TEST(ConnectionChurnEndToEndTest, ConnectionsThatNeverLogInLeaveOnlySummariesInTheLog) {
  testing::TempHome home;
  ServerComposition server(ServerComposition::Options{.port = 0});
  server.settingsManager()->setPassword("right");
  server.start();
  const std::uint16_t port = testing::waitForWebSocketPort(server);

  testing::LogCapture log;
  testing::ConnectionChurn::Options options;
  options.port = port;
  options.sources = testing::ConnectionChurn::loopbackSources(20);
  options.connectionsPerSecond = 2000;
  options.duration = 3s;
  testing::ConnectionChurn churn(options);
  // The flood fills the places it is meant to: every attacking host its own, which are all the
  // listener has.
  const auto listener = server.coordinator()->webSocketServer();
  ASSERT_NE(listener, nullptr);
  const std::size_t meant =
      std::min(WebSocketServer::kMaxConnections,
               options.sources.size() * std::min(options.keepPerAddress, WebSocketServer::kMaxConnectionsPerIP));
  ASSERT_TRUE(testing::eventually([&] { return listener->placesTaken() >= meant; }))
      << "the churn never filled the listener's places: " << listener->placesTaken() << " of " << meant << " after "
      << churn.opened() << " connections";
  churn.join();
  // Every connection has ended for the server too, and what it logs as they go is in the log.
  ASSERT_TRUE(testing::eventually([&] { return listener->placesTaken() == 0 && listener->clientCount() == 0; }))
      << listener->placesTaken() << " places still taken, " << listener->clientCount()
      << " connections still open after the churn";

  std::size_t logged = 0;
  std::map<std::string, std::size_t> byWriter;
  for (const std::string& line : log.lines()) {
    logged += line.size() + 1;
    ++byWriter[writer(line)];
  }
  std::string most;
  std::size_t mostLines = 0;
  for (const auto& [name, lines] : byWriter) {
    if (lines > mostLines) {
      most = name;
      mostLines = lines;
    }
  }
  // The listener's own lines for 20 addresses (each one's first connection in full, then counts)
  // stay far below this; one line per connection would be about 1 MB.
  EXPECT_LE(logged, 200u * 1024) << churn.opened() << " connections; most lines (" << mostLines << ") from " << most;
}

}  // namespace
}  // namespace marquelle
