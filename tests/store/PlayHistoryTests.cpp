/*
 * Checks the play history, which holds one row per client and file, and for music one row per
 * client and album. Rows are written through upsert and read back through the store, while rows()
 * counts them in plain SQL. Some tests change the table directly, to fix the order of times, to
 * force a failure or to plant unusual values. The history does not require the films, shows or
 * songs it names to exist, so several tests use bare ids such as 5 or 8. What a client sees, such
 * as the title, is worked out on reading from the linked rows and the file path.
 */
#include "LibraryFixture.h"
#include "support/LogCapture.h"
#include <fmt/format.h>

namespace marquelle::testing {
namespace {

// Shortens the calls the tests repeat; the helpers keep no state of their own.
class PlayHistory : public LibraryTest {
 protected:
  using Id = std::optional<std::int64_t>;

  // The ids are told apart by position alone: movie, show, episode, artist, album, song. An empty
  // pair of braces skips one, so "{}, 8, 6" means show 8 and episode 6.
  void upsert(const std::string& client, const std::string& path, const std::string& type, double offset,
              Id movie = {}, Id show = {}, Id episode = {}, Id artist = {}, Id album = {}, Id songId = {}) {
    store().write().upsertPlayHistory(client, path, type, offset, movie, show, episode, artist, album, songId);
  }

  // The default condition "1" is true for every row, so rows() counts the whole table. The
  // condition is pasted into the SQL as it stands. If no number comes back the result is -1, which
  // cannot be mistaken for an empty table.
  std::int64_t rows(const std::string& where = "1") {
    return raw().integer("SELECT COUNT(*) FROM play_history WHERE " + where).value_or(-1);
  }

