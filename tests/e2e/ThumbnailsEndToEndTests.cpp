/*
 * Drives the composed server through a real TLS WebSocket client and checks what it answers for
 * thumbnails, file descriptions and play history. The fixture builds a private home, a media
 * folder, a fake HTTPS image server, the server itself and a logged-in client, in that order, and
 * each test then sends protobuf envelopes and reads the answers back. Answers are tied to requests
 * by request id and correlation id, and a batch ends with the answer whose eof flag is set. Where
 * the answer alone can't show how it was made, the tests look at captured log lines, the image
 * server's request count or the cache files on disk.
 */
#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ServerStart.h"
#include "WebSocketTestClient.h"
#include "composition/ServerComposition.h"
#include "config/LocationsManager.h"
#include "config/SettingsManager.h"
#include "library/LibraryScanner.h"
#include "platform/UserDefaults.h"
#include "providers/HttpClient.h"
#include "providers/ProviderEndpoints.h"
#include "store/SQLiteDataStore.h"
#include "support/FakeHttpServer.h"
#include "support/BlurayFixtures.h"
#include "support/DecodedMedia.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"
#include "support/PhotoFolderFixture.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ScriptedResponse;
using testing::WebSocketTestClient;

// The tests rely on this clip's shape: 320x240 and ten seconds long, which the file description
// test checks. The 4:3 frame fits a 160x120 request exactly, and thumbnail offsets have to stay
// below ten seconds to name a real frame. With key-int-max=10 a keyframe comes at least every ten
// frames, so a seek has little to decode.
fs::path clip() {
  return testing::mediaFixture("e2e-thumbs.mkv", testing::videoTestSource(10.0, 320, 240, 10) +
                                                     " ! x264enc key-int-max=10 speed-preset=ultrafast ! h264parse ! "
                                                     "matroskamux");
}

// The password has to match the one SetUp stores. The device identifier is the caller's choice
// because play history is shared by connections that log in with the same one.
MessageEnvelope login(const std::string& device) {
  MessageEnvelope envelope;
  envelope.mutable_login_request()->set_password("open sesame");
  envelope.mutable_login_request()->set_device_name("E2E Phone");
  envelope.mutable_login_request()->set_device_identifier(device);
  return envelope;
}

// The id comes back as the answer's correlation id, which lets a test send several requests before
// reading anything. Height and quality are fixed, so a batch that should hit a frame cached
// through this helper must ask for the same 160, 120 and 70.
MessageEnvelope thumbnail(const std::string& path, double offset, const std::string& id, int width = 160) {
  MessageEnvelope envelope;
  envelope.set_request_id(id);
  envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  ThumbnailRequest* request = envelope.mutable_thumbnail_request();
  request->set_path(path);
  request->set_offset_seconds(offset);
  request->set_max_width(width);
  request->set_max_height(120);
  request->set_quality(70);
  return envelope;
}

// Looks at the two-byte JPEG start marker and a minimum length, without decoding the picture. The
// length test comes first, so an empty answer gives false.
bool isJpeg(const std::string& bytes) { return bytes.size() > 4 && bytes.substr(0, 2) == "\xFF\xD8"; }

// The composed server over TLS with one location holding a generated clip, a library record of a
// song with album art and a cast member with a photo on a local image server.
class ThumbnailsEndToEndTest : public ::testing::Test {
 protected:
  // The order matters: the media files and the image server's address are in place before the
  // server is composed, and the password and location are set before it starts. The login at the
  // end needs both the password and a bound port. When that last assertion fails, GoogleTest skips
  // the test body but still runs TearDown.
  void SetUp() override {
    media = home.root() / "Media";
    fs::create_directories(media);
    fs::copy_file(clip(), media / "a.mkv");
    fs::copy_file(clip(), media / "b.mkv");
    // Plain text under an audio name: the album art test links a library record to this path, so
    // the art it gets can't have come from the file.
    std::ofstream(media / "song.mp3") << "not really audio";
    home.defaults()->set(ProviderEndpoints::kTmdbImageServiceKey, images.baseUrl());
    HttpClient::Options options;
    // The fake image server speaks HTTPS with a certificate of its own, so the server's HTTP
    // client must be told to accept it or the TLS handshake would fail.
    options.caCertificateFile = images.certificateFile();
    server = std::make_unique<ServerComposition>(ServerComposition::Options{
        .port = 0, .ioThreads = 2, .blockingThreads = 4, .httpClient = std::make_shared<HttpClient>(options)});
    server->settingsManager()->setPassword("open sesame");
    server->locationsManager()->addLocation(media.string());
    server->start();
    client = std::make_unique<WebSocketTestClient>(testing::waitForWebSocketPort(*server));
    ASSERT_TRUE(client->request(login("E2E-DEVICE")).login_response().success());
  }
  void TearDown() override {
    // The client goes first so that its connection is closed before the server stops. The server
    // pointer is still null if SetUp threw before composing it, hence the check.
    client.reset();
    if (server) server->stop();
  }

