/*
 * Checks how a channel's criteria become a list of playable items, for video and for music. A
 * shared fixture fills the store with films, shows and episodes, and the tests run a filter over
 * it and compare titles, ids, order and log lines. An item stands for a file, so a film with two
 * usable files appears twice. Expected results depend on the fixture's exact durations, ratings
 * and genres, so a change there reaches several tests.
 */
#include <gtest/gtest.h>

#include <set>

#include "ChannelLibraryFixture.h"
#include "channels/ChannelMediaFilter.h"
#include "channels/MusicChannelMediaFilter.h"
#include "support/LogCapture.h"

namespace marquelle::testing {
namespace {

using MediaType = ChannelMediaId::MediaType;

// Films, shows and songs covering every criterion of the two filters.
class MediaFilters : public ChannelLibraryTest {
 protected:
  // The durations sit around a limit of one day: 86399.5 seconds is accepted and 86400 is not. Odd
  // Files has no usable file at all, so it is missing from results even where its genre or rating
  // fits. Episode 2 of Lost is added before episode 1, so insertion order cannot pass for episode
  // order.
  void SetUp() override {
    ChannelLibraryTest::SetUp();
    matrix = addFilm("The Matrix", MovieRating::r, {"Action", "Science Fiction"}, {"Keanu Reeves"}, {5400.0, 5400.0});
    reloaded = addFilm("Matrix Reloaded", MovieRating::pg13, {"Action"}, {}, {7200.0});
    unrated = addFilm("No Genre Film", std::nullopt, {}, {"Keanu Reeves"}, {86399.5});
    odd = addFilm("Odd Files", MovieRating::g, {"Drama"}, {}, {86400.0, 0.0, -5.0, std::nullopt, 90000.0});
    lost = addSeries("Lost", TVRating::tv14, {"Drama"}, {"Evangeline Lilly"});
    news = addSeries("News", std::nullopt, {}, {});
    lostS1E2 = addEpisodeWithFile(lost, 1, 2, 2600);
    lostS1E1 = addEpisodeWithFile(lost, 1, 1, 2500);
    newsS10E3 = addEpisodeWithFile(news, 10, 3, 1800);
  }

  std::vector<ChannelMediaItem> video(const Channel& channel) { return ChannelMediaFilter(store()).filterMedia(channel); }

  // A multiset ignores order but keeps repeats, so losing one of the two Matrix files would show.
  static std::multiset<std::string> titles(const std::vector<ChannelMediaItem>& items) {
    std::multiset<std::string> result;
    for (const auto& item : items) result.insert(item.title);
    return result;
  }

