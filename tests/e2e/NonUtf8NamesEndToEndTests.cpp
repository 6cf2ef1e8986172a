#include <clocale>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HLSPlayback.h"
#include "ServerStart.h"
#include "WebSocketTestClient.h"
#include "composition/ServerComposition.h"
#include "config/LocationsManager.h"
#include "config/ServerConfiguration.h"
#include "config/SettingsManager.h"
#include "library/LibraryScanner.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"
#include "server/NetworkingCoordinator.h"
#include "store/SQLiteDataStore.h"
#include "support/BlurayFixtures.h"
#include "support/FreePort.h"
#include "support/MediaFixtures.h"
#include "support/TempHome.h"
#include "support/HangCap.h"

// Files whose names are not UTF-8 (Latin-1 names from old archives, in a file's name or in a
// folder's), reached through the composed server by the names its answers give them, whatever
// the server's locale.

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WebSocketTestClient;

template <typename Setter>
MessageEnvelope make(Setter set) {
  MessageEnvelope envelope;
  set(envelope);
  return envelope;
}

MessageEnvelope loginRequest() {
  return make([](MessageEnvelope& e) {
    e.mutable_login_request()->set_password("open sesame");
    e.mutable_login_request()->set_device_name("Old Archive Phone");
    e.mutable_login_request()->set_device_identifier("E2E-LATIN1");
  });
}

// The locale the whole server runs under, set before it starts.
void useLocale(const std::string& name) {
  ::setenv("LC_ALL", name.c_str(), 1);
  ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr) << name;
}