  // Members are destroyed in reverse order, so the home is declared first to outlive the client,
  // the server and the image server that use it.
  testing::TempHome home;
  testing::FakeHttpServer images{testing::FakeHttpServer::Scheme::https};
  fs::path media;
  std::unique_ptr<ServerComposition> server;
  std::unique_ptr<WebSocketTestClient> client;
};

// Follows one frame from its first making to the cache, then checks the two ways a path can fail:
// outside every location, and inside one but with no file there.
TEST_F(ThumbnailsEndToEndTest, VideoFrameIsMadeOnceThenServedFromTheCache) {
  client->send(thumbnail("/Media/a.mkv", 3, "first"));
  // Making a frame may take a while on a loaded machine, so the wait is 30 s. The repeated request
  // below gets 5 s, as it has nothing to generate.
  const MessageEnvelope first = client->receive(30s);
  EXPECT_EQ(first.correlation_id(), "first");
  ASSERT_EQ(first.thumbnail_response().error_message(), "");
  EXPECT_TRUE(isJpeg(first.thumbnail_response().image_data()));
  EXPECT_EQ(first.thumbnail_response().width(), 160);

  // The cached answer comes back directly, with the same bytes; the cache file is private.
  const MessageEnvelope second = client->request(thumbnail("/Media/a.mkv", 3, "second"), 5s);
  EXPECT_EQ(second.thumbnail_response().image_data(), first.thumbnail_response().image_data());
  const fs::path cache = home.dataHome() / "Marquelle" / "thumbnails";
  ASSERT_TRUE(fs::exists(cache));
  for (const auto& entry : fs::recursive_directory_iterator(cache)) {
    // Masking with perms::all keeps the nine rwx bits and drops set-id and sticky bits, which a
    // parent folder may hand down. Directories must then be exactly 0700 and files exactly 0600.
    const auto permissions = fs::status(entry.path()).permissions() & fs::perms::all;
    EXPECT_EQ(permissions, entry.is_directory() ? fs::perms::owner_all : (fs::perms::owner_read | fs::perms::owner_write))
        << entry.path();
  }

  // This path names no configured location, so it is refused before any file is looked for. The
  // missing file below lies under a valid location and gets as far as generation, which is why its
  // message differs.
  const MessageEnvelope outside = client->request(thumbnail("/Elsewhere/a.mkv", 3, "outside"));
  EXPECT_EQ(outside.thumbnail_response().error_message(), "Access denied: invalid virtual path");
  client->send(thumbnail("/Media/missing.mkv", 3, "missing"));
  // The file is named by the client's path, never by where it lies on the server.
  EXPECT_EQ(client->receive(30s).thumbnail_response().error_message(),
            "Failed to generate thumbnail: Media file not found: /Media/missing.mkv");
}

// Misses take the generation's turns in the order their requests came, and a few turns run at once
// (so that one file whose read hangs holds up no other), so three misses sent together are made side
// by side and may finish in any order: answers are matched by their ids, and each frame is made once.
TEST_F(ThumbnailsEndToEndTest, ThreeConcurrentMissesAreEachMadeOnceAndServed) {
  // The capture has to exist before the first request goes out, or the generation lines counted at
  // the end could be missed.
  testing::LogCapture log;
  client->send(thumbnail("/Media/a.mkv", 1, "m1"));
  client->send(thumbnail("/Media/b.mkv", 2, "m2"));
  client->send(thumbnail("/Media/a.mkv", 5, "m3"));
  std::set<std::string> answered;
  for (int i = 0; i < 3; ++i) {
    const MessageEnvelope answer = client->receive(30s);
    EXPECT_EQ(answer.thumbnail_response().error_message(), "") << answer.correlation_id();
    EXPECT_TRUE(isJpeg(answer.thumbnail_response().image_data())) << answer.correlation_id();
    answered.insert(answer.correlation_id());
  }
  EXPECT_EQ(answered, (std::set<std::string>{"m1", "m2", "m3"}));

  // Each text pairs the file's real path with its offset, because m1 and m3 are frames of the same
  // file and differ only in the seconds. The closing comma ends the number, so 1.0 can't match a
  // longer one.
  const std::vector<std::pair<std::string, std::string>> frames{
      {"m1", (media / "a.mkv").string() + ", seconds = 1.0,"},
      {"m2", (media / "b.mkv").string() + ", seconds = 2.0,"},
      {"m3", (media / "a.mkv").string() + ", seconds = 5.0,"}};
  // A vector, not a set, so that a frame made twice shows up: {m1, m1, m2, m3} would fail the
  // comparison. Sorting removes the finishing order, which is free to vary.
  std::vector<std::string> made;
  for (const std::string& line : log.matching("Generating thumbnail for: ")) {
    for (const auto& [id, text] : frames) {
      if (line.find(text) != std::string::npos) made.push_back(id);
    }
  }
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"m1", "m2", "m3"}));
}