  // Writes played_at directly, so ordering does not depend on the clock's resolution.
  void setPlayedAt(const std::string& path, double seconds) {
    // Matches the path alone, so it changes the time for every client that has played that file.
    raw().exec(fmt::format("UPDATE play_history SET played_at = {} WHERE file_path = '{}'", seconds, path));
  }
};

TEST_F(PlayHistory, UpsertKeepsOneRowPerClientAndFileWithTheLatestValues) {
  const auto movieId = addMovie("Film", 2004);
  const auto before = timestampNow();
  // The second call differs in type, offset and film, so the checks below show that all three are
  // replaced in the existing row.
  upsert("device-1", "/v/film.mkv", "show", 10.0);
  upsert("device-1", "/v/film.mkv", "movie", 42.5, movieId);
  const auto after = timestampNow();
  upsert("device-2", "/v/film.mkv", "movie", 7.0, movieId);
  // Two rows for three calls: one for device-1, written twice, and one for device-2.
  EXPECT_EQ(rows(), 2);

  const auto item = store().read().getPlayHistoryItem("device-1", "/v/film.mkv");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->mediaType, "movie");
  EXPECT_EQ(item->offsetSeconds, 42.5);
  EXPECT_EQ(item->movieID, movieId);
  // Title and year were not passed to upsert; they come from the linked film.
  EXPECT_EQ(item->title, "Film");
  EXPECT_EQ(item->year, 2004);
  EXPECT_GE(item->playedAt, before);
  EXPECT_LE(item->playedAt, after);
  EXPECT_EQ(store().read().getPlayHistoryItem("device-3", "/v/film.mkv"), std::nullopt);
}

TEST_F(PlayHistory, MusicKeepsOneRowPerClientAndAlbum) {
  const auto artist = addArtist("A");
  const auto album = addAlbum(artist, "Album");
  const auto songA = addSong(album, artist, "Song A", 1);
  const auto songB = addSong(album, artist, "Song B", 2);
  upsert("c1", "/m/a.mp3", "music", 5, {}, {}, {}, artist, album, songA);
  upsert("c2", "/m/a.mp3", "music", 5, {}, {}, {}, artist, album, songA);
  // The same client moves on to another song of the album, so the row for song A is removed and
  // the one for song B takes its place.
  upsert("c1", "/m/b.mp3", "music", 9, {}, {}, {}, artist, album, songB);
  EXPECT_EQ(rows("client_id = 'c1'"), 1);
  EXPECT_EQ(store().read().getPlayHistoryItem("c1", "/m/b.mp3")->title, "Song B");
  EXPECT_EQ(rows("client_id = 'c2'"), 1) << "another client's album row stays";

  // Without an album id nothing is removed first.
  upsert("c3", "/m/a.mp3", "music", 1, {}, {}, {}, artist, {}, songA);
  // Without an album id the two songs cannot be recognised as belonging together, so both rows
  // stay.
  upsert("c3", "/m/b.mp3", "music", 1, {}, {}, {}, artist, {}, songB);
  EXPECT_EQ(rows("client_id = 'c3'"), 2);
  // Films and shows never remove other rows.
  upsert("c4", "/v/1.mkv", "movie", 1, {}, {}, {}, {}, album);
  // Both rows name the same album, which would have replaced the first row had the type been
  // "music".
  upsert("c4", "/v/2.mkv", "show", 1, {}, {}, {}, {}, album);
  EXPECT_EQ(rows("client_id = 'c4'"), 2);
}

TEST_F(PlayHistory, AFailedMusicInsertKeepsTheAlbumsPreviousRow) {
  const auto artist = addArtist("A");
  const auto album = addAlbum(artist, "Album");
  const auto songA = addSong(album, artist, "Song A", 1);
  const auto songB = addSong(album, artist, "Song B", 2);
  upsert("c1", "/m/a.mp3", "music", 33, {}, {}, {}, artist, album, songA);
  // The insert of song B fails after the album clean-up has removed song A's row.
  raw().exec(
      "CREATE TRIGGER refuse_b BEFORE INSERT ON play_history WHEN NEW.file_path = '/m/b.mp3' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  // Starts after the set-up, so it records the failing call and what follows it.
  LogCapture logs;
  const auto error =
      expectStoreError([&] { upsert("c1", "/m/b.mp3", "music", 1, {}, {}, {}, artist, album, songB); });
  EXPECT_EQ(error.code(), DataStoreErrorCode::queryFailed);
  // The trigger's own text follows the prefix, which shows that the insert was refused and not an
  // earlier step.
  EXPECT_EQ(error.message().rfind("Failed to upsert play history: refused by test", 0), 0U) << error.message();
  EXPECT_TRUE(logs.contains(error.message()));
  const auto kept = store().read().getPlayHistoryItem("c1", "/m/a.mp3");
  ASSERT_TRUE(kept) << "the clean-up rolled back with the failed insert";
  // The old offset of 33 shows that the row for song A came back as it was.
  EXPECT_EQ(kept->offsetSeconds, 33);
  EXPECT_EQ(rows(), 1);

  // The store is usable afterwards (no transaction left open).
  raw().exec("DROP TRIGGER refuse_b");
  upsert("c1", "/m/b.mp3", "music", 2, {}, {}, {}, artist, album, songB);
  // The retry succeeds and replaces song A's row, so the count stays at one.
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(store().read().getPlayHistoryItem("c1", "/m/b.mp3")->offsetSeconds, 2);
}

TEST_F(PlayHistory, ListIsNewestFirstFilteredByTypeAndClampsItsLimit) {
  // 105 rows exceed the cap of 100. Even numbers are films and odd ones shows, which gives 53
  // films (0 to 104) and 52 shows.
  for (int i = 0; i < 105; ++i) {
    const auto path = fmt::format("/v/{:03}.mkv", i);
    upsert("c1", path, i % 2 == 0 ? "movie" : "show", i);
    // Times lie one second apart, so a higher number means a later play and 104 is the newest.
    setPlayedAt(path, 1700000000.0 + i);
  }
  // Another client's film; if it leaked into the results, the film count would be 54.
  upsert("c2", "/v/other.mkv", "movie", 0);

  // The limit is held between 1 and 100: 500 becomes 100, and both 0 and -7 become 1. An empty
  // type is a filter that matches no row, unlike a missing type, which turns the filter off.
  const struct {
    std::optional<std::string> type;
    std::int64_t limit;
    std::size_t expected;
  } cases[] = {
      {std::nullopt, 500, 100}, {std::nullopt, 100, 100}, {std::nullopt, 3, 3}, {std::nullopt, 0, 1},
      {std::nullopt, -7, 1},    {"movie", 100, 53},       {"show", 100, 52},    {"", 100, 0},
      {"music", 100, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store().read().getPlayHistory("c1", c.type, c.limit).size(), c.expected)
        << c.type.value_or("<none>") << " " << c.limit;
  }
  const auto newest = store().read().getPlayHistory("c1", std::nullopt, 3);
  ASSERT_EQ(newest.size(), 3U);
  EXPECT_EQ(newest[0].filePath, "/v/104.mkv");
  EXPECT_EQ(newest[1].filePath, "/v/103.mkv");
  EXPECT_EQ(newest[2].filePath, "/v/102.mkv");
  EXPECT_EQ(newest[0].playedAt, timestampFromSeconds(1700000104.0)) << "a whole-second time reads back";
  const auto shows = store().read().getPlayHistory("c1", "show", 1);
  ASSERT_EQ(shows.size(), 1U);
  // Number 104 is a film, so the newest show is 103; the type filter is applied before the limit.
  EXPECT_EQ(shows[0].filePath, "/v/103.mkv");
}

TEST_F(PlayHistory, TitleRule) {
  const auto movieId = addMovie("Gone Film", 1999);
  const auto showId = addShow("Series");
  const auto named = addEpisode(showId, 1, 1, "Pilot");
  // The episode exists but has no title, so the file name must stand in for it.
  const auto unnamed = addEpisode(showId, 1, 2, "");
  const auto artist = addArtist("Singer");
  const auto album = addAlbum(artist, "Record");
  const auto songId = addSong(album, artist, "Tune");
  upsert("c", "/v/film.mkv", "movie", 1, movieId);
  upsert("c", "/v/pilot.mkv", "show", 1, {}, showId, named);
  upsert("c", "/Shows/Series/S01E02.mkv", "show", 1, {}, showId, unnamed);
  upsert("c", "/m/tune.flac", "music", 1, {}, {}, {}, artist, album, songId);
  upsert("c", "/m/untitled.flac", "music", 1);
  // Links a real film under a type that is neither movie, show nor music: the type decides, so the
  // film's title is not used.
  upsert("c", "/other/thing.bin", "photo", 1, movieId);
  upsert("c", "/Discs/Movie#bdmv:3", "movie", 1);
  upsert("c", "/trailing/", "movie", 1);

  // The title is that of the linked film, episode or song, and otherwise the last part of the
  // path. A slash at the end is dropped first, so "/trailing/" gives "trailing", while a suffix
  // such as "#bdmv:3" is kept.
  const struct {
    std::string path;
    std::string title;
  } cases[] = {
      {"/v/film.mkv", "Gone Film"},
      {"/v/pilot.mkv", "Pilot"},
      {"/Shows/Series/S01E02.mkv", "S01E02.mkv"},  // empty episode title
      {"/m/tune.flac", "Tune"},
      {"/m/untitled.flac", "untitled.flac"},
      {"/other/thing.bin", "thing.bin"},  // unknown media type
      {"/Discs/Movie#bdmv:3", "Movie#bdmv:3"},
      {"/trailing/", "trailing"},
  };
  for (const auto& c : cases) EXPECT_EQ(store().read().getPlayHistoryItem("c", c.path)->title, c.title) << c.path;

  const auto pilot = *store().read().getPlayHistoryItem("c", "/v/pilot.mkv");
  // The show's name and the episode's numbers have fields of their own, beside the title.
  EXPECT_EQ(pilot.showTitle, "Series");
  EXPECT_EQ(pilot.seasonNumber, 1);
  EXPECT_EQ(pilot.episodeNumber, 1);
  const auto tune = *store().read().getPlayHistoryItem("c", "/m/tune.flac");
  EXPECT_EQ(tune.artistName, "Singer");
  EXPECT_EQ(tune.albumTitle, "Record");
  EXPECT_EQ(tune.songTitle, "Tune");

  // The film goes (history has no link constraint): the entry stays, titled by its file, without a year.
  raw().exec(fmt::format("DELETE FROM movies WHERE id = {}", movieId));
  const auto orphan = *store().read().getPlayHistoryItem("c", "/v/film.mkv");
  EXPECT_EQ(orphan.title, "film.mkv");
  EXPECT_EQ(orphan.year, std::nullopt);
  // The id stays in the history row although the film it points to is gone.
  EXPECT_EQ(orphan.movieID, movieId);
}

TEST_F(PlayHistory, ValuesWrittenByOtherToolsAreReadLeniently) {
  // What column affinity leaves as it is: a real in an integer column, text that is no number,
  // a blob. (Text that is a number becomes one on the way in.)
  raw().exec(
      "INSERT INTO play_history (client_id, media_type, file_path, offset_seconds, played_at, movie_id, show_id, "
      "episode_id, artist_id, album_id, song_id) VALUES "
      "('c', 'movie', '/a.mkv', '12.5', 1700000000, 7.9, -3.5, '+4', '4x', X'01', NULL)");
  // Every id is read by itself, so one unusable value does not spoil the others. 7.9 becomes 7,
  // '+4' becomes 4, while '4x' and the blob give no id because they are not whole numbers written
  // as text.
  const auto record = *store().read().getPlayHistoryItem("c", "/a.mkv");
  EXPECT_EQ(record.offsetSeconds, 12.5);
  EXPECT_EQ(record.playedAt, timestampFromSeconds(1700000000.0));
  EXPECT_EQ(record.movieID, 7);
  EXPECT_EQ(record.showID, -3) << "a real is truncated toward zero";
  EXPECT_EQ(record.episodeID, 4);
  EXPECT_EQ(record.artistID, std::nullopt);
  EXPECT_EQ(record.albumID, std::nullopt);
  EXPECT_EQ(record.songID, std::nullopt);
  EXPECT_EQ(record.title, "a.mkv");

  // No WHERE clause is needed, as the table holds a single row. The text '1.5 minutes' does not
  // count as 1.5: it is no number as a whole, so the offset becomes 0.
  raw().exec("UPDATE play_history SET offset_seconds = '1.5 minutes', played_at = 'soon', movie_id = 1e30");
  const auto bad = *store().read().getPlayHistoryItem("c", "/a.mkv");
  EXPECT_EQ(bad.offsetSeconds, 0);
  // Unreadable times and offsets fall back to 0, while unreadable ids become empty.
  EXPECT_EQ(bad.playedAt, timestampFromSeconds(0));
  EXPECT_EQ(bad.movieID, std::nullopt) << "outside the 64-bit range";

  // One sign at most, and only decimal numbers: "inf" and "nan" are text, not offsets.
  raw().exec("UPDATE play_history SET offset_seconds = 'nan', played_at = '+-5', show_id = '+-3', "
             "episode_id = '-7'");
  const auto signs = *store().read().getPlayHistoryItem("c", "/a.mkv");
  EXPECT_EQ(signs.offsetSeconds, 0);
  EXPECT_EQ(signs.playedAt, timestampFromSeconds(0));
  EXPECT_EQ(signs.showID, std::nullopt);
  // A single minus sign is accepted, so -7 is read as a number, whereas '+-3' is not.
  EXPECT_EQ(signs.episodeID, -7);
  raw().exec("UPDATE play_history SET offset_seconds = 'inf'");
  EXPECT_EQ(store().read().getPlayHistoryItem("c", "/a.mkv")->offsetSeconds, 0);
}

TEST_F(PlayHistory, DeleteAndOffsetUpdateReportWhetherARowChanged) {
  upsert("c", "/v/a.mkv", "movie", 1);
  // Sets the time far back, so the check that the offset update moved it forward does not depend
  // on two clock readings differing.
  setPlayedAt("/v/a.mkv", 1000);
  EXPECT_TRUE(store().write().updatePlaybackOffset("c", "/v/a.mkv", 99.5));
  const auto updated = *store().read().getPlayHistoryItem("c", "/v/a.mkv");
  EXPECT_EQ(updated.offsetSeconds, 99.5);
  EXPECT_GT(updated.playedAt, timestampFromSeconds(1000));
  EXPECT_FALSE(store().write().updatePlaybackOffset("c", "/v/none.mkv", 5));
  // Client and path must both match; another client's call leaves the row alone and returns false.
  EXPECT_FALSE(store().write().updatePlaybackOffset("other", "/v/a.mkv", 5));
  EXPECT_EQ(rows(), 1) << "the offset update never inserts";

  EXPECT_FALSE(store().write().deletePlayHistory("other", "/v/a.mkv"));
  EXPECT_TRUE(store().write().deletePlayHistory("c", "/v/a.mkv"));
  // The row is already gone, which is reported as false and not as an error.
  EXPECT_FALSE(store().write().deletePlayHistory("c", "/v/a.mkv"));
  EXPECT_EQ(rows(), 0);
}

TEST_F(PlayHistory, DeleteForMediaRemovesOneItemsHistoryForEveryClient) {
  // Ids 5 to 9 have no films, shows or songs behind them, as the clean-up works on history rows
  // alone.
  upsert("c1", "/v/m.mkv", "movie", 1, 5);
  upsert("c2", "/v/m2.mkv", "movie", 1, 5);
  upsert("c1", "/v/e.mkv", "show", 1, {}, 8, 6);
  // Carries episode 6 but the type "movie", so the clean-up for that episode has to leave it.
  upsert("c1", "/v/e-as-movie.mkv", "movie", 1, {}, {}, 6);
  upsert("c1", "/v/e2.mkv", "show", 1, {}, 8, 7);
  upsert("c1", "/m/s.mp3", "music", 1, {}, {}, {}, {}, {}, 9);

  LogCapture logs;
  store().write().deletePlayHistoryForMedia("movie", 5);
  EXPECT_EQ(rows("movie_id = 5"), 0);
  EXPECT_TRUE(logs.contains("Deleted play history for movie 5"));
  store().write().deletePlayHistoryForMedia("episode", 6);
  EXPECT_EQ(rows("episode_id = 6"), 1) << "only rows of media type show go";
  store().write().deletePlayHistoryForMedia("song", 9);
  EXPECT_EQ(rows("song_id = 9"), 0);
  // The episode clean-up already removed one of the two rows of show 8, so one is left for the
  // next call.
  EXPECT_EQ(rows("show_id = 8"), 1);
  store().write().deletePlayHistoryForMedia("show", 8);
  EXPECT_EQ(rows("show_id = 8"), 0);

  // One row is left, the one filed as a movie, so the comparison below would notice a deletion.
  const auto before = rows();
  // A type the clean-up does not know is logged and otherwise ignored: it neither throws nor
  // removes anything.
  EXPECT_NO_THROW(store().write().deletePlayHistoryForMedia("album", 1));
  EXPECT_TRUE(logs.contains("Unsupported media type for history cleanup: album"));
  EXPECT_EQ(rows(), before);
}

TEST_F(PlayHistory, FailuresCarryEachOperationsText) {
  // With the table gone every operation below must fail, reads as well as writes.
  raw().exec("DROP TABLE play_history");
  // The texts tell the calls apart: deleting one entry says "play history row", while the clean-up
  // by media says "play history".
  const struct {
    std::function<void()> call;
    std::string prefix;
  } cases[] = {
      {[&] { upsert("c", "/a", "movie", 1); }, "Failed to upsert play history: "},
      {[&] { store().read().getPlayHistory("c", std::nullopt, 10); }, "Failed to fetch play history: "},
      {[&] { store().read().getPlayHistoryItem("c", "/a"); }, "Failed to fetch play history item: "},
      {[&] { store().write().deletePlayHistory("c", "/a"); }, "Failed to delete play history row: "},
      {[&] { store().write().updatePlaybackOffset("c", "/a", 1); }, "Failed to update playback offset: "},
      {[&] { store().write().deletePlayHistoryForMedia("movie", 1); }, "Failed to delete play history: "},
  };
  for (const auto& c : cases) {
    const auto error = expectStoreError(c.call);
    EXPECT_EQ(error.code(), DataStoreErrorCode::queryFailed);
    // Besides its own prefix the text must name the missing table, so a failure for another reason
    // does not pass.
    EXPECT_EQ(error.message().rfind(c.prefix + "no such table: play_history", 0), 0U) << error.message();
  }
}

}  // namespace
}  // namespace marquelle::testing
