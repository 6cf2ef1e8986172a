/*
 * Tests album listings, thumbnails, library search and video playback over a photo folder made for
 * the test, mostly by dispatching protocol messages through a server harness. The fixture puts one
 * photo manager and one session registry into the harness, so a test that switches the manager off
 * or limits its status changes what later requests get. Album and asset paths are mostly looked up
 * by listing first and then sent back in the next request. Listings, search and thumbnails are
 * answered by dispatch itself, while playback answers and stream bytes arrive later through the
 * transport, so that test polls under a time cap.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "HandlerHarness.h"
#include "handlers/PhotosHandlers.h"
#include "media/GStreamerInitializer.h"
#include "media/TranscodingSessionManager.h"
#include "photos/PhotosManager.h"
#include "support/HangCap.h"
#include "support/LogCapture.h"
#include "support/PhotoFolderFixture.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps the pushed stream bytes, so a playback session has a road to the client.
class RecordingSink : public ClientStreamSink {
 public:
  // Adds the chunk's length to the total and completes without suspending, so the sink does not
  // hold the sender back.
  boost::asio::awaitable<void> sendStreamData(std::string bytes) override {
    received += bytes.size();
    co_return;
  }
  // Atomic because the test thread polls it while a stream may be adding to it from another
  // thread.
  std::atomic<std::size_t> received{0};
};

class StreamingTransport : public testing::RecordingTransport {
 public:
  // Hands out the same sink whichever client is asked for, so the received count is a total over
  // all streams of one test.
  std::shared_ptr<ClientStreamSink> streamSink(const std::string&) const override { return sink; }
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

// GoogleTest builds a new fixture for each test, so switching photos off or changing the status in
// one test does not reach the next. Construction order matters: the harness callback fills the
// photo members, then the transport is swapped in, then the client logs in.
class PhotosHandlersTest : public ::testing::Test {
 protected:
  PhotosHandlersTest()
      : harness(true, [this](ServerMessageHandlers::Dependencies& dependencies) {
          // GStreamer has to be initialised before its other functions are used, so this comes
          // ahead of making the photo folder and handling its clip.
          GStreamerInitializer::shared().initialize();
          folder = testing::makePhotoFolder(fs::temp_directory_path() / "photos-under-test");
          // Needs the finished folder, because its root is copied into the options here.
          photos = std::make_shared<PhotosManager>(
              nullptr, PhotosManager::Options{.photoFolder = folder.root,
                                              .exportFolder = fs::temp_directory_path() / "photo-exports"});
          // Tests start with photos switched on; those that check refusals switch them off again
          // through the same shared manager.
          photos->setEnabled(true);
          dependencies.photosManager = photos;
          dependencies.transcodingSessionManager = registry;
        }) {
    // The transport member is declared after the harness and does not exist while the harness is
    // being built, so the constructor body is the first place where it can be put in. It goes in
    // before any request is sent.
    harness.transport = transport;
    harness.logIn();
  }
  // A destructor body runs before the members are destroyed, so playback sessions are stopped
  // while the transport, its sink and the photo manager still exist.
  ~PhotosHandlersTest() override { registry->stopSessionsForClient("client-1"); }

  // A limit of 0 asks for the whole list, as the paging cases below confirm. A missing answer
  // marks the test as failed without aborting it, and the caller goes on with an empty response.
  ListDirectoryResponse list(const std::string& path, int offset = 0, int limit = 0) {
    auto answer = harness.dispatch(testing::HandlerHarness::listRequest(path, offset, limit));
    EXPECT_TRUE(answer);
    return answer ? answer->list_directory_response() : ListDirectoryResponse{};
  }
  // Finds an album's path by its title in the root listing. Group headers are listed there too,
  // but they are not directories, so the second condition skips them. Without a match the test is
  // marked failed and the path is empty, which a listing would take as the server root.
  std::string albumPath(const std::string& title) {
    const ListDirectoryResponse root = list("__photos__");
    for (const auto& entry : root.entries()) {
      if (entry.name() == title && entry.is_directory()) return entry.path();
    }
    ADD_FAILURE() << "no album " << title;
    return {};
  }
  // Maps file names to asset paths through the album that holds all photos. Two assets of the same
  // name would share one key and the later one would win, so names in the test folder have to be
  // unique.
  std::map<std::string, std::string> assetPaths() {
    std::map<std::string, std::string> paths;
    const ListDirectoryResponse all = list(albumPath("All Photos"));
    for (const auto& entry : all.entries()) paths[entry.name()] = entry.path();
    return paths;
  }

  // Members are initialised in declaration order. The harness callback uses the registry, the
  // folder and the manager, so all three must stay declared above the harness.
  std::shared_ptr<TranscodingSessionManager> registry = std::make_shared<TranscodingSessionManager>();
  testing::PhotoFolder folder;
  std::shared_ptr<PhotosManager> photos;
  testing::HandlerHarness harness;
  std::shared_ptr<StreamingTransport> transport = std::make_shared<StreamingTransport>();
};

// Headers have an icon but no path and cannot be opened; albums are directories with a path and no
// icon. The order ignores case and compares numbers by value, which puts "trip 2" between "Trip 1"
// and "Trip 10". A slash before or after the root name, or extra text right behind it, still gives
// the root listing.
TEST_F(PhotosHandlersTest, RootListsEachGroupHeaderBeforeItsAlbums) {
  for (const std::string path : {"__photos__", "/__photos__", "__photos__/", "__photos__x"}) {
    const ListDirectoryResponse root = list(path);
    EXPECT_EQ(root.error_message(), "") << path;
    std::vector<std::string> names;
    for (const auto& entry : root.entries()) names.push_back(entry.name());
    EXPECT_EQ(names, (std::vector<std::string>{"My Albums", "Été", "Été à Paris", "Trip 1", "trip 2", "Trip 10",
                                               "Smart Albums", "All Photos", "Recently Added", "Videos"}))
        << path;
    // Fatal, because the indexed reads below need entries 0, 1 and 6 to exist.
    ASSERT_EQ(root.entries_size(), 10) << path;
    const DirectoryEntry& header = root.entries(0);
    EXPECT_FALSE(header.is_directory());
    EXPECT_EQ(header.path(), "");
    EXPECT_EQ(header.icon_name(), "rectangle.stack");
    EXPECT_EQ(root.entries(6).icon_name(), "gearshape");
    const DirectoryEntry& album = root.entries(1);
    EXPECT_TRUE(album.is_directory());
    EXPECT_TRUE(album.path().starts_with("__photos__/my_albums/")) << album.path();
    EXPECT_EQ(album.display_name(), "Été");
    EXPECT_EQ(album.icon_name(), "");
    // The root leaves the total at 0 although it lists ten entries; album listings do fill it in,
    // as the next test shows.
    EXPECT_EQ(root.total_count(), 0);
  }
}

// An unknown group is an error that names the group, while an unknown album is an empty listing
// without an error.
TEST_F(PhotosHandlersTest, GroupsAndAlbumPages) {
  const ListDirectoryResponse smart = list("__photos__/smart");
  // Listing one group gives its three albums without the header that precedes them in the root.
  EXPECT_EQ(smart.entries_size(), 3);
  const ListDirectoryResponse shared = list("__photos__/shared");
  EXPECT_EQ(shared.error_message(), "Album group not found: shared");
  EXPECT_EQ(shared.entries_size(), 0);

  const std::string all = albumPath("All Photos");
  const ListDirectoryResponse whole = list(all);
  // The unpaged listing is the reference against which the pages below are compared.
  ASSERT_EQ(whole.entries_size(), 7);
  EXPECT_EQ(whole.total_count(), 7);
  // Newest first: the oldest EXIF date is last.
  EXPECT_EQ(whole.entries(6).name(), "ete.jpg");
  EXPECT_EQ(whole.entries(6).media_type(), MEDIA_TYPE_IMAGE);
  for (const auto& entry : whole.entries()) {
    EXPECT_TRUE(entry.path().starts_with("__photos__/asset/"));
    EXPECT_FALSE(entry.is_directory());
    EXPECT_EQ(entry.size_bytes(), 0);
  }
  // The first two numbers go into the request; the others say at which index of the whole listing
  // the page should begin and how many entries it should hold.
  struct Case {
    int offset, limit, first, count;
  };
  // With seven assets, offset 2 and limit 3 give entries 2 to 4, and offset 6 with limit 5 gives
  // just the last one. Offset 9 lies past the end and gives no entries, but the total is still 7.
  // A negative offset counts as 0, so -4 with limit 2 gives the first two. Limit 0 switches paging
  // off, so offset 5 is ignored and all seven come back.
  for (const Case& c : std::vector<Case>{{2, 3, 2, 3}, {6, 5, 6, 1}, {9, 5, 0, 0}, {-4, 2, 0, 2}, {5, 0, 0, 7}}) {
    const ListDirectoryResponse page = list(all, c.offset, c.limit);
    EXPECT_EQ(page.total_count(), 7) << c.offset;
    ASSERT_EQ(page.entries_size(), c.count) << c.offset;
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(page.entries(i).path(), whole.entries(c.first + i).path());
  }
  // The group type of an album path is not used.
  const std::string id = all.substr(std::string("__photos__/smart/").size());
  EXPECT_EQ(list("__photos__/anything/" + id).total_count(), 7);
  const ListDirectoryResponse videos = list(albumPath("Videos"));
  ASSERT_EQ(videos.entries_size(), 2);
  EXPECT_EQ(videos.entries(0).media_type(), MEDIA_TYPE_VIDEO);
  const ListDirectoryResponse unknown = list("__photos__/smart/no/such/album");
  EXPECT_EQ(unknown.error_message(), "");
  EXPECT_EQ(unknown.entries_size(), 0);
  EXPECT_EQ(unknown.total_count(), 0);
}

// Limited access counts as no access: listings and thumbnails are refused with the same text as
// when photos are switched off. A library search is not refused, it just adds no albums.
TEST_F(PhotosHandlersTest, NothingIsServedWhileSwitchedOffOrLimited) {
  auto check = [&](const std::string& why) {
    for (const std::string path : {"__photos__", "__photos__/smart", "__photos__/smart/smart-all-photos"}) {
      const ListDirectoryResponse answer = list(path);
      EXPECT_EQ(answer.error_message(), "iCloud Photos is not enabled or not authorized") << why << path;
      EXPECT_EQ(answer.entries_size(), 0);
    }
    // Calls the handler without dispatch, so the refusal is shown to come from the handler itself.
    // The asset does not need to exist: a failed lookup would give a different text.
    PhotosHandlers handlers(photos);
    ThumbnailRequest request;
    request.set_path("__photos__/asset/x");
    EXPECT_EQ(handlers.photoThumbnail(request).error_message(), "iCloud Photos is not enabled or not authorized");
    MessageEnvelope search;
    search.mutable_library_search_request()->set_query("trip");
    EXPECT_EQ(harness.dispatch(search)->library_search_response().photo_albums_size(), 0) << why;
  };
  photos->setAuthorizationStatus(PhotosAuthorizationStatus::limited);
  check("limited ");
  // Full access is restored first, so that the second round is refused because of the switch
  // alone.
  photos->setAuthorizationStatus(PhotosAuthorizationStatus::authorized);
  photos->setEnabled(false);
  check("off ");
}

TEST_F(PhotosHandlersTest, TheServerRootEndsWithThePhotosEntryOnlyWhileFullyAuthorised) {
  harness.locations->addLocation(harness.makeTree("Movies", {}).string());
  harness.locations->addLocation(harness.makeTree("Music", {}).string());
  struct Case {
    bool enabled;
    PhotosAuthorizationStatus status;
    bool listed;
  };
  for (const Case& c : {Case{true, PhotosAuthorizationStatus::authorized, true},
                        Case{true, PhotosAuthorizationStatus::limited, false},
                        Case{false, PhotosAuthorizationStatus::authorized, false}}) {
    // Both settings are written on every pass, because the manager keeps what the pass before left
    // in it.
    photos->setEnabled(c.enabled);
    photos->setAuthorizationStatus(c.status);
    // A slash and an empty path both name the server root.
    for (const std::string path : {"/", ""}) {
      const ListDirectoryResponse root = list(path);
      EXPECT_EQ(root.error_message(), "");
      // Two locations, plus the photos entry when it is expected. Fatal, because the entries are
      // read by index below.
      ASSERT_EQ(root.entries_size(), c.listed ? 3 : 2) << c.enabled << static_cast<int>(c.status);
      EXPECT_EQ(root.entries(0).name(), "Movies");
      EXPECT_EQ(root.entries(1).name(), "Music");
      if (!c.listed) continue;
      const DirectoryEntry& entry = root.entries(2);
      EXPECT_EQ(entry.name(), "Photos");
      EXPECT_EQ(entry.display_name(), "Photos");
      EXPECT_TRUE(entry.is_directory());
      EXPECT_EQ(entry.path(), "__photos__");
      EXPECT_EQ(entry.icon_name(), "photo.on.rectangle");
      EXPECT_EQ(entry.media_type(), MEDIA_TYPE_UNSPECIFIED);
      EXPECT_EQ(entry.size_bytes(), 0);
      // The entry's path opens the album groups.
      EXPECT_GT(list(entry.path()).entries_size(), 0);
    }
  }
}

// Matching ignores accents and case and accepts a part of the title: the plain query "ete" finds
// both "Été" and "Été à Paris".
TEST_F(PhotosHandlersTest, LibrarySearchAddsMatchingAlbums) {
  MessageEnvelope search;
  search.mutable_library_search_request()->set_query("ete");
  const LibrarySearchResponse answer = harness.dispatch(search)->library_search_response();
  ASSERT_EQ(answer.photo_albums_size(), 2);
  EXPECT_EQ(answer.photo_albums(0).title(), "Été");
  EXPECT_EQ(answer.photo_albums(0).count(), 1);
  EXPECT_EQ(answer.photo_albums(0).album_type(), "my_albums");
  EXPECT_EQ(answer.photo_albums(1).title(), "Été à Paris");
}

TEST_F(PhotosHandlersTest, ThumbnailsAreUprightWithTheirDateAndPlace) {
  PhotosHandlers handlers(photos);
  const auto paths = assetPaths();
  ThumbnailRequest request;
  request.set_path(paths.at("ten.jpg"));
  request.set_max_width(30);
  request.set_max_height(30);
  request.set_include_photo_metadata(true);
  const ThumbnailResponse thumbnail = handlers.photoThumbnail(request);
  ASSERT_EQ(thumbnail.error_message(), "");
  // Width and height repeat the requested box of 30 by 30, not the size of the picture. The
  // decoded image is 15 by 30: it is fitted into the box with its 1:2 shape kept.
  EXPECT_EQ(thumbnail.width(), 30);
  EXPECT_EQ(thumbnail.height(), 30);
  const auto decoded = testing::decodePhoto(thumbnail.image_data());
  EXPECT_EQ(decoded.width, 15);
  EXPECT_EQ(decoded.height, 30);
  // The brightness shows which way up the picture is: turned upside down, the dark half would be
  // on top and both checks would fail.
  EXPECT_GT(decoded.topMean, 200);
  EXPECT_LT(decoded.bottomMean, 55);
  ASSERT_TRUE(thumbnail.has_photo_metadata());
  EXPECT_TRUE(thumbnail.photo_metadata().has_location());
  // South and west are negative, so a lost sign would miss by far more than the tolerance.
  EXPECT_NEAR(thumbnail.photo_metadata().latitude(), -48.85, 1e-3);
  EXPECT_NEAR(thumbnail.photo_metadata().longitude(), -2.35, 1e-3);
  EXPECT_GT(thumbnail.photo_metadata().date_taken(), 1.6e9);

  request.set_include_photo_metadata(false);
  EXPECT_FALSE(handlers.photoThumbnail(request).has_photo_metadata());

  // A photo dated by its file time only still carries its date.
  request.set_path(paths.at("one.jpg"));
  request.set_include_photo_metadata(true);
  const ThumbnailResponse one = handlers.photoThumbnail(request);
  ASSERT_TRUE(one.has_photo_metadata());
  EXPECT_FALSE(one.photo_metadata().has_location());
  // Latitude reads as 0 when no place is known, but 0 is also a real coordinate, so the location
  // flag has to be checked to tell the two apart.
  EXPECT_EQ(one.photo_metadata().latitude(), 0);

  struct Case {
    std::string path, error;
  };
  // A path without the asset prefix is refused as invalid. With the prefix, an unknown ID, one
  // with parent steps and a video all end as a failed fetch. The request still asks for metadata,
  // so the checks below also show that a failure carries none.
  for (const Case& c : std::vector<Case>{{"__photos__/asset/unknown", "Failed to fetch iCloud photo"},
                                         {"__photos__/asset/../../etc/passwd", "Failed to fetch iCloud photo"},
                                         {"/Pictures/one.jpg", "Invalid iCloud photo path"},
                                         {paths.at("clip.mp4"), "Failed to fetch iCloud photo"}}) {
    request.set_path(c.path);
    const ThumbnailResponse failed = handlers.photoThumbnail(request);
    EXPECT_EQ(failed.error_message(), c.error) << c.path;
    EXPECT_TRUE(failed.image_data().empty());
    EXPECT_FALSE(failed.has_photo_metadata());
  }
}

TEST_F(PhotosHandlersTest, APhotoVideoPlaysThroughThePlaybackPath) {
  const auto paths = assetPaths();
  // Sends a playback request and waits for its answer. Dispatch returns nothing here; the answer
  // shows up among the transport's sent messages and is matched by its correlation ID. An ID used
  // twice in a test could match the earlier answer, so callers pass a different one for each
  // start.
  auto start = [&](const std::string& path, const std::string& requestID) {
    MessageEnvelope envelope;
    envelope.set_request_id(requestID);
    StartPlaybackRequest* request = envelope.mutable_start_playback_request();
    request->set_path(path);
    request->set_prefer_hls(true);  // a photo video always takes the pushed video start
    request->set_output_width(160);
    request->set_output_height(90);
    request->set_subtitle_track_index(-1);
    EXPECT_FALSE(harness.dispatch(envelope).has_value());
    for (auto until = std::chrono::steady_clock::now() + marquelle::testing::kHangCap; std::chrono::steady_clock::now() < until;) {
      for (const MessageEnvelope& sent : transport->sentMessages()) {
        if (sent.correlation_id() == requestID) return sent.start_playback_response();
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no answer for " << path;
    return StartPlaybackResponse{};
  };
  // Created before the start, so that the export and start lines are logged while the capture
  // exists.
  testing::LogCapture log;
  const StartPlaybackResponse played = start(paths.at("clip.mp4"), "start-video");
  EXPECT_EQ(played.error_message(), "");
  EXPECT_FALSE(played.session_id().empty());
  EXPECT_GT(played.duration_seconds(), 0);
  EXPECT_EQ(played.video_width(), 160);
  EXPECT_TRUE(log.contains("Exported iCloud video to temp file: "));
  EXPECT_TRUE(log.contains("media_type=video duration_seconds="));
  // The start answer can arrive before the first stream bytes, so this polls until some are
  // counted or the time cap is reached. The loop itself reports nothing; the check after it does.
  for (const auto giveUp = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
       (transport->sink->received == 0) && std::chrono::steady_clock::now() < giveUp;) std::this_thread::sleep_for(10ms);
  EXPECT_GT(transport->sink->received, 0u);
  registry->stopSessionsForClient("client-1");

  struct Case {
    std::string path, error;
  };
  // A still photo and an ID that names no asset both get past the path check and fail at the
  // export step.
  for (const Case& c : std::vector<Case>{{paths.at("two.jpg"), "Failed to export iCloud video asset"},
                                         {"__photos__/asset/../../etc/passwd", "Failed to export iCloud video asset"}}) {
    EXPECT_EQ(start(c.path, "start-" + c.path).error_message(), c.error) << c.path;
  }
  // The same clip played above, so this refusal comes from the switch and not from the asset.
  photos->setEnabled(false);
  EXPECT_EQ(start(paths.at("clip.mp4"), "start-off").error_message(), "iCloud Photos is not enabled or not authorized");
}

}  // namespace
}  // namespace marquelle

namespace marquelle {
namespace {

// Reopening the unnamed namespace in the same translation unit gives the same scope, so the
// fixture above is visible here. Dispatch is used instead of a handler of its own, because the
// cache has to live on between requests.
TEST_F(PhotosHandlersTest, ThumbnailRequestsAreCachedButNeverServedWhileSwitchedOff) {
  const auto paths = assetPaths();
  MessageEnvelope envelope;
  envelope.mutable_thumbnail_request()->set_path(paths.at("ten.jpg"));
  envelope.mutable_thumbnail_request()->set_max_width(40);
  envelope.mutable_thumbnail_request()->set_max_height(40);
  envelope.mutable_thumbnail_request()->set_quality(85);
  testing::LogCapture log;
  const ThumbnailResponse first = harness.dispatch(envelope)->thumbnail_response();
  ASSERT_EQ(first.error_message(), "");
  const auto decoded = testing::decodePhoto(first.image_data());
  // The 40 by 40 box gives a picture of 20 by 40, the same 1:2 shape as in the smaller thumbnail
  // test.
  EXPECT_EQ(decoded.width, 20);
  EXPECT_EQ(decoded.height, 40);
  EXPECT_GT(decoded.topMean, 200);
  EXPECT_TRUE(log.contains("Fetched and cached iCloud photo thumbnail for: "));

  // The unchanged envelope is sent again; equal bytes and the second log line together show that
  // the answer came from the cache.
  const ThumbnailResponse second = harness.dispatch(envelope)->thumbnail_response();
  EXPECT_EQ(second.image_data(), first.image_data());
  EXPECT_TRUE(log.contains("Returning cached iCloud photo thumbnail for: "));

  // The thumbnail is cached by now, so a cache lookup ahead of the switch check would still hand
  // out the picture here.
  photos->setEnabled(false);
  const ThumbnailResponse off = harness.dispatch(envelope)->thumbnail_response();
  EXPECT_EQ(off.error_message(), "iCloud Photos is not enabled or not authorized");
  EXPECT_TRUE(off.image_data().empty());
}

}  // namespace
}  // namespace marquelle
