#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ServerStart.h"
#include "config/ServerConfiguration.h"
#include "composition/ConnectionFacts.h"
#include "composition/ServerComposition.h"
#include "config/LocationsManager.h"
#include "config/SettingsManager.h"
#include "server/NetworkingCoordinator.h"
#include "platform/UserDefaults.h"
#include "support/FreePort.h"
#include "support/MediaFixtures.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;

// A client written from the schema and proto/CLIENTS.md alone (tests/e2e/guide_client.py) against
// the whole server: it is given only what an administrator reads off the server (the TLS port,
// the certificate's fingerprint) and the password, and checks every step the guide promises, over
// the WebSocket, HLS and HTTP polling.
TEST(GuideClientEndToEndTest, AClientWrittenFromTheGuideLogsInBrowsesAndPlays) {
  testing::TempHome home;
  const fs::path media = home.root() / "Media";
  fs::create_directories(media);
  fs::copy_file(testing::h264AacMp4Long(), media / "long.mp4");
  fs::copy_file(testing::taggedMp3(), media / "song.mp3");

  // HLS and polling on ports of their own; the client learns them from its login answer.
  home.defaults()->set(ServerConfiguration::kHLSEnabledKey, true);
  home.defaults()->set(ServerConfiguration::kHLSPortKey, testing::freePort());
  home.defaults()->set(ServerConfiguration::kHTTPPollEnabledKey, true);
  home.defaults()->set(ServerConfiguration::kHTTPPollPortKey, testing::freePort());

  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 4});
  ASSERT_TRUE(server.settingsManager()->setPassword("guide pass"));
  server.locationsManager()->addLocation(media.string());
  server.start();
  const std::uint16_t port = testing::waitForWebSocketPort(server);
  // The HLS and polling listeners start right after the WebSocket one.
  for (const auto giveUp = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
       (!(server.coordinator()->hlsServer() && server.coordinator()->httpPollServer())) && std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(server.coordinator()->hlsServer() && server.coordinator()->httpPollServer());
  const ConnectionFacts facts = readConnectionFacts(*server.coordinator(), server.settingsManager().get());
  ASSERT_FALSE(facts.certificateFingerprint.empty());
  ASSERT_EQ(facts.webSocketPort, port);

  const std::string command =
      fmt::format("'{}' '{}/tests/e2e/guide_client.py' --proto '{}/proto/marquelle.proto' --protoc '{}' --port {} "
                  "--fingerprint {} --password 'guide pass' 2>&1",
                  MARQUELLE_PYTHON3, MARQUELLE_SOURCE_DIR, MARQUELLE_SOURCE_DIR, MARQUELLE_PROTOC, port,
                  facts.certificateFingerprint);
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[4096];
  while (const std::size_t read = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, read);
  const int status = ::pclose(pipe);
  std::printf("%s", output.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("\nhls: "), std::string::npos) << output;
  EXPECT_NE(output.find("\npolling: "), std::string::npos) << output;
  EXPECT_NE(output.find("\nOK\n"), std::string::npos) << output;
  server.stop();
}

}  // namespace
}  // namespace marquelle