class NonUtf8NamesEndToEndTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    useLocale(GetParam());
    media_ = home_.root() / "Media";
    fs::create_directories(media_ / "Br\xFC" "der");
    fs::create_directories(media_ / "Chanson fran\xE7" "aise");
    // Two Latin-1 names that differ only in their one non-UTF-8 byte, holding different films.
    fs::copy_file(testing::h264AacMp4(), media_ / "Caf\xE9 latin1.mp4");
    fs::copy_file(testing::h264AacMp4Long(), media_ / "Caf\xE8 latin1.mp4");
    fs::copy_file(testing::h264AacMp4(), media_ / "Br\xFC" "der" / "film.mp4");
    // A song without a picture of its own, and its album's cover beside it.
    testing::MediaFixtureSpec song;
    song.pipeline = testing::audioTestSource(2.0, 44100, 2) + " ! audioconvert ! lamemp3enc ! id3v2mux";
    song.tags = {{"title", "Chanson"}, {"artist", "Chanteuse"}, {"album", "\xC3\x89t\xC3\xA9"}, {"track-number", "1"}};
    fs::copy_file(testing::mediaFixture("plain-song.mp3", song), media_ / "Chanson fran\xE7" "aise" / "chanson \xE9t\xE9.mp3");
    std::ofstream(media_ / "Chanson fran\xE7" "aise" / "cover.jpg") << testing::testJpeg(80, 60);
    fs::copy(testing::blurayDiscFixture(), media_ / "Disque \xE9t\xE9", fs::copy_options::recursive);

    home_.defaults()->set(ServerConfiguration::kHLSEnabledKey, true);
    home_.defaults()->set(ServerConfiguration::kHLSPortKey, testing::freePort());
    server_ = std::make_unique<ServerComposition>(
        ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 4});
    server_->settingsManager()->setPassword("open sesame");
    server_->locationsManager()->addLocation(media_.string());
    server_->start();
    client_ = std::make_unique<WebSocketTestClient>(testing::waitForWebSocketPort(*server_));
    ASSERT_TRUE(client_->request(loginRequest()).login_response().success());
  }

  void TearDown() override {
    client_.reset();
    if (server_) server_->stop();
  }

  ListDirectoryResponse list(const std::string& path) {
    return client_->request(make([&](MessageEnvelope& e) { e.mutable_list_directory_request()->set_path(path); }))
        .list_directory_response();
  }

  // The entry of `folder`'s listing whose name starts with `start` and ends with `end`; the name
  // must be text a client can keep, and the entry's path its folder's path and that name.
  DirectoryEntry entry(const ListDirectoryResponse& folder, std::string_view start, std::string_view end) {
    std::vector<DirectoryEntry> found;
    for (const DirectoryEntry& item : folder.entries()) {
      if (item.name().starts_with(start) && item.name().ends_with(end)) found.push_back(item);
    }
    EXPECT_EQ(found.size(), 1u) << start << "..." << end << " in " << folder.path();
    if (found.empty()) return {};
    EXPECT_TRUE(text::isValidUtf8(found.front().name()));
    const std::string expected = folder.path() + "/" + found.front().name();
    EXPECT_TRUE(found.front().path() == expected || found.front().path() == expected + "#bdmv") << found.front().path();
    return found.front();
  }

  FileMetadataResponse metadata(const std::string& path) {
    return client_->request(make([&](MessageEnvelope& e) { e.mutable_file_metadata_request()->set_path(path); }))
        .file_metadata_response();
  }

  ThumbnailResponse thumbnail(const std::string& path, double offset = 0.5) {
    return client_
        ->request(make([&](MessageEnvelope& e) {
          ThumbnailRequest* request = e.mutable_thumbnail_request();
          request->set_path(path);
          request->set_offset_seconds(offset);
          request->set_max_width(160);
          request->set_max_height(120);
          request->set_quality(70);
        }))
        .thumbnail_response();
  }

  struct Played {
    std::string error;
    std::string sessionID;
    std::string hlsURL;
    bool initialized = false;
    int videoFrames = 0;
    int audioMessages = 0;
  };
  // Starts playback of `path` and reads the stream until it carries the initialization and a
  // frame (a picture, or samples for an audio file), then stops it. An HLS session is left playing
  // for the caller's player (stop() ends it).
  Played play(const std::string& path, bool audioOnly = false, bool preferHLS = false) {
    Played played;
    client_->send(make([&](MessageEnvelope& e) {
      e.set_request_id("start-" + path);
      e.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
      e.mutable_start_playback_request()->set_path(path);
      e.mutable_start_playback_request()->set_subtitle_track_index(-1);
      e.mutable_start_playback_request()->set_prefer_hls(preferHLS);
    }));
    std::string& sessionID = played.sessionID;
    for (const auto until = std::chrono::steady_clock::now() + marquelle::testing::kHangCap; std::chrono::steady_clock::now() < until;) {
      const MessageEnvelope envelope = client_->receive();
      if (envelope.has_start_playback_response()) {
        played.error = envelope.start_playback_response().error_message();
        played.hlsURL = envelope.start_playback_response().hls_url();
        sessionID = envelope.start_playback_response().session_id();
        if (!played.error.empty() || preferHLS) break;
      }
      played.initialized |= envelope.has_stream_initialization();
      played.videoFrames += envelope.has_video_frame_data() ? 1 : 0;
      played.audioMessages += envelope.has_audio_sample_data() ? 1 : 0;
      if (!sessionID.empty() && played.initialized && (audioOnly ? played.audioMessages : played.videoFrames) > 0) {
        break;
      }
    }
    if (!preferHLS) stop(sessionID);
    return played;
  }

  void stop(const std::string& sessionID) {
    if (sessionID.empty()) return;
    client_->request(make([&](MessageEnvelope& e) { e.mutable_stop_playback_request()->set_session_id(sessionID); }));
  }

  testing::TempHome home_;
  fs::path media_;
  std::unique_ptr<ServerComposition> server_;
  std::unique_ptr<WebSocketTestClient> client_;
};

