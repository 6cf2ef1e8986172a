/*
 * Checks how filterSongsForChannel picks the songs of a music channel from genres, artists,
 * albums, single song ids and a blacklist. SetUp builds one small library whose songs each stand
 * for a case, and the tests compare the returned song ids with the ids kept in the fixture's
 * fields. Most comparisons sort both sides, because order is promised only between the groups of
 * choices. The last test drops tables one after another to see which query fails and with what
 * text.
 */
#include "LibraryFixture.h"
#include "support/LogCapture.h"

namespace marquelle::testing {
namespace {

// Two artists, three albums, songs in genres, with one, two or no files, and edge durations.
class SongFilter : public LibraryTest {
 protected:
  // Rows are added parents first: artists, then albums, then songs, and last the files and genre
  // links that refer to song ids.
  void SetUp() override {
    LibraryTest::SetUp();
    ana = addArtist("Ana");
    ben = addArtist("Ben");
    anaAlbum = addAlbum(ana, "Ana One");
    benAlbum = addAlbum(ben, "Ben One");
    otherAlbum = addAlbum(ben, "Ben Two");

    rock1 = withFile(addSong(anaAlbum, ana, "Rock One", 1, 1, 180.0), "/m/rock1.mp3");
    twoFiles = withFile(addSong(anaAlbum, ana, "Two Files", 2, 1, 200.0), "/m/two-a.mp3");
    addSongFile(twoFiles, "/m/two-b.mp3");
    // Half a second under 86400, the first duration that is left out, so this song marks the upper
    // edge of what is kept.
    jazz1 = withFile(addSong(benAlbum, ben, "Jazz One", 1, 1, 86399.5), "/m/jazz1.mp3");
    both = withFile(addSong(benAlbum, ben, "Rock And Jazz", 2, 1, 100.0), "/m/both.mp3");
    // From here each song in otherAlbum breaks one rule: a zero duration, a full day, no duration,
    // and no file. Selecting that album must therefore give nothing.
    zero = withFile(addSong(otherAlbum, ben, "Zero", 1, 1, 0.0), "/m/zero.mp3");
    day = withFile(addSong(otherAlbum, ben, "Whole Day", 2, 1, 86400.0), "/m/day.mp3");
    noDuration = withFile(addSong(otherAlbum, ben, "No Duration", 3, 1, std::nullopt), "/m/nodur.mp3");
    noFile = addSong(otherAlbum, ben, "No File", 4, 1, 50.0);

    store().write().linkGenresToSong(rock1, {"Rock"});
    store().write().linkGenresToSong(twoFiles, {"Rock"});
    store().write().linkGenresToSong(jazz1, {"Jazz"});
    store().write().linkGenresToSong(both, {"Rock", "Jazz"});
    // The song without a file carries a genre as well, so the genre tests also show that a
    // matching genre does not make up for a missing file.
    store().write().linkGenresToSong(noFile, {"Rock"});
  }

  // Hands back the id it was given, so creating a song and attaching its file fit in one
  // expression.
  std::int64_t withFile(std::int64_t songId, const std::string& path) {
    addSongFile(songId, path);
    return songId;
  }

  std::vector<ChannelMediaItem> filter(const std::vector<std::string>& genres, const std::vector<std::int64_t>& artists,
                                       const std::vector<std::int64_t>& albums, const std::vector<std::int64_t>& songs,
                                       const std::vector<std::int64_t>& blacklist = {}) {
    return store().read().filterSongsForChannel(genres, artists, albums, songs, blacklist);
  }

  // Keeps order and duplicates, which the tests on ordering and on songs with two files depend on.
  static std::vector<std::int64_t> ids(const std::vector<ChannelMediaItem>& items) {
    std::vector<std::int64_t> result;
    for (const auto& item : items) result.push_back(item.id.mediaId);
    return result;
  }

  // Takes a copy, so the caller's list keeps its order.
  static std::vector<std::int64_t> sorted(std::vector<std::int64_t> values) {
    std::sort(values.begin(), values.end());
    return values;
  }

