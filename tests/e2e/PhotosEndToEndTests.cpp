#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "WebSocketTestClient.h"
#include "composition/ServerComposition.h"
#include "config/SettingsManager.h"
#include "photos/PhotosManager.h"
#include "platform/UserDefaults.h"
#include "support/PhotoFolderFixture.h"
#include "support/TempHome.h"

// The photo library over a real TLS WebSocket against the composed server and a generated photo folder.

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WebSocketTestClient;

TEST(PhotosEndToEndTest, BrowsesThePhotoFolderAndPlaysAPhotoVideo) {
  testing::TempHome home;
  // A stale export from an earlier run is cleared at start-up.
  const fs::path exports = home.dataHome() / "Marquelle" / "temp-photos";
  fs::create_directories(exports);
  std::ofstream(exports / "stale.mov") << "old";
  const testing::PhotoFolder folder = testing::makePhotoFolder(home.root() / "Pictures");
  home.defaults()->set(PhotosManager::kEnabledKey, true);

  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 2});
  EXPECT_FALSE(fs::exists(exports / "stale.mov"));
  ASSERT_TRUE(server.photosManager());
  EXPECT_EQ(server.photosManager()->photoFolder(), folder.root);  // the default: ~/Pictures
  server.settingsManager()->setPassword("open sesame");
  server.start();
  std::uint16_t port = 0;
  for (int i = 0; i < 200 && port == 0; ++i) {
    port = server.webSocketPort().value_or(0);
    if (port == 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(port, 0);
  WebSocketTestClient client(port);
  MessageEnvelope login;
  login.mutable_login_request()->set_password("open sesame");
  login.mutable_login_request()->set_device_name("E2E Phone");
  login.mutable_login_request()->set_device_identifier("E2E-DEVICE");
  ASSERT_TRUE(client.request(login).login_response().success());

  auto list = [&](const std::string& path) {
    MessageEnvelope envelope;
    envelope.mutable_list_directory_request()->set_path(path);
    return client.request(envelope).list_directory_response();
  };
  std::string videosPath;
  const ListDirectoryResponse root = list("/__photos__");
  for (const DirectoryEntry& entry : root.entries()) {
    if (entry.name() == "Videos") videosPath = entry.path();
  }
  ASSERT_FALSE(videosPath.empty());
  const ListDirectoryResponse videos = list(videosPath);
  ASSERT_EQ(videos.total_count(), 2);
  std::string clipPath;
  for (const DirectoryEntry& entry : videos.entries()) {
    if (entry.name() == "clip.mp4") clipPath = entry.path();
  }
  ASSERT_FALSE(clipPath.empty());

  MessageEnvelope start;
  start.set_request_id("start-photo");
  start.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  start.mutable_start_playback_request()->set_path(clipPath);
  start.mutable_start_playback_request()->set_subtitle_track_index(-1);
  client.send(start);
  std::string sessionID;
  bool streamed = false;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until && (sessionID.empty() || !streamed);) {
    const MessageEnvelope envelope = client.receive(20s);
    if (envelope.has_start_playback_response()) {
      ASSERT_EQ(envelope.start_playback_response().error_message(), "");
      sessionID = envelope.start_playback_response().session_id();
    } else if (envelope.has_video_frame_data()) {
      streamed = true;
    }
  }
  EXPECT_FALSE(sessionID.empty());
  EXPECT_TRUE(streamed);
  // The video plays from its copy in the private export folder.
  ASSERT_TRUE(fs::is_directory(exports));
  EXPECT_EQ(fs::status(exports).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(std::distance(fs::directory_iterator(exports), fs::directory_iterator()), 1);
  server.stop();
}

}  // namespace
}  // namespace marquelle
