#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "HandlerHarness.h"
#include "config/VirtualPathMapper.h"
#include "handlers/BrowseConcern.h"
#include "handlers/ThumbnailCache.h"
#include "handlers/ThumbnailsConcern.h"
#include "media/GStreamerInitializer.h"
#include "media/ThumbnailGenerationQueue.h"
#include "support/FakeHttpServer.h"
#include "support/MediaFixtures.h"

namespace marquelle::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ThumbnailCacheTest, KeyTextsAndFileLayout) {
  struct Case {
    std::string prefix;
    std::string subject;
    double offset;
    std::int32_t width, height, quality;
    std::string text;
  };
  const Case cases[] = {
      {"", "/Movies/A.mkv", 10, 320, 180, 70, "/Movies/A.mkv|10.0|320|180|70"},
      {"image|", "/Pictures/b.jpg", 0, 512, 512, 80, "image|/Pictures/b.jpg|0.0|512|512|80"},
      {"", "/M/x.mkv", 12.25, -1, 0, 101, "/M/x.mkv|12.25|-1|0|101"},
      {"", "/M/x.mkv", 0.1, 1, 2, 3, "/M/x.mkv|0.1|1|2|3"},
      {"", "/M/x.mkv", -3, 1, 2, 3, "/M/x.mkv|-3.0|1|2|3"},
      {"personphoto|", "", 0, 1, 2, 3, "personphoto||0.0|1|2|3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThumbnailCache::keyText(c.prefix, c.subject, c.offset, c.width, c.height, c.quality), c.text);
  }
  const std::string key = ThumbnailCache::cacheKey("/Movies/A.mkv|10.0|320|180|70");
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  const ThumbnailCache cache("/cache");
  EXPECT_EQ(cache.entryPath(key), fs::path("/cache") / key.substr(0, 2) / (key + ".jpg"));
}

TEST(ThumbnailCacheTest, EmptyEntriesAreMissesAndFilesArePrivate) {
  TempHome home;
  const ThumbnailCache cache(home.root() / "thumbnails");
  const std::string key = ThumbnailCache::cacheKey("k");
  EXPECT_FALSE(cache.read(key));
  cache.save("", key);
  EXPECT_FALSE(cache.read(key));  // an empty file, e.g. left by a crash, is made again
  cache.save("jpeg", key);
  EXPECT_EQ(cache.read(key), "jpeg");
  EXPECT_EQ(fs::status(cache.entryPath(key)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(cache.entryPath(key).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // A folder that cannot be made is an error of the write only.
  std::ofstream(home.root() / "blocked") << "a file where the folder should be";
  const ThumbnailCache blocked(home.root() / "blocked");
  EXPECT_THROW(blocked.save("jpeg", key), fs::filesystem_error);
}

// The concern over a real library, a location with media and a local image server.
class ThumbnailConcernTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GStreamerInitializer::shared().initialize();
    media = harness.makeTree("Media", {"AlbumArt/"});
    harness.locations->addLocation(media.string());
    pathMapper = std::make_shared<VirtualPathMapper>(harness.locations);
    browse = std::make_shared<BrowseConcern>(
        BrowseConcern::Dependencies{pathMapper, harness.store, harness.blocking.get_executor()});
    albumArt = harness.home.root() / "AlbumArt";
    fs::create_directories(albumArt);
    cacheFolder = harness.home.root() / "thumbs";
  }

  std::shared_ptr<ThumbnailsConcern> concern() {
    ThumbnailsConcern::Dependencies dependencies;
    dependencies.pathMapper = pathMapper;
    dependencies.dataStore = harness.store;
    dependencies.browse = browse;
    dependencies.blockingExecutor = harness.blocking.get_executor();
    dependencies.generationExecutor = generation.get_executor();
    dependencies.cacheFolder = cacheFolder;
    dependencies.albumArtFolder = albumArt;
    dependencies.imageService = images.baseUrl();
    dependencies.caCertificateFile = images.certificateFile();
    return std::make_shared<ThumbnailsConcern>(std::move(dependencies));
  }

  ThumbnailResponse ask(ThumbnailsConcern& thumbnails, const std::string& path, int width = 100) {
    MessageEnvelope envelope;
    envelope.set_request_id("r");
    envelope.mutable_thumbnail_request()->set_path(path);
    envelope.mutable_thumbnail_request()->set_max_width(width);
    envelope.mutable_thumbnail_request()->set_max_height(100);
    envelope.mutable_thumbnail_request()->set_quality(70);
    const auto answer = harness.await(thumbnails.handleThumbnailRequest(envelope, harness.context()));
    if (answer) return answer->thumbnail_response();
    // Answered later through the context.
    for (int i = 0; i < 600 && harness.transport->sentMessages().empty(); ++i) std::this_thread::sleep_for(50ms);
    const auto sent = harness.transport->sentMessages();
    EXPECT_EQ(sent.size(), 1u);
    harness.transport->sent.clear();
    return sent.empty() ? ThumbnailResponse() : sent.back().thumbnail_response();
  }

  // A song of an album whose art is at `artLocation`.
  void addSong(const std::string& virtualPath, const std::string& artLocation) {
    SQLiteDataStore& store = *harness.store;
    Artist artist;
    artist.name = "Artist " + virtualPath;
    Album album;
    album.title = "Album " + virtualPath;
    album.artistId = *store.createArtist(artist).id;
    album.artUrl = artLocation;
    Song song;
    song.title = "Song";
    song.artistId = album.artistId;
    song.albumId = *store.createAlbum(album).id;
    MediaFile file;
    file.path = virtualPath;
    store.linkSongToFile(*store.createSong(song).id, *store.createOrGetFile(file).id);
  }

  HandlerHarness harness;
  boost::asio::thread_pool generation{1};
  FakeHttpServer images{FakeHttpServer::Scheme::https};
  fs::path media;
  fs::path albumArt;
  fs::path cacheFolder;
  std::shared_ptr<VirtualPathMapper> pathMapper;
  std::shared_ptr<BrowseConcern> browse;
};

TEST_F(ThumbnailConcernTest, RoutingByPathForm) {
  const auto thumbnails = concern();
  const std::string unavailable = "Failed to generate thumbnail: thumbnails of this kind are not available";
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"__person__/", "No photo available"},
      {"__photos__/album/x", unavailable},
      {"/Media/Disc#bdmv:title2", unavailable},
      {"/Media/Pictures/b.JPG", unavailable},
      {"/Media/song.MP3", "No album art available"},
      // Not a disc path: routed by its extension (none), as a video file outside every location.
      {"/Elsewhere/Disc#bdmv:chapter2", "Access denied: invalid virtual path"},
      {"/Elsewhere/noextension", "Access denied: invalid virtual path"},
      {"/Elsewhere/film.m2ts", "Access denied: invalid virtual path"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(*thumbnails, c.path).error_message(), c.error) << c.path;
}

TEST_F(ThumbnailConcernTest, AVideoFrameIsAnsweredEvenWhenItCannotBeCached) {
  fs::copy_file(mediaFixture("handler-thumbs.mkv", videoTestSource(3.0, 320, 240, 10) +
                                                       " ! x264enc key-int-max=10 speed-preset=ultrafast ! h264parse "
                                                       "! matroskamux"),
                media / "clip.mkv");
  std::ofstream(cacheFolder) << "a file where the cache folder should be";
  const auto thumbnails = concern();
  const ThumbnailResponse answer = ask(*thumbnails, "/Media/clip.mkv");
  EXPECT_EQ(answer.error_message(), "");
  EXPECT_FALSE(answer.image_data().empty());
  EXPECT_EQ(answer.width(), 100);
  EXPECT_FALSE(thumbnails->generationQueue()->isGenerating());
}

TEST_F(ThumbnailConcernTest, AlbumArtOnDiskOnlyFromTheArtFolderOrALocation) {
  const auto thumbnails = concern();
  std::ofstream(albumArt / "cover.jpg") << "cover bytes";
  std::ofstream(media / "folder.jpg") << "folder bytes";
  const fs::path outside = harness.home.root() / "secret.txt";
  std::ofstream(outside) << "not for clients";
  addSong("/Media/a.mp3", (albumArt / "cover.jpg").string());
  addSong("/Media/b.mp3", (media / "folder.jpg").string());
  addSong("/Media/c.mp3", outside.string());
  addSong("/Media/d.mp3", (albumArt / ".." / "secret.txt").string());
  addSong("/Media/e.mp3", "http://127.0.0.1:1/cover.jpg");
  addSong("/Media/f.mp3", images.baseUrl() + "/missing.jpg");
  images.on("GET", "/missing.jpg", ScriptedResponse::text("error page", 404));

  EXPECT_EQ(ask(*thumbnails, "/Media/a.mp3").image_data(), "cover bytes");
  EXPECT_EQ(ask(*thumbnails, "/Media/b.mp3").image_data(), "folder bytes");
  EXPECT_EQ(ask(*thumbnails, "/Media/c.mp3").error_message(),
            "Failed to read album art: the file is outside the album art folder and the locations");
  EXPECT_EQ(ask(*thumbnails, "/Media/d.mp3").error_message(),
            "Failed to read album art: the file is outside the album art folder and the locations");
  EXPECT_EQ(ask(*thumbnails, "/Media/e.mp3").error_message(), "Invalid album art URL");
  EXPECT_EQ(ask(*thumbnails, "/Media/f.mp3").error_message(), "Failed to fetch album art: HTTP status 404");
  // A failed fetch is not cached: it is asked again.
  ask(*thumbnails, "/Media/f.mp3");
  EXPECT_EQ(images.requests().size(), 2u);

  // Once cached, the art survives its file; another size is an entry of its own.
  fs::remove(albumArt / "cover.jpg");
  EXPECT_EQ(ask(*thumbnails, "/Media/a.mp3").image_data(), "cover bytes");
  EXPECT_TRUE(ask(*thumbnails, "/Media/a.mp3", 200).error_message().starts_with("Failed to read album art: "));
}

TEST_F(ThumbnailConcernTest, PersonPhotosAreBoundedAndOnlyFromTheImageHost) {
  const auto thumbnails = concern();
  EXPECT_EQ(thumbnails->trustedImageHost(), "127.0.0.1");
  images.on("GET", "/exact.jpg", ScriptedResponse::bytes(std::string(9'999'999, 'x'), "image/jpeg"));
  images.on("GET", "/over.jpg", ScriptedResponse::bytes(std::string(10'000'000, 'x'), "image/jpeg"));
  images.on("GET", "/moved.jpg", [](const RecordedRequest&) {
    ScriptedResponse moved = ScriptedResponse::text("", 302);
    moved.headers.emplace_back("Location", "https://example.invalid/elsewhere.jpg");
    return moved;
  });
  SQLiteDataStore& store = *harness.store;
  store.getOrCreatePerson("Exact", images.baseUrl() + "/exact.jpg", std::nullopt, std::nullopt);
  store.getOrCreatePerson("Over", images.baseUrl() + "/over.jpg", std::nullopt, std::nullopt);
  store.getOrCreatePerson("Moved", images.baseUrl() + "/moved.jpg", std::nullopt, std::nullopt);
  store.getOrCreatePerson("Caps", "HTTPS://127.0.0.1/x.jpg", std::nullopt, std::nullopt);
  store.getOrCreatePerson("UserInfo", "https://127.0.0.1@example.invalid/x.jpg", std::nullopt, std::nullopt);

  EXPECT_EQ(ask(*thumbnails, "__person__/Exact").image_data().size(), 9'999'999u);
  EXPECT_EQ(ask(*thumbnails, "__person__/Over").error_message(), "Photo too large");
  // A redirect is not followed, wherever it points.
  EXPECT_TRUE(ask(*thumbnails, "__person__/Moved").error_message().starts_with("Failed to fetch person photo: "));
  EXPECT_EQ(ask(*thumbnails, "__person__/Caps").error_message(), "No photo available");
  EXPECT_EQ(ask(*thumbnails, "__person__/UserInfo").error_message(), "No photo available");
  // Failures are not cached: the oversized photo is asked for again.
  ask(*thumbnails, "__person__/Over");
  std::size_t overRequests = 0;
  for (const auto& request : images.requests()) overRequests += request.path() == "/over.jpg";
  EXPECT_EQ(overRequests, 2u);
}

}  // namespace
}  // namespace marquelle::testing