// Checks both the order of a batch's answers and where its end is marked, with one of the five
// offsets already cached, and then the end mark of a batch with no offsets.
TEST_F(ThumbnailsEndToEndTest, BatchMarksOnlyTheLastAnswer) {
  // One offset is cached already: it is answered first.
  client->send(thumbnail("/Media/b.mkv", 4, "single"));
  // Waiting for this answer before sending the batch makes sure the frame at 4 s exists by then;
  // otherwise it could not be expected to jump the queue.
  ASSERT_EQ(client->receive(30s).thumbnail_response().error_message(), "");

  MessageEnvelope batch;
  batch.set_request_id("batch");
  batch.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  BatchThumbnailRequest* request = batch.mutable_batch_thumbnail_request();
  request->set_path("/Media/b.mkv");
  // The offsets are neither ascending nor descending, so answers sorted by time could not pass for
  // answers in the order asked. With 4 cached, 8 2 4 6 0 comes back as 4 8 2 6 0.
  for (const double offset : {8.0, 2.0, 4.0, 6.0, 0.0}) request->add_offset_seconds(offset);
  request->set_max_width(160);
  request->set_max_height(120);
  request->set_quality(70);
  client->send(batch);
  std::vector<double> offsets;
  std::vector<bool> eof;
  for (int i = 0; i < 5; ++i) {
    const MessageEnvelope answer = client->receive(30s);
    EXPECT_EQ(answer.correlation_id(), "batch");
    EXPECT_EQ(answer.batch_thumbnail_response().error_message(), "");
    EXPECT_TRUE(isJpeg(answer.batch_thumbnail_response().image_data()));
    offsets.push_back(answer.batch_thumbnail_response().offset_seconds());
    eof.push_back(answer.is_eof());
  }
  // The cached one first, then the others as they are made, in the order asked for.
  EXPECT_EQ(offsets, (std::vector<double>{4, 8, 2, 6, 0}));
  EXPECT_EQ(eof, (std::vector<bool>{false, false, false, false, true}));
  // An empty batch: one answer, with only the path, marked last (and nothing came in between).
  request->clear_offset_seconds();
  // The request pointer refers into the batch envelope, so clearing the offsets changed the batch
  // itself while its path and sizes stayed. A new id tells this answer from a late one of the
  // first batch.
  batch.set_request_id("empty");
  client->send(batch);
  const MessageEnvelope empty = client->receive();
  EXPECT_EQ(empty.correlation_id(), "empty");
  EXPECT_TRUE(empty.is_eof());
  EXPECT_EQ(empty.batch_thumbnail_response().path(), "/Media/b.mkv");
  EXPECT_EQ(empty.batch_thumbnail_response().error_message(), "");
}

// A long batch answers each frame as soon as it is made, so a client's scrubbing strip fills while
// the rest are still being made.
TEST_F(ThumbnailsEndToEndTest, ALongBatchAnswersEachFrameAsItIsMade) {
  testing::LogCapture log;
  MessageEnvelope batch;
  batch.set_request_id("strip");
  batch.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  BatchThumbnailRequest* request = batch.mutable_batch_thumbnail_request();
  request->set_path("/Media/a.mkv");
  // Stepping by 37 modulo 99 scatters the offsets: 0, 3.7, 7.4, then 111 % 99 = 12 gives 1.2. The
  // largest is 9.8, inside the ten-second clip. As 37 and 99 share no factor, the first 99 offsets
  // are all different, and after that the sequence repeats.
  for (int i = 0; i < 300; ++i) request->add_offset_seconds((i * 37 % 99) / 10.0);
  request->set_max_width(320);
  request->set_max_height(240);
  request->set_quality(70);
  client->send(batch);
  // Nothing is cached for this file yet, so the first answer must be the first offset asked for,
  // 0, and not the last of the batch.
  const MessageEnvelope first = client->receive(60s);
  ASSERT_EQ(first.batch_thumbnail_response().error_message(), "");
  EXPECT_EQ(first.batch_thumbnail_response().offset_seconds(), 0);
  EXPECT_FALSE(first.is_eof());
  // The generator has not finished the batch when its first frame reaches the client.
  EXPECT_FALSE(log.contains("Batch thumbnail generation completed for 300 offsets"));
  // The count doubles as the index of the next expected offset: with one answer in hand, the next
  // must carry offset number 1, which is 3.7. The loop ends on the eof flag, so an end marked too
  // early leaves the count below 300.
  std::size_t answers = 1;
  for (MessageEnvelope answer = first; !answer.is_eof(); ++answers) {
    answer = client->receive(60s);
    EXPECT_EQ(answer.batch_thumbnail_response().error_message(), "");
    EXPECT_EQ(answer.batch_thumbnail_response().offset_seconds(), request->offset_seconds(static_cast<int>(answers)));
  }
  EXPECT_EQ(answers, 300u);
}

