#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ServerStart.h"
#include "WebSocketTestClient.h"
#include "channels/ChannelsManager.h"
#include "channels/ProgrammingStore.h"
#include "composition/ServerComposition.h"
#include "config/LocationsManager.h"
#include "config/SettingsManager.h"
#include "library/LibraryScanner.h"
#include "maintenance/LibraryCleaner.h"
#include "maintenance/LibraryValidator.h"
#include "platform/UserDefaults.h"
#include "store/SQLiteDataStore.h"
#include "support/HangCap.h"
#include "support/MediaFixtures.h"
#include "support/TempHome.h"

// Renaming a location through the composed server: clients find every item of the location under
// the new name at once, with the same titles and history, the old name answers as a missing
// path, and validation, a new scan and a clean-up treat the renamed items as the same items.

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

const std::string kFilm = "Harbour Walk (2020).mp4";
const std::string kEpisode = "Coastline/Season 1/Coastline S01E01.mp4";

class LocationRenameEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    phone_ = home_.root() / "Phone";
    fs::create_directories(phone_ / "Coastline" / "Season 1");
    fs::copy_file(testing::h264AacMp4(), phone_ / kFilm);
    fs::copy_file(testing::h264AacMp4(), phone_ / kEpisode);

    server_ = std::make_unique<ServerComposition>(
        ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 2});
    server_->settingsManager()->setPassword("open sesame");
    server_->locationsManager()->addLocation(phone_.string());
    server_->start();
    ASSERT_NE(server_->dataStore(), nullptr);
    logIn();
  }

  void logIn() {
    client_ = std::make_unique<WebSocketTestClient>(testing::waitForWebSocketPort(*server_));
    ASSERT_TRUE(client_
                    ->request(make([](MessageEnvelope& e) {
                      e.mutable_login_request()->set_password("open sesame");
                      e.mutable_login_request()->set_device_name("Rename Phone");
                      e.mutable_login_request()->set_device_identifier("E2E-RENAME");
                    }))
                    .login_response()
                    .success());
  }

  void TearDown() override {
    client_.reset();
    if (server_) server_->stop();
  }

  // Clean Now: the clean-up scan, then the removal of what it found.
  void cleanNow() {
    auto cleaned = server_->libraryCleaner()->startCleanupScan();
    ASSERT_EQ(cleaned.wait_for(testing::kHangCap), std::future_status::ready);
    if (server_->libraryCleaner()->pendingCleanupResults()) server_->libraryCleaner()->confirmCleanup();
  }

  void addHistory(const std::string& path) {
    const AddPlayHistoryResponse added = client_->request(make([&](MessageEnvelope& e) {
      e.mutable_add_play_history_request()->set_file_path(path);
      e.mutable_add_play_history_request()->set_media_type(PLAY_HISTORY_MEDIA_TYPE_MOVIE);
      e.mutable_add_play_history_request()->set_offset_seconds(1.5);
    })).add_play_history_response();
    ASSERT_TRUE(added.success()) << added.error_message();
  }

  std::vector<std::string> historyPaths() {
    const MessageEnvelope answer =
        client_->request(make([](MessageEnvelope& e) { e.mutable_get_play_history_request(); }));
    std::vector<std::string> paths;
    for (const auto& entry : answer.get_play_history_response().entries()) paths.push_back(entry.file_path());
    return paths;
  }

  void scan() {
    auto scanned = server_->libraryScanner()->startScan();
    ASSERT_EQ(scanned.wait_for(testing::kHangCap), std::future_status::ready);
    scanned.get();
    // The finished scan's progress stays shown for a moment; the other services wait for it.
    EXPECT_TRUE(testing::eventually([&] { return !server_->libraryScanner()->isScanActive(); }))
        << "the scan's progress to clear";
  }

  LibrarySearchResponse search(const std::string& query) {
    return client_->request(make([&](MessageEnvelope& e) { e.mutable_library_search_request()->set_query(query); }))
        .library_search_response();
  }

  ListDirectoryResponse list(const std::string& path) {
    return client_->request(make([&](MessageEnvelope& e) { e.mutable_list_directory_request()->set_path(path); }))
        .list_directory_response();
  }

  std::set<std::string> storedPaths() {
    std::set<std::string> paths;
    for (const MediaFile& file : server_->dataStore()->read().getAllFiles()) paths.insert(file.path);
    return paths;
  }

  // Starts playback and reads until the stream has carried its initialization and a picture.
  struct Played {
    std::string error;
    bool initialized = false;
    int videoFrames = 0;
  };
  Played play(const std::string& path) {
    Played played;
    client_->send(make([&](MessageEnvelope& e) {
      e.set_request_id("start-" + path);
      e.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
      e.mutable_start_playback_request()->set_path(path);
      e.mutable_start_playback_request()->set_subtitle_track_index(-1);
    }));
    std::string sessionID;
    for (const auto until = std::chrono::steady_clock::now() + testing::kHangCap;
         std::chrono::steady_clock::now() < until;) {
      const MessageEnvelope envelope = client_->receive();
      if (envelope.has_start_playback_response()) {
        played.error = envelope.start_playback_response().error_message();
        sessionID = envelope.start_playback_response().session_id();
        if (!played.error.empty()) break;
      }
      played.initialized |= envelope.has_stream_initialization();
      played.videoFrames += envelope.has_video_frame_data() ? 1 : 0;
      if (!sessionID.empty() && played.initialized && played.videoFrames > 0) break;
    }
    if (!sessionID.empty()) {
      client_->request(make([&](MessageEnvelope& e) { e.mutable_stop_playback_request()->set_session_id(sessionID); }));
    }
    return played;
  }

  testing::TempHome home_;
  fs::path phone_;
  std::unique_ptr<ServerComposition> server_;
  std::unique_ptr<WebSocketTestClient> client_;
};