  std::int64_t matrix = 0, reloaded = 0, unrated = 0, odd = 0, lost = 0, news = 0;
  std::int64_t lostS1E1 = 0, lostS1E2 = 0, newsS10E3 = 0;
};

// Genre and cast narrow films and shows alike, while film ratings and show titles leave the other
// half untouched. That is why the film rating case still lists all three episodes. Asking for the
// rating nr does not bring in the film that has no rating.
TEST_F(MediaFilters, VideoCriteriaCombineByAndWithinAHalf) {
  struct Case {
    const char* what;
    std::function<void(Channel&)> set;
    std::multiset<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no criteria: every usable file", [](Channel&) {},
       {"The Matrix", "The Matrix", "Matrix Reloaded", "No Genre Film", "Lost - S1E1", "Lost - S1E2",
        "News - S10E3"}},
      {"films only, title in any case",
       [](Channel& c) {
         c.includeShows = false;
         c.movieTitles = {"the matrix"};
       },
       {"The Matrix", "The Matrix"}},
      {"genre (films without genre rows fail)", [](Channel& c) { c.genres = {"Action"}; },
       {"The Matrix", "The Matrix", "Matrix Reloaded"}},
      {"genre reaches shows too", [](Channel& c) { c.genres = {"Drama"}; }, {"Lost - S1E1", "Lost - S1E2"}},
      {"cast, lower-cased", [](Channel& c) { c.actors = {"keanu reeves"}; },
       {"The Matrix", "The Matrix", "No Genre Film"}},
      {"genre AND cast", [](Channel& c) {
         c.genres = {"Action"};
         c.actors = {"Keanu Reeves"};
       },
       {"The Matrix", "The Matrix"}},
      {"rating: a film without one fails", [](Channel& c) { c.movieRatings = {MovieRating::r, MovieRating::nr}; },
       {"The Matrix", "The Matrix", "Lost - S1E1", "Lost - S1E2", "News - S10E3"}},
      {"show rating: a show without one fails", [](Channel& c) {
         // With films switched off, the result shows the effect on shows alone.
         c.includeMovies = false;
         c.tvRatings = {TVRating::tv14};
       },
       {"Lost - S1E1", "Lost - S1E2"}},
      {"show title", [](Channel& c) { c.showTitles = {"NEWS"}; },
       {"The Matrix", "The Matrix", "Matrix Reloaded", "No Genre Film", "News - S10E3"}},
      {"both halves off", [](Channel& c) { c.includeMovies = c.includeShows = false; }, {}},
  };
  for (const auto& c : cases) {
    // A new channel per case keeps criteria from one case out of the next.
    Channel channel = channelNamed("Video", ChannelType::video);
    c.set(channel);
    EXPECT_EQ(titles(video(channel)), c.expected) << c.what;
  }
}

TEST_F(MediaFilters, VideoItemsCarryFileDurationsAndEpisodesComeInSeasonOrder) {
  Channel channel = channelNamed("Video", ChannelType::video);
  const auto items = video(channel);
  // Four film files, two of them from The Matrix, take indexes 0 to 3, and the three episodes take
  // 4 to 6.
  ASSERT_EQ(items.size(), 7u);
  // Films first, then episodes by season and number.
  EXPECT_EQ(items[4].id, (ChannelMediaId{MediaType::episode, lostS1E1}));
  EXPECT_EQ(items[5].id, (ChannelMediaId{MediaType::episode, lostS1E2}));
  EXPECT_EQ(items[6].title, "News - S10E3");
  EXPECT_EQ(items[6].showId, news);
  EXPECT_EQ(items[6].durationSeconds, 1800);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(items[i].id.type, MediaType::movie);
    EXPECT_FALSE(items[i].showId);
    EXPECT_FALSE(items[i].artistId);
  }
  const auto nearlyADay = std::find_if(items.begin(), items.end(), [](const auto& i) { return i.title == "No Genre Film"; });
  EXPECT_EQ(nearlyADay->durationSeconds, 86399.5);
}

TEST_F(MediaFilters, VideoLogsOverlongFilesAndBlacklistRemovals) {
  LogCapture log;
  Channel channel = channelNamed("Video", ChannelType::video);
  // The film entry removes both Matrix files, which is why the log counts 2 items for one entry.
  // The second entry has the number of Matrix Reloaded but the type song, so it matches nothing:
  // type and number have to agree.
  channel.blacklistIds = {{MediaType::movie, matrix}, {MediaType::song, reloaded}};
  const auto items = video(channel);
  EXPECT_EQ(titles(items), (std::multiset<std::string>{"Matrix Reloaded", "No Genre Film", "Lost - S1E1",
                                                        "Lost - S1E2", "News - S10E3"}))
      << "the song entry with the film's number changes nothing";
  // The number in the file name is the position in the fixture's duration list: 86400 is at 0 and
  // 90000 at 4. The three values between them are dropped without a log line.
  EXPECT_TRUE(log.contains("Skipping movie file with excessive duration (86400.0s): /Movies/Odd Files-0.mkv"));
  EXPECT_TRUE(log.contains("Skipping movie file with excessive duration (90000.0s): /Movies/Odd Files-4.mkv"));
  EXPECT_EQ(log.count("excessive duration"), 2u) << "zero, negative and missing durations go silently";
  EXPECT_TRUE(log.contains("   Blacklist removed 2 items"));
  EXPECT_TRUE(log.contains("   Final result: 2 movies, 3 episodes (5 total)"));
  EXPECT_TRUE(log.contains("🔍 Filtering media for channel 'Video': includeMovies=true, includeShows=true"));

  // Without clearing, the "Found" lines of the first call would still be there and the last check
  // would fail.
  log.clear();
  channel.includeMovies = channel.includeShows = false;
  EXPECT_TRUE(video(channel).empty());
  EXPECT_TRUE(log.contains("   Final result: 0 movies, 0 episodes (0 total)"));
  EXPECT_FALSE(log.contains("Found"));
}