// Asks for the same picture twice with metadata and once without, so the date and place are
// checked on a fresh answer, on a cached one, and for being absent when not requested.
TEST_F(ThumbnailsEndToEndTest, APictureCarriesItsDateAndPlaceAlsoFromTheCache) {
  // EXIF stores coordinates as positive values with a hemisphere letter. South and west are chosen
  // so that the answer has to turn 48.85 and 2.35 into -48.85 and -2.35; with north and east a
  // dropped letter would go unnoticed.
  testing::writePhoto(media / "trip.jpg", testing::PhotoSpec{.dateTimeOriginal = "2021:05:01 10:00:00",
                                                             .latitude = 48.85, .latitudeRef = "S",
                                                             .longitude = 2.35, .longitudeRef = "W"});
  std::tm taken{};
  // A tm counts years from 1900 and months from zero, so 121 and 4 mean May 2021. The -1 for
  // tm_isdst leaves it to mktime to work out whether daylight saving time applies on that date.
  taken.tm_year = 2021 - 1900;
  taken.tm_mon = 4;
  taken.tm_mday = 1;
  taken.tm_hour = 10;
  taken.tm_isdst = -1;
  const double takenSeconds = static_cast<double>(std::mktime(&taken));  // EXIF dates are local time

  MessageEnvelope ask = thumbnail("/Media/trip.jpg", 0, "pic-1");
  ask.mutable_thumbnail_request()->set_include_photo_metadata(true);
  // The response is copied out because the envelope it belongs to is a temporary that is gone
  // after this statement.
  const ThumbnailResponse first = client->request(ask).thumbnail_response();
  ASSERT_EQ(first.error_message(), "");
  EXPECT_TRUE(isJpeg(first.image_data()));
  // Only the request id changes, so path, size, quality and the metadata flag still match the
  // first request.
  ask.set_request_id("pic-2");
  const ThumbnailResponse cached = client->request(ask).thumbnail_response();
  EXPECT_EQ(cached.image_data(), first.image_data());
  for (const ThumbnailResponse& answer : {first, cached}) {
    ASSERT_TRUE(answer.has_photo_metadata());
    EXPECT_EQ(answer.photo_metadata().date_taken(), takenSeconds);
    EXPECT_NEAR(answer.photo_metadata().latitude(), -48.85, 1e-6);
    EXPECT_NEAR(answer.photo_metadata().longitude(), -2.35, 1e-6);
    EXPECT_TRUE(answer.photo_metadata().has_location());
  }
  // Not asked for: none.
  EXPECT_FALSE(client->request(thumbnail("/Media/trip.jpg", 0, "pic-3")).thumbnail_response().has_photo_metadata());
}

// Uses a disc whose picture colour depends on the time asked for, so each frame can be checked to
// come from the right part of the title and not merely to be a JPEG.
TEST_F(ThumbnailsEndToEndTest, ADiscTitleBatchAnswersCachedOffsetsFirstAndMarksOnlyTheLast) {
  fs::copy(testing::blurayDiscFixture(), media / "Disc", fs::copy_options::recursive);
  MessageEnvelope batch;
  batch.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  BatchThumbnailRequest* request = batch.mutable_batch_thumbnail_request();
  request->set_path("/Media/Disc#bdmv");
  request->set_max_width(160);
  request->set_max_height(120);
  request->set_quality(70);
  // Sends the shared envelope with a new id and new offsets, then collects answers up to the eof
  // flag. It stops at one answer more than was asked for, so a missing end mark gives a wrong
  // count and not an endless loop.
  const auto run = [&](const std::string& id, std::vector<double> offsets) {
    batch.set_request_id(id);
    request->clear_offset_seconds();
    for (const double offset : offsets) request->add_offset_seconds(offset);
    client->send(batch);
    std::vector<MessageEnvelope> answers;
    do {
      answers.push_back(client->receive(60s));
      EXPECT_EQ(answers.back().correlation_id(), id);
    } while (!answers.back().is_eof() && answers.size() < offsets.size() + 1);
    return answers;
  };
  // The main title plays a red clip for 64 s, then a blue one.
  ASSERT_EQ(run("warm", {100}).size(), 1u);
  // The warm-up run cached 100, so it comes first and the others follow as asked: 100, 10, 70, -3.
  // Offsets 100 and 70 lie past the 64 s change and must be blue, 10 must be red. The negative
  // offset is answered with a red frame and echoed unchanged.
  const auto answers = run("disc", {10, 100, 70, -3});
  ASSERT_EQ(answers.size(), 4u);
  const std::vector<double> expectedOffsets = {100, 10, 70, -3};
  const std::vector<bool> expectedBlue = {true, false, true, false};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const BatchThumbnailResponse& answer = answers[i].batch_thumbnail_response();
    EXPECT_EQ(answer.error_message(), "") << i;
    EXPECT_EQ(answer.path(), "/Media/Disc#bdmv");
    EXPECT_EQ(answer.offset_seconds(), expectedOffsets[i]);
    EXPECT_EQ(answers[i].is_eof(), i + 1 == answers.size()) << i;
    // JPEG is lossy, so the test compares the average blue with the average red and doesn't expect
    // exact colours.
    const std::optional<testing::AverageColour> colour = testing::jpegPictureColour(answer.image_data());
    ASSERT_TRUE(colour) << i;
    EXPECT_EQ(colour->blue > colour->red, expectedBlue[i]) << "offset " << answer.offset_seconds();
  }
  // A disc path outside every location is refused in one closing answer.
  request->set_path("/Elsewhere/Disc#bdmv");
  // Two offsets are asked for but one answer is expected: the path is refused for the batch as a
  // whole, and that single answer must carry the eof flag or a client would wait for more.
  const auto refused = run("refused", {1, 2});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].batch_thumbnail_response().error_message(), "Access denied: invalid virtual path");
  EXPECT_TRUE(refused[0].is_eof());
}