namespace marquelle::testing {
namespace {

class BatchThumbnailTest : public ThumbnailConcernTest {
 protected:
  // The batch's answers, up to and including the one marked last.
  std::vector<MessageEnvelope> batch(ThumbnailsConcern& thumbnails, const std::string& path,
                                     std::vector<double> offsets) {
    MessageEnvelope envelope;
    envelope.set_request_id("batch");
    BatchThumbnailRequest* request = envelope.mutable_batch_thumbnail_request();
    request->set_path(path);
    for (const double offset : offsets) request->add_offset_seconds(offset);
    request->set_max_width(80);
    request->set_max_height(60);
    request->set_quality(50);
    EXPECT_FALSE(harness.await(thumbnails.handleBatchThumbnailRequest(envelope, harness.context())));
    for (int i = 0; i < 600; ++i) {
      const auto sent = harness.transport->sentMessages();
      if (!sent.empty() && sent.back().is_eof()) break;
      std::this_thread::sleep_for(50ms);
    }
    std::vector<MessageEnvelope> sent = harness.transport->sentMessages();
    harness.transport->sent.clear();
    return sent;
  }
};

TEST_F(BatchThumbnailTest, AFileThatRunsOutOfFramesClosesWithTheShortfall) {
  fs::copy_file(mediaFixture("batch-short.mkv", videoTestSource(3.0, 320, 240, 10) +
                                                    " ! x264enc key-int-max=10 speed-preset=ultrafast ! h264parse ! "
                                                    "matroskamux"),
                media / "short.mkv");
  const auto thumbnails = concern();
  const double nan = std::nan("");
  // Offsets that are no number go last and fail; the frames made are sent, then the shortfall.
  const auto answers = batch(*thumbnails, "/Media/short.mkv", {nan, 2, nan, 1, nan});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].batch_thumbnail_response().offset_seconds(), 1);
  EXPECT_EQ(answers[1].batch_thumbnail_response().offset_seconds(), 2);
  EXPECT_FALSE(answers[0].is_eof());
  EXPECT_FALSE(answers[1].is_eof());
  EXPECT_EQ(answers[2].batch_thumbnail_response().error_message(), "Some thumbnails could not be generated");
  EXPECT_TRUE(answers[2].is_eof());
  EXPECT_FALSE(thumbnails->generationQueue()->isGenerating());

