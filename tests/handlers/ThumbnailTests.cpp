#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "HandlerHarness.h"
#include "config/VirtualPathMapper.h"
#include "handlers/BrowseConcern.h"
#include "handlers/ThumbnailCache.h"
#include "handlers/ThumbnailsConcern.h"
#include "media/BlurayDiscReader.h"
#include "media/GStreamerInitializer.h"
#include "media/ThumbnailGenerationQueue.h"
#include "support/BlurayFixtures.h"
#include "support/DecodedMedia.h"
#include "support/FakeHttpServer.h"
#include "support/HangCap.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"
#include "support/PhotoFolderFixture.h"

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
    for (const auto giveUp = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
         (harness.transport->sentMessages().empty()) && std::chrono::steady_clock::now() < giveUp;) std::this_thread::sleep_for(50ms);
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
    album.artistId = *store.write().createArtist(artist).id;
    album.artUrl = artLocation;
    Song song;
    song.title = "Song";
    song.artistId = album.artistId;
    song.albumId = *store.write().createAlbum(album).id;
    MediaFile file;
    file.path = virtualPath;
    store.write().linkSongToFile(*store.write().createSong(song).id, *store.write().createOrGetFile(file).id);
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
  // This server has no photo library.
  const std::string unavailable = "iCloud Photos is not enabled or not authorized";
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"__person__/", "No photo available"},
      {"__photos__/album/x", "Invalid iCloud photo path"},
      {"__photos__/asset/ABC/L0/001", unavailable},
      // The Photos form is told apart before the disc form.
      {"__photos__/asset/Disc#bdmv", unavailable},
      {"/Media/Disc#bdmv:title2", "Failed to open BDMV disc"},  // no such disc folder
      {"/Elsewhere/Disc#bdmv", "Access denied: invalid virtual path"},
      {"/Media/Pictures/b.JPG", "Failed to read image file"},  // no such file
      {"/Media/song.MP3", "No album art available"},
      // Not a disc path: routed by its extension (none), as a video file outside every location.
      {"/Elsewhere/Disc#bdmv:chapter2", "Access denied: invalid virtual path"},
      {"/Elsewhere/noextension", "Access denied: invalid virtual path"},
      {"/Elsewhere/film.m2ts", "Access denied: invalid virtual path"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(*thumbnails, c.path).error_message(), c.error) << c.path;
}