// Covers pictures fetched from the web: which stored addresses are fetched, what is answered when
// the fetch fails, and how often the image server is really asked.
TEST_F(ThumbnailsEndToEndTest, PersonPhotoAndAlbumArtComeFromTheImageServer) {
  // These bytes start like a JPEG and a PNG but hold no real picture, so equality in the answers
  // shows that the server passes the fetched bytes on as they came.
  const std::string photo = "\xFF\xD8 person photo bytes";
  const std::string art = "\x89PNG album art bytes";
  images.on("GET", "/t/p/w342/person.jpg", ScriptedResponse::bytes(photo, "image/jpeg"));
  images.on("GET", "/art/album.png", ScriptedResponse::bytes(art, "image/png"));
  images.on("GET", "/t/p/w342/gone.jpg", ScriptedResponse::text("not found", 404));
  SQLiteDataStore& store = *server->dataStore();
  // The four people differ in one point each: a picture that exists, one answered with 404, an
  // address without TLS, and a host that isn't the configured image service. Only the 404 yields a
  // fetch error; the last two are answered just like a person without a photo.
  store.write().getOrCreatePerson("Ada Actor", images.baseUrl() + "/t/p/w342/person.jpg", std::nullopt, std::nullopt);
  store.write().getOrCreatePerson("Gone Actor", images.baseUrl() + "/t/p/w342/gone.jpg", std::nullopt, std::nullopt);
  store.write().getOrCreatePerson("Plain Actor", "http://127.0.0.1:1/t/p/w342/person.jpg", std::nullopt, std::nullopt);
  store.write().getOrCreatePerson("Other Host", "https://example.invalid/person.jpg", std::nullopt, std::nullopt);

  const auto person = [&](const std::string& name, int width = 160) {
    return client->request(thumbnail("__person__/" + name, 0, "p-" + name, width)).thumbnail_response();
  };
  EXPECT_EQ(person("Ada Actor").image_data(), photo);
  EXPECT_EQ(person("Ada Actor").image_data(), photo);
  EXPECT_EQ(images.requests().size(), 1u);  // the second came from the cache
  // The size is part of what identifies a cached photo, so the same person at width 320 costs a
  // second fetch.
  EXPECT_EQ(person("Ada Actor", 320).width(), 320);
  EXPECT_EQ(images.requests().size(), 2u);
  EXPECT_EQ(person("Gone Actor").error_message(), "Photo fetch failed");
  EXPECT_EQ(person("Plain Actor").error_message(), "No photo available");
  EXPECT_EQ(person("Other Host").error_message(), "No photo available");
  EXPECT_EQ(person("Nobody").error_message(), "No photo available");
  EXPECT_EQ(person("").error_message(), "No photo available");

  // Album art of a song: from the web, then from the cache.
  Artist artist;
  artist.name = "The Band";
  // Each record needs the id the store gave the one before it, so the artist is created first,
  // then the album, then the song, and last the link from song to file.
  const Artist storedArtist = store.write().createArtist(artist);
  Album album;
  album.title = "First Album";
  album.artistId = *storedArtist.id;
  album.artUrl = images.baseUrl() + "/art/album.png";
  const Album storedAlbum = store.write().createAlbum(album);
  Song song;
  song.title = "Hello";
  song.artistId = *storedArtist.id;
  song.albumId = *storedAlbum.id;
  const Song storedSong = store.write().createSong(song);
  MediaFile file;
  file.path = "/Media/song.mp3";
  store.write().linkSongToFile(*storedSong.id, *store.write().createOrGetFile(file).id);
  // The count is taken afresh because the failed photo fetch above has also reached the image
  // server. The three requests that follow may add just one.
  const std::size_t before = images.requests().size();
  // Library paths are matched by exact case: song.MP3 has no linked song and gets no art, although
  // song.mp3 does.
  EXPECT_EQ(client->request(thumbnail("/Media/song.MP3", 0, "art-upper")).thumbnail_response().error_message(),
            "No album art available");
  EXPECT_EQ(client->request(thumbnail("/Media/song.mp3", 0, "art-1")).thumbnail_response().image_data(), art);
  // A song's art does not depend on the time asked for, so offset 9 is served from what offset 0
  // cached.
  EXPECT_EQ(client->request(thumbnail("/Media/song.mp3", 9, "art-2")).thumbnail_response().image_data(), art);
  EXPECT_EQ(images.requests().size(), before + 1);
}