TEST_F(LocationRenameEndToEndTest, ARenamedLocationKeepsItsItemsUnderTheNewName) {
  scan();
  const std::set<std::string> before = storedPaths();
  ASSERT_TRUE(before.contains("/Phone/" + kFilm)) << ::testing::PrintToString(before);
  const LibrarySearchResponse found = search("Harbour Walk");
  ASSERT_EQ(found.movies_size(), 1);
  const std::int64_t filmId = found.movies(0).id();
  const LibrarySearchResponse shows = search("Coastline");
  ASSERT_EQ(shows.shows_size(), 1);
  const std::int64_t showId = shows.shows(0).id();
  const AddPlayHistoryResponse added = client_->request(make([&](MessageEnvelope& e) {
    e.mutable_add_play_history_request()->set_file_path("/Phone/" + kFilm);
    e.mutable_add_play_history_request()->set_media_type(PLAY_HISTORY_MEDIA_TYPE_MOVIE);
    e.mutable_add_play_history_request()->set_offset_seconds(1.5);
  })).add_play_history_response();
  ASSERT_TRUE(added.success()) << added.error_message();
  // A channel's schedule names the film too.
  const std::string channel = "CCCCCCCC-0000-4000-8000-000000000003";
  ASSERT_NE(server_->channelsManager(), nullptr);
  ProgramItem programme;
  programme.id = "DDDDDDDD-0000-4000-8000-000000000004";
  programme.channelId = channel;
  programme.mediaId = {ChannelMediaId::MediaType::movie, filmId};
  programme.title = "Harbour Walk";
  programme.filePath = "/Phone/" + kFilm;
  programme.startTime = std::chrono::time_point_cast<Timestamp::duration>(std::chrono::system_clock::now());
  programme.endTime = programme.startTime + std::chrono::seconds(2);
  server_->channelsManager()->programmingStore()->saveSchedule(channel, {programme});

  ASSERT_EQ(server_->locationsManager()->setCustomDisplayName("Phone clips", phone_.string()), std::nullopt);
  const auto schedule = server_->channelsManager()->programmingStore()->getSchedule(channel);
  ASSERT_EQ(schedule.size(), 1u);
  EXPECT_EQ(schedule[0].filePath, "/Phone clips/" + kFilm);

  // Listing: the root has its new name, and its items are known to the library at once.
  const ListDirectoryResponse roots = list("/");
  ASSERT_EQ(roots.entries_size(), 1);
  EXPECT_EQ(roots.entries(0).path(), "/Phone clips");
  const ListDirectoryResponse renamed = list("/Phone clips");
  ASSERT_EQ(renamed.error_message(), "");
  bool listedFilm = false;
  for (const DirectoryEntry& entry : renamed.entries()) {
    if (entry.path() != "/Phone clips/" + kFilm) continue;
    listedFilm = true;
    EXPECT_EQ(entry.movie_id(), filmId);
  }
  EXPECT_TRUE(listedFilm);

  // Search: the same film and show, named by their new paths.
  const LibrarySearchResponse again = search("Harbour Walk");
  ASSERT_EQ(again.movies_size(), 1);
  EXPECT_EQ(again.movies(0).id(), filmId);
  EXPECT_EQ(again.movies(0).thumbnail_path(), "/Phone clips/" + kFilm);
  const GetMovieDetailResponse detail =
      client_->request(make([&](MessageEnvelope& e) { e.mutable_get_movie_detail_request()->set_movie_id(filmId); }))
          .get_movie_detail_response();
  EXPECT_EQ(detail.file_path(), "/Phone clips/" + kFilm);
  const LibrarySearchResponse showsAgain = search("Coastline");
  ASSERT_EQ(showsAgain.shows_size(), 1);
  EXPECT_EQ(showsAgain.shows(0).id(), showId);

  // History follows the file.
  const GetPlayHistoryResponse history =
      client_->request(make([](MessageEnvelope& e) { e.mutable_get_play_history_request(); }))
          .get_play_history_response();
  ASSERT_EQ(history.entries_size(), 1);
  EXPECT_EQ(history.entries(0).file_path(), "/Phone clips/" + kFilm);

  // Playing: the new path plays; the old one names no file.
  const Played played = play("/Phone clips/" + kFilm);
  EXPECT_EQ(played.error, "");
  EXPECT_TRUE(played.initialized);
  EXPECT_GT(played.videoFrames, 0);
  EXPECT_NE(play("/Phone/" + kFilm).error, "");
  EXPECT_NE(client_->request(make([&](MessageEnvelope& e) { e.mutable_file_metadata_request()->set_path("/Phone/" + kFilm); }))
                .file_metadata_response()
                .error_message(),
            "");
  EXPECT_NE(list("/Phone").error_message(), "");

  // Validation plays every item by its stored path: all of them pass.
  auto validated = server_->libraryValidator()->startValidation();
  ASSERT_EQ(validated.wait_for(testing::kHangCap), std::future_status::ready);
  const ValidatorState validation = server_->libraryValidator()->state();
  EXPECT_EQ(validation.failureCount, 0) << (validation.failureResults.empty()
                                               ? std::string()
                                               : validation.failureResults.front().path + ": " +
                                                     validation.failureResults.front().errorDescription);
  EXPECT_EQ(validation.successCount, 2);
  EXPECT_TRUE(testing::eventually([&] { return !server_->libraryValidator()->isValidationRunning(); }))
      << "the validation's progress to clear";

  // A new scan finds everything indexed already: no second record of any file.
  std::set<std::string> expected;
  for (const std::string& path : before) expected.insert("/Phone clips" + path.substr(std::string("/Phone").size()));
  scan();
  EXPECT_EQ(storedPaths(), expected);
  EXPECT_EQ(search("Harbour Walk").movies_size(), 1);

  // And a clean-up finds nothing to remove.
  auto cleaned = server_->libraryCleaner()->startCleanupScan();
  ASSERT_EQ(cleaned.wait_for(testing::kHangCap), std::future_status::ready);
  const auto results = server_->libraryCleaner()->pendingCleanupResults();
  EXPECT_TRUE(!results || results->totalFileCount() == 0)
      << (results ? results->deletedLocationFileIds.size() : 0) << " files called from deleted locations";
}