TEST_F(ThumbnailConcernTest, PictureFilesComeOutUprightWithinTheBoxAndFromTheCache) {
  fs::create_directories(media / "Pictures");
  // Stored 80x40, left half white, to be shown turned a quarter clockwise: upright it is 40x80, white on top.
  writePhoto(media / "Pictures" / "turned.jpg", PhotoSpec{.width = 80, .height = 40, .orientation = 6});
  std::ofstream(media / "Pictures" / "broken.png") << "not a picture";
  writePhoto(media.parent_path() / "outside.jpg", PhotoSpec{});
  const auto thumbnails = concern();
  const auto askImage = [&](const std::string& path, std::int32_t width, std::int32_t height) {
    MessageEnvelope envelope;
    envelope.set_request_id("r");
    envelope.mutable_thumbnail_request()->set_path(path);
    envelope.mutable_thumbnail_request()->set_max_width(width);
    envelope.mutable_thumbnail_request()->set_max_height(height);
    envelope.mutable_thumbnail_request()->set_quality(70);
    const auto answer = harness.await(thumbnails->handleThumbnailRequest(envelope, harness.context()));
    EXPECT_TRUE(answer.has_value()) << path;
    return answer ? answer->thumbnail_response() : ThumbnailResponse();
  };

  LogCapture logs;
  struct Case {
    std::int32_t maxWidth, maxHeight;
    int width, height;
  };
  const Case cases[] = {
      {100, 100, 40, 80},  // never enlarged
      {60, 20, 30, 60},    // the longer side is held to the larger bound, not fitted into 60x20
      {20, 60, 30, 60},    // whichever bound is the larger
      {30, 30, 15, 30},
      {9000, 10, 40, 80},  // the larger bound is clamped; still never enlarged
  };
  for (const Case& c : cases) {
    const ThumbnailResponse response = askImage("/Media/Pictures/turned.jpg", c.maxWidth, c.maxHeight);
    ASSERT_EQ(response.error_message(), "") << c.maxWidth << "x" << c.maxHeight;
    EXPECT_EQ(response.width(), c.maxWidth);
    EXPECT_EQ(response.height(), c.maxHeight);
    const DecodedPhoto decoded = decodePhoto(response.image_data());
    EXPECT_EQ(decoded.width, c.width) << c.maxWidth << "x" << c.maxHeight;
    EXPECT_EQ(decoded.height, c.height) << c.maxWidth << "x" << c.maxHeight;
    EXPECT_GT(decoded.topMean, 200) << "upright: the white half is on top";
    EXPECT_LT(decoded.bottomMean, 60);
  }
  EXPECT_EQ(logs.count("Generated and cached image thumbnail for: /Media/Pictures/turned.jpg"), std::size(cases));

  // Kept under the picture's key; the same request is answered from the cache even after the file
  // changed (entries are never expired).
  const ThumbnailCache cache(cacheFolder);
  const std::string key = ThumbnailCache::cacheKey("image|/Media/Pictures/turned.jpg|0.0|100|100|70");
  const std::optional<std::string> stored = cache.read(key);
  ASSERT_TRUE(stored);
  writePhoto(media / "Pictures" / "turned.jpg", PhotoSpec{.width = 80, .height = 40});
  EXPECT_EQ(askImage("/Media/Pictures/turned.jpg", 100, 100).image_data(), *stored);
  EXPECT_TRUE(logs.contains("Returning cached image thumbnail for: /Media/Pictures/turned.jpg"));

  // A cached picture whose file is gone is not served.
  fs::remove(media / "Pictures" / "turned.jpg");
  EXPECT_EQ(askImage("/Media/Pictures/turned.jpg", 100, 100).error_message(), "Failed to read image file");

  const struct {
    std::string path;
    std::string error;
  } failures[] = {
      {"/Elsewhere/Pictures/a.jpg", "Access denied: invalid virtual path"},
      {"/Media/../outside.jpg", "Access denied: invalid virtual path"},  // a picture beside the location
      {"/Media/Pictures/broken.png", "Failed to generate image thumbnail"},
  };
  for (const auto& failure : failures) {
    const ThumbnailResponse response = askImage(failure.path, 100, 100);
    EXPECT_EQ(response.error_message(), failure.error) << failure.path;
    EXPECT_EQ(response.image_data(), "") << failure.path;
  }
  EXPECT_TRUE(logs.contains("Invalid virtual path for image thumbnail: /Elsewhere/Pictures/a.jpg"));
}

// Seconds since 1970 of a wall-clock time in this machine's time zone, as EXIF dates are read.
double localSeconds(int year, int month, int day, int hour, int minute) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_isdst = -1;
  return static_cast<double>(std::mktime(&parts));
}