// Art the scanner saved from a song's embedded picture goes out as a path of its own, which
// thumbnail requests resolve to the server's album art folder and nowhere else.
TEST_F(ThumbnailsEndToEndTest, ArtSavedFromASongIsServedUnderItsOwnPath) {
  fs::copy_file(testing::taggedMp3(), media / "tagged.mp3");
  ASSERT_NE(server->libraryScanner(), nullptr);
  // The scan runs in the background, and the album row and its saved art exist only once it is
  // done, so the test waits on the future before reading the store.
  auto scanned = server->libraryScanner()->startScan();
  ASSERT_EQ(scanned.wait_for(120s), std::future_status::ready);
  // The store hands out the album's id, so it is looked up by the fixture's title; the art file's
  // name and its path are both built from it.
  std::optional<std::int64_t> albumId;
  for (const AlbumWithArtist& row : server->dataStore()->read().getAllAlbumsWithArtists()) {
    if (row.album.title == testing::kFixtureAlbum) albumId = row.album.id;
  }
  ASSERT_TRUE(albumId);

  MessageEnvelope detail;
  detail.mutable_get_album_detail_request()->set_album_id(*albumId);
  const GetAlbumDetailResponse album = client->request(detail).get_album_detail_response();
  ASSERT_EQ(album.error_message(), "");
  const std::string artPath = "/__albumart__/album_" + std::to_string(*albumId) + ".jpg";
  EXPECT_EQ(album.art_url(), artPath);

  const ThumbnailResponse art = client->request(thumbnail(artPath, 0, "art")).thumbnail_response();
  ASSERT_EQ(art.error_message(), "");
  EXPECT_TRUE(isJpeg(art.image_data()));
  EXPECT_EQ(art.path(), artPath);
  EXPECT_EQ(art.width(), 160);
  // The song's own thumbnail is the same art, as stored.
  const ThumbnailResponse songArt = client->request(thumbnail("/Media/tagged.mp3", 0, "song")).thumbnail_response();
  EXPECT_EQ(songArt.error_message(), "");
  EXPECT_TRUE(isJpeg(songArt.image_data()));

  // Nothing but a file of the art folder itself is reached through the prefix.
  const fs::path artFolder = home.dataHome() / "Marquelle" / "AlbumArt";
  ASSERT_TRUE(fs::exists(artFolder / ("album_" + std::to_string(*albumId) + ".jpg")));
  // Sets up two ways of reaching a picture through the prefix: a subfolder and a link that points
  // out of the art folder. Both hold copies of a good JPEG, so a refusal can't be blamed on
  // unreadable content.
  fs::create_directories(artFolder / "inner");
  fs::copy_file(artFolder / ("album_" + std::to_string(*albumId) + ".jpg"), artFolder / "inner" / "deep.jpg");
  fs::copy_file(artFolder / ("album_" + std::to_string(*albumId) + ".jpg"), home.root() / "outside.jpg");
  fs::create_symlink(home.root() / "outside.jpg", artFolder / "link.jpg");
  // The first path would lead back into the art folder and is refused all the same. The others
  // name a subfolder, a link, nothing at all, the parent folder, and a server folder's own path
  // placed after the prefix.
  for (const std::string& refused : std::vector<std::string>{
           "/__albumart__/../AlbumArt/album_1.jpg", "/__albumart__/inner/deep.jpg", "/__albumart__/link.jpg",
           "/__albumart__/", "/__albumart__/..", "/__albumart__/" + media.string() + "/a.jpg"}) {
    const ThumbnailResponse answer = client->request(thumbnail(refused, 0, "refused")).thumbnail_response();
    EXPECT_EQ(answer.image_data(), "") << refused;
    EXPECT_EQ(answer.error_message(), "Access denied: invalid virtual path") << refused;
  }
  // A plain name passes the path check, so a missing file is reported as unreadable and not as
  // access denied.
  EXPECT_EQ(client->request(thumbnail("/__albumart__/missing.jpg", 0, "missing")).thumbnail_response().error_message(),
            "Failed to read image file");
  // The folder is no location: file requests elsewhere never see it.
  MessageEnvelope metadata;
  metadata.mutable_file_metadata_request()->set_path(artPath);
  EXPECT_EQ(client->request(metadata).file_metadata_response().error_message(), "Access denied: invalid virtual path");
}

