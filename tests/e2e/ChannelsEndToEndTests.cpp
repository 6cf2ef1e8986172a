/*
 * Starts a complete server, fills its library directly through the data store and then asks about
 * channels as a client would. The first test sets up a video, a music and a photo channel, reads
 * the schedule, works out what is on now, plays that file from the channel's offset and fetches
 * stills. The second puts a Blu-ray disc on air and judges the still by its colour. Library rows
 * and their file links have to exist before a channel is created, because creating it schedules
 * its programme. Times are seconds since the epoch, so client and server readings can be compared
 * directly.
 */
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ServerStart.h"
#include "WebSocketTestClient.h"
#include "channels/ChannelsManager.h"
#include "composition/ServerComposition.h"
#include "config/LocationsManager.h"
#include "config/SettingsManager.h"
#include "store/SQLiteDataStore.h"
#include "support/BlurayFixtures.h"
#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"
#include "support/TempHome.h"
#include "support/HangCap.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WebSocketTestClient;

// All three are well-formed UUIDs that differ only in the last digit, so a lookup has to compare
// the whole id. An id in another form, such as "channel-1", is refused further down.
const std::string kChannelId = "5E1F0C2A-7B3D-4E8F-9A6B-1C2D3E4F5A6B";
const std::string kMusicId = "5E1F0C2A-7B3D-4E8F-9A6B-1C2D3E4F5A6C";
const std::string kPhotoId = "5E1F0C2A-7B3D-4E8F-9A6B-1C2D3E4F5A6D";

// Uses the wall clock, because the result is compared with programme times from the server. The
// steady clock has no common epoch and serves only for the time limits.
double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Both ends of the window are in seconds since the epoch, as nowSeconds gives them.
MessageEnvelope programRequest(const std::string& id, double from, double to) {
  MessageEnvelope envelope;
  envelope.mutable_get_channel_program_request()->set_channel_id(id);
  envelope.mutable_get_channel_program_request()->set_start_time(from);
  envelope.mutable_get_channel_program_request()->set_end_time(to);
  return envelope;
}

// The request holds no time: the server answers for its own present moment, so the test has to
// bracket that moment with its own clock readings.
MessageEnvelope currentRequest(const std::string& id) {
  MessageEnvelope envelope;
  envelope.mutable_get_channel_current_request()->set_channel_id(id);
  return envelope;
}