// Each Latin-1 file is listed under a name of its own and is described, pictured and played by
// the path the listing gives; so is a file in a folder whose own name is Latin-1.
TEST_P(NonUtf8NamesEndToEndTest, ListedNamesReachTheirFiles) {
  const ListDirectoryResponse media = list("/Media");
  ASSERT_EQ(media.error_message(), "");
  std::vector<std::string> paths;
  for (const DirectoryEntry& item : media.entries()) {
    if (!item.name().starts_with("Caf")) continue;
    paths.push_back(item.path());
    EXPECT_TRUE(text::isValidUtf8(item.name()) && item.path() == "/Media/" + item.name()) << item.path();
  }
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(paths[0], paths[1]);

  // Each path reaches its own file: the 2 s clip and the 20 s film.
  std::vector<double> durations;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const FileMetadataResponse described = metadata(path);
    ASSERT_EQ(described.error_message(), "");
    EXPECT_EQ(described.path(), path);
    EXPECT_EQ(described.video_tracks_size(), 1);
    durations.push_back(described.duration_seconds());

    const ThumbnailResponse picture = thumbnail(path);
    EXPECT_EQ(picture.error_message(), "");
    EXPECT_EQ(picture.path(), path);
    EXPECT_EQ(picture.image_data().substr(0, 2), "\xFF\xD8");  // a JPEG

    const Played played = play(path);
    EXPECT_EQ(played.error, "");
    EXPECT_TRUE(played.initialized);
    EXPECT_GT(played.videoFrames, 0);
  }
  std::sort(durations.begin(), durations.end());
  EXPECT_NEAR(durations[0], 2.0, 0.3);
  EXPECT_NEAR(durations[1], 20.0, 0.5);

  // A folder whose name is Latin-1: listed, opened, and its film reached.
  const DirectoryEntry brothers = entry(media, "Br", "der");
  EXPECT_TRUE(brothers.is_directory());
  const ListDirectoryResponse inside = list(brothers.path());
  ASSERT_EQ(inside.error_message(), "");
  const DirectoryEntry film = entry(inside, "film", ".mp4");
  EXPECT_EQ(metadata(film.path()).error_message(), "");
  EXPECT_EQ(thumbnail(film.path()).image_data().substr(0, 2), "\xFF\xD8");
  const Played played = play(film.path());
  EXPECT_EQ(played.error, "");
  EXPECT_GT(played.videoFrames, 0);
}

// The other roads to a file: an HLS start (played through hlsdemux as a player would), an audio
// file in a Latin-1 folder, a batch of frames, and a disc whose folder name is Latin-1.
TEST_P(NonUtf8NamesEndToEndTest, EveryPlaybackAndPictureRoadTakesTheListedName) {
  const ListDirectoryResponse media = list("/Media");
  const DirectoryEntry brothers = entry(media, "Br", "der");
  const std::string film = entry(list(brothers.path()), "film", ".mp4").path();
  ASSERT_FALSE(film.empty());

  const Played hls = play(film, false, true);
  ASSERT_EQ(hls.error, "");
  ASSERT_FALSE(hls.hlsURL.empty());
  // The address names this machine by its host name; the test player stays on the loopback.
  const std::size_t port = hls.hlsURL.find(':', std::string_view("http://").size());
  ASSERT_NE(port, std::string::npos) << hls.hlsURL;
  const testing::PlayedHLS watched = testing::playWithHlsDemux("http://127.0.0.1" + hls.hlsURL.substr(port), true);
  EXPECT_EQ(watched.error, "");
  EXPECT_GT(watched.videoFrames, 0);
  stop(hls.sessionID);

  const DirectoryEntry chanson = entry(media, "Chanson fran", "aise");
  const DirectoryEntry song = entry(list(chanson.path()), "chanson ", ".mp3");
  const Played heard = play(song.path(), true);
  EXPECT_EQ(heard.error, "");
  EXPECT_TRUE(heard.initialized);
  EXPECT_GT(heard.audioMessages, 0);

  client_->send(make([&](MessageEnvelope& e) {
    e.set_request_id("batch");
    e.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
    BatchThumbnailRequest* request = e.mutable_batch_thumbnail_request();
    request->set_path(film);
    for (const double offset : {0.2, 1.0, 1.6}) request->add_offset_seconds(offset);
    request->set_max_width(160);
    request->set_max_height(120);
    request->set_quality(70);
  }));
  int images = 0;
  for (bool last = false; !last;) {
    const MessageEnvelope answer = client_->receive(60s);
    if (!answer.has_batch_thumbnail_response()) continue;
    const BatchThumbnailResponse& frame = answer.batch_thumbnail_response();
    EXPECT_EQ(frame.error_message(), "");
    EXPECT_EQ(frame.path(), film);
    images += frame.image_data().starts_with("\xFF\xD8") ? 1 : 0;
    last = answer.is_eof();
  }
  EXPECT_EQ(images, 3);

  // The disc folder is listed as one video ending in "#bdmv"; its main title is described,
  // pictured and played by that path.
  const DirectoryEntry disc = entry(media, "Disque ", "");
  ASSERT_TRUE(disc.path().ends_with("#bdmv")) << disc.path();
  const FileMetadataResponse described = metadata(disc.path());
  EXPECT_EQ(described.error_message(), "");
  EXPECT_NEAR(described.duration_seconds(), 128.0, 0.5);
  EXPECT_EQ(thumbnail(disc.path(), 12.8).image_data().substr(0, 2), "\xFF\xD8");
  const Played disk = play(disc.path());
  EXPECT_EQ(disk.error, "");
  EXPECT_GT(disk.videoFrames, 0);
}