  std::int64_t ana = 0, ben = 0, anaAlbum = 0, benAlbum = 0, otherAlbum = 0;
  std::int64_t rock1 = 0, twoFiles = 0, jazz1 = 0, both = 0, zero = 0, day = 0, noDuration = 0, noFile = 0;
};

TEST_F(SongFilter, ItemsCarryTheSongAlbumArtistAndFile) {
  const auto items = filter({}, {}, {}, {jazz1});
  ASSERT_EQ(items.size(), 1U);
  ChannelMediaItem expected;
  expected.id = ChannelMediaId{ChannelMediaId::MediaType::song, jazz1};
  expected.title = "Jazz One";
  expected.filePath = "/m/jazz1.mp3";
  expected.durationSeconds = 86399.5;  // a fraction under a day stays in
  expected.artistId = ben;
  expected.albumId = benAlbum;
  expected.albumTitle = "Ben One";
  expected.artistName = "Ben";
  EXPECT_EQ(items[0], expected);
  EXPECT_EQ(items[0].showId, std::nullopt);
}

TEST_F(SongFilter, SelectionCases) {
  // Genres and artists narrow each other, while albums and song ids add to the result. For "genre
  // and artist both hold", Rock finds rock1, twoFiles and both, and of these only the last is by
  // Ben. For "album adds to genre", Jazz finds jazz1 and both, and Ana's album adds rock1 and
  // twoFiles.
  const struct {
    const char* name;
    std::vector<std::string> genres;
    std::vector<std::int64_t> artists, albums, songs, blacklist;
    std::vector<std::int64_t> expected;  // sorted song ids
  } cases[] = {
      // No filter: every song with a file and a usable duration, once per file.
      {"all music", {}, {}, {}, {}, {}, sorted({rock1, twoFiles, twoFiles, jazz1, both})},
      {"all music less the blacklist", {}, {}, {}, {}, {twoFiles, 9999}, sorted({rock1, jazz1, both})},
      // Under a filter each song is listed once, even with two files or two matching genres.
      {"genre", {"Rock"}, {}, {}, {}, {}, sorted({rock1, twoFiles, both})},
      {"two genres", {"Rock", "Jazz"}, {}, {}, {}, {}, sorted({rock1, twoFiles, jazz1, both})},
      {"genre names are exact", {"rock"}, {}, {}, {}, {}, {}},
      {"unknown genre: nothing, not all music", {"Polka"}, {}, {}, {}, {}, {}},
      {"artist", {}, {ben}, {}, {}, {}, sorted({jazz1, both})},
      {"genre and artist both hold", {"Rock"}, {ben}, {}, {}, {}, {both}},
      {"album adds to genre", {"Jazz"}, {}, {anaAlbum}, {}, {}, sorted({jazz1, both, rock1, twoFiles})},
      {"song ids", {}, {}, {}, {rock1, noFile, zero}, {}, {rock1}},
      {"blacklist beats song ids", {}, {}, {}, {rock1, jazz1}, {rock1}, {jazz1}},
      {"durations 0, 86400 and none go", {}, {}, {otherAlbum}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // The case name is printed on failure, since every row fails at this same line.
    EXPECT_EQ(sorted(ids(filter(c.genres, c.artists, c.albums, c.songs, c.blacklist))), c.expected) << c.name;
  }
}

TEST_F(SongFilter, FirstChoiceOfASongKeepsItsPlace) {
  // Genre matches first, then the album's, then single songs; a song chosen twice stays where it
  // was first chosen.
  const auto items = filter({"Jazz"}, {}, {anaAlbum}, {both, rock1});
  const auto order = ids(items);
  // Four songs, not six: the single ids both and rock1 were already chosen by genre and by album.
  // The assertion also guards the indexing below.
  ASSERT_EQ(order.size(), 4U);
  // Each pair is sorted because the order inside one group is not fixed; only the order of the
  // groups is.
  EXPECT_EQ(sorted({order[0], order[1]}), sorted({jazz1, both}));
  EXPECT_EQ(sorted({order[2], order[3]}), sorted({rock1, twoFiles}));

  // Under a filter the song with two files is listed once, with one of its paths.
  const auto twoFileItems = filter({}, {}, {}, {twoFiles});
  ASSERT_EQ(twoFileItems.size(), 1U);
  EXPECT_TRUE(twoFileItems[0].filePath == "/m/two-a.mp3" || twoFileItems[0].filePath == "/m/two-b.mp3");
}

TEST_F(SongFilter, LogsTheCount) {
  LogCapture logs;
  filter({"Rock"}, {}, {}, {});
  // Four songs are tagged Rock, but the one without a file is not counted, and the one with two
  // files counts once.
  EXPECT_TRUE(logs.contains("Filtered 3 songs for music channel"));
}

TEST_F(SongFilter, AFailingQueryFailsTheWholeFilter) {
  raw().exec("DROP TABLE song_genres");
  // The album query runs first here (no genres or artists), so it succeeds; the genre one fails.
  const auto genreError = expectStoreError([&] { filter({"Rock"}, {}, {anaAlbum}, {}); });
  EXPECT_EQ(genreError.message().rfind("Failed genre/artist song query: no such table: song_genres", 0), 0U)
      << genreError.message();
  // Choosing by album alone does not read song_genres, so the missing table does no harm here.
  EXPECT_NO_THROW(filter({}, {}, {anaAlbum}, {}));

  // Every remaining query needs a song's file, so dropping this table makes each fail under its
  // own prefix.
  raw().exec("DROP TABLE song_files");
  const struct {
    // The calls are stored rather than made here, so that expectStoreError can run each one and
    // catch what it throws.
    std::function<void()> call;
    std::string prefix;
  } cases[] = {
      {[&] { filter({}, {}, {anaAlbum}, {}); }, "Failed album song query: "},
      {[&] { filter({}, {}, {}, {rock1}); }, "Failed song ID query: "},
      {[&] { filter({}, {}, {}, {}); }, "Failed all music query: "},
  };
  for (const auto& c : cases) {
    const auto error = expectStoreError(c.call);
    EXPECT_EQ(error.code(), DataStoreErrorCode::queryFailed);
    EXPECT_EQ(error.message().rfind(c.prefix, 0), 0U) << error.message();
  }
}

}  // namespace
}  // namespace marquelle::testing