// A client lists the channels, reads the programme of a video channel, tunes to what is on now at
// the channel's position and plays it from there.
TEST(ChannelsEndToEndTest, ListsReadsTheProgrammeAndTunesToTheCurrentProgramme) {
  testing::TempHome home;
  const fs::path media = home.root() / "Media";
  fs::create_directories(media);
  // The location folder is called Media, so clients know this file as /Media/film.mp4.
  fs::copy_file(testing::h264AacMp4Long(), media / "film.mp4");

  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 4});
  server.settingsManager()->setPassword("open sesame");
  server.locationsManager()->addLocation(media.string());
  server.start();
  const std::uint16_t port = testing::waitForWebSocketPort(server);
  // These stop the test before the pointers are dereferenced below.
  ASSERT_NE(server.dataStore(), nullptr);
  ASSERT_NE(server.channelsManager(), nullptr);

  // The library the scanner would have made: one 20-second film with a synopsis.
  SQLiteDataStore& store = *server.dataStore();
  Movie film;
  film.title = "Ball Game";
  film.overview = "A ball bounces.";
  film.rating = MovieRating::pg;
  film.rottenTomatoesScore = 91;
  film.createdAt = film.updatedAt = timestampNow();
  // The store hands out the id. It is needed for the link to the file and is later expected as the
  // media_id of every programme item.
  const std::int64_t movieId = *store.write().createMovie(film).id;
  MediaFile file;
  // This is the path a client would use, not the one on disk. The channel answers repeat it, and
  // the client plays it unchanged.
  file.path = "/Media/film.mp4";
  // The schedule takes its showing length from this value, so the programme checks allow only 1e-6
  // of difference.
  file.durationSeconds = 20.0;
  file.fileSizeBytes = static_cast<std::int64_t>(fs::file_size(media / "film.mp4"));
  file.createdAt = file.updatedAt = timestampNow();
  // The link has to be in place before the channel is created, or the film would have no file and
  // no length to schedule.
  store.write().linkMovieToFile(movieId, *store.write().createOrGetFile(file).id);

  Channel channel;
  channel.id = kChannelId;
  channel.name = "Films";
  channel.channelType = ChannelType::video;
  // At 20 seconds a showing, 24 hours hold 86400 / 20 = 4320 showings of the one film.
  server.channelsManager()->createChannel(channel);  // its 24 hours are scheduled at once

  // A song whose album has cover art, for a music channel; and a photo channel.
  const std::string cover = testing::testJpeg();
  // The bytes are kept in a variable as well, so the still can later be compared with them
  // exactly. The file is closed at the end of the statement, before anything reads it.
  std::ofstream(home.root() / "cover.jpg", std::ios::binary) << cover;
  Artist artist;
  artist.name = "The Band";
  artist.createdAt = artist.updatedAt = timestampNow();
  // Artist, album and song are created in this order because each row needs the ids of the ones
  // before it.
  const std::int64_t artistId = *store.write().createArtist(artist).id;
  Album album;
  album.title = "First Record";
  album.artistId = artistId;
  // Unlike the media paths, this is a real path on disk, and it lies outside the Media folder.
  album.artUrl = (home.root() / "cover.jpg").string();
  album.createdAt = album.updatedAt = timestampNow();
  const std::int64_t albumId = *store.write().createAlbum(album).id;
  Song song;
  song.title = "Opening";
  song.albumId = albumId;
  song.artistId = artistId;
  song.durationSeconds = 180.0;
  song.createdAt = song.updatedAt = timestampNow();
  const std::int64_t songId = *store.write().createSong(song).id;
  // The copy takes over the film's size and times, and only path and length are replaced. Nothing
  // is written at the new path: the test asks for the song's details and cover but never plays it.
  MediaFile songFile = file;
  songFile.path = "/Media/opening.mp3";
  songFile.durationSeconds = 180.0;
  store.write().linkSongToFile(songId, *store.write().createOrGetFile(songFile).id);
  Channel radio;
  radio.id = kMusicId;
  radio.name = "Radio";
  radio.channelType = ChannelType::music;
  // Ties the channel to the one album, so the song is all it can play.
  radio.albumIds = {albumId};
  server.channelsManager()->createChannel(radio);
  Channel slides;
  slides.id = kPhotoId;
  slides.name = "Album slides";
  slides.channelType = ChannelType::photo;
  slides.albumIdentifiers = {"holiday"};
  server.channelsManager()->createChannel(slides);

  WebSocketTestClient client(port);
  MessageEnvelope login;
  login.mutable_login_request()->set_password("open sesame");
  login.mutable_login_request()->set_device_name("tv");
  login.mutable_login_request()->set_device_identifier("tv");
  ASSERT_TRUE(client.request(login).login_response().success());

  MessageEnvelope list;
  // The message has no fields to fill in. Calling the mutable accessor is what marks the envelope
  // as a channel list request.
  list.mutable_get_channel_list_request();
  const GetChannelListResponse channels = client.request(list).get_channel_list_response();
  ASSERT_EQ(channels.error_message(), "");
  ASSERT_EQ(channels.channels_size(), 3);
  // The channels were created as Films, Radio, Album slides and come back in order of name.
  EXPECT_EQ(channels.channels(0).name(), "Album slides");
  EXPECT_EQ(channels.channels(0).channel_type(), "photo");
  EXPECT_EQ(channels.channels(1).id(), kChannelId);
  EXPECT_EQ(channels.channels(1).name(), "Films");
  EXPECT_EQ(channels.channels(1).channel_type(), "video");
  EXPECT_EQ(channels.channels(2).channel_type(), "music");

  // The next minute: back-to-back showings of the film, with its details.
  const double from = nowSeconds();
  const GetChannelProgramResponse page = client.request(programRequest(kChannelId, from, from + 60)).get_channel_program_response();
  ASSERT_EQ(page.error_message(), "");
  // A 60-second window over 20-second showings touches at least three. If it opens 7 seconds into
  // one, the showings begin at -7, 13, 33 and 53 seconds, which makes four.
  ASSERT_GE(page.items_size(), 3);
  for (int i = 0; i < page.items_size(); ++i) {
    const ChannelProgramItem& item = page.items(i);
    EXPECT_EQ(item.channel_id(), kChannelId);
    EXPECT_EQ(item.file_path(), "/Media/film.mp4");
    EXPECT_EQ(item.media_type(), "movie");
    EXPECT_EQ(item.media_id(), movieId);
    EXPECT_EQ(item.overview(), "A ball bounces.");
    EXPECT_EQ(item.content_rating(), "PG");
    EXPECT_EQ(item.rotten_tomatoes_score(), 91);
    EXPECT_NEAR(item.end_time() - item.start_time(), 20.0, 1e-6);
    if (i > 0) {
      // Compared exactly: a showing begins at the very value where the one before it ends, so
      // there is no gap or overlap at any moment.
      EXPECT_EQ(item.start_time(), page.items(i - 1).end_time());
    }
  }
  // The page begins with the showing already under way when the window opens, not with the next
  // one to start.
  EXPECT_LE(page.items(0).start_time(), from);

  // What is on now, and how far into it the channel is.
  const double asked = nowSeconds();
  const GetChannelCurrentResponse now = client.request(currentRequest(kChannelId)).get_channel_current_response();
  const double answered = nowSeconds();
  ASSERT_EQ(now.error_message(), "");
  EXPECT_EQ(now.channel_id(), kChannelId);
  EXPECT_EQ(now.file_path(), "/Media/film.mp4");
  EXPECT_EQ(now.media_type(), "movie");
  EXPECT_NEAR(now.duration_seconds(), 20.0, 1e-6);
  EXPECT_NEAR(now.offset_seconds() + now.remaining_seconds(), 20.0, 1e-6);
  // The offset places the server's instant, start + offset, between the client's two readings,
  // for exactly one showing of the page read before.
  int showings = 0;
  // With an offset of 7.2 the instant tried is 7.2 seconds into each showing. These instants are
  // 20 seconds apart, so just one fits between the two readings as long as the request takes less
  // than that. The millisecond of slack covers rounding and small differences between clock
  // readings.
  for (const ChannelProgramItem& item : page.items()) {
    const double instant = item.start_time() + now.offset_seconds();
    if (instant >= asked - 1e-3 && instant <= answered + 1e-3) {
      ++showings;
      EXPECT_NEAR(item.end_time() - instant, now.remaining_seconds(), 1e-6);
    }
  }
  EXPECT_EQ(showings, 1) << "offset " << now.offset_seconds();
  EXPECT_GE(now.offset_seconds(), 0.0);
  // The upper bound is exclusive: at 20.0 the next showing has begun, with an offset of 0.
  EXPECT_LT(now.offset_seconds(), 20.0);

  // Tune in: play the file from the channel's position.
  MessageEnvelope start;
  start.mutable_start_playback_request()->set_path(now.file_path());
  start.mutable_start_playback_request()->set_offset_seconds(now.offset_seconds());
  start.mutable_start_playback_request()->set_subtitle_track_index(-1);
  start.set_request_id("tune-in");
  start.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  // Sent without waiting for one reply, because the answer and the frames arrive as separate
  // messages.
  client.send(start);
  std::string sessionID;
  bool sawFrame = false;
  // Ends once both the session id and a video frame have come, in whichever order, or when the
  // time limit is reached.
  for (auto until = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
       std::chrono::steady_clock::now() < until && (sessionID.empty() || !sawFrame);) {
    MessageEnvelope envelope = client.receive();
    if (envelope.has_start_playback_response()) {
      ASSERT_EQ(envelope.start_playback_response().error_message(), "");
      sessionID = envelope.start_playback_response().session_id();
      // The answer gives the length of the whole film, not what is left after the offset. The
      // tolerance is wider than for the schedule, to allow for a length measured from the file
      // itself.
      EXPECT_NEAR(envelope.start_playback_response().duration_seconds(), 20.0, 0.3);
    } else if (envelope.has_video_frame_data()) {
      sawFrame = true;
    }
  }
  EXPECT_FALSE(sessionID.empty());
  EXPECT_TRUE(sawFrame);
  MessageEnvelope stop;
  stop.mutable_stop_playback_request()->set_session_id(sessionID);
  stop.set_request_id("stop");
  stop.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  client.send(stop);
  // Frames already on their way are read and dropped until the stop is answered, so playback is
  // over before the next requests.
  for (auto until = std::chrono::steady_clock::now() + marquelle::testing::kHangCap; std::chrono::steady_clock::now() < until;) {
    if (client.receive().has_stop_playback_response()) break;
  }

  // Unknown and malformed channel identifiers.
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  // A well-formed id that belongs to no channel gets the same answer as a channel with nothing on.
  EXPECT_EQ(client.request(currentRequest(unknown)).get_channel_current_response().error_message(),
            "No program currently playing on this channel");
  const GetChannelProgramResponse empty =
      client.request(programRequest(unknown, from, from + 60)).get_channel_program_response();
  // For the programme, an unknown channel is no error but an empty page.
  EXPECT_EQ(empty.error_message(), "");
  EXPECT_EQ(empty.items_size(), 0);
  const GetChannelCurrentResponse malformed = client.request(currentRequest("channel-1")).get_channel_current_response();
  EXPECT_EQ(malformed.error_message(), "Invalid channel ID");
  // The id is sent back even when it is refused, so the client can match the answer to its
  // channel.
  EXPECT_EQ(malformed.channel_id(), "channel-1");
  EXPECT_EQ(client.request(programRequest("channel-1", from, from + 60)).get_channel_program_response().error_message(),
            "Invalid channel ID");

  // The music channel plays the song; its still is the album's cover as stored.
  const GetChannelCurrentResponse onRadio = client.request(currentRequest(kMusicId)).get_channel_current_response();
  ASSERT_EQ(onRadio.error_message(), "");
  EXPECT_EQ(onRadio.media_type(), "song");
  EXPECT_EQ(onRadio.media_id(), songId);
  EXPECT_EQ(onRadio.artist_name(), "The Band");
  EXPECT_EQ(onRadio.album_title(), "First Record");
  EXPECT_EQ(onRadio.album_id(), albumId);
  EXPECT_NEAR(onRadio.duration_seconds(), 180.0, 1e-6);
  MessageEnvelope radioStill;
  radioStill.mutable_get_channel_thumbnail_request()->set_channel_id(kMusicId);
  radioStill.mutable_get_channel_thumbnail_request()->set_max_width(200);
  radioStill.mutable_get_channel_thumbnail_request()->set_max_height(200);
  radioStill.mutable_get_channel_thumbnail_request()->set_quality(90);
  const GetChannelThumbnailResponse coverStill = client.request(radioStill).get_channel_thumbnail_response();
  EXPECT_EQ(coverStill.error_message(), "");
  // The cover comes back byte for byte, neither scaled nor encoded again, so the size and quality
  // asked for don't change it. The width in the answer is the 200 of the request.
  EXPECT_EQ(coverStill.image_data(), cover);
  EXPECT_EQ(coverStill.width(), 200);
  EXPECT_GE(coverStill.offset_seconds(), 0.0);

  // This server has no photo library yet: a photo channel has nothing to show, and no programme.
  EXPECT_EQ(client.request(currentRequest(kPhotoId)).get_channel_current_response().error_message(),
            "Photo channel has no photos");
  const GetChannelProgramResponse photoPage =
      client.request(programRequest(kPhotoId, from, from + 60)).get_channel_program_response();
  // The two requests differ here: asking what is on gives an error text, while the programme is
  // empty without one.
  EXPECT_EQ(photoPage.error_message(), "");
  EXPECT_EQ(photoPage.items_size(), 0);

  // The still of the video channel is a frame of the film on air, made once and then served from
  // the thumbnail cache for the rest of that minute of the film.
  MessageEnvelope still;
  still.mutable_get_channel_thumbnail_request()->set_channel_id(kChannelId);
  still.mutable_get_channel_thumbnail_request()->set_max_width(320);
  still.mutable_get_channel_thumbnail_request()->set_max_height(180);
  still.mutable_get_channel_thumbnail_request()->set_quality(80);
  const GetChannelThumbnailResponse frame = client.request(still).get_channel_thumbnail_response();
  ASSERT_EQ(frame.error_message(), "");
  EXPECT_EQ(frame.channel_id(), kChannelId);
  // Width and height repeat the box that was asked for. The picture itself may be smaller, so its
  // real size is read from the JPEG below and only has to fit the box.
  EXPECT_EQ(frame.width(), 320);
  EXPECT_EQ(frame.height(), 180);
  EXPECT_GE(frame.offset_seconds(), 0.0);
  EXPECT_LT(frame.offset_seconds(), 20.0);
  const std::optional<testing::PictureSize> size = testing::jpegPictureSize(frame.image_data());
  ASSERT_TRUE(size.has_value()) << "the still is not a JPEG";
  EXPECT_LE(size->width, 320);
  EXPECT_LE(size->height, 180);
  // Looks for files laid out as thumbnails/<folder>/<name>.jpg. The cover.jpg in the home folder
  // doesn't match, and the single entry expected below shows that the music still added none.
  const std::vector<fs::path> entries = [&] {
    std::vector<fs::path> found;
    for (const auto& item : fs::recursive_directory_iterator(home.root())) {
      if (item.is_regular_file() && item.path().extension() == ".jpg" &&
          item.path().parent_path().parent_path().filename() == "thumbnails") {
        found.push_back(item.path());
      }
    }
    return found;
  }();
  // Has to stop the test on failure, since front() on an empty vector is undefined.
  ASSERT_EQ(entries.size(), 1u) << "one cache entry for the still";
  // Every position in the 20-second film lies in its first minute, so the next request has the
  // same entry: marking the stored entry shows the second answer comes from the cache.
  std::ofstream(entries.front(), std::ios::binary | std::ios::trunc) << "stored still";
  const GetChannelThumbnailResponse again = client.request(still).get_channel_thumbnail_response();
  EXPECT_EQ(again.error_message(), "");
  // The marker is no JPEG and still comes back unchanged, so a stored entry is sent as it is,
  // without being decoded.
  EXPECT_EQ(again.image_data(), "stored still");
  EXPECT_EQ(again.width(), 320);
  EXPECT_GE(again.offset_seconds(), 0.0);
}

