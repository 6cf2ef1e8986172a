#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ServerStart.h"
#include "WebSocketTestClient.h"
#include "composition/ServerComposition.h"
#include "config/ServerConfiguration.h"
#include "config/SettingsManager.h"
#include "photos/PhotosManager.h"
#include "platform/UserDefaults.h"
#include "media/MediaTestSupport.h"
#include "support/FreePort.h"
#include "support/MediaFixtures.h"
#include "support/PhotoFolderFixture.h"
#include "support/RedCornerPictures.h"
#include "support/TempHome.h"

// The photo library over a real TLS WebSocket against the composed server and a generated photo folder.

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WebSocketTestClient;

// Starts the server with the tests' password and logs a client in; none when the login fails.
std::unique_ptr<WebSocketTestClient> startAndLogIn(ServerComposition& server) {
  server.settingsManager()->setPassword("open sesame");
  server.start();
  auto client = std::make_unique<WebSocketTestClient>(testing::waitForWebSocketPort(server));
  MessageEnvelope login;
  login.mutable_login_request()->set_password("open sesame");
  login.mutable_login_request()->set_device_name("E2E Phone");
  login.mutable_login_request()->set_device_identifier("E2E-DEVICE");
  if (!client->request(login).login_response().success()) return nullptr;
  return client;
}

// The entries of the photo library's folder `path`, as a client lists them.
ListDirectoryResponse list(WebSocketTestClient& client, const std::string& path) {
  MessageEnvelope envelope;
  envelope.mutable_list_directory_request()->set_path(path);
  return client.request(envelope).list_directory_response();
}

// The listing of the library's "Videos" album; an empty one with an error when there is none.
ListDirectoryResponse videosAlbum(WebSocketTestClient& client) {
  const ListDirectoryResponse root = list(client, "/__photos__");
  for (const DirectoryEntry& entry : root.entries()) {
    if (entry.name() == "Videos") return list(client, entry.path());
  }
  ListDirectoryResponse none;
  none.set_error_message("no Videos album");
  return none;
}