MessageEnvelope search(const std::string& query) {
  return make([&](MessageEnvelope& e) { e.mutable_library_search_request()->set_query(query); });
}

// After a scan the library names its files by the same paths the listing gives: in search results,
// film details, album songs and the album's cover beside them, and play history keeps them. The
// library itself stores each path's bytes as it always has.
TEST_P(NonUtf8NamesEndToEndTest, TheLibraryAnswersWithTheListedNames) {
  auto scanned = server_->libraryScanner()->startScan();
  ASSERT_EQ(scanned.wait_for(120s), std::future_status::ready);
  EXPECT_TRUE(server_->dataStore()->read().getFile("/Media/Caf\xE9 latin1.mp4").has_value());

  const ListDirectoryResponse media = list("/Media");
  std::set<std::string> listedFilms;
  for (const DirectoryEntry& item : media.entries()) {
    if (!item.name().starts_with("Caf")) continue;
    listedFilms.insert(item.path());
    EXPECT_NE(item.movie_id(), 0) << item.path();  // the listing found each in the library
  }
  ASSERT_EQ(listedFilms.size(), 2u);

  // The two names differ only in a byte that is not UTF-8, so the scan may make one film of both.
  const LibrarySearchResponse films = client_->request(search("latin1")).library_search_response();
  ASSERT_GE(films.movies_size(), 1);
  std::set<std::string> detailed;
  for (const LibraryMovieResult& movie : films.movies()) {
    EXPECT_TRUE(listedFilms.contains(movie.thumbnail_path())) << movie.thumbnail_path();
    const GetMovieDetailResponse detail =
        client_->request(make([&](MessageEnvelope& e) { e.mutable_get_movie_detail_request()->set_movie_id(movie.id()); }))
            .get_movie_detail_response();
    EXPECT_TRUE(text::isValidUtf8(detail.title()));
    detailed.insert(detail.file_path());
    EXPECT_EQ(metadata(detail.file_path()).error_message(), "");
  }
  for (const std::string& path : detailed) EXPECT_TRUE(listedFilms.contains(path)) << path;

  // The song and the cover beside it, as the listing names them.
  const ListDirectoryResponse chanson = list(entry(media, "Chanson fran", "aise").path());
  const std::string songPath = entry(chanson, "chanson ", ".mp3").path();
  const std::string coverPath = entry(chanson, "cover", ".jpg").path();
  const LibrarySearchResponse songs = client_->request(search("Chanson")).library_search_response();
  ASSERT_EQ(songs.songs_size(), 1);
  EXPECT_EQ(songs.songs(0).file_path(), songPath);
  const LibrarySearchResponse albums = client_->request(search("\xC3\x89t\xC3\xA9")).library_search_response();
  ASSERT_EQ(albums.albums_size(), 1);
  EXPECT_EQ(albums.albums(0).thumbnail_path(), songPath);
  const GetAlbumDetailResponse album =
      client_
          ->request(make([&](MessageEnvelope& e) { e.mutable_get_album_detail_request()->set_album_id(albums.albums(0).id()); }))
          .get_album_detail_response();
  EXPECT_EQ(album.art_url(), coverPath);
  ASSERT_EQ(album.songs_size(), 1);
  EXPECT_EQ(album.songs(0).file_path(), songPath);
  const ThumbnailResponse cover = thumbnail(album.art_url());
  EXPECT_EQ(cover.error_message(), "");
  EXPECT_EQ(cover.image_data().substr(0, 2), "\xFF\xD8");
  // A song's picture is its album's art, found through the library by the song's path.
  const ThumbnailResponse songArt = thumbnail(songPath);
  EXPECT_EQ(songArt.error_message(), "");
  EXPECT_EQ(songArt.image_data(), testing::testJpeg(80, 60));

  // Play history keeps the path and gives it back; the path finds and removes the entry.
  const std::string film = *listedFilms.begin();
  const AddPlayHistoryResponse added = client_->request(make([&](MessageEnvelope& e) {
    e.mutable_add_play_history_request()->set_file_path(film);
    e.mutable_add_play_history_request()->set_media_type(PLAY_HISTORY_MEDIA_TYPE_MOVIE);
    e.mutable_add_play_history_request()->set_offset_seconds(1.5);
  })).add_play_history_response();
  EXPECT_TRUE(added.success()) << added.error_message();
  const GetPlayHistoryResponse history =
      client_->request(make([](MessageEnvelope& e) { e.mutable_get_play_history_request(); })).get_play_history_response();
  ASSERT_EQ(history.entries_size(), 1);
  EXPECT_EQ(history.entries(0).file_path(), film);
  const GetPlayHistoryItemResponse item = client_->request(make([&](MessageEnvelope& e) {
    e.mutable_get_play_history_item_request()->set_file_path(film);
  })).get_play_history_item_response();
  EXPECT_TRUE(item.found());
  EXPECT_DOUBLE_EQ(item.entry().offset_seconds(), 1.5);
  EXPECT_TRUE(client_->request(make([&](MessageEnvelope& e) {
    e.mutable_delete_play_history_request()->set_file_path(film);
  })).delete_play_history_response().success());
}