TEST_F(ThumbnailConcernTest, PictureFilesCarryTheirDateAndPlaceWhenAskedFromTheCacheToo) {
  fs::create_directories(media / "Pictures");
  writePhoto(media / "Pictures" / "both.jpg", PhotoSpec{.dateTimeOriginal = "2021:05:01 10:00:00",
                                                        .latitude = 48.85, .latitudeRef = "S",
                                                        .longitude = 2.35, .longitudeRef = "W"});
  writePhoto(media / "Pictures" / "place.jpg", PhotoSpec{.latitude = 10.5, .latitudeRef = "", .longitude = 20.25});
  writePhoto(media / "Pictures" / "digitized.jpg", PhotoSpec{.dateTimeDigitized = "2020:07:14 09:30:00"});
  writePhoto(media / "Pictures" / "plain.jpg", PhotoSpec{});
  const auto thumbnails = concern();
  const auto askImage = [&](const std::string& path, bool withMetadata) {
    MessageEnvelope envelope;
    envelope.set_request_id("r");
    envelope.mutable_thumbnail_request()->set_path(path);
    envelope.mutable_thumbnail_request()->set_max_width(64);
    envelope.mutable_thumbnail_request()->set_max_height(64);
    envelope.mutable_thumbnail_request()->set_quality(70);
    envelope.mutable_thumbnail_request()->set_include_photo_metadata(withMetadata);
    const auto answer = harness.await(thumbnails->handleThumbnailRequest(envelope, harness.context()));
    EXPECT_TRUE(answer.has_value()) << path;
    return answer ? answer->thumbnail_response() : ThumbnailResponse();
  };
  struct Case {
    std::string path;
    bool hasMetadata;
    double dateTaken, latitude, longitude;
    bool hasLocation;
  };
  const Case cases[] = {
      {"/Media/Pictures/both.jpg", true, localSeconds(2021, 5, 1, 10, 0), -48.85, -2.35, true},
      // No reference letters: north and east.
      {"/Media/Pictures/place.jpg", true, 0, 10.5, 20.25, true},
      {"/Media/Pictures/digitized.jpg", true, localSeconds(2020, 7, 14, 9, 30), 0, 0, false},
      {"/Media/Pictures/plain.jpg", false, 0, 0, 0, false},
  };
  LogCapture logs;
  // Each twice: made, then from the cache; both carry the metadata.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const ThumbnailResponse response = askImage(c.path, true);
      ASSERT_EQ(response.error_message(), "") << c.path;
      EXPECT_FALSE(response.image_data().empty()) << c.path;
      ASSERT_EQ(response.has_photo_metadata(), c.hasMetadata) << c.path << " round " << round;
      if (!c.hasMetadata) continue;
      EXPECT_EQ(response.photo_metadata().date_taken(), c.dateTaken) << c.path;
      EXPECT_NEAR(response.photo_metadata().latitude(), c.latitude, 1e-6) << c.path;
      EXPECT_NEAR(response.photo_metadata().longitude(), c.longitude, 1e-6) << c.path;
      EXPECT_EQ(response.photo_metadata().has_location(), c.hasLocation) << c.path;
    }
  }
  EXPECT_EQ(logs.count("Returning cached image thumbnail for: /Media/Pictures/both.jpg"), 1u);

  // Not asked for: none, even for a picture with both.
  EXPECT_FALSE(askImage("/Media/Pictures/both.jpg", false).has_photo_metadata());

  // The file replaced by one taken elsewhere: the cached image is served, with the new file's metadata.
  writePhoto(media / "Pictures" / "both.jpg", PhotoSpec{.dateTimeOriginal = "2023:12:24 18:00:00",
                                                        .latitude = 1.5, .longitude = 3.25});
  const ThumbnailResponse replaced = askImage("/Media/Pictures/both.jpg", true);
  EXPECT_EQ(logs.count("Returning cached image thumbnail for: /Media/Pictures/both.jpg"), 3u);
  ASSERT_TRUE(replaced.has_photo_metadata());
  EXPECT_EQ(replaced.photo_metadata().date_taken(), localSeconds(2023, 12, 24, 18, 0));
  EXPECT_NEAR(replaced.photo_metadata().latitude(), 1.5, 1e-6);
  EXPECT_NEAR(replaced.photo_metadata().longitude(), 3.25, 1e-6);

  // Error answers never carry metadata.
  fs::remove(media / "Pictures" / "both.jpg");
  const ThumbnailResponse gone = askImage("/Media/Pictures/both.jpg", true);
  EXPECT_EQ(gone.error_message(), "Failed to read image file");
  EXPECT_FALSE(gone.has_photo_metadata());
}

