#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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
  for (const auto giveUp = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
       (port == 0) && std::chrono::steady_clock::now() < giveUp;) {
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
    const MessageEnvelope envelope = client.receive();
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

// The switch, the photo folder setting and access are one live state: clients see each change
// without a restart of the server.
TEST(PhotosEndToEndTest, TheSwitchTheFolderAndAccessTakeEffectWhileServing) {
  testing::TempHome home;
  const fs::path later = home.root() / "Photos Later";
  home.defaults()->set(PhotosManager::kFolderKey, later.string());
  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 2});
  server.settingsManager()->setPassword("open sesame");
  server.start();
  std::uint16_t port = 0;
  for (const auto giveUp = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
       (port == 0) && std::chrono::steady_clock::now() < giveUp;) {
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
  const auto rootListing = [&] {
    MessageEnvelope envelope;
    envelope.mutable_list_directory_request()->set_path("/__photos__");
    return client.request(envelope).list_directory_response();
  };
  const auto albumTitles = [&] {
    std::vector<std::string> names;
    const ListDirectoryResponse listing = rootListing();
    for (const DirectoryEntry& entry : listing.entries()) {
      if (entry.is_directory()) names.push_back(entry.name());
    }
    return names;
  };
  // Asks again until the answer changes to what is wanted (the access watch looks every 2 s).
  const auto eventually = [&](const std::function<bool()>& wanted) {
    for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
      if (wanted()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return wanted();
  };
  const std::string off = "iCloud Photos is not enabled or not authorized";
  EXPECT_EQ(rootListing().error_message(), off);

  // The switch, as the Library screen turns it on; the folder does not exist yet.
  PhotosManager& photos = *server.photosManager();
  photos.setEnabled(true);
  EXPECT_EQ(photos.requestAuthorization(), PhotosAuthorizationStatus::denied);
  EXPECT_EQ(rootListing().error_message(), off);

  // The folder made while serving: clients are served without a restart.
  testing::writePhoto(later / "Harbour" / "boats.jpg", testing::PhotoSpec{});
  EXPECT_TRUE(eventually([&] { return rootListing().error_message().empty(); }));
  EXPECT_EQ(albumTitles().front(), "Harbour");

  // The folder setting changed by whoever writes it: the new folder is served at once.
  const testing::PhotoFolder pictures = testing::makePhotoFolder(home.root() / "Pictures");
  home.defaults()->set(PhotosManager::kFolderKey, pictures.root.string());
  const std::vector<std::string> titles = albumTitles();
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Harbour"), 0);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Trip 10"), 1);

  // The folder gone: refused again; the switch off: refused at once.
  fs::rename(pictures.root, home.root() / "Moved");
  EXPECT_TRUE(eventually([&] { return rootListing().error_message() == off; }));
  fs::rename(home.root() / "Moved", pictures.root);
  EXPECT_TRUE(eventually([&] { return rootListing().error_message().empty(); }));
  photos.setEnabled(false);
  EXPECT_EQ(rootListing().error_message(), off);
  EXPECT_EQ(home.defaults()->boolValue(PhotosManager::kEnabledKey), false);
  server.stop();
}

}  // namespace
}  // namespace marquelle