// A client's path near the 16 MiB message limit is cut in every log line and never echoed whole,
// whatever kind of thumbnail it names.
TEST_F(ThumbnailsEndToEndTest, AHugePathIsCutInLogsAndAnswers) {
  // Comes to 16,773,120 characters, leaving 4096 bytes below 16 MiB for the prefixes, suffixes and
  // the envelope's other fields.
  const std::string huge(16 * 1024 * 1024 - 4096, 'x');
  testing::LogCapture log;
  std::size_t answered = 0;
  for (const std::string& path :
       std::vector<std::string>{"/Media/" + huge + ".mkv", "/Media/" + huge + ".jpg", "/Media/" + huge + ".mp3",
                                "/Media/" + huge + "#bdmv", "/" + huge + ".mkv", "__photos__/asset/" + huge,
                                "__person__/" + huge, "/__albumart__/" + huge + ".jpg", huge}) {
    client->send(thumbnail(path, 1, "huge"));
    const ThumbnailResponse answer = client->receive(60s).thumbnail_response();
    EXPECT_FALSE(answer.error_message().empty());
    // The bound leaves room for a shortened path in the message. The failure text is cut as well,
    // or a failing run would print megabytes.
    EXPECT_LT(answer.error_message().size(), 2048u) << answer.error_message().substr(0, 200);
    ++answered;
  }
  MessageEnvelope batch;
  batch.set_request_id("huge-batch");
  batch.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  batch.mutable_batch_thumbnail_request()->set_path("/Media/" + huge + ".mkv");
  batch.mutable_batch_thumbnail_request()->add_offset_seconds(1);
  batch.mutable_batch_thumbnail_request()->set_max_width(160);
  batch.mutable_batch_thumbnail_request()->set_max_height(120);
  client->send(batch);
  // Reads until the eof flag and not for a fixed number of answers, so it holds whether the
  // refusal comes alone or per offset.
  for (bool last = false; !last;) {
    const MessageEnvelope answer = client->receive(60s);
    EXPECT_LT(answer.batch_thumbnail_response().error_message().size(), 2048u);
    last = answer.is_eof();
  }
  EXPECT_EQ(answered, 9u);
  std::size_t longest = 0;
  // Runs after the last answer has arrived, so the lines logged while handling all ten requests
  // are looked at together.
  for (const std::string& line : log.lines()) {
    longest = std::max(longest, line.size());
    EXPECT_LT(line.size(), 4096u) << line.substr(0, 160);
  }
}

// Forty file descriptions asked at once over five connections: each is answered with the file's
// tracks, the probes taking turns (the most a connection keeps in flight is eight).
TEST_F(ThumbnailsEndToEndTest, FortyFileDescriptionsInFlightAreEachAnswered) {
  std::vector<std::unique_ptr<WebSocketTestClient>> clients;
  // The fixture's logged-in client serves as the first of the five connections, and four more are
  // opened under device identifiers of their own.
  clients.push_back(std::move(client));
  for (int i = 1; i < 5; ++i) {
    clients.push_back(std::make_unique<WebSocketTestClient>(testing::waitForWebSocketPort(*server)));
    ASSERT_TRUE(clients.back()->request(login("E2E-DEVICE-" + std::to_string(i))).login_response().success());
  }
  // Everything is sent before anything is read, which is what puts 5 x 8 = 40 requests in flight.
  // The ids run from meta-0-0 to meta-4-7, so the set below reaches 40 only if no answer is
  // missing or repeated.
  for (std::size_t c = 0; c < clients.size(); ++c) {
    for (int i = 0; i < 8; ++i) {
      MessageEnvelope envelope;
      envelope.set_request_id("meta-" + std::to_string(c) + "-" + std::to_string(i));
      envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
      envelope.mutable_file_metadata_request()->set_path(i % 2 == 0 ? "/Media/a.mkv" : "/Media/b.mkv");
      clients[c]->send(envelope);
    }
  }
  std::set<std::string> answered;
  for (auto& connection : clients) {
    for (int i = 0; i < 8; ++i) {
      const MessageEnvelope answer = connection->receive(120s);
      const FileMetadataResponse& metadata = answer.file_metadata_response();
      EXPECT_EQ(metadata.error_message(), "");
      ASSERT_EQ(metadata.video_tracks_size(), 1);
      EXPECT_EQ(metadata.video_tracks(0).codec(), "h264");
      EXPECT_EQ(metadata.video_tracks(0).width(), 320);
      EXPECT_EQ(metadata.video_tracks(0).height(), 240);
      EXPECT_NEAR(metadata.duration_seconds(), 10.0, 0.2);
      answered.insert(answer.correlation_id());
    }
  }
  EXPECT_EQ(answered.size(), 40u);
  // Hands the first connection back to the fixture for TearDown. The other four close when the
  // vector goes out of scope, which is still before the server stops.
  client = std::move(clients.front());
}