TEST_F(ThumbnailConcernTest, ADiscTitleFrameIsMadeFromItsClipAndCachedUnderTheTitle) {
  const fs::path disc = media / "Disc";
  fs::copy(blurayDiscFixture(), disc, fs::copy_options::recursive);
  std::uint32_t mainTitle = 0;
  double firstTitleSeconds = 0;
  {
    auto reader = BlurayDiscReader::open(disc.string());
    ASSERT_TRUE(reader);
    const auto titles = reader->getTitles(120);
    ASSERT_FALSE(titles.empty());
    // Titles come in playlist order wherever the disc was copied to: the first is the feature,
    // which opens with the red clip.
    ASSERT_EQ(titles.front().playlist, 1u);
    firstTitleSeconds = titles.front().durationSeconds;
    mainTitle = static_cast<std::uint32_t>(std::max(reader->mainTitle(), 0));
  }
  const auto thumbnails = concern();
  LogCapture logs;
  const ThumbnailCache cache(cacheFolder);
  // The main title is the 128 s feature: no offset asks for a tenth into it. A title the disc does
  // not list falls back to the first title but keeps its own number in the key.
  const struct {
    std::string path;
    std::string keyText;
  } cases[] = {
      {"/Media/Disc#bdmv", fmt::format("bdmv|/Media/Disc#bdmv|title{}|12.8|100|100|70", mainTitle)},
      {"/Media/Disc#bdmv:title7", ThumbnailCache::keyText("bdmv|", "/Media/Disc#bdmv:title7|title7",
                                                          firstTitleSeconds * 0.1, 100, 100, 70)},
  };
  for (const auto& c : cases) {
    const ThumbnailResponse answer = ask(*thumbnails, c.path);
    ASSERT_EQ(answer.error_message(), "") << c.path;
    EXPECT_EQ(answer.path(), c.path);
    EXPECT_EQ(answer.offset_seconds(), 0);
    EXPECT_EQ(answer.width(), 100);
    EXPECT_EQ(answer.image_data().substr(0, 2), "\xff\xd8") << c.path;  // a JPEG
    // 12.8 s into the first clip, between its key frames: a whole red picture.
    const std::optional<AverageColour> colour = jpegPictureColour(answer.image_data());
    ASSERT_TRUE(colour) << c.path;
    EXPECT_GT(colour->red, 150) << c.path;
    EXPECT_LT(colour->blue, 100) << c.path;
  }
  for (const auto& c : cases) EXPECT_TRUE(cache.read(ThumbnailCache::cacheKey(c.keyText))) << c.keyText;

  // Asked again: from the cache, still after opening the disc.
  const ThumbnailResponse again = ask(*thumbnails, "/Media/Disc#bdmv");
  EXPECT_FALSE(again.image_data().empty());
  EXPECT_TRUE(logs.contains("Returning cached BDMV thumbnail for: /Media/Disc#bdmv"));
  fs::remove_all(disc);
  EXPECT_EQ(ask(*thumbnails, "/Media/Disc#bdmv").error_message(), "Failed to open BDMV disc");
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
  EXPECT_EQ(ask(*thumbnails, "/Media/a.mp3", 200).error_message(),
            "Failed to read album art: No such file or directory");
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
  store.write().getOrCreatePerson("Exact", images.baseUrl() + "/exact.jpg", std::nullopt, std::nullopt);
  store.write().getOrCreatePerson("Over", images.baseUrl() + "/over.jpg", std::nullopt, std::nullopt);
  store.write().getOrCreatePerson("Moved", images.baseUrl() + "/moved.jpg", std::nullopt, std::nullopt);
  store.write().getOrCreatePerson("Caps", "HTTPS://127.0.0.1/x.jpg", std::nullopt, std::nullopt);
  store.write().getOrCreatePerson("UserInfo", "https://127.0.0.1@example.invalid/x.jpg", std::nullopt, std::nullopt);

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
  // Offsets that are no number fail; the frames made are sent in the request's order, then the
  // shortfall.
  const auto answers = batch(*thumbnails, "/Media/short.mkv", {nan, 2, nan, 1, nan});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].batch_thumbnail_response().offset_seconds(), 2);
  EXPECT_EQ(answers[1].batch_thumbnail_response().offset_seconds(), 1);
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
      // The client's path, never where the file lies on the server.
      {"/Media/missing.mkv", {1}, "Batch thumbnail generation failed: Media file not found: /Media/missing.mkv"},
      {"/Media/short.mkv", std::vector<double>(1001, 1.0), "Too many offsets in one batch (at most 1000)"},
  };
  for (const Case& c : cases) {
    const auto closing = batch(*thumbnails, c.path, c.offsets);
    ASSERT_EQ(closing.size(), 1u) << c.path;
    EXPECT_EQ(closing[0].batch_thumbnail_response().error_message(), c.error);
    EXPECT_TRUE(closing[0].is_eof());
  }
}