// Escapes never take a client outside the location, and a text that is no path's wire form (or
// holds a NUL, which no file name can) names nothing.
TEST_P(NonUtf8NamesEndToEndTest, EscapedNamesStayInsideTheLocation) {
  const std::string refused = "Access denied: invalid virtual path";
  for (const std::string& path : {
           std::string("/Media/Caf\uEFC3\uEFA9 latin1.mp4"),  // escapes spelling UTF-8
           std::string("/Media/Br\uEFFCder/../../etc/passwd"),
           std::string("/Media/Caf\uEFE9 latin1.mp4") + std::string(1, '\0') + ".jpg",
       }) {
    SCOPED_TRACE(text::escapeControlCharacters(path));
    EXPECT_EQ(metadata(path).error_message(), refused);
    EXPECT_EQ(thumbnail(path).error_message(), refused);
    EXPECT_EQ(play(path).error, refused);
  }
  // The overlong forms of "." and "/" are two bytes of a name, not a way up: nothing by that name.
  const std::string overlong = "/Media/\uEFC0\uEFAE\uEFC0\uEFAE/\uEFC0\uEFAE\uEFC0\uEFAE\uEFC0\uEFAFetc\uEFC0\uEFAFpasswd";
  EXPECT_THAT(metadata(overlong).error_message(), ::testing::StartsWith("Failed to extract metadata: Media file not found"));
}

INSTANTIATE_TEST_SUITE_P(Locales, NonUtf8NamesEndToEndTest, ::testing::Values("C", "C.UTF-8"),
                         [](const ::testing::TestParamInfo<std::string>& locale) {
                           return locale.param == "C" ? std::string("C") : std::string("Utf8");
                         });

}  // namespace
}  // namespace marquelle