// A rename while a scan runs would leave the scan's items under the old name: it is refused with
// the reason, and the name stays.
TEST_F(LocationRenameEndToEndTest, ARenameWaitsForARunningScan) {
  // The store's write lock holds the scan at its first write, so it is surely running.
  std::shared_future<void> scanned;
  std::optional<std::string> refusal;
  {
    auto write = server_->dataStore()->write();
    scanned = server_->libraryScanner()->startScan();
    refusal = server_->locationsManager()->setCustomDisplayName("Phone clips", phone_.string());
  }
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(*refusal, "The library is being scanned. Rename the location when the scan has finished.");
  EXPECT_EQ(list("/").entries(0).path(), "/Phone");
  ASSERT_EQ(scanned.wait_for(testing::kHangCap), std::future_status::ready);
  EXPECT_TRUE(testing::eventually([&] { return !server_->libraryScanner()->isScanActive(); }))
      << "the scan's progress to clear";
  EXPECT_EQ(server_->locationsManager()->setCustomDisplayName("Phone clips", phone_.string()), std::nullopt);
  EXPECT_TRUE(server_->dataStore()->read().getFile("/Phone clips/" + kFilm).has_value());
}

// A new name the settings file cannot take (disk full, read-only) is shown nowhere: the library,
// the settings and what clients browse keep the old name, and the items keep their history.
TEST_F(LocationRenameEndToEndTest, ARenameTheSettingsFileCannotTakeLeavesTheOldNameEverywhere) {
  scan();
  addHistory("/Phone/" + kFilm);
  const std::set<std::string> before = storedPaths();
  // A folder in the settings file's place: no new settings file can be put there, not even by root.
  const fs::path settings = UserDefaults::standard()->file();
  const fs::path aside = settings.string() + ".aside";
  fs::rename(settings, aside);
  fs::create_directories(settings / "in the way");

  const std::optional<std::string> refusal =
      server_->locationsManager()->setCustomDisplayName("Phone clips", phone_.string());
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(*refusal, "The location keeps its name: the settings file " + settings.string() +
                          " could not be saved, because a folder has taken its place.");
  EXPECT_FALSE(server_->locationsManager()->customDisplayNames().contains(phone_.string()) &&
               server_->locationsManager()->customDisplayNames().at(phone_.string()) == "Phone clips");
  EXPECT_EQ(list("/").entries(0).path(), "/Phone");
  EXPECT_EQ(storedPaths(), before);
  EXPECT_EQ(historyPaths(), std::vector<std::string>{"/Phone/" + kFilm});

  // Once the file can be written again the rename goes through.
  fs::remove_all(settings);
  fs::rename(aside, settings);
  EXPECT_EQ(server_->locationsManager()->setCustomDisplayName("Phone clips", phone_.string()), std::nullopt);
  EXPECT_EQ(list("/").entries(0).path(), "/Phone clips");
  EXPECT_EQ(historyPaths(), std::vector<std::string>{"/Phone clips/" + kFilm});
}