  // The same offsets again: 2 and 1 come from the cache in the request's order, the rest are tried again.
  const auto again = batch(*thumbnails, "/Media/short.mkv", {nan, 2, nan, 1, nan});
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].batch_thumbnail_response().offset_seconds(), 2);
  EXPECT_FALSE(again[1].is_eof());
  EXPECT_TRUE(again[2].is_eof());

  // Refusals and failures of the whole batch: one closing answer, marked last.
  struct Case {
    std::string path;
    std::vector<double> offsets;
    std::string error;
  };
  const Case cases[] = {
      {"/Elsewhere/x.mkv", {1}, "Access denied: invalid virtual path"},
      {"/Media/missing.mkv", {1}, "Batch thumbnail generation failed: Media file not found: " +
                                      (media / "missing.mkv").string()},
      {"/Media/short.mkv", std::vector<double>(1001, 1.0), "Too many offsets in one batch (at most 1000)"},
  };
  for (const Case& c : cases) {
    const auto closing = batch(*thumbnails, c.path, c.offsets);
    ASSERT_EQ(closing.size(), 1u) << c.path;
    EXPECT_EQ(closing[0].batch_thumbnail_response().error_message(), c.error);
    EXPECT_TRUE(closing[0].is_eof());
  }
}

}  // namespace
}  // namespace marquelle::testing
