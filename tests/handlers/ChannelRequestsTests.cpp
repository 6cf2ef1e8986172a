/*
 * Tests the channel requests: the channel list, the programmes in a time window, what is on now,
 * and the still picture for it. The fixture builds a video, a music and a photo channel over a
 * real store, programming file and location, and each test sets the shared clock and calls the
 * concern through small request helpers. Scheduled channels are looked up in their saved
 * programmes, while a photo channel's slide is computed from its epoch, interval and seeded order.
 * Stills are coroutines, run on a thread pool while the test waits. The last test goes through the
 * request edge to check login and the echoed channel id.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "FakePhotosLibrary.h"
#include "HandlerHarness.h"
#include "LibraryFixture.h"
#include "channels/ChannelsManager.h"
#include "channels/ProgrammingStore.h"
#include "config/LocationsManager.h"
#include "config/VirtualPathMapper.h"
#include "handlers/ChannelsConcern.h"
#include "handlers/PhotosHandlers.h"
#include "handlers/ThumbnailCache.h"
#include "handlers/ThumbnailsConcern.h"
#include "media/GStreamerInitializer.h"
#include "photos/PhotosManager.h"
#include "support/DecodedMedia.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"
#include "support/PhotoFolderFixture.h"

namespace marquelle {
namespace {

using testing::FakePhotosLibrary;
using Type = ChannelMediaId::MediaType;

// Zero point of the timeline: channel epochs and programme times are set relative to it, and tests
// set the clock to kStart plus an offset, so 1900 in a case means 1900 seconds into the schedule.
constexpr double kStart = 1765000000;  // "10:00"
// Upper case is the form the server stores and puts in its items; tests use lower() to send the
// same id in another spelling.
const std::string kVideoId = "A1B2C3D4-0000-4000-8000-000000000001";
const std::string kPhotoId = "A1B2C3D4-0000-4000-8000-000000000002";
const std::string kMusicId = "A1B2C3D4-0000-4000-8000-000000000003";
// Well formed but given to no channel by SetUp, so it separates an unknown channel from a
// malformed id.
const std::string kUnknownId = "A1B2C3D4-0000-4000-8000-0000000000FF";

// The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
// char values.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A real library, programming file, channel list and photo library behind the channel requests,
// with a clock the tests set.
class ChannelRequestsTest : public testing::LibraryTest {
 protected:
  // The order follows the dependencies: the base class prepares the store, the path mapper needs
  // the locations, the manager needs programming, mapper and photos, and the concern needs the
  // manager. The schedules come last because they refer to the library ids created before them.
  void SetUp() override {
    LibraryTest::SetUp();
    // Aliasing an empty shared_ptr gives a pointer to the fixture's store that owns nothing.
    // Dropping the last copy therefore deletes nothing, and the store has to outlive each object
    // that holds this pointer.
    dataStore = std::shared_ptr<SQLiteDataStore>(std::shared_ptr<void>{}, &store());
    programming = std::make_shared<ProgrammingStore>(home_.dataHome() / "programming.json");
    locations = std::make_shared<LocationsManager>(home_.defaults());
    std::filesystem::create_directories(home_.root() / "Media");
    std::ofstream(home_.root() / "Media" / "film.mp4") << "film";
    locations->addLocation((home_.root() / "Media").string());
    pathMapper = std::make_shared<VirtualPathMapper>(locations);
    // Reads now at each call, so a test moves time for the manager simply by assigning to it.
    const auto clock = [this] { return timestampFromSeconds(now.load()); };
    manager = std::make_shared<ChannelsManager>(home_.defaults(), dataStore, programming, pathMapper, photos, clock);
    concern = makeConcern(manager, dataStore);

    movieId = addMovie("Film");
    // The rating has to come out as "Not Rated" and the zero score as 0 in the programme items,
    // which makes this film the edge case for both details.
    Movie film = *store().read().getMovie(movieId);
    film.rating = MovieRating::nr;
    film.rottenTomatoesScore = 0;
    store().write().updateMovie(film);
    showId = addShow("Series", "The show's story");
    Show series = *store().read().getShow(showId);
    series.rating = TVRating::tvMA;
    store().write().updateShow(series);
    // The empty overview is deliberate: look-ups for this episode have to fall back to the show's
    // story.
    episodeId = addEpisode(showId, 1, 2, "Pilot", "");
    Album album;
    album.title = "Record";
    album.artistId = addArtist("Band");
    // Only the path is stored here. The file does not exist until ChannelStills writes it, so a
    // test that wants album art has to create it first.
    album.artUrl = (home_.root() / "cover.jpg").string();
    album.createdAt = album.updatedAt = timestampFromSeconds(kStart);
    albumId = *store().write().createAlbum(album).id;

    Channel video = channel(kVideoId, "Movies", ChannelType::video);
    Channel music = channel(kMusicId, "Radio", ChannelType::music);
    Channel photo = channel(kPhotoId, "Slides", ChannelType::photo);
    // Three assets in one album, with a known seed. Tests compare the seed with 7 to see whether a
    // new slide order has been started.
    photo.albumIdentifiers = {"album"};
    photo.seed = 7;
    for (const char* id : {"lib/P1", "lib/P2", "lib/P3"}) photos->addAsset("album", id);
    manager->setChannels({video, music, photo});

    // The two programmes meet exactly at 1800 seconds, which the boundary cases rely on. The first
    // points into the Media location; the second takes the default path, which lies in no location
    // and so serves the refused-path case.
    programming->saveSchedule(kVideoId, {programme("1", kVideoId, {Type::movie, movieId}, 0, 1800, "/Media/film.mp4"),
                                         programme("2", kVideoId, {Type::episode, episodeId}, 1800, 3600)});
    // SetUp adds no song to the library. The artist, album title and album id are set on the item
    // itself, and album art is then found through albumId.
    ProgramItem song = programme("3", kMusicId, {Type::song, 99}, 0, 300);
    song.artistName = "Band";
    song.albumTitle = "Record";
    song.albumId = albumId;
    programming->saveSchedule(kMusicId, {song});
  }

  // Passing nullptr builds a concern that lacks that part, which is how the tests reach the "not
  // available" answers. By default there are no thumbnails, and the photo library's handlers are
  // not set at all, so a video still or a photo-library slide fails unless a test supplies more.
  std::shared_ptr<ChannelsConcern> makeConcern(std::shared_ptr<ChannelsManager> channels,
                                               std::shared_ptr<SQLiteDataStore> library,
                                               std::shared_ptr<ThumbnailsConcern> thumbnails = nullptr) {
    return std::make_shared<ChannelsConcern>(ChannelsConcern::Dependencies{
        std::move(channels), programming, std::move(library), pathMapper, pool.get_executor(),
        [this] { return timestampFromSeconds(now.load()); }, std::move(thumbnails)});
  }

  // Leaves slideInterval at its default, which the photo tests expect to be 10 seconds.
  static Channel channel(const std::string& id, const std::string& name, ChannelType type) {
    Channel c;
    c.id = id;
    c.name = name;
    c.channelType = type;
    c.epochStart = timestampFromSeconds(kStart);
    return c;
  }

  // n has to be a single character: it completes a 36-character id, and tests read it back as the
  // character at index 35. The times from and to are seconds after kStart.
  static ProgramItem programme(const std::string& n, const std::string& channelId, ChannelMediaId media, double from,
                               double to, std::string path = "/Elsewhere/show.mkv") {
    ProgramItem item;
    item.id = "B0000000-0000-4000-8000-00000000000" + n;
    item.channelId = channelId;
    item.mediaId = media;
    item.title = "Programme " + n;
    item.filePath = std::move(path);
    item.startTime = timestampFromSeconds(kStart + from);
    item.endTime = timestampFromSeconds(kStart + to);
    return item;
  }

  // Unlike programme(), the times here are absolute and go out unchanged, so callers add kStart
  // themselves and can also send NaN or infinity.
  static MessageEnvelope programRequest(const std::string& id, double from, double to) {
    MessageEnvelope envelope;
    envelope.set_request_id("r");
    envelope.mutable_get_channel_program_request()->set_channel_id(id);
    envelope.mutable_get_channel_program_request()->set_start_time(from);
    envelope.mutable_get_channel_program_request()->set_end_time(to);
    return envelope;
  }
  static MessageEnvelope currentRequest(const std::string& id) {
    MessageEnvelope envelope;
    envelope.set_request_id("r");
    envelope.mutable_get_channel_current_request()->set_channel_id(id);
    return envelope;
  }
  // The default 320, 180 and 80 also end up in the cache key of a video still, so the key built in
  // the video test has to match them.
  static MessageEnvelope thumbnailRequest(const std::string& id, int width = 320, int height = 180, int quality = 80) {
    MessageEnvelope envelope;
    envelope.set_request_id("r");
    auto& request = *envelope.mutable_get_channel_thumbnail_request();
    request.set_channel_id(id);
    request.set_max_width(width);
    request.set_max_height(height);
    request.set_quality(quality);
    return envelope;
  }

  GetChannelProgramResponse program(const std::string& id, double from, double to) {
    return concern->channelProgram(programRequest(id, from, to)).get_channel_program_response();
  }
  GetChannelCurrentResponse current(const std::string& id) {
    return concern->channelCurrent(currentRequest(id)).get_channel_current_response();
  }
  GetChannelThumbnailResponse thumbnail(const MessageEnvelope& request) { return still(*concern, request); }
  // Runs the coroutine on the given pool and blocks until it ends; get() also rethrows anything it
  // threw. Blocking keeps both reference arguments alive for the coroutine. Calling this from the
  // pool's own single thread would deadlock, because the coroutine could not start.
  GetChannelThumbnailResponse still(const ChannelsConcern& channels, const MessageEnvelope& request) {
    return boost::asio::co_spawn(pool, channels.channelThumbnail(request), boost::asio::use_future)
        .get()
        .get_channel_thumbnail_response();
  }
  // Returns a copy of the manager's present state, so an earlier copy can be compared with a later
  // one. The channel has to be in the list, as the result is dereferenced without a check.
  Channel listed(const std::string& id) { return *manager->channel(id); }

  // Atomic because the clock is read on pool and request threads while the test thread sets it.
  std::atomic<double> now{kStart};
  // Declared before the concern that keeps its executor, so it is destroyed after that concern.
  boost::asio::thread_pool pool{1};
  std::shared_ptr<SQLiteDataStore> dataStore;
  std::shared_ptr<ProgrammingStore> programming;
  std::shared_ptr<LocationsManager> locations;
  std::shared_ptr<VirtualPathMapper> pathMapper;
  // Created with the fixture and not in SetUp, so it is ready when SetUp fills it and hands it to
  // the manager.
  std::shared_ptr<FakePhotosLibrary> photos = std::make_shared<FakePhotosLibrary>();
  std::shared_ptr<ChannelsManager> manager;
  std::shared_ptr<ChannelsConcern> concern;
  std::int64_t movieId = 0, showId = 0, episodeId = 0, albumId = 0;
  // Captures from construction on, which includes SetUp. Messages add up over a whole test, so
  // counts taken later include the earlier ones.
  testing::LogCapture log;
};

TEST_F(ChannelRequestsTest, ChannelListIsInNaturalNameOrderAndKeepsTheOrderOfEqualNames) {
  Channel first = channel("C0000000-0000-4000-8000-000000000001", "Same", ChannelType::music);
  Channel second = channel("C0000000-0000-4000-8000-000000000002", "same", ChannelType::video);
  // "channel 2" has to come before "Channel 10" by number and in spite of its case. "Same" and
  // "same" count as equal, so they keep the order in which they are given, first and then second,
  // although other channels stand between them.
  manager->setChannels({channel(kVideoId, "Channel 10", ChannelType::video), first,
                        channel(kMusicId, "channel 2", ChannelType::music),
                        channel(kPhotoId, "Alpha", ChannelType::photo), second});
  // The list does not depend on the request's payload, so any envelope will do.
  const GetChannelListResponse list = concern->channelList(currentRequest(kVideoId)).get_channel_list_response();
  ASSERT_EQ(list.channels_size(), 5);
  std::vector<std::string> names;
  for (const ChannelInfo& info : list.channels()) names.push_back(info.name());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "channel 2", "Channel 10", "Same", "same"}));
  EXPECT_EQ(list.channels(0).id(), kPhotoId);
  EXPECT_EQ(list.channels(0).channel_type(), "photo");
  EXPECT_EQ(list.channels(1).channel_type(), "music");
  EXPECT_EQ(list.channels(3).id(), first.id);
  EXPECT_TRUE(list.error_message().empty());
  EXPECT_TRUE(log.contains("Returning 5 channels"));

  manager->setChannels({});
  EXPECT_EQ(concern->channelList(currentRequest(kVideoId)).get_channel_list_response().channels_size(), 0);
  EXPECT_TRUE(log.contains("Returning 0 channels"));
  // A missing manager gives an error, unlike the empty list above, which is a normal answer
  // without one.
  const auto withoutChannels = makeConcern(nullptr, dataStore);
  EXPECT_EQ(withoutChannels->channelList(currentRequest(kVideoId)).get_channel_list_response().error_message(),
            "Channels not available");
}

TEST_F(ChannelRequestsTest, ProgrammeWindowKeepsProgrammesThatOverlapIt) {
  struct Case {
    double from, to;
    std::vector<std::string> ids;
  };
  // A programme is kept when it ends after the window's start and begins before its end, with both
  // comparisons strict. From 1740 the first still has 60 seconds to run and is kept; from 1800 it
  // has just ended and is dropped.
  const std::vector<Case> cases{
      {kStart + 1740, kStart + 3600, {"1", "2"}},  // straddles the first programme's end
      {kStart + 1800, kStart + 3600, {"2"}},       // the first ends exactly at the window's start
      {kStart - 3600, kStart, {}},                  // the first begins exactly at the window's end
      {kStart + 3600, kStart + 7200, {}},           // after the schedule
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    const GetChannelProgramResponse response = program(kVideoId, c.from, c.to);
    std::vector<std::string> ids;
    // Index 35 is the last character of the id, the digit given to programme().
    for (const ChannelProgramItem& item : response.items()) ids.push_back(item.id().substr(35));
    EXPECT_EQ(ids, c.ids) << "window " << c.from - kStart << " to " << c.to - kStart;
    EXPECT_TRUE(response.error_message().empty());
  }
  // Kept whole, times unchanged.
  const GetChannelProgramResponse straddling = program(kVideoId, kStart + 1740, kStart + 1790);
  // The window 1740 to 1790 lies wholly inside the first programme, so clipping to it would show
  // up in the times checked next.
  ASSERT_EQ(straddling.items_size(), 1);
  EXPECT_EQ(straddling.items(0).start_time(), kStart);
  EXPECT_EQ(straddling.items(0).end_time(), kStart + 1800);
  EXPECT_TRUE(log.contains("Returning 0 program items for channel " + kVideoId));
}

TEST_F(ChannelRequestsTest, ProgrammeRequestsThatAreRefusedOrEmpty) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string id;
    double from, to;
    std::string error;
  };
  // Ids are checked for exact form, so one extra digit is enough to fail, and both ends of the
  // window have to be finite. The range 0 to 2e9 in the last two cases covers the whole schedule,
  // which shows that the empty answers come from the channel and not from the window.
  const std::vector<Case> cases{
      {"not-a-uuid", kStart, kStart + 60, "Invalid channel ID"},
      {kVideoId + "0", kStart, kStart + 60, "Invalid channel ID"},
      {kVideoId, nan, kStart + 60, "Invalid time window"},
      {kVideoId, kStart, inf, "Invalid time window"},
      {kVideoId, -inf, inf, "Invalid time window"},
      {kUnknownId, 0, 2e9, ""},  // a well-formed id of no channel: no items, no error
      {kPhotoId, 0, 2e9, ""},    // a photo channel has no schedule
  };
  for (const Case& c : cases) {
    const GetChannelProgramResponse response = program(c.id, c.from, c.to);
    EXPECT_EQ(response.error_message(), c.error) << c.id << " " << c.from << " " << c.to;
    EXPECT_EQ(response.channel_id(), c.id);
    EXPECT_EQ(response.items_size(), 0);
  }
  EXPECT_TRUE(log.contains("Returning empty program list for photo channel " + kPhotoId));
}

TEST_F(ChannelRequestsTest, ProgrammeItemsCarryTheirLibraryDetails) {
  // Asks with the lower-case id to show that matching ignores case. The response repeats the
  // client's spelling, while each item carries the stored one.
  const GetChannelProgramResponse video = program(lower(kVideoId), kStart, kStart + 3600);
  EXPECT_EQ(video.channel_id(), lower(kVideoId)) << "echoed as sent";
  ASSERT_EQ(video.items_size(), 2);
  const ChannelProgramItem& film = video.items(0);
  EXPECT_EQ(film.channel_id(), kVideoId) << "the server's own upper-case form";
  EXPECT_EQ(film.media_type(), "movie");
  EXPECT_EQ(film.media_id(), movieId);
  EXPECT_EQ(film.file_path(), "/Media/film.mp4");
  EXPECT_EQ(film.overview(), "");
  EXPECT_EQ(film.content_rating(), "Not Rated");
  EXPECT_EQ(film.rotten_tomatoes_score(), 0);
  EXPECT_EQ(film.show_id(), 0);
  const ChannelProgramItem& episode = video.items(1);
  EXPECT_EQ(episode.media_type(), "episode");
  // The rating below also comes from the show, since SetUp sets TV-MA on the series and nothing on
  // the episode.
  EXPECT_EQ(episode.overview(), "The show's story") << "the episode's own overview is empty";
  EXPECT_EQ(episode.content_rating(), "TV-MA");
  EXPECT_EQ(episode.show_id(), showId);

  const GetChannelProgramResponse music = program(kMusicId, kStart, kStart + 300);
  ASSERT_EQ(music.items_size(), 1);
  const ChannelProgramItem& song = music.items(0);
  EXPECT_EQ(song.media_type(), "song");
  EXPECT_EQ(song.artist_name(), "Band");
  EXPECT_EQ(song.album_title(), "Record");
  EXPECT_EQ(song.album_id(), albumId);
  EXPECT_EQ(song.overview(), "");
  EXPECT_EQ(song.content_rating(), "");
  EXPECT_EQ(song.show_id(), 0);

  // Scores reach the wire only from 1 up to what the field holds.
  struct Score {
    // An empty value means the film has no score. On the wire that looks the same as a stored 0 or
    // an out-of-range score, because the field is sent as 0 in each case.
    std::optional<std::int64_t> stored;
    std::int32_t sent;
  };
  // INT32_MAX is the largest value that fits and passes unchanged, while one more becomes 0
  // instead of wrapping to a negative number. The film is rewritten on each round, so the details
  // must be read afresh for each request.
  for (const Score& s : {Score{87, 87}, Score{1, 1}, Score{-5, 0}, Score{std::nullopt, 0},
                         Score{std::int64_t{INT32_MAX}, INT32_MAX}, Score{std::int64_t{INT32_MAX} + 1, 0}}) {
    Movie m = *store().read().getMovie(movieId);
    m.rottenTomatoesScore = s.stored;
    store().write().updateMovie(m);
    EXPECT_EQ(program(kVideoId, kStart, kStart + 60).items(0).rotten_tomatoes_score(), s.sent);
  }

  // Without a library the items still come, without details.
  const auto withoutLibrary = makeConcern(manager, nullptr);
  const GetChannelProgramResponse bare =
      withoutLibrary->channelProgram(programRequest(kVideoId, kStart, kStart + 3600)).get_channel_program_response();
  ASSERT_EQ(bare.items_size(), 2);
  EXPECT_EQ(bare.items(1).overview(), "");
  EXPECT_EQ(bare.items(1).content_rating(), "");
  EXPECT_EQ(bare.items(1).show_id(), 0);
}

TEST_F(ChannelRequestsTest, DetailLookUps) {
  const std::int64_t ownStory = addEpisode(showId, 1, 3, "Second", "Its own story");
  // The episode's own overview wins when it is not empty; the next line uses the episode whose
  // overview is empty and gets the show's.
  EXPECT_EQ(concern->lookupProgramOverview(Type::episode, ownStory), "Its own story");
  EXPECT_EQ(concern->lookupProgramOverview(Type::episode, episodeId), "The show's story");
  // 424242 is the id of no row, and songs have no overview to look up. Both give nullopt and not
  // an empty string.
  EXPECT_EQ(concern->lookupProgramOverview(Type::movie, 424242), std::nullopt);
  EXPECT_EQ(concern->lookupProgramOverview(Type::song, 1), std::nullopt);

  // An episode takes its rating from its show and has no score of its own.
  const ChannelsConcern::Ratings ratings = concern->lookupProgramRatings(Type::episode, episodeId);
  EXPECT_EQ(ratings.rating, "TV-MA");
  EXPECT_EQ(ratings.rottenTomatoesScore, std::nullopt);
  EXPECT_EQ(concern->lookupShowId(episodeId), showId);
  EXPECT_EQ(concern->lookupShowId(424242), std::nullopt);

  // A failing store is logged and gives the empty result.
  raw().exec("DROP TABLE movies");
  // With the table gone the query itself fails, and the failure must not leave the look-up as an
  // exception. The drop cannot be undone within the test, so nothing after it may depend on movies
  // in the store.
  EXPECT_EQ(concern->lookupProgramOverview(Type::movie, movieId), std::nullopt);
  EXPECT_EQ(concern->lookupProgramRatings(Type::movie, movieId).rating, std::nullopt);
  // The expected text stops after the colon because the store's own error message follows it.
  EXPECT_TRUE(log.contains(fmt::format("Failed to look up overview for movie id={}: ", movieId)));
  EXPECT_TRUE(log.contains(fmt::format("Failed to look up ratings for movie id={}: ", movieId)));

  const auto withoutLibrary = makeConcern(manager, nullptr);
  EXPECT_EQ(withoutLibrary->lookupProgramOverview(Type::movie, movieId), std::nullopt);
  EXPECT_EQ(withoutLibrary->lookupProgramRatings(Type::movie, movieId).rating, std::nullopt);
  EXPECT_EQ(withoutLibrary->lookupShowId(episodeId), std::nullopt);
}

TEST_F(ChannelRequestsTest, CurrentProgrammeAndThePositionInIt) {
  struct Case {
    double at;
    std::string id;  // the channel asked
    std::string file, error;
    double offset, remaining, duration;
  };
  const std::string none = "No program currently playing on this channel";
  // A programme covers its start but not its end: at 1800 the second one is on with offset 0, and
  // at 3600 nothing is. At 3599.5 the offset is 3599.5 - 1800 = 1799.5, with 0.5 left of 1800. An
  // id in braces is refused, although some UUID parsers accept that form.
  const std::vector<Case> cases{
      {900, kVideoId, "/Media/film.mp4", "", 900, 900, 1800},
      {1800, kVideoId, "/Elsewhere/show.mkv", "", 0, 1800, 1800},  // starts exactly now
      {3599.5, lower(kVideoId), "/Elsewhere/show.mkv", "", 1799.5, 0.5, 1800},
      {3600, kVideoId, "", none, 0, 0, 0},  // ended exactly now
      {-1, kVideoId, "", none, 0, 0, 0},    // before the schedule
      {900, kUnknownId, "", none, 0, 0, 0},
      {900, "{" + kVideoId + "}", "", "Invalid channel ID", 0, 0, 0},
  };
  for (const Case& c : cases) {
    now = kStart + c.at;
    const GetChannelCurrentResponse response = current(c.id);
    SCOPED_TRACE(c.at);
    EXPECT_EQ(response.channel_id(), c.id);
    EXPECT_EQ(response.error_message(), c.error);
    EXPECT_EQ(response.file_path(), c.file);
    EXPECT_DOUBLE_EQ(response.offset_seconds(), c.offset);
    EXPECT_DOUBLE_EQ(response.remaining_seconds(), c.remaining);
    EXPECT_DOUBLE_EQ(response.duration_seconds(), c.duration);
  }

  // The offset is 2000.75 - 1800 = 200.75, and the log line gives it as 200s, cut down to whole
  // seconds and not rounded to 201.
  now = kStart + 2000.75;
  const GetChannelCurrentResponse episode = current(kVideoId);
  EXPECT_EQ(episode.media_type(), "episode");
  EXPECT_EQ(episode.media_id(), episodeId);
  EXPECT_EQ(episode.show_id(), showId);
  EXPECT_TRUE(log.contains("Current program for channel " + kVideoId + ": Programme 2 at offset 200s"));

  now = kStart + 10;
  const GetChannelCurrentResponse song = current(kMusicId);
  EXPECT_EQ(song.media_type(), "song");
  EXPECT_EQ(song.artist_name(), "Band");
  EXPECT_EQ(song.album_title(), "Record");
  EXPECT_EQ(song.album_id(), albumId);
  EXPECT_EQ(song.show_id(), 0);
}

TEST(SlideRuleTest, PositionsOfTheSlideShow) {
  struct Case {
    double elapsed, interval;
    std::size_t count;
    std::optional<std::size_t> index;
    double offset;
  };
  // The index is the number of whole intervals elapsed modulo the count, and the offset is what
  // remains of the interval. For 25 seconds at 10 per slide that is slide 2 with offset 5. After
  // 1000003 seconds 100000 slides have passed, and 100000 % 7 is 5, with offset 3. No photos, or
  // an interval that is zero, negative or not finite, gives no position.
  const std::vector<Case> cases{
      {25, 10, 3, 2, 5},
      {-100, 10, 3, 0, 0},  // the show starts in the future
      {29.5, 10, 3, 2, 9.5},
      {30, 10, 3, 0, 0},  // wraps to the start of the same order
      {1e6 + 3, 10, 7, 100000 % 7, 3},
      {25, 0, 3, std::nullopt, 0},
      {25, -10, 3, std::nullopt, 0},
      {25, std::numeric_limits<double>::quiet_NaN(), 3, std::nullopt, 0},
      {25, std::numeric_limits<double>::infinity(), 3, std::nullopt, 0},
      {25, 10, 0, std::nullopt, 0},
      {1e300, 1e-300, 3, std::nullopt, 0},  // more slides than a count can hold
  };
  for (const Case& c : cases) {
    Channel channel;
    channel.epochStart = timestampFromSeconds(kStart);
    channel.slideInterval = c.interval;
    // Called on the class, without a concern or fixture, since the position depends only on the
    // channel, the count and the time passed in.
    const auto position = ChannelsConcern::slidePosition(channel, c.count, timestampFromSeconds(kStart + c.elapsed));
    SCOPED_TRACE(c.elapsed);
    ASSERT_EQ(position.has_value(), c.index.has_value());
    if (!position) continue;
    EXPECT_EQ(position->index, *c.index);
    EXPECT_DOUBLE_EQ(position->offset, c.offset);
    EXPECT_DOUBLE_EQ(position->remaining, c.interval - c.offset);
    EXPECT_DOUBLE_EQ(position->duration, c.interval);
  }
}

TEST_F(ChannelRequestsTest, CurrentPhotoFollowsTheClockAndStartsOneNewOrderAfterAPass) {
  // A snapshot with seed 7, kept on purpose: it is handed in again below, after the manager's own
  // copy has changed, to play a request that read the channel too early.
  const Channel before = listed(kPhotoId);
  const std::vector<std::string> order = *manager->getPhotoCollection(before);
  ASSERT_EQ(order.size(), 3u);

  // Three slides of 10 seconds make a pass of 30. At 25 seconds the third slide, index 2, has been
  // showing for 5.
  now = kStart + 25;
  GetChannelCurrentResponse photo = current(lower(kPhotoId));
  EXPECT_EQ(photo.channel_id(), lower(kPhotoId));
  EXPECT_EQ(photo.file_path(), order[2]);
  // The title is the part of the path after its last slash.
  EXPECT_EQ(photo.title(), order[2].substr(order[2].rfind('/') + 1));
  EXPECT_EQ(photo.media_type(), "photo");
  EXPECT_EQ(photo.media_id(), 0);
  EXPECT_DOUBLE_EQ(photo.offset_seconds(), 5);
  EXPECT_DOUBLE_EQ(photo.remaining_seconds(), 5);
  EXPECT_DOUBLE_EQ(photo.duration_seconds(), 10);
  EXPECT_TRUE(log.contains("Current photo for channel " + lower(kPhotoId) + ": " + photo.title() + " (index 2/3)"));

  now = kStart + 29.9;
  EXPECT_EQ(current(kPhotoId).file_path(), order[2]) << "the last of the pass, no new order yet";
  EXPECT_EQ(listed(kPhotoId).seed, 7u);

  // The still at the end of a pass wraps within the same order and starts no new one.
  now = kStart + 31;
  // 31 seconds wraps to the first slide with offset 1. Taking a still has to leave the seed alone,
  // or looking at a preview would change the order for viewers.
  EXPECT_EQ(thumbnail(thumbnailRequest(kPhotoId)).offset_seconds(), 1);
  EXPECT_EQ(listed(kPhotoId).seed, 7u);

  // Two requests that both saw the finished pass start one new order between them.
  now = kStart + 30;
  // Calling this directly skips the channel look-up, so two calls in turn can work from the same
  // old snapshot, as two overlapping requests would. The clock stands exactly at the end of the
  // pass, where the new order begins.
  const MessageEnvelope first = concern->photoChannelCurrent(before, currentRequest(kPhotoId));
  const Channel rotated = listed(kPhotoId);
  EXPECT_NE(rotated.seed, 7u);
  // The epoch moves to the moment of the rotation, so the new order starts at its first slide with
  // offset 0.
  EXPECT_EQ(rotated.epochStart, timestampFromSeconds(kStart + 30));
  const std::vector<std::string> newOrder = *manager->getPhotoCollection(rotated);
  EXPECT_EQ(first.get_channel_current_response().file_path(), newOrder[0]);
  EXPECT_DOUBLE_EQ(first.get_channel_current_response().offset_seconds(), 0);
  // Works from the outdated copy again. The rotation has to notice that the stored channel has
  // already moved on and answer from that one; a second new seed would take the first client's
  // order away.
  const MessageEnvelope second = concern->photoChannelCurrent(before, currentRequest(kPhotoId));
  EXPECT_EQ(listed(kPhotoId), rotated) << "rotated once";
  EXPECT_EQ(second.get_channel_current_response().file_path(), newOrder[0]);
  EXPECT_EQ(log.count("Rotated seed for photo channel"), 1u);

  // Requests arriving together at the end of the next pass start one new order between them.
  now = kStart + 60;
  // The epoch is now kStart + 30, so the next pass ends at kStart + 60. Eight threads ask at that
  // moment, and the count below may rise from 1 to 2 only.
  std::vector<std::thread> requests;
  for (int i = 0; i < 8; ++i) requests.emplace_back([this] { EXPECT_EQ(current(kPhotoId).error_message(), ""); });
  // Joined before the log is counted, so that a late rotation cannot be missed.
  for (std::thread& request : requests) request.join();
  EXPECT_EQ(log.count("Rotated seed for photo channel"), 2u);
}

TEST_F(ChannelRequestsTest, PhotoChannelsThatCannotShowAnything) {
  // The two channels fail for different reasons: one has an album that yields no photos, the other
  // has photos but an interval of 0. Their error texts have to differ accordingly, and the same
  // text is expected from the current and the still request.
  Channel empty = channel(kPhotoId, "Slides", ChannelType::photo);
  empty.albumIdentifiers = {"no such album"};
  Channel broken = channel(kUnknownId, "Broken", ChannelType::photo);
  broken.albumIdentifiers = {"album"};
  broken.slideInterval = 0;
  manager->setChannels({empty, broken});
  EXPECT_EQ(current(kPhotoId).error_message(), "Photo channel has no photos");
  EXPECT_EQ(thumbnail(thumbnailRequest(kPhotoId)).error_message(), "Photo channel has no photos");
  EXPECT_EQ(current(kUnknownId).error_message(), "Photo channel has an invalid slide interval");
  EXPECT_EQ(thumbnail(thumbnailRequest(kUnknownId)).error_message(), "Photo channel has an invalid slide interval");
  EXPECT_EQ(current(kUnknownId).file_path(), "");

  // Without a photo library there is no collection at all.
  auto noPhotos = std::make_shared<ChannelsManager>(home_.defaults(), dataStore, programming, pathMapper, nullptr);
  noPhotos->setChannels({channel(kPhotoId, "Slides", ChannelType::photo)});
  // This channel gets the same answer as an empty album, so a client does not see a separate error
  // for the missing library.
  EXPECT_EQ(makeConcern(noPhotos, dataStore)->channelCurrent(currentRequest(kPhotoId))
                .get_channel_current_response()
                .error_message(),
            "Photo channel has no photos");
}

TEST_F(ChannelRequestsTest, ChannelStills) {
  // Six bytes that are not a complete picture. Getting them back unchanged shows that the art is
  // passed on without being decoded or scaled.
  std::ofstream(home_.root() / "cover.jpg", std::ios::binary) << std::string("\xFF\xD8 art", 6);
  struct Case {
    MessageEnvelope request;
    double at;
    std::string error;
  };
  const std::string refused =
      "Failed to generate thumbnail: max_width and max_height must be from 1 to 8192, quality from 0 to 100";
  // One case for each reason to refuse, each with empty image data. The sizes 0, -1 and 9000 lie
  // outside 1 to 8192, and the qualities -1 and 101 outside 0 to 100. At 4000 the schedule has
  // ended, and at 1900 the second programme is on, whose path no location covers. At 10 the film
  // itself is accepted, so only the missing thumbnails part can stop it.
  const std::vector<Case> cases{
      {thumbnailRequest("nope"), 10, "Invalid channel ID"},
      {thumbnailRequest(kVideoId, 0, 180), 10, refused},
      {thumbnailRequest(kVideoId, 320, -1), 10, refused},
      {thumbnailRequest(kVideoId, 9000, 180), 10, refused},
      {thumbnailRequest(kVideoId, 320, 180, 101), 10, refused},
      {thumbnailRequest(kVideoId, 320, 180, -1), 10, refused},
      {thumbnailRequest(kVideoId), 4000, "No program currently playing on this channel"},
      {thumbnailRequest(kUnknownId), 10, "No program currently playing on this channel"},
      {thumbnailRequest(kVideoId), 1900, "Access denied: invalid file path"},
      // A concern without a frame grabber.
      {thumbnailRequest(kVideoId), 10, "Failed to generate thumbnail: thumbnails are not available"},
      // A photo-library slide without the photo library's handlers: photo access is off.
      {thumbnailRequest(kPhotoId), 12, "iCloud Photos is not enabled or not authorized"},
  };
  for (const Case& c : cases) {
    now = kStart + c.at;
    const GetChannelThumbnailResponse response = thumbnail(c.request);
    SCOPED_TRACE(c.request.ShortDebugString());
    EXPECT_EQ(response.channel_id(), c.request.get_channel_thumbnail_request().channel_id());
    EXPECT_EQ(response.error_message(), c.error);
    EXPECT_TRUE(response.image_data().empty());
  }
  EXPECT_TRUE(log.contains("Invalid file path for channel thumbnail: /Elsewhere/show.mkv"));
  // The offset is filled in although the still failed: 12 seconds is 2 into the second slide.
  now = kStart + 12;
  EXPECT_DOUBLE_EQ(thumbnail(thumbnailRequest(kPhotoId)).offset_seconds(), 2) << "the offset into the slide";

  // A song's album art is sent as stored, with the requested size and the offset into the song.
  now = kStart + 42.5;
  // The song runs from 0 to 300 seconds, so at 42.5 it is playing and its album is found through
  // the programme's album id.
  const GetChannelThumbnailResponse art = thumbnail(thumbnailRequest(kMusicId, 300, 200));
  EXPECT_EQ(art.error_message(), "");
  EXPECT_EQ(art.image_data(), std::string("\xFF\xD8 art", 6));
  EXPECT_EQ(art.width(), 300);
  EXPECT_EQ(art.height(), 200);
  EXPECT_DOUBLE_EQ(art.offset_seconds(), 42.5);

  std::filesystem::remove(home_.root() / "cover.jpg");
  // Three failures with texts of their own: a path whose file is gone, an album with no art path,
  // and no library to look in. Only the start of the first is compared, because the detail after
  // it varies.
  EXPECT_TRUE(thumbnail(thumbnailRequest(kMusicId)).error_message().starts_with("Failed to load album art: "));
  Album album = *store().read().getAlbum(albumId);
  album.artUrl = std::nullopt;
  store().write().updateAlbum(album);
  EXPECT_EQ(thumbnail(thumbnailRequest(kMusicId)).error_message(), "No album art available");
  EXPECT_EQ(still(*makeConcern(manager, nullptr), thumbnailRequest(kMusicId)).error_message(),
            "Data store not available");
}

// A photo channel's still is the slide showing now, rendered the right way up from a real photo
// folder within the requested size, and kept in the thumbnail cache.
TEST_F(ChannelRequestsTest, PhotoChannelStillIsTheCurrentPhotoTheRightWayUp) {
  // Real picture files on disk, because this test decodes the stills and compares their size and
  // brightness.
  const testing::PhotoFolder folder = testing::makePhotoFolder(home_.root() / "Pictures");
  const auto library = std::make_shared<PhotosManager>(
      nullptr, PhotosManager::Options{.photoFolder = folder.root, .exportFolder = home_.root() / "exports"});
  // Photo access has to be on before albums are read. The end of the test switches it off again to
  // check that refusal.
  library->setEnabled(true);
  // "Trip 10" holds a landscape picture stored with a quarter turn (upright it is portrait),
  // "trip 2" a landscape one stored upright.
  Channel slides = channel(kPhotoId, "Slides", ChannelType::photo);
  // The local identifiers come from the library, so the albums are picked by title. The count is
  // asserted afterwards, in case a title no longer matches.
  for (const PhotoAlbumGroup& group : library->fetchAlbumGroups()) {
    for (const PhotoAlbumInfo& album : group.albums) {
      if (album.title == "Trip 10" || album.title == "trip 2") slides.albumIdentifiers.push_back(album.localIdentifier);
    }
  }
  ASSERT_EQ(slides.albumIdentifiers.size(), 2u);
  // Keyed by prefix plus local identifier, the form in which the channel reports a photo-library
  // slide as its file_path, so that the current item can be looked up directly.
  std::map<std::string, PhotoAssetInfo> assets;
  for (const std::string& album : slides.albumIdentifiers) {
    for (const PhotoAssetInfo& asset : library->fetchAlbumContents(album, 0, 0).assets) {
      assets[std::string(PhotosHandlers::kAssetPrefix) + asset.localIdentifier] = asset;
    }
  }
  ASSERT_EQ(assets.size(), 2u);

  const auto clock = [this] { return timestampFromSeconds(now.load()); };
  const auto channels = std::make_shared<ChannelsManager>(home_.defaults(), dataStore, programming, pathMapper, library,
                                                          clock);
  channels->setChannels({slides});
  // Both executors are the fixture's one-thread pool. The cache and album art folders lie under
  // the test's home, so each test starts with its own.
  ThumbnailsConcern::Dependencies frames;
  frames.pathMapper = pathMapper;
  frames.blockingExecutor = pool.get_executor();
  frames.generationExecutor = pool.get_executor();
  frames.cacheFolder = home_.root() / "thumbs";
  frames.albumArtFolder = home_.root() / "AlbumArt";
  const auto thumbnails = std::make_shared<ThumbnailsConcern>(std::move(frames));
  const auto stills = std::make_shared<ChannelsConcern>(
      ChannelsConcern::Dependencies{channels, programming, dataStore, pathMapper, pool.get_executor(), clock,
                                    thumbnails, std::make_shared<PhotosHandlers>(library)});

  // Two slides of the same pass (no new order starts): each still is the photo the channel shows
  // at that moment, fitted into 20x20 from its upright size.
  std::set<std::string> shown;
  // Two photos of 10 seconds make a pass of 20, so 3 and 14 fall on the first and second slide of
  // one pass. A time of 20 or more would let channelCurrent start a new order and break the seed
  // check below.
  for (const double at : {3.0, 14.0}) {
    SCOPED_TRACE(at);
    now = kStart + at;
    // Asks first which photo is on now; the still taken at the same clock value has to show that
    // one.
    const std::string item = stills->channelCurrent(currentRequest(kPhotoId)).get_channel_current_response().file_path();
    ASSERT_EQ(assets.count(item), 1u) << item;
    shown.insert(item);
    const GetChannelThumbnailResponse response = still(*stills, thumbnailRequest(kPhotoId, 20, 20, 70));
    ASSERT_EQ(response.error_message(), "");
    EXPECT_EQ(response.channel_id(), kPhotoId);
    EXPECT_EQ(response.width(), 20) << "the requested size is echoed";
    EXPECT_EQ(response.height(), 20);
    EXPECT_DOUBLE_EQ(response.offset_seconds(), std::fmod(at, 10.0));
    const PhotoAssetInfo& asset = assets.at(item);
    // The smaller of the two ratios makes the whole picture fit and keeps its proportions. A 40 by
    // 80 picture, for instance, gets min(0.5, 0.25) = 0.25 and becomes 10 by 20.
    const double scale = std::min(20.0 / static_cast<double>(asset.pixelWidth), 20.0 / static_cast<double>(asset.pixelHeight));
    const testing::DecodedPhoto decoded = testing::decodePhoto(response.image_data());
    EXPECT_EQ(decoded.width, std::lround(static_cast<double>(asset.pixelWidth) * scale));
    EXPECT_EQ(decoded.height, std::lround(static_cast<double>(asset.pixelHeight) * scale));
    // The stored picture is white on its left; upright, that side is on top of the turned one.
    if (asset.pixelHeight > asset.pixelWidth) {
      // The wide margin tolerates the changes that scaling and JPEG coding make to brightness. A
      // picture that was not turned would have its white half on the left, with top and bottom
      // nearly equal.
      EXPECT_GT(decoded.topMean, decoded.bottomMean + 100);
    } else {
      EXPECT_GT(decoded.leftMean, decoded.rightMean + 100);
    }
    // The cache key is built from the bare identifier, without the prefix used in file_path, plus
    // the size and quality of the request.
    const std::string identifier = item.substr(PhotosHandlers::kAssetPrefix.size());
    EXPECT_TRUE(std::filesystem::exists(thumbnails->cache().entryPath(
        ThumbnailCache::cacheKey(ThumbnailCache::keyText("photos|", identifier, 0, 20, 20, 70)))));
  }
  EXPECT_EQ(shown.size(), 2u) << "the two slides show the two photos";
  EXPECT_EQ(channels->channel(kPhotoId)->seed, slides.seed) << "stills never start a new order";

  // Refused sizes and qualities, and a photo library switched off: the channel answers, empty.
  const std::string refused =
      "Failed to generate thumbnail: max_width and max_height must be from 1 to 8192, quality from 0 to 100";
  struct Case {
    MessageEnvelope request;
    std::string error;
  };
  // One value outside each tested limit: a width of 8193, a height of 0, and qualities of 101 and
  // -1.
  const std::vector<Case> cases{
      {thumbnailRequest(kPhotoId, 8193, 20), refused},
      {thumbnailRequest(kPhotoId, 20, 0), refused},
      {thumbnailRequest(kPhotoId, 20, 20, 101), refused},
      {thumbnailRequest(kPhotoId, 20, 20, -1), refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.ShortDebugString());
    const GetChannelThumbnailResponse response = still(*stills, c.request);
    EXPECT_EQ(response.error_message(), c.error);
    EXPECT_TRUE(response.image_data().empty());
  }
  library->setEnabled(false);
  now = kStart + 16;
  // A size of 21 has not been requested before, so no stored still can answer in place of the
  // library. The offset of 6 seconds into the second slide is still reported.
  const GetChannelThumbnailResponse off = still(*stills, thumbnailRequest(kPhotoId, 21, 21, 70));
  EXPECT_EQ(off.error_message(), std::string(PhotosHandlers::kNotAvailable));
  EXPECT_TRUE(off.image_data().empty());
  EXPECT_DOUBLE_EQ(off.offset_seconds(), 6);
}

// A slide from a folder inside a location is the picture file itself, upright, fitted and kept
// under the picture's own key.
TEST_F(ChannelRequestsTest, PhotoChannelStillOfAFolderSlideIsThePictureFileUpright) {
  const std::filesystem::path folder = home_.root() / "Media" / "Slides";
  std::filesystem::create_directories(folder);
  // Orientation 6 in EXIF means the picture has to be turned a quarter clockwise to be upright.
  // The stored 80 by 40 then becomes 40 by 80, and its left side becomes the top.
  testing::writePhoto(folder / "turned.jpg", testing::PhotoSpec{.width = 80, .height = 40, .orientation = 6});
  Channel slides = channel(kPhotoId, "Slides", ChannelType::photo);
  // A virtual path below the Media location, resolved through the path mapper, and not a path on
  // disk.
  slides.mediaPaths = {"/Media/Slides"};
  const auto channels = std::make_shared<ChannelsManager>(home_.defaults(), dataStore, programming, pathMapper, photos,
                                                          [this] { return timestampFromSeconds(now.load()); });
  channels->setChannels({slides});
  ThumbnailsConcern::Dependencies frames;
  frames.pathMapper = pathMapper;
  frames.blockingExecutor = pool.get_executor();
  frames.generationExecutor = pool.get_executor();
  frames.cacheFolder = home_.root() / "thumbs";
  frames.albumArtFolder = home_.root() / "AlbumArt";
  const auto thumbnails = std::make_shared<ThumbnailsConcern>(std::move(frames));
  const auto stills = makeConcern(channels, dataStore, thumbnails);

  now = kStart + 3;
  const GetChannelThumbnailResponse response = still(*stills, thumbnailRequest(kPhotoId, 20, 20, 70));
  ASSERT_EQ(response.error_message(), "");
  EXPECT_DOUBLE_EQ(response.offset_seconds(), 3);
  const testing::DecodedPhoto decoded = testing::decodePhoto(response.image_data());
  // Upright the picture is 40 by 80; fitted into 20 by 20 the scale is 0.25, which gives 10 by 20.
  // Without the turn it would be 20 by 10.
  EXPECT_EQ(decoded.width, 10);
  EXPECT_EQ(decoded.height, 20);
  EXPECT_GT(decoded.topMean, decoded.bottomMean + 100) << "the white side is on top once upright";
  // The key names the picture's virtual path, with a fixed 0.0 although the slide is 3 seconds in,
  // so the same entry serves the slide for its whole duration.
  EXPECT_TRUE(std::filesystem::exists(thumbnails->cache().entryPath(
      ThumbnailCache::cacheKey("image|/Media/Slides/turned.jpg|0.0|20|20|70"))));

  // A slide whose file is gone fails with the picture's own text.
  std::filesystem::remove(folder / "turned.jpg");
  // The size and quality are those of the still stored above, so this also shows that a cached
  // entry does not stand in for a picture that has been removed.
  EXPECT_EQ(still(*stills, thumbnailRequest(kPhotoId, 20, 20, 70)).error_message(), "Failed to read image file");
}

// Files whose names are not UTF-8 (Latin-1 names) are named by their path's wire form in programmes,
// in what is on now and in a slide, so every answer stays decodable and names the file; the slide's
// still is that picture.
TEST_F(ChannelRequestsTest, FilesWhoseNamesAreNotUtf8AreNamedByPathsThatReachThem) {
  // Replaces the channel's schedule from SetUp. No such file is created on disk, so the path in
  // the answer has to be formed from the stored name alone.
  programming->saveSchedule(kVideoId, {programme("1", kVideoId, {Type::movie, movieId}, 0, 1800, "/Media/Caf\xE9.mp4")});
  const MessageEnvelope listed = concern->channelProgram(programRequest(kVideoId, kStart, kStart + 60));
  ASSERT_EQ(listed.get_channel_program_response().items_size(), 1);
  // The byte 0xE9 appears as U+EFE9, the same escape form that directory listings use.
  EXPECT_EQ(listed.get_channel_program_response().items(0).file_path(), "/Media/Caf\uEFE9.mp4");
  MessageEnvelope decoded;
  EXPECT_TRUE(decoded.ParseFromString(listed.SerializeAsString()));
  now = kStart + 10;
  EXPECT_EQ(current(kVideoId).file_path(), "/Media/Caf\uEFE9.mp4");

  const std::filesystem::path folder = home_.root() / "Media" / "Slides";
  std::filesystem::create_directories(folder);
  // Unlike the film above, this file has to exist, because the slide list is made from the folder
  // and the still from the picture's contents.
  testing::writePhoto(folder / "Caf\xE9.jpg", testing::PhotoSpec{.width = 40, .height = 20});
  Channel slides = channel(kPhotoId, "Slides", ChannelType::photo);
  slides.mediaPaths = {"/Media/Slides"};
  const auto channels = std::make_shared<ChannelsManager>(home_.defaults(), dataStore, programming, pathMapper, photos,
                                                          [this] { return timestampFromSeconds(now.load()); });
  channels->setChannels({slides});
  ThumbnailsConcern::Dependencies frames;
  frames.pathMapper = pathMapper;
  frames.blockingExecutor = pool.get_executor();
  frames.generationExecutor = pool.get_executor();
  frames.cacheFolder = home_.root() / "thumbs";
  frames.albumArtFolder = home_.root() / "AlbumArt";
  const auto stills = makeConcern(channels, dataStore, std::make_shared<ThumbnailsConcern>(std::move(frames)));
  const MessageEnvelope showing = stills->channelCurrent(currentRequest(kPhotoId));
  EXPECT_EQ(showing.get_channel_current_response().file_path(), "/Media/Slides/Caf\uEFE9.jpg");
  EXPECT_TRUE(decoded.ParseFromString(showing.SerializeAsString()));
  // The local variable hides the helper of the same name, even inside its own initializer, so the
  // call needs this->.
  const GetChannelThumbnailResponse still = this->still(*stills, thumbnailRequest(kPhotoId, 20, 20, 70));
  EXPECT_EQ(still.error_message(), "");
  EXPECT_EQ(testing::decodePhoto(still.image_data()).width, 20);
}

// A video programme's still is a real frame, made once per whole minute of programme position
// for a channel as spelt, size and quality, and read from the cache for the rest of that minute.
TEST_F(ChannelRequestsTest, VideoChannelStillIsAFrameKeptPerMinuteOfProgramme) {
  // GStreamer has to be initialised before the fixture clip is encoded and before a frame is taken
  // from it.
  GStreamerInitializer::shared().initialize();
  const std::filesystem::path film = home_.root() / "Media" / "film.mp4";
  // Puts a real clip in place of the text file that SetUp wrote under this name, hence
  // overwrite_existing. The clip has to be long enough to hold a frame at 60 seconds, which is
  // requested below.
  std::filesystem::copy_file(
      testing::mediaFixture("channel-still.mp4", testing::videoTestSource(75.0, 160, 120, 5) + " ! " +
                                                     testing::h264Encoder(5) + " ! mp4mux"),
      film, std::filesystem::copy_options::overwrite_existing);
  // Frames are generated on a thread of their own here. The pool is declared before the concern
  // that keeps its executor, so it is destroyed after it.
  boost::asio::thread_pool generation{1};
  ThumbnailsConcern::Dependencies frames;
  frames.pathMapper = pathMapper;
  frames.blockingExecutor = pool.get_executor();
  frames.generationExecutor = generation.get_executor();
  frames.cacheFolder = home_.root() / "thumbs";
  frames.albumArtFolder = home_.root() / "AlbumArt";
  const auto thumbnails = std::make_shared<ThumbnailsConcern>(std::move(frames));
  const auto channels = makeConcern(manager, dataStore, thumbnails);
  // Gives the cache file for the default size and quality. The bucket is the start of the minute
  // in seconds, so an offset of 59.9 falls under 0 and 61 under 60. The id goes in as the client
  // spelt it.
  const auto entry = [&](const std::string& id, int bucket) {
    return thumbnails->cache().entryPath(
        ThumbnailCache::cacheKey("channel|" + id + "|/Media/film.mp4|" + std::to_string(bucket) + "|320|180|80"));
  };

  now = kStart + 0.2;
  const GetChannelThumbnailResponse made = still(*channels, thumbnailRequest(kVideoId));
  ASSERT_EQ(made.error_message(), "");
  EXPECT_EQ(made.channel_id(), kVideoId);
  EXPECT_EQ(made.width(), 320);
  EXPECT_EQ(made.height(), 180);
  // Doubles near 1.765e9 are about 2.4e-7 apart, so kStart + 0.2 cannot be held exactly and the
  // offset is compared with a tolerance.
  EXPECT_NEAR(made.offset_seconds(), 0.2, 1e-6);
  const std::optional<testing::PictureSize> size = testing::jpegPictureSize(made.image_data());
  ASSERT_TRUE(size.has_value()) << "the still is not a JPEG";
  // The response repeats the requested size, while the JPEG only has to fit inside it, because the
  // clip has other proportions than 320 by 180.
  EXPECT_LE(size->width, 320);
  EXPECT_LE(size->height, 180);
  ASSERT_TRUE(std::filesystem::exists(entry(kVideoId, 0)));
  EXPECT_TRUE(log.contains("Generated channel thumbnail for: " + kVideoId + " at offset 0s"));

  // Later in the same minute: the stored entry is answered (marked here to tell it from a new
  // frame), with the exact offset of the request.
  std::ofstream(entry(kVideoId, 0), std::ios::binary | std::ios::trunc) << "stored frame";
  // 59.9 is the tail end of the first minute, so it still falls in bucket 0, whose file now holds
  // the marker text.
  now = kStart + 59.9;
  const GetChannelThumbnailResponse cached = still(*channels, thumbnailRequest(kVideoId));
  EXPECT_EQ(cached.error_message(), "");
  EXPECT_EQ(cached.image_data(), "stored frame");
  EXPECT_NEAR(cached.offset_seconds(), 59.9, 1e-6);
  EXPECT_EQ(cached.width(), 320);
  EXPECT_TRUE(log.contains("Returning cached channel thumbnail for: " + kVideoId));

  // A new minute, another spelling of the channel, another size: each is a frame of its own.
  struct Fresh {
    double at;
    MessageEnvelope request;
    std::filesystem::path entry;
  };
  // Each case differs from the marked entry in one part of the key: the minute, the spelling of
  // the id, or the width. A part left out of the key would bring back "stored frame".
  const Fresh fresh[] = {
      {60.0, thumbnailRequest(kVideoId), entry(kVideoId, 60)},
      {59.9, thumbnailRequest(lower(kVideoId)), entry(lower(kVideoId), 0)},
      {59.9, thumbnailRequest(kVideoId, 160, 180), thumbnails->cache().entryPath(ThumbnailCache::cacheKey(
                                                       "channel|" + kVideoId + "|/Media/film.mp4|0|160|180|80"))},
  };
  for (const Fresh& f : fresh) {
    SCOPED_TRACE(f.request.ShortDebugString());
    now = kStart + f.at;
    const GetChannelThumbnailResponse response = still(*channels, f.request);
    EXPECT_EQ(response.error_message(), "");
    EXPECT_NE(response.image_data(), "stored frame");
    EXPECT_TRUE(testing::jpegPictureSize(response.image_data()).has_value());
    EXPECT_TRUE(std::filesystem::exists(f.entry));
  }

  // An entry that cannot be read is made afresh; a cache that cannot be written fails the still.
  std::filesystem::permissions(entry(kVideoId, 60), std::filesystem::perms::none);
  // 61 seconds belongs to bucket 60, the entry that was just made unreadable.
  now = kStart + 61;
  if (!std::ifstream(entry(kVideoId, 60))) {  // not when running as root
    EXPECT_EQ(still(*channels, thumbnailRequest(kVideoId)).error_message(), "");
    EXPECT_TRUE(log.contains("Failed to read cached channel thumbnail: "));
  }
  // A plain file at the folder's path makes it impossible to create the cache folder again. The
  // frame can still be made but not stored, and the request has to report that as a failure.
  std::filesystem::remove_all(home_.root() / "thumbs");
  std::ofstream(home_.root() / "thumbs") << "a file where the cache folder should be";
  const GetChannelThumbnailResponse unsaved = still(*channels, thumbnailRequest(kVideoId));
  EXPECT_TRUE(unsaved.error_message().starts_with("Failed to generate thumbnail: ")) << unsaved.error_message();
  // Server paths (the cache's, the film's) never reach the client.
  EXPECT_EQ(unsaved.error_message().find(home_.root().string()), std::string::npos) << unsaved.error_message();
  EXPECT_TRUE(unsaved.image_data().empty());
  // A failed still does not repeat the requested size; compare the 320 by 180 of the successful
  // ones.
  EXPECT_EQ(unsaved.width(), 0);
  EXPECT_TRUE(log.contains("Failed to generate channel thumbnail: "));

  // Removing the blocking file lets the cache work again, so the missing film is the only cause
  // left. Offset 125 falls in bucket 120, for which no entry was made, and the error names the
  // film by its virtual path.
  std::filesystem::remove(home_.root() / "thumbs");
  std::filesystem::remove(film);
  now = kStart + 125;
  EXPECT_EQ(still(*channels, thumbnailRequest(kVideoId)).error_message(),
            "Failed to generate thumbnail: Media file not found: /Media/film.mp4");
}

// Through the request edge: login first, then the channel's own answers, channel_id echoed.
TEST(ChannelRequestEdgeTest, RefusesClientsThatAreNotLoggedInAndEchoesTheChannel) {
  testing::HandlerHarness harness;
  MessageEnvelope program;
  program.mutable_get_channel_program_request()->set_channel_id("whatever");
  MessageEnvelope current;
  current.mutable_get_channel_current_request()->set_channel_id("whatever");
  MessageEnvelope still;
  still.mutable_get_channel_thumbnail_request()->set_channel_id("whatever");
  MessageEnvelope list;
  // Calling the mutable accessor is what marks this envelope as a list request; the request itself
  // has no fields to set here.
  list.mutable_get_channel_list_request();

  EXPECT_EQ(harness.dispatch(list)->get_channel_list_response().error_message(), "Authentication required");
  // The refusal still carries channel_id, so a client can match it to the channel it asked about.
  const auto refusedProgram = harness.dispatch(program)->get_channel_program_response();
  EXPECT_EQ(refusedProgram.error_message(), "Authentication required");
  EXPECT_EQ(refusedProgram.channel_id(), "whatever");
  EXPECT_EQ(harness.dispatch(current)->get_channel_current_response().channel_id(), "whatever");
  EXPECT_EQ(harness.dispatch(still)->get_channel_thumbnail_response().channel_id(), "whatever");

  harness.logIn();
  // "whatever" is not a UUID. The harness has no channels, as the next line shows, so this answer
  // also proves that the id is checked before the channels are needed.
  EXPECT_EQ(harness.dispatch(current)->get_channel_current_response().error_message(), "Invalid channel ID");
  EXPECT_EQ(harness.dispatch(list)->get_channel_list_response().error_message(), "Channels not available");
}

}  // namespace
}  // namespace marquelle