// A video channel whose film on air is a Blu-ray disc answers its still with a frame of the disc's
// title, taken from the clip that plays at the channel's position.
TEST(ChannelsEndToEndTest, AStillOfADiscFilmOnAirIsAFrameOfTheDisc) {
  testing::TempHome home;
  const fs::path media = home.root() / "Media";
  fs::create_directories(media);
  fs::copy(testing::blurayDiscFixture(), media / "Disc", fs::copy_options::recursive);

  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 4});
  server.settingsManager()->setPassword("open sesame");
  server.locationsManager()->addLocation(media.string());
  server.start();
  const std::uint16_t port = testing::waitForWebSocketPort(server);
  ASSERT_NE(server.dataStore(), nullptr);
  SQLiteDataStore& store = *server.dataStore();
  Movie film;
  film.title = "Disc Film";
  film.createdAt = film.updatedAt = timestampNow();
  const std::int64_t movieId = *store.write().createMovie(film).id;
  MediaFile file;
  // The path names the disc folder and the #bdmv suffix, with no title number, so the main title
  // is meant.
  file.path = "/Media/Disc#bdmv";
  // Sets the length of each showing, and with it the upper bound of the offset checked below.
  file.durationSeconds = 128.0;
  file.createdAt = file.updatedAt = timestampNow();
  store.write().linkMovieToFile(movieId, *store.write().createOrGetFile(file).id);
  Channel channel;
  channel.id = kChannelId;
  channel.name = "Discs";
  channel.channelType = ChannelType::video;
  server.channelsManager()->createChannel(channel);

  WebSocketTestClient client(port);
  MessageEnvelope login;
  login.mutable_login_request()->set_password("open sesame");
  login.mutable_login_request()->set_device_name("tv");
  login.mutable_login_request()->set_device_identifier("tv");
  ASSERT_TRUE(client.request(login).login_response().success());
  const GetChannelCurrentResponse onAir = client.request(currentRequest(kChannelId)).get_channel_current_response();
  ASSERT_EQ(onAir.error_message(), "");
  // Makes sure the disc is what is on air before a still of it is asked for.
  EXPECT_EQ(onAir.file_path(), "/Media/Disc#bdmv");

  MessageEnvelope still;
  still.mutable_get_channel_thumbnail_request()->set_channel_id(kChannelId);
  still.mutable_get_channel_thumbnail_request()->set_max_width(160);
  still.mutable_get_channel_thumbnail_request()->set_max_height(90);
  still.mutable_get_channel_thumbnail_request()->set_quality(70);
  // Making a still from the disc gets an explicit limit of 60 seconds.
  const GetChannelThumbnailResponse frame = client.request(still, 60s).get_channel_thumbnail_response();
  EXPECT_EQ(frame.error_message(), "");
  EXPECT_EQ(frame.channel_id(), kChannelId);
  EXPECT_TRUE(testing::jpegPictureSize(frame.image_data()).has_value());
  EXPECT_GE(frame.offset_seconds(), 0.0);
  EXPECT_LT(frame.offset_seconds(), 128.0);
  // The disc's main title plays a red clip for its first 64 s, then a blue one.
  const std::optional<testing::AverageColour> colour = testing::jpegPictureColour(frame.image_data());
  ASSERT_TRUE(colour);
  // Which branch runs depends on where the channel stands at that moment. Offsets from 60 to 68
  // are left unchecked, since so close to the change at 64 seconds the frame could come from
  // either clip. An offset of 30 has to give red and one of 100 blue.
  if (frame.offset_seconds() < 60) {
    EXPECT_GT(colour->red, colour->blue);
  } else if (frame.offset_seconds() > 68) {
    EXPECT_GT(colour->blue, colour->red);
  }

  // Without the disc folder the still says so, naming nothing of the server's disk.
  fs::remove_all(media / "Disc");
  // The new width asks for a still that has not been made yet. With the old one, the stored
  // picture could be served and the lost folder would go unnoticed.
  still.mutable_get_channel_thumbnail_request()->set_max_width(120);
  const GetChannelThumbnailResponse gone = client.request(still, 60s).get_channel_thumbnail_response();
  // The text is compared whole, so a folder name added to the message would fail the test.
  EXPECT_EQ(gone.error_message(), "Failed to generate thumbnail: Failed to open BDMV disc");
}

}  // namespace
}  // namespace marquelle
