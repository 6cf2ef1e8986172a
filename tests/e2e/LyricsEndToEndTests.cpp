/*
 * Checks that a client asking for the lyrics of a library file gets timed lines fetched over HTTPS
 * from a local fake server. The fake's address goes into the defaults and its certificate into the
 * HTTP client before the server is composed. The song is written straight to the store once the
 * server has started, so no scan or media file is needed. After logging in, the client sends one
 * request, and the test checks both the reply and the HTTP request that the fake received.
 */
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "ServerStart.h"
#include "WebSocketTestClient.h"
#include "composition/ServerComposition.h"
#include "config/SettingsManager.h"
#include "platform/UserDefaults.h"
#include "providers/HttpClient.h"
#include "providers/ProviderManager.h"
#include "store/SQLiteDataStore.h"
#include "support/FakeHttpServer.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedResponse;
using testing::WebSocketTestClient;

// A song as the scanner stores it: artist, album, song, and its file under the virtual path.
void addSong(SQLiteDataStore& store, const std::string& virtualPath) {
  Artist artist;
  artist.name = "The Band";
  // The create calls return the stored record with its id filled in; the album needs the artist's
  // id, and the song needs both, so the order matters.
  const Artist storedArtist = store.write().createArtist(artist);
  Album album;
  album.title = "First Album";
  album.artistId = *storedArtist.id;
  const Album storedAlbum = store.write().createAlbum(album);
  Song song;
  song.title = "Hello";
  song.artistId = *storedArtist.id;
  song.albumId = *storedAlbum.id;
  song.durationSeconds = 183.6;
  const Song storedSong = store.write().createSong(song);
  MediaFile file;
  file.path = virtualPath;
  // A lyrics request carries only a file path, so this link is what ties that path to the song's
  // title, artist, album and duration.
  store.write().linkSongToFile(*storedSong.id, *store.write().createOrGetFile(file).id);
}

// The composed server over TLS, a logged-in client and a local stand-in for LRCLib.
TEST(LyricsEndToEndTest, ASongInTheLibraryGetsItsTimedLines) {
  testing::TempHome home;
  testing::FakeHttpServer lrclib(testing::FakeHttpServer::Scheme::https);
  lrclib.on("GET", "/api/get",
            ScriptedResponse::json(R"({"trackName":"Hello","artistName":"The Band","duration":183.0,)"
                                   R"("syncedLyrics":"[ar:The Band]\n[00:12.34]Hello\n[00:15.00]","plainLyrics":"Hello"})"));
  home.defaults()->set(ProviderEndpoints::kLrclibServiceKey, lrclib.baseUrl());

  HttpClient::Options httpOptions;
  // The fake's own certificate serves as the CA file, so the client can verify the TLS connection
  // to it.
  httpOptions.caCertificateFile = lrclib.certificateFile();
  ServerComposition server(ServerComposition::Options{
      .port = 0, .ioThreads = 2, .blockingThreads = 2, .httpClient = std::make_shared<HttpClient>(httpOptions)});
  server.settingsManager()->setPassword("open sesame");
  server.providerManager()->addProvider({"5E1F2A3B-0000-4000-8000-00000000000C", ProviderType::lrclib, ""});
  server.start();
  // Stops the test here on a null store, which the next line dereferences.
  ASSERT_NE(server.dataStore(), nullptr);
  addSong(*server.dataStore(), "/Music/hello.mp3");

  WebSocketTestClient client(testing::waitForWebSocketPort(server));
  MessageEnvelope login;
  login.mutable_login_request()->set_password("open sesame");
  login.mutable_login_request()->set_device_name("E2E Phone");
  login.mutable_login_request()->set_device_identifier("E2E-DEVICE");
  ASSERT_TRUE(client.request(login).login_response().success());

  MessageEnvelope request;
  request.mutable_lyrics_request()->set_file_path("/Music/hello.mp3");
  const MessageEnvelope answer = client.request(request);
  ASSERT_TRUE(answer.has_lyrics_response());
  const LyricsResponse& lyrics = answer.lyrics_response();
  ASSERT_EQ(lyrics.error_message(), "");
  EXPECT_TRUE(lyrics.has_synced());
  // The fake sends three bracketed tags but two lines are expected: [ar:The Band] holds no time
  // and yields none, while [00:15.00] counts although no text follows it.
  ASSERT_EQ(lyrics.synced_lines_size(), 2);
  EXPECT_DOUBLE_EQ(lyrics.synced_lines(0).time_seconds(), 12.34);
  EXPECT_EQ(lyrics.synced_lines(0).text(), "Hello");
  EXPECT_DOUBLE_EQ(lyrics.synced_lines(1).time_seconds(), 15.0);
  EXPECT_EQ(lyrics.synced_lines(1).text(), "");
  EXPECT_EQ(lyrics.plain_lyrics(), "Hello");
  EXPECT_EQ(lyrics.source(), "lrclib");

  const auto requests = lrclib.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Spaces are sent as %20, and the stored 183.6 seconds become 183: the fraction is cut, as
  // rounding would give 184.
  EXPECT_EQ(requests[0].target, "/api/get?artist_name=The%20Band&track_name=Hello&album_name=First%20Album&duration=183");
  EXPECT_EQ(requests[0].header("User-Agent"), "Marquelle/1.0");
  server.stop();
}

}  // namespace
}  // namespace marquelle