// Asks the server to play `path` in H.264, as a client that prefers HLS when `preferHLS`.
void startPlayback(WebSocketTestClient& client, const std::string& path, bool preferHLS = false) {
  MessageEnvelope start;
  start.set_request_id(preferHLS ? "start-photo-hls" : "start-photo");
  start.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  start.mutable_start_playback_request()->set_path(path);
  start.mutable_start_playback_request()->set_subtitle_track_index(-1);
  start.mutable_start_playback_request()->set_codec_preference(CODEC_PREFERENCE_H264);
  start.mutable_start_playback_request()->set_prefer_hls(preferHLS);
  client.send(start);
}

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
  const std::unique_ptr<WebSocketTestClient> loggedIn = startAndLogIn(server);
  ASSERT_TRUE(loggedIn);
  WebSocketTestClient& client = *loggedIn;

  const ListDirectoryResponse videos = videosAlbum(client);
  ASSERT_EQ(videos.error_message(), "");
  ASSERT_EQ(videos.total_count(), 2);
  std::string clipPath;
  for (const DirectoryEntry& entry : videos.entries()) {
    if (entry.name() == "clip.mp4") clipPath = entry.path();
  }
  ASSERT_FALSE(clipPath.empty());

  startPlayback(client, clipPath);
  std::string sessionID;
  bool streamed = false;
  for (const auto giveUp = std::chrono::steady_clock::now() + testing::kHangCap;
       std::chrono::steady_clock::now() < giveUp && (sessionID.empty() || !streamed);) {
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

// A phone's video held upright, as phones write one (the pictures stored on their side, a display
// matrix turning them a quarter), plays upright from the photo library: pushed at its portrait
// size, the first picture a player's decoder makes of the stream has the red corner at the top
// left.
TEST(PhotosEndToEndTest, APhoneVideoHeldUprightPlaysUpright) {
  if (!testing::programAvailable("ffmpeg")) GTEST_SKIP() << "the phone video is made with ffmpeg";
  testing::TempHome home;
  const fs::path folder = home.root() / "Pictures" / "Phone";
  fs::create_directories(folder);
  const fs::path film =
      testing::phoneFilm("phone-upright.mp4", 360, 640, testing::PhoneTurn::quarterAnticlockwise);
  fs::copy_file(film, folder / "upright.mp4");
  {
    SCOPED_TRACE("the video as a player shows it");
    testing::expectRedTopLeftCorner(testing::firstPictureByFfmpeg(film.string(), "photo-source"), "source",
                                    360.0 / 640.0);
  }
  home.defaults()->set(PhotosManager::kEnabledKey, true);
  // The HLS listener on, as a client that prefers HLS would find it.
  home.defaults()->set(ServerConfiguration::kHLSEnabledKey, true);
  home.defaults()->set(ServerConfiguration::kHLSPortKey, testing::freePort());
  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 2});
  const std::unique_ptr<WebSocketTestClient> loggedIn = startAndLogIn(server);
  ASSERT_TRUE(loggedIn);
  WebSocketTestClient& client = *loggedIn;
  const ListDirectoryResponse videos = videosAlbum(client);
  ASSERT_EQ(videos.error_message(), "");
  ASSERT_EQ(videos.entries_size(), 1);
  const std::string path = videos.entries(0).path();

  // A photo video plays pushed whatever the client prefers (the library's videos play over HLS
  // when asked): upright either way.
  for (const bool preferHLS : {false, true}) {
    SCOPED_TRACE(preferHLS ? "HLS preferred" : "pushed");
    startPlayback(client, path, preferHLS);
    std::string sessionID;
    std::vector<MessageEnvelope> stream;  // what came besides the answer, of this session or the last
    const auto ofThisSession = [&](auto has) {
      return std::count_if(stream.begin(), stream.end(),
                           [&](const MessageEnvelope& e) { return e.correlation_id() == sessionID && has(e); });
    };
    const auto isFrame = [](const MessageEnvelope& e) { return e.has_video_frame_data(); };
    // The first second of pictures: the first decodes on its own, the rest show the stream goes on.
    for (const auto giveUp = std::chrono::steady_clock::now() + testing::kHangCap;
         std::chrono::steady_clock::now() < giveUp && (sessionID.empty() || ofThisSession(isFrame) < 30);) {
      MessageEnvelope envelope = client.receive();
      if (envelope.has_start_playback_response()) {
        ASSERT_EQ(envelope.start_playback_response().error_message(), "");
        EXPECT_EQ(envelope.start_playback_response().hls_url(), "");
        sessionID = envelope.start_playback_response().session_id();
      } else {
        stream.push_back(std::move(envelope));
      }
    }
    std::optional<StreamInitialization> initialization;
    std::vector<VideoFrameData> frames;
    for (const MessageEnvelope& envelope : stream) {
      if (envelope.correlation_id() != sessionID) continue;
      if (envelope.has_stream_initialization()) initialization = envelope.stream_initialization();
      if (envelope.has_video_frame_data()) frames.push_back(envelope.video_frame_data());
    }
    ASSERT_FALSE(sessionID.empty());
    ASSERT_TRUE(initialization.has_value());
    EXPECT_EQ(fmt::format("{}x{}", initialization->width(), initialization->height()), "360x640");
    ASSERT_FALSE(frames.empty());
    std::string wrapError;
    const std::vector<std::string> units = testing::annexBAccessUnits(*initialization, frames, wrapError);
    ASSERT_EQ(wrapError, "");
    const std::optional<testing::RgbPicture> first = testing::firstPictureOfH264(units, "photo-pushed");
    testing::expectRedTopLeftCorner(first, "first pushed picture");
    if (first) {
      EXPECT_EQ(fmt::format("{}x{}", first->width, first->height), "360x640");
    }
    MessageEnvelope stop;
    stop.mutable_stop_playback_request()->set_session_id(sessionID);
    client.request(stop);
  }
  server.stop();
}

// The switch, the photo folder setting and access are one live state: clients see each change
// without a restart of the server.
TEST(PhotosEndToEndTest, TheSwitchTheFolderAndAccessTakeEffectWhileServing) {
  testing::TempHome home;
  const fs::path later = home.root() / "Photos Later";
  home.defaults()->set(PhotosManager::kFolderKey, later.string());
  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 2});
  const std::unique_ptr<WebSocketTestClient> loggedIn = startAndLogIn(server);
  ASSERT_TRUE(loggedIn);
  WebSocketTestClient& client = *loggedIn;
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
    for (const auto giveUp = std::chrono::steady_clock::now() + testing::kHangCap;
         std::chrono::steady_clock::now() < giveUp;) {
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