// Records two files as played, moves their resume points, and reads them back over another
// connection, so the values must have come from the server and not from anything the first
// connection holds.
TEST_F(ThumbnailsEndToEndTest, HistoryKeepsResumePointsOfTwoPlayedFiles) {
  const auto add = [&](const std::string& path, double offset) {
    MessageEnvelope envelope;
    envelope.mutable_add_play_history_request()->set_file_path(path);
    envelope.mutable_add_play_history_request()->set_media_type(PLAY_HISTORY_MEDIA_TYPE_MOVIE);
    envelope.mutable_add_play_history_request()->set_offset_seconds(offset);
    return client->request(envelope).add_play_history_response();
  };
  ASSERT_TRUE(add("/Media/a.mkv", 0).success());
  ASSERT_TRUE(add("/Media/b.mkv", 0).success());
  // Both offsets are exact in binary, so they can be compared for equality after being stored and
  // read back.
  for (const auto& [path, offset] : {std::pair{"/Media/a.mkv", 4.5}, std::pair{"/Media/b.mkv", 7.25}}) {
    MessageEnvelope update;
    update.set_request_id(std::string("update-") + path);
    update.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
    update.mutable_update_playback_offset_request()->set_file_path(path);
    update.mutable_update_playback_offset_request()->set_offset_seconds(offset);
    client->send(update);
  }
  // A playback update has no answer, even when it succeeds; an unexpected one would also be
  // mistaken for the reply to a later request.
  EXPECT_TRUE(client->receivesNothingWithin(500ms));

  // A second connection of the same device sees the same history, newest first.
  WebSocketTestClient other(testing::waitForWebSocketPort(*server));
  ASSERT_TRUE(other.request(login("E2E-DEVICE")).login_response().success());
  MessageEnvelope list;
  // Calling the mutable accessor is enough to select this request type in the envelope; the
  // request has no fields to fill in here.
  list.mutable_get_play_history_request();
  const GetPlayHistoryResponse history = other.request(list).get_play_history_response();
  ASSERT_EQ(history.entries_size(), 2);
  EXPECT_EQ(history.entries(0).file_path(), "/Media/b.mkv");
  EXPECT_EQ(history.entries(0).offset_seconds(), 7.25);
  EXPECT_EQ(history.entries(1).offset_seconds(), 4.5);

  MessageEnvelope item;
  item.mutable_get_play_history_item_request()->set_file_path("/Media/a.mkv");
  const GetPlayHistoryItemResponse resume = other.request(item).get_play_history_item_response();
  EXPECT_TRUE(resume.found());
  EXPECT_EQ(resume.entry().offset_seconds(), 4.5);
}

// Infinity and NaN are legal doubles on the wire, so the server has to turn them away itself. An
// add is refused with an error, while an update, which has no answer, must leave the stored resume
// point alone.
TEST_F(ThumbnailsEndToEndTest, HistoryRefusesOffsetsThatAreNotNumbers) {
  const auto add = [&](double offset) {
    MessageEnvelope envelope;
    envelope.mutable_add_play_history_request()->set_file_path("/Media/a.mkv");
    envelope.mutable_add_play_history_request()->set_media_type(PLAY_HISTORY_MEDIA_TYPE_MOVIE);
    envelope.mutable_add_play_history_request()->set_offset_seconds(offset);
    return client->request(envelope).add_play_history_response();
  };
  MessageEnvelope item;
  item.mutable_get_play_history_item_request()->set_file_path("/Media/a.mkv");
  for (const double offset : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()}) {
    const AddPlayHistoryResponse refused = add(offset);
    EXPECT_FALSE(refused.success());
    EXPECT_EQ(refused.error_message(), "offset_seconds must be a finite number") << offset;
  }
  // The refused adds must not have left an entry behind, not even one without an offset.
  EXPECT_FALSE(client->request(item).get_play_history_item_response().found());

  // A resume point is kept when an update brings no number. Updates are applied in the order
  // they came, so once the last one (of another file) shows, the two before it were dealt with.
  ASSERT_TRUE(add(12.5).success());
  MessageEnvelope other;
  other.mutable_add_play_history_request()->set_file_path("/Media/b.mkv");
  other.mutable_add_play_history_request()->set_media_type(PLAY_HISTORY_MEDIA_TYPE_MOVIE);
  ASSERT_TRUE(client->request(other).add_play_history_response().success());
  const auto update = [&](const std::string& path, double offset) {
    MessageEnvelope envelope;
    envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
    envelope.mutable_update_playback_offset_request()->set_file_path(path);
    envelope.mutable_update_playback_offset_request()->set_offset_seconds(offset);
    client->send(envelope);
  };
  // These two have to go out before the update of b.mkv, since that one is the sign that they were
  // handled. The entry for b.mkv was added without an offset, so it can't already read 3.
  update("/Media/a.mkv", std::numeric_limits<double>::infinity());
  update("/Media/a.mkv", std::numeric_limits<double>::quiet_NaN());
  update("/Media/b.mkv", 3);
  MessageEnvelope marker;
  marker.mutable_get_play_history_item_request()->set_file_path("/Media/b.mkv");
  // Polls until the marker shows 3 or the hang cap runs out. The assertion after the loop asks
  // once more, so running out of time ends in a failure and not in a check made too early.
  for (const auto giveUp = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
       (client->request(marker).get_play_history_item_response().entry().offset_seconds() != 3) && std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(client->request(marker).get_play_history_item_response().entry().offset_seconds(), 3);
  const GetPlayHistoryItemResponse kept = client->request(item).get_play_history_item_response();
  ASSERT_TRUE(kept.found());
  EXPECT_EQ(kept.entry().offset_seconds(), 12.5);
}

}  // namespace
}  // namespace marquelle