// The colour of a batch answer's picture: the fixture's clips are red (00001) and blue (00002).
std::string colourOf(const MessageEnvelope& answer) {
  const std::optional<AverageColour> colour = jpegPictureColour(answer.batch_thumbnail_response().image_data());
  if (!colour) return "none";
  if (colour->red > 150 && colour->blue < 100) return "red";
  if (colour->blue > 150 && colour->red < 100) return "blue";
  return "other";
}

TEST_F(BatchThumbnailTest, ADiscTitleAnswersEveryOffsetFromItsClipCachedOnesFirst) {
  fs::copy(blurayDiscFixture(), media / "Disc", fs::copy_options::recursive);
  const auto thumbnails = concern();
  const ThumbnailCache cache(cacheFolder);
  // The main title plays the red clip for 64 s, then the blue one for 64 s.
  const auto warm = batch(*thumbnails, "/Media/Disc#bdmv", {100});
  ASSERT_EQ(warm.size(), 1u);
  EXPECT_TRUE(warm[0].is_eof());
  EXPECT_EQ(colourOf(warm[0]), "blue");

  const double nan = std::nan("");
  // Before the start and no number: the title's first moment; far past the end: the last clip a
  // second before its end. Each answer carries the offset as it was sent.
  const std::vector<double> offsets = {10, 100, -3, 5'000'000, nan};
  const auto answers = batch(*thumbnails, "/Media/Disc#bdmv", offsets);
  ASSERT_EQ(answers.size(), 5u);
  const struct {
    double offset;
    std::string colour;
  } expected[] = {{100, "blue"}, {10, "red"}, {-3, "red"}, {5'000'000, "blue"}, {nan, "red"}};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const BatchThumbnailResponse& answer = answers[i].batch_thumbnail_response();
    EXPECT_EQ(answers[i].correlation_id(), "batch");
    EXPECT_EQ(answer.error_message(), "") << i;
    EXPECT_EQ(answer.path(), "/Media/Disc#bdmv");
    if (std::isnan(expected[i].offset)) {
      EXPECT_TRUE(std::isnan(answer.offset_seconds())) << i;
    } else {
      EXPECT_EQ(answer.offset_seconds(), expected[i].offset) << i;
    }
    EXPECT_EQ(answer.width(), 80);
    EXPECT_EQ(answer.height(), 60);
    EXPECT_EQ(colourOf(answers[i]), expected[i].colour) << "offset " << answer.offset_seconds();
    EXPECT_EQ(answers[i].is_eof(), i + 1 == answers.size()) << i;
  }
  EXPECT_FALSE(thumbnails->generationQueue()->isGenerating());
  // Kept under the disc path and the offset as sent, apart from single disc thumbnails.
  for (const double offset : {10.0, 100.0, -3.0, 5'000'000.0}) {
    const std::string keyText = ThumbnailCache::keyText("", "/Media/Disc#bdmv", offset, 80, 60, 50);
    EXPECT_TRUE(cache.read(ThumbnailCache::cacheKey(keyText))) << keyText;
  }

  // Asked again: every answer from the cache, in the request's order, even with the disc gone.
  fs::rename(media / "Disc", media / "Moved");
  const auto again = batch(*thumbnails, "/Media/Disc#bdmv", {-3, 10, 100});
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].batch_thumbnail_response().offset_seconds(), -3);
  EXPECT_EQ(again[1].batch_thumbnail_response().offset_seconds(), 10);
  EXPECT_EQ(again[2].batch_thumbnail_response().offset_seconds(), 100);
  EXPECT_FALSE(again[0].is_eof() || again[1].is_eof());
  EXPECT_TRUE(again[2].is_eof());
}