// Before the library has opened there is nothing to move the items with: a rename then would
// leave them under the old name for the next clean-up to remove with their history. It is refused
// with its reason until the library is open.
TEST_F(LocationRenameEndToEndTest, ARenameBeforeTheLibraryOpensLosesNoItemAndNoHistory) {
  scan();
  addHistory("/Phone/" + kFilm);
  const std::set<std::string> before = storedPaths();
  client_.reset();
  server_->stop();
  server_.reset();

  server_ = std::make_unique<ServerComposition>(
      ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 2});
  const std::optional<std::string> early =
      server_->locationsManager()->setCustomDisplayName("Phone clips", phone_.string());
  EXPECT_EQ(early.value_or("(taken)"), "The library is still opening. Rename the location once it has opened.");
  server_->start();
  ASSERT_NE(server_->dataStore(), nullptr);
  logIn();

  cleanNow();
  EXPECT_EQ(storedPaths(), before);
  EXPECT_EQ(historyPaths(), std::vector<std::string>{"/Phone/" + kFilm});
  // Open, the library moves with the name.
  EXPECT_EQ(server_->locationsManager()->setCustomDisplayName("Phone clips", phone_.string()), std::nullopt);
  cleanNow();
  EXPECT_EQ(historyPaths(), std::vector<std::string>{"/Phone clips/" + kFilm});
  EXPECT_EQ(search("Harbour Walk").movies_size(), 1);
}

}  // namespace
}  // namespace marquelle