// Only the film table is missing at first, yet the call throws instead of returning the episodes
// it could still read.
TEST_F(MediaFilters, AFailingQueryFailsTheWholeCall) {
  raw().exec("DROP TABLE movie_files");
  Channel channel = channelNamed("Video", ChannelType::video);
  EXPECT_THROW(video(channel), DataStoreError);
  raw().exec("DROP TABLE song_files");
  Channel music = channelNamed("Music", ChannelType::music);
  EXPECT_THROW(MusicChannelMediaFilter(store()).filterMedia(music), DataStoreError);
}

TEST_F(MediaFilters, MusicDelegatesToTheStoreWithSongBlacklistOnly) {
  const auto ana = addArtist("Ana");
  const auto ben = addArtist("Ben");
  const auto anaAlbum = addAlbum(ana, "First");
  const auto benAlbum = addAlbum(ben, "Second");
  const auto a1 = addSongWithFile(anaAlbum, ana, "A1", 200);
  const auto a2 = addSongWithFile(anaAlbum, ana, "A2", 210);
  const auto b1 = addSongWithFile(benAlbum, ben, "B1", 220);
  // A song of zero length must not appear in results, even when its album is selected below.
  addSongWithFile(benAlbum, ben, "Zero", 0);

  auto songIds = [](const std::vector<ChannelMediaItem>& items) {
    std::vector<std::int64_t> result;
    for (const auto& item : items) result.push_back(item.id.mediaId);
    return result;
  };
  LogCapture log;
  Channel channel = channelNamed("Radio", ChannelType::music);
  // Song a2 is removed by its own entry, while b1 stays because the entry with its number is for a
  // film.
  channel.blacklistIds = {{MediaType::song, a2}, {MediaType::movie, b1}};
  auto all = MusicChannelMediaFilter(store()).filterMedia(channel);
  // Sorted by id so that the indexes used below do not depend on the order in which the filter
  // returns songs.
  std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.id.mediaId < y.id.mediaId; });
  EXPECT_EQ(songIds(all), (std::vector<std::int64_t>{a1, b1})) << "a film entry never removes a song";
  EXPECT_EQ(all[0].artistName, "Ana");
  EXPECT_EQ(all[0].albumTitle, "First");
  EXPECT_EQ(all[0].artistId, ana);
  EXPECT_TRUE(log.contains("   Found 2 songs for channel 'Radio'"));

  // An artist and an album: the artist's songs, then the album's, each song once.
  channel.blacklistIds.clear();
  channel.artistIds = {ben};
  channel.albumIds = {anaAlbum, benAlbum};
  // Genres narrow the artist part but not the albums. Nothing matches these genres, so Ben's songs
  // drop out as an artist choice, and B1 still comes through his album: A1, A2 and B1 make 3.
  channel.genres = {"A", "B", "C"};
  log.clear();
  EXPECT_EQ(MusicChannelMediaFilter(store()).filterMedia(channel).size(), 3u)
      << "no song has those genres, so only the albums' songs come";
  EXPECT_TRUE(log.contains("Filtering music for channel 'Radio': genres=3, artists=1, albums=2, songs=0"));
  channel.genres.clear();
  const auto union_ = songIds(MusicChannelMediaFilter(store()).filterMedia(channel));
  ASSERT_EQ(union_.size(), 3u);
  // B1 qualifies through both artist and album and is listed once, in the artist part at the
  // front. The two album songs after it are compared as a set, since their order is left open.
  EXPECT_EQ(union_[0], b1);
  EXPECT_EQ(std::set<std::int64_t>(union_.begin() + 1, union_.end()), (std::set<std::int64_t>{a1, a2}));
}

}  // namespace
}  // namespace marquelle::testing