TEST_F(BatchThumbnailTest, ADiscFrameThatCannotBeMadeIsAnsweredAndTheBatchGoesOn) {
  // The blue clip's file is missing: its moments fail, the red ones are still made.
  fs::copy(blurayDiscFixture(), media / "Holed", fs::copy_options::recursive);
  fs::remove(media / "Holed" / "BDMV" / "STREAM" / "00002.m2ts");
  const auto thumbnails = concern();
  const auto answers = batch(*thumbnails, "/Media/Holed#bdmv", {10, 100, 20});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(colourOf(answers[0]), "red");
  const BatchThumbnailResponse& failed = answers[1].batch_thumbnail_response();
  EXPECT_EQ(failed.offset_seconds(), 100);
  // The file is named by the client's path, never by where it lies on the server.
  EXPECT_EQ(failed.error_message(),
            "Thumbnail generation failed at 100.0s: Media file not found: /Media/Holed/BDMV/STREAM/00002.m2ts");
  EXPECT_EQ(failed.image_data(), "");
  EXPECT_EQ(failed.width(), 80);
  EXPECT_EQ(failed.height(), 60);
  EXPECT_FALSE(answers[1].is_eof());
  EXPECT_EQ(colourOf(answers[2]), "red");
  EXPECT_TRUE(answers[2].is_eof());
  // A failed frame is not cached.
  EXPECT_FALSE(ThumbnailCache(cacheFolder)
                   .read(ThumbnailCache::cacheKey(ThumbnailCache::keyText("", "/Media/Holed#bdmv", 100, 80, 60, 50))));

  // The last offset failing still closes the batch.
  const auto endsFailed = batch(*thumbnails, "/Media/Holed#bdmv", {30, 70.25});
  ASSERT_EQ(endsFailed.size(), 2u);
  EXPECT_TRUE(endsFailed[1].batch_thumbnail_response().error_message().starts_with(
      "Thumbnail generation failed at 70.2s: "))
      << endsFailed[1].batch_thumbnail_response().error_message();
  EXPECT_TRUE(endsFailed[1].is_eof());
}

TEST_F(BatchThumbnailTest, DiscBatchRefusalsCloseAfterTheCachedAnswers) {
  fs::copy(blurayDiscFixture(), media / "Disc", fs::copy_options::recursive);
  // A disc whose only title is a 10 s extra.
  fs::copy(blurayDiscFixture(), media / "Extras", fs::copy_options::recursive);
  for (const char* playlist : {"00001.mpls", "00002.mpls", "00003.mpls"}) {
    fs::remove(media / "Extras" / "BDMV" / "PLAYLIST" / playlist);
  }
  const auto thumbnails = concern();
  ASSERT_EQ(batch(*thumbnails, "/Media/Disc#bdmv:title1", {5}).size(), 1u);  // now cached

  struct Case {
    std::string path;
    std::vector<double> offsets;
    std::string error;
  };
  const Case cases[] = {
      {"/Elsewhere/Disc#bdmv", {1}, "Access denied: invalid virtual path"},
      {"/Media/Nothing#bdmv:title2", {1}, "Failed to open BDMV disc"},
      {"/Media/Extras#bdmv", {1, 2}, "No titles found on BDMV disc"},
      {"/Media/Disc#bdmv", std::vector<double>(1001, 1.0), "Too many offsets in one batch (at most 1000)"},
  };
  for (const Case& c : cases) {
    const auto answers = batch(*thumbnails, c.path, c.offsets);
    ASSERT_EQ(answers.size(), 1u) << c.path;
    EXPECT_EQ(answers[0].batch_thumbnail_response().error_message(), c.error) << c.path;
    EXPECT_EQ(answers[0].batch_thumbnail_response().path(), c.path);
    EXPECT_EQ(answers[0].batch_thumbnail_response().width(), 0);
    EXPECT_TRUE(answers[0].is_eof());
  }

  // The cached offset is answered, then the disc that has gone since closes the batch.
  fs::remove_all(media / "Disc");
  const auto answers = batch(*thumbnails, "/Media/Disc#bdmv:title1", {7, 5});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].batch_thumbnail_response().offset_seconds(), 5);
  EXPECT_FALSE(answers[0].is_eof());
  EXPECT_EQ(answers[1].batch_thumbnail_response().error_message(), "Failed to open BDMV disc");
  EXPECT_TRUE(answers[1].is_eof());
}

