#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ServerStart.h"
#include "WebSocketTestClient.h"
#include "config/DevicesManager.h"
#include "config/LocationsManager.h"
#include "config/ServerConfiguration.h"
#include "config/SettingsManager.h"
#include "composition/ServerComposition.h"
#include "platform/UserDefaults.h"
#include "server/NetworkingCoordinator.h"
#include "store/SQLiteDataStore.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WebSocketTestClient;

void writeFile(const fs::path& file, std::size_t bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(bytes, 'x');
}

// Library rows for two items of the folder, stored under their virtual paths as the scanner does.
void seedLibrary(SQLiteDataStore& store) {
  Movie film;
  film.title = "A Film";
  film.year = 2001;
  const Movie storedFilm = store.write().createMovie(film);
  MediaFile file;
  file.path = "/Media/Film (2001).mkv";
  store.write().linkMovieToFile(*storedFilm.id, *store.write().createOrGetFile(file).id);

  Movie discFilm;
  discFilm.title = "Disc Film";
  discFilm.year = 1999;
  const Movie storedDisc = store.write().createMovie(discFilm);
  MediaFile disc;
  disc.path = "/Media/Disc#bdmv";
  store.write().linkMovieToFile(*storedDisc.id, *store.write().createOrGetFile(disc).id);
}

MessageEnvelope loginRequest(const std::string& password) {
  MessageEnvelope envelope;
  envelope.mutable_login_request()->set_password(password);
  envelope.mutable_login_request()->set_device_name("E2E Phone");
  envelope.mutable_login_request()->set_device_identifier("E2E-DEVICE");
  return envelope;
}

MessageEnvelope listRequest(const std::string& path) {
  MessageEnvelope envelope;
  envelope.mutable_list_directory_request()->set_path(path);
  return envelope;
}

// The composed server on an ephemeral port in a private home, reached over TLS like a client app.
TEST(ServerEndToEndTest, LogsInAndBrowsesOverTls) {
  testing::TempHome home;
  const fs::path media = home.root() / "Media";
  writeFile(media / "Film (2001).mkv", 1234);
  writeFile(media / "clip.mp4", 10);
  writeFile(media / "Music" / "song.flac", 20);
  writeFile(media / "Extras" / "making-of.mkv", 30);
  // A minimal disc folder: BDMV/index.bdmv and BDMV/STREAM with one stream file.
  writeFile(media / "Disc" / "BDMV" / "index.bdmv", 100);
  writeFile(media / "Disc" / "BDMV" / "STREAM" / "00000.m2ts", 4000);
  writeFile(media / ".hidden", 5);

  // HLS and HTTP polling on ports of their own, so the login answer can name them.
  const std::uint16_t hlsPort = testing::freePort();
  const std::uint16_t pollPort = testing::freePort();
  home.defaults()->set(ServerConfiguration::kHLSEnabledKey, true);
  home.defaults()->set(ServerConfiguration::kHLSPortKey, hlsPort);
  home.defaults()->set(ServerConfiguration::kHTTPPollEnabledKey, true);
  home.defaults()->set(ServerConfiguration::kHTTPPollPortKey, pollPort);

  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 2});
  server.settingsManager()->setPassword("open sesame");
  server.locationsManager()->addLocation(media.string());
  server.start();
  ASSERT_NE(server.dataStore(), nullptr);
  seedLibrary(*server.dataStore());
  const std::uint16_t port = testing::waitForWebSocketPort(server);
  // The HLS and polling listeners start right after the WebSocket one.
  for (const auto giveUp = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
       (!(server.coordinator()->hlsServer() && server.coordinator()->httpPollServer())) && std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(50ms);
  }

  WebSocketTestClient client(port);

  // Nothing but login before logging in.
  MessageEnvelope answer = client.request(listRequest("/"));
  EXPECT_EQ(answer.list_directory_response().error_message(), "Authentication required");
  EXPECT_EQ(answer.list_directory_response().entries_size(), 0);

  // A wrong password is refused at once: the server holds back no first attempt of an address (as
  // it logs each time it does); the next attempt from the address waits a second.
  testing::LogCapture log;
  answer = client.request(loginRequest("wrong"));
  EXPECT_EQ(log.count("Throttling auth response"), 0u) << "the first attempt was held back";
  EXPECT_FALSE(answer.login_response().success());
  EXPECT_EQ(answer.login_response().error_message(), "Invalid password");
  EXPECT_EQ(answer.login_response().wss_port(), 0u);

  const auto started = std::chrono::steady_clock::now();
  answer = client.request(loginRequest("open sesame"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 950ms);
  EXPECT_EQ(log.count(": 1.0s delay (attempt 1)"), 1u);
  ASSERT_TRUE(answer.login_response().success()) << answer.login_response().error_message();
  EXPECT_FALSE(answer.login_response().server_name().empty());
  EXPECT_EQ(answer.login_response().wss_port(), port);
  EXPECT_EQ(answer.login_response().plain_ws_port(), 0u);
  // The listeners that run are named; the plain WebSocket is off by default.
  EXPECT_EQ(answer.login_response().hls_port(), hlsPort);
  EXPECT_EQ(answer.login_response().http_poll_port(), pollPort);
  EXPECT_EQ(server.devicesManager()->devices().size(), 1u);

  answer = client.request(listRequest("/"));
  const ListDirectoryResponse& roots = answer.list_directory_response();
  ASSERT_TRUE(roots.error_message().empty());
  ASSERT_EQ(roots.entries_size(), 1);
  EXPECT_EQ(roots.entries(0).name(), "Media");
  EXPECT_EQ(roots.entries(0).path(), "/Media");
  EXPECT_TRUE(roots.entries(0).is_directory());

  answer = client.request(listRequest("/Media"));
  const ListDirectoryResponse& folder = answer.list_directory_response();
  ASSERT_TRUE(folder.error_message().empty()) << folder.error_message();
  ASSERT_EQ(folder.entries_size(), 5);
  EXPECT_EQ(folder.entries(0).name(), "Extras");
  EXPECT_TRUE(folder.entries(0).is_directory());
  EXPECT_EQ(folder.entries(1).name(), "Music");
  EXPECT_EQ(folder.entries(2).name(), "clip.mp4");
  EXPECT_EQ(folder.entries(2).media_type(), MEDIA_TYPE_VIDEO);
  EXPECT_EQ(folder.entries(3).name(), "Disc");
  EXPECT_EQ(folder.entries(3).path(), "/Media/Disc#bdmv");
  EXPECT_FALSE(folder.entries(3).is_directory());
  EXPECT_EQ(folder.entries(3).size_bytes(), 4100);
  EXPECT_EQ(folder.entries(3).metadata_title(), "Disc Film (1999)");
  EXPECT_EQ(folder.entries(4).name(), "Film (2001).mkv");
  EXPECT_EQ(folder.entries(4).size_bytes(), 1234);
  EXPECT_EQ(folder.entries(4).metadata_title(), "A Film (2001)");
  EXPECT_GT(folder.entries(4).movie_id(), 0);

  answer = client.request(listRequest("/Media/Music"));
  ASSERT_EQ(answer.list_directory_response().entries_size(), 1);
  EXPECT_EQ(answer.list_directory_response().entries(0).media_type(), MEDIA_TYPE_AUDIO);

  server.stop();
}

}  // namespace
}  // namespace marquelle