// While one client's long batch runs, another client's single frame waits for a frame or two of
// the batch, not for the batch's end; the batch still answers every offset, in its order.
TEST_F(BatchThumbnailTest, ASingleFrameHasItsTurnBetweenTheFramesOfALongBatch) {
  fs::copy_file(mediaFixture("batch-long.mkv", videoTestSource(30.0, 320, 240, 10) +
                                                   " ! x264enc key-int-max=10 speed-preset=ultrafast ! h264parse ! "
                                                   "matroskamux"),
                media / "long.mkv");
  const auto thumbnails = concern();
  MessageEnvelope batchRequest;
  batchRequest.set_request_id("batch");
  BatchThumbnailRequest* batch = batchRequest.mutable_batch_thumbnail_request();
  batch->set_path("/Media/long.mkv");
  std::vector<double> offsets;
  for (int i = 0; i < 60; ++i) offsets.push_back(0.25 + 0.5 * i);
  for (const double offset : offsets) batch->add_offset_seconds(offset);
  batch->set_max_width(80);
  batch->set_max_height(60);
  batch->set_quality(50);
  EXPECT_FALSE(harness.await(thumbnails->handleBatchThumbnailRequest(batchRequest, harness.context("client-1"))));
  const auto batchAnswers = [&] {
    std::size_t count = 0;
    for (const MessageEnvelope& sent : harness.transport->sentMessages()) count += sent.has_batch_thumbnail_response();
    return count;
  };
  for (const auto giveUp = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
       (batchAnswers() < 3) && std::chrono::steady_clock::now() < giveUp;) std::this_thread::sleep_for(10ms);
  ASSERT_GE(batchAnswers(), 3u);

  MessageEnvelope single;
  single.set_request_id("single");
  single.mutable_thumbnail_request()->set_path("/Media/long.mkv");
  single.mutable_thumbnail_request()->set_offset_seconds(12.0);
  single.mutable_thumbnail_request()->set_max_width(120);
  single.mutable_thumbnail_request()->set_max_height(90);
  single.mutable_thumbnail_request()->set_quality(60);
  const std::size_t before = batchAnswers();
  EXPECT_FALSE(harness.await(thumbnails->handleThumbnailRequest(single, harness.context("client-2"))));
  // The queue is idle again a moment after the batch's last answer went out.
  for (const auto giveUp = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
       std::chrono::steady_clock::now() < giveUp;) {
    const auto sent = harness.transport->sentMessages();
    if (!sent.empty() && sent.back().has_batch_thumbnail_response() && sent.back().is_eof() &&
        !thumbnails->generationQueue()->isGenerating()) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  const std::vector<MessageEnvelope> sent = harness.transport->sentMessages();
  std::optional<std::size_t> singleAnsweredAfter;
  std::vector<double> answered;
  for (const MessageEnvelope& envelope : sent) {
    if (envelope.has_thumbnail_response()) {
      EXPECT_EQ(envelope.thumbnail_response().error_message(), "");
      EXPECT_FALSE(envelope.thumbnail_response().image_data().empty());
      singleAnsweredAfter = answered.size();
    } else if (envelope.has_batch_thumbnail_response()) {
      answered.push_back(envelope.batch_thumbnail_response().offset_seconds());
    }
  }
  ASSERT_TRUE(singleAnsweredAfter);
  // Frames of the batch made between the single request and its answer.
  EXPECT_LE(*singleAnsweredAfter - before, 2u) << "the single frame waited for " << *singleAnsweredAfter - before
                                               << " frames of the batch";
  EXPECT_EQ(answered, offsets);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.back().is_eof());
  EXPECT_FALSE(thumbnails->generationQueue()->isGenerating());
}

TEST_F(BatchThumbnailTest, ADiscBatchStopsMakingFramesOnceItsClientHasGone) {
  fs::copy(blurayDiscFixture(), media / "Disc", fs::copy_options::recursive);
  const auto thumbnails = concern();
  LogCapture logs;
  harness.transport->connected = false;
  MessageEnvelope envelope;
  envelope.set_request_id("gone");
  BatchThumbnailRequest* request = envelope.mutable_batch_thumbnail_request();
  request->set_path("/Media/Disc#bdmv");
  for (const double offset : {10.0, 20.0, 30.0}) request->add_offset_seconds(offset);
  request->set_max_width(80);
  request->set_max_height(60);
  request->set_quality(50);
  EXPECT_FALSE(harness.await(thumbnails->handleBatchThumbnailRequest(envelope, harness.context())));
  const std::string stopped = "Batch thumbnails for /Media/Disc#bdmv stopped after 0 of 3: the client has gone";
  EXPECT_TRUE(eventually([&] { return logs.contains(stopped); }));
  EXPECT_FALSE(fs::exists(cacheFolder));  // no frame was made
  EXPECT_FALSE(thumbnails->generationQueue()->isGenerating());
}

// A frame or batch whose client has gone by the time its turn comes is not made: no pipeline is
// opened for it, nothing is cached, and the turn passes on.
TEST_F(BatchThumbnailTest, NothingIsMadeForAClientGoneBeforeItsTurn) {
  fs::copy_file(mediaFixture("handler-thumbs.mkv", videoTestSource(3.0, 320, 240, 10) +
                                                       " ! x264enc key-int-max=10 speed-preset=ultrafast ! h264parse "
                                                       "! matroskamux"),
                media / "clip.mkv");
  fs::copy(blurayDiscFixture(), media / "Disc", fs::copy_options::recursive);
  const auto thumbnails = concern();
  struct Case {
    const char* name;
    const char* path;
    bool batch;
    const char* stopped;  // the line that says the request ended
  };
  for (const Case& c :
       {Case{"single frame", "/Media/clip.mkv", false, "Thumbnail for /Media/clip.mkv not made: the client has gone"},
        Case{"batch", "/Media/clip.mkv", true,
             "Batch thumbnails for /Media/clip.mkv stopped after 0 of 2: the client has gone"},
        Case{"single disc frame", "/Media/Disc#bdmv", false,
             "Thumbnail for /Media/Disc#bdmv not made: the client has gone"}}) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    harness.transport->connected = false;
    MessageEnvelope envelope;
    envelope.set_request_id("gone");
    if (c.batch) {
      BatchThumbnailRequest* request = envelope.mutable_batch_thumbnail_request();
      request->set_path(c.path);
      for (const double offset : {0.5, 1.5}) request->add_offset_seconds(offset);
      request->set_max_width(80);
      request->set_max_height(60);
      request->set_quality(50);
      EXPECT_FALSE(harness.await(thumbnails->handleBatchThumbnailRequest(envelope, harness.context())));
    } else {
      ThumbnailRequest* request = envelope.mutable_thumbnail_request();
      request->set_path(c.path);
      request->set_offset_seconds(1.0);
      request->set_max_width(80);
      request->set_max_height(60);
      request->set_quality(50);
      EXPECT_FALSE(harness.await(thumbnails->handleThumbnailRequest(envelope, harness.context())));
    }
    EXPECT_TRUE(eventually([&] { return logs.contains(c.stopped); }));
    EXPECT_FALSE(logs.contains("Generating thumbnail for: "));
    EXPECT_FALSE(logs.contains("Batch thumbnail generation starting for "));
    EXPECT_FALSE(fs::exists(cacheFolder) && !fs::is_empty(cacheFolder));  // no frame was made
    // The turn passes on.
    eventually([&] { return !thumbnails->generationQueue()->isGenerating(); });
    EXPECT_FALSE(thumbnails->generationQueue()->isGenerating());
  }
}

}  // namespace
}  // namespace marquelle::testing
