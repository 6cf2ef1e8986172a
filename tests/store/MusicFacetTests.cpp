/*
 * Checks how the store keeps artists, albums, songs and the links from songs to files. Ids flow
 * from artist to album to song to file link, and rows must be made in that order because foreign
 * keys refuse a song without its album or a link without its file. The first group of tests builds
 * its own small data, while the second shares a catalogue that SetUp fills anew for each test.
 * Search results are compared without regard to order, listings and details with it. Failures are
 * checked by the start of their text, since SQLite's own message follows the store's.
 */
#include "LibraryFixture.h"
#include "support/LogCapture.h"
#include <fmt/format.h>

namespace marquelle::testing {
namespace {

class MusicFacet : public LibraryTest {};

TEST_F(MusicFacet, CreatedRecordsReadBackUnchangedWithTheirNewIds) {
  Artist artist;
  artist.id = 77;  // ignored
  artist.name = "Lumen Drift";
  artist.musicbrainzId = "mb-artist-1";
  artist.artUrl = "https://art/lumen.jpg";
  // The fractions in this test, such as .25 and .5, are exact in binary, so times can be compared
  // with == after the round trip.
  artist.createdAt = timestampFromSeconds(1700000010.25);
  artist.updatedAt = timestampFromSeconds(1700000011.5);
  const Artist createdArtist = store().write().createArtist(artist);
  ASSERT_TRUE(createdArtist.id);
  // Copies the input and takes over just the new id, so every other field must come back as it was
  // given.
  Artist expectedArtist = artist;
  expectedArtist.id = createdArtist.id;
  EXPECT_EQ(createdArtist, expectedArtist);
  EXPECT_EQ(store().read().getArtist(*createdArtist.id), expectedArtist);

  Album album;
  album.title = "Night Signals";
  // The album needs the id the store assigned, not the 77 set above.
  album.artistId = *createdArtist.id;
  album.year = 2011;
  album.artUrl = "/art/night.jpg";
  album.createdAt = album.updatedAt = timestampFromSeconds(1700000012.75);
  const Album createdAlbum = store().write().createAlbum(album);
  Album expectedAlbum = album;
  expectedAlbum.id = createdAlbum.id;
  EXPECT_EQ(createdAlbum, expectedAlbum);
  EXPECT_EQ(store().read().getAlbum(*createdAlbum.id), expectedAlbum);

  // The numbers after the title are the track and then the disc: this is track 3 on disc 1.
  const Song s = song(*createdAlbum.id, *createdArtist.id, "Beacon", 3, 1, 245.125);
  const Song createdSong = store().write().createSong(s);
  Song expectedSong = s;
  expectedSong.id = createdSong.id;
  EXPECT_EQ(createdSong, expectedSong);
  EXPECT_EQ(store().read().getSong(*createdSong.id), expectedSong);

  // An unknown id gives an empty result for all three kinds of record.
  EXPECT_EQ(store().read().getArtist(999), std::nullopt);
  EXPECT_EQ(store().read().getAlbum(999), std::nullopt);
  EXPECT_EQ(store().read().getSong(999), std::nullopt);
}

// The lookup compares whole names: it does not trim blanks, treat % as a wildcard or fold letters
// outside ASCII.
TEST_F(MusicFacet, FindArtistByNameFoldsOnlyAsciiLetters) {
  const auto abba = addArtist("ABBA");
  const auto emile = addArtist("Émile");
  // "abba" finds "ABBA", but "émile" misses "Émile" because É is not an ASCII letter. "AB%" would
  // find "ABBA" if the name were used as a pattern.
  const struct {
    std::string query;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"ABBA", abba}, {"abba", abba}, {"aBbA", abba}, {"ABBA ", std::nullopt}, {" ABBA", std::nullopt},
      {"Émile", emile}, {"émile", std::nullopt}, {"Emile", std::nullopt}, {"AB%", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = store().read().findArtistByName(c.query);
    // The found record's id is itself optional, so a miss and a hit share one type and can both be
    // compared with the expected value.
    EXPECT_EQ(found ? found->id : std::nullopt, c.expected) << "'" << c.query << "'";
  }
}

TEST_F(MusicFacet, FindAlbumIsPerArtistAndIgnoresYearAndAsciiCase) {
  const auto one = addArtist("One");
  // Has no albums, so a hit under this artist would mean that the artist was left out of the
  // comparison.
  const auto two = addArtist("Two");
  const auto album = addAlbum(one, "Blue Hour", 1999);
  EXPECT_EQ(store().read().findAlbumByArtistAndTitle(one, "blue hour")->id, album);
  // The lookup takes no year, yet the record it returns carries the stored one.
  EXPECT_EQ(store().read().findAlbumByArtistAndTitle(one, "Blue Hour")->year, 1999);
  EXPECT_EQ(store().read().findAlbumByArtistAndTitle(two, "Blue Hour"), std::nullopt);
  // "Blue" is only the beginning of the title, and a partial title must not match.
  EXPECT_EQ(store().read().findAlbumByArtistAndTitle(one, "Blue"), std::nullopt);
}

TEST_F(MusicFacet, DuplicatesAreRefusedWithTheOperationsText) {
  const auto artist = addArtist("Same");
  addAlbum(artist, "Twice");
  // The second album differs from the first in its year alone, so artist and title decide what
  // counts as a duplicate. The last case is no duplicate: there is no album 4242, so the foreign
  // key refuses the song.
  const struct {
    std::function<void()> call;
    std::string prefix;
  } cases[] = {
      {[&] { addArtist("Same"); }, "Failed to create artist: UNIQUE constraint failed: artists.name"},
      {[&] { addAlbum(artist, "Twice", 2020); },
       "Failed to create album: UNIQUE constraint failed: albums.artist_id, albums.title"},
      {[&] { addSong(4242, artist, "Orphan"); }, "Failed to create song: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    const auto error = expectStoreError(c.call);
    EXPECT_EQ(error.code(), DataStoreErrorCode::queryFailed);
    EXPECT_EQ(error.message().rfind(c.prefix, 0), 0U) << error.message();
  }
  // Names that differ only in letter case are different artists to the unique index.
  EXPECT_NO_THROW(addArtist("SAME"));
}

TEST_F(MusicFacet, UpdateAlbumWritesTheCallTimeAndRefusesARecordWithoutId) {
  const auto artist = addArtist("A");
  // Reads the album back so that the record holds the stored creation time, which is compared
  // after the update.
  Album album = *store().read().getAlbum(addAlbum(artist, "Draft", 2000));
  album.title = "Final";
  album.artUrl = "/art/final.jpg";
  album.year = std::nullopt;
  album.updatedAt = timestampFromSeconds(3);  // not used
  // The two clock readings enclose the update, so the 3 seconds set above would be caught as too
  // early.
  const auto before = timestampNow();
  store().write().updateAlbum(album);
  const auto after = timestampNow();
  const Album reread = *store().read().getAlbum(*album.id);
  EXPECT_EQ(reread.title, "Final");
  EXPECT_EQ(reread.artUrl, "/art/final.jpg");
  EXPECT_EQ(reread.year, std::nullopt);
  EXPECT_EQ(reread.createdAt, album.createdAt);
  EXPECT_GE(reread.updatedAt, before);
  EXPECT_LE(reread.updatedAt, after);

  // An update that matches no row is no error, and the count below shows that it adds none either.
  Album ghost = album;
  ghost.id = 999;
  EXPECT_NO_THROW(store().write().updateAlbum(ghost));
  EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM albums"), 1);

  Album withoutId = album;
  withoutId.id.reset();
  // A missing id is refused as invalid data and not treated like an unknown one, which passes
  // quietly.
  const auto error = expectStoreError([&] { store().write().updateAlbum(withoutId); });
  EXPECT_EQ(error.code(), DataStoreErrorCode::invalidData);
  EXPECT_EQ(std::string(error.what()), "Invalid data: Cannot update album without ID");
}

TEST_F(MusicFacet, LinkingTwiceKeepsOneRowAndLogsBothTimes) {
  const auto artist = addArtist("A");
  const auto songId = addSong(addAlbum(artist, "B"), artist, "C");
  const auto fileId = addFile("/Music/c.flac");
  // The capture has to exist before the first link, or only one of the two messages would be
  // counted.
  LogCapture logs;
  store().write().linkSongToFile(songId, fileId);
  store().write().linkSongToFile(songId, fileId);
  // The second call leaves the table as it is, yet it succeeds and writes the same log line again.
  EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM song_files"), 1);
  EXPECT_EQ(logs.count(fmt::format("Linked song {} to file {}", songId, fileId)), 2U);
  EXPECT_EQ(store().read().getSongIdForFile(fileId), songId);
  // A file that exists but has no song gives an empty result.
  EXPECT_EQ(store().read().getSongIdForFile(addFile("/Music/none.flac")), std::nullopt);

  // File 9999 has no row, so the foreign key refuses the link. Repeating a link is accepted, but
  // that leniency does not cover a missing file.
  const auto error = expectStoreError([&] { store().write().linkSongToFile(songId, 9999); });
  EXPECT_EQ(error.message().rfind("Failed to link song to file: FOREIGN KEY constraint failed", 0), 0U)
      << error.message();
}

// A small catalogue used by the search and listing tests.
class MusicCatalogue : public LibraryTest {
 protected:
  // An override replaces the base version, so LibraryTest's set-up is called by hand, before the
  // add helpers are used. Tests below rely on exact counts: three artists, three albums, four
  // songs and three song files. Adding a row here changes those numbers.
  void SetUp() override {
    LibraryTest::SetUp();
    nova = addArtist("Nova");
    zed = addArtist("zed");
    echo = addArtist("Echo Park");
    first = addAlbum(nova, "First Light", 2001);
    second = addAlbum(nova, "second wind");
    // Stays without songs, for the cases of no thumbnail, a track count of 0 and an empty song
    // list.
    empty = addAlbum(zed, "Empty Room", 1990);
    // On "First Light": disc 2 track 1 has a file, disc 1 track 2 has two, an unnumbered one none.
    lateTrack = addSong(first, nova, "Late Track", 1, 2);
    // The last two arguments are track and disc, so 2, 1 means disc 1 track 2. This puts the song
    // before "Late Track", although its track number is higher.
    earlyTrack = addSong(first, nova, "Early Track", 2, 1);
    loose = addSong(first, nova, "Loose");
    addSongFile(lateTrack, "/Music/late.mp3");
    addSongFile(earlyTrack, "/Music/early-a.mp3");
    // A second file for the same song: search and album detail then list the song twice, once per
    // file.
    addSongFile(earlyTrack, "/Music/early-b.mp3");
    // Has no file, so its album has a song but still no thumbnail.
    windSong = addSong(second, nova, "Wind Song", 1, 1);
  }

  // GoogleTest builds a new fixture object for each test, so these ids refer to that test's own
  // rows.
  std::int64_t nova = 0, zed = 0, echo = 0;
  std::int64_t first = 0, second = 0, empty = 0;
  std::int64_t lateTrack = 0, earlyTrack = 0, loose = 0, windSong = 0;
};

// Keeps the order it is given, because the listing test checks that order; callers that do not
// care sort the result themselves.
std::vector<std::string> artistNames(const std::vector<Artist>& artists) {
  std::vector<std::string> names;
  for (const auto& a : artists) names.push_back(a.name);
  return names;
}

TEST_F(MusicCatalogue, SearchMusicMatchesEachListWithItsOwnLimit) {
  // The letter "e" splits each list: it misses "Nova", "First Light" and "Wind Song" and finds the
  // rest.
  const auto results = store().read().searchMusic("e", 50);
  std::vector<std::string> found = artistNames(results.artists);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"Echo Park", "zed"}));

  ASSERT_EQ(results.albums.size(), 2U);  // "second wind", "Empty Room"
  for (const auto& match : results.albums) {
    // The albums may come in either order, so each is recognised by its id. Both lack a thumbnail,
    // one for want of songs and the other because its song has no file.
    if (*match.album.id == empty) {
      EXPECT_EQ(match.artistName, "zed");
      EXPECT_EQ(match.thumbnailPath, std::nullopt) << "no song of the album has a file";
    } else {
      EXPECT_EQ(*match.album.id, second);
      EXPECT_EQ(match.thumbnailPath, std::nullopt);
    }
  }

  // "Late Track", "Early Track" x2 files, "Loose" without a file.
  std::multiset<std::pair<std::int64_t, std::optional<std::string>>> songs;
  // Three songs give four entries, since a song appears once per file, and once with an empty path
  // if it has none.
  for (const auto& match : results.songs) {
    EXPECT_EQ(match.artistName, "Nova");
    EXPECT_EQ(match.albumTitle, "First Light");
    songs.emplace(*match.song.id, match.filePath);
  }
  // A multiset ignores order but still counts repeats, so a doubled or missing entry is noticed.
  const std::multiset<std::pair<std::int64_t, std::optional<std::string>>> expected = {
      {lateTrack, "/Music/late.mp3"},
      {earlyTrack, "/Music/early-a.mp3"},
      {earlyTrack, "/Music/early-b.mp3"},
      {loose, std::nullopt}};
  EXPECT_EQ(songs, expected);
}

TEST_F(MusicCatalogue, AlbumThumbnailIsTheFileOfTheFirstSongByDiscThenTrack) {
  const auto results = store().read().searchMusic("First", 50);
  // The size is asserted first because the next step reads element 0.
  ASSERT_EQ(results.albums.size(), 1U);
  // Disc 1 track 2 comes before disc 2 track 1; the unnumbered song has no file.
  const auto path = results.albums[0].thumbnailPath;
  ASSERT_TRUE(path);
  // The chosen song has two files, and either may serve as the thumbnail.
  EXPECT_TRUE(*path == "/Music/early-a.mp3" || *path == "/Music/early-b.mp3") << *path;
}

TEST_F(MusicCatalogue, SearchMusicPatternsAndLimits) {
  // The four songs give five entries: "Early Track" counts twice for its two files, the others
  // once each. "NOVA" finds the artist but no albums or songs, so those two lists are matched by
  // their own titles and not by the artist's name.
  const struct {
    std::string query;
    std::int64_t limit;
    std::size_t artists, albums, songs;
  } cases[] = {
      {"", 50, 3, 3, 5},      // empty query matches everything
      {"_", 50, 3, 3, 5},     // one underscore: every name of at least one character
      {"%", 50, 3, 3, 5},     //
      {"", 0, 0, 0, 0},       // limit 0
      {"", -1, 3, 3, 5},      // negative: no limit
      {"", 2, 2, 2, 2},       // each list has its own limit; a song's two files count twice
      {"NOVA", 50, 1, 0, 0},  // ASCII letters fold
      {"zzz", 50, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto results = store().read().searchMusic(c.query, c.limit);
    EXPECT_EQ(results.artists.size(), c.artists) << "'" << c.query << "' limit " << c.limit;
    EXPECT_EQ(results.albums.size(), c.albums) << "'" << c.query << "' limit " << c.limit;
    EXPECT_EQ(results.songs.size(), c.songs) << "'" << c.query << "' limit " << c.limit;
  }
}

TEST_F(MusicCatalogue, SearchTextIsBoundNeverSpliced) {
  // Text that would break out of a spliced literal finds nothing and harms nothing.
  for (const std::string query : {"' OR 1=1 --", "%'; DROP TABLE songs; --", "\"", "x') UNION SELECT 1 --"}) {
    const auto results = store().read().searchMusic(query, 50);
    EXPECT_TRUE(results.artists.empty() && results.albums.empty() && results.songs.empty()) << query;
  }
  // All four songs are still there, so the DROP TABLE text was searched for and not run.
  EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM songs"), 4);
}

TEST_F(MusicCatalogue, ListingsAreSorted) {
  // Entries are compared in the order returned, without sorting them first.
  EXPECT_EQ(artistNames(store().read().getAllArtists()), (std::vector<std::string>{"Echo Park", "Nova", "zed"}));

  std::vector<std::pair<std::string, std::string>> albums;
  for (const auto& entry : store().read().getAllAlbumsWithArtists())
    albums.emplace_back(entry.artistName, entry.album.title);
  // Sorted by artist and then by title within the artist. "Echo Park" has no albums and so does
  // not appear.
  EXPECT_EQ(albums, (std::vector<std::pair<std::string, std::string>>{
                        {"Nova", "First Light"}, {"Nova", "second wind"}, {"zed", "Empty Room"}}));

  // Only genres that songs have; default (case-sensitive) order puts "Rock" before "jazz".
  store().write().linkGenresToSong(windSong, {"jazz", "Rock"});
  // "Rock" now belongs to two songs but must be listed once.
  store().write().linkGenresToSong(loose, {"Rock"});
  // A genre used by a film alone, which must stay out of the list of music genres.
  store().write().linkGenresToMovie(addMovie("Film"), {"Drama"});
  EXPECT_EQ(store().read().getAllMusicGenres(), (std::vector<std::string>{"Rock", "jazz"}));
}

TEST_F(MusicCatalogue, AlbumDetailListsSongsByDiscThenTrackOncePerFile) {
  const auto detail = store().read().getAlbumDetail(first);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->album.title, "First Light");
  EXPECT_EQ(detail->artistName, "Nova");
  std::vector<std::int64_t> order;
  for (const auto& entry : detail->songs) order.push_back(*entry.song.id);
  // NULL disc sorts first; then disc 1 (two files), then disc 2.
  EXPECT_EQ(order, (std::vector<std::int64_t>{loose, earlyTrack, earlyTrack, lateTrack}));
  // Position 0 is "Loose", which has no file but is still listed; position 3 is "Late Track".
  EXPECT_EQ(detail->songs[0].filePath, std::nullopt);
  EXPECT_EQ(detail->songs[3].filePath, "/Music/late.mp3");

  EXPECT_EQ(store().read().getAlbumDetail(9999), std::nullopt);
  // An album without songs gives a detail with an empty list, whereas an unknown id gives no
  // detail at all.
  const auto emptyDetail = store().read().getAlbumDetail(empty);
  ASSERT_TRUE(emptyDetail);
  EXPECT_TRUE(emptyDetail->songs.empty());
}

TEST_F(MusicCatalogue, ArtistDetailCountsTracksAndSortsByYearThenTitle) {
  const auto detail = store().read().getArtistDetail(nova);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->artist.name, "Nova");
  ASSERT_EQ(detail->albums.size(), 2U);
  // The album without a year comes first.
  EXPECT_EQ(*detail->albums[0].album.id, second);
  EXPECT_EQ(detail->albums[0].trackCount, 1);
  EXPECT_EQ(*detail->albums[1].album.id, first);
  // Counts songs, not files: "First Light" has three songs, although its detail lists four
  // entries.
  EXPECT_EQ(detail->albums[1].trackCount, 3);

  const auto zedDetail = store().read().getArtistDetail(zed);
  ASSERT_TRUE(zedDetail);
  ASSERT_EQ(zedDetail->albums.size(), 1U);
  EXPECT_EQ(zedDetail->albums[0].trackCount, 0);

  // An artist without albums is still found, unlike the unknown id below.
  const auto echoDetail = store().read().getArtistDetail(echo);
  ASSERT_TRUE(echoDetail);
  EXPECT_TRUE(echoDetail->albums.empty());
  EXPECT_EQ(store().read().getArtistDetail(9999), std::nullopt);
}

TEST_F(MusicCatalogue, FailuresCarryTheTextOfTheStatementThatFailed) {
  // Dropping just this table leaves the others usable, so searchMusic fails in its album search
  // and must name that step rather than the call as a whole.
  raw().exec("DROP TABLE song_files");
  const struct {
    std::function<void()> call;
    std::string prefix;
  } cases[] = {
      {[&] { store().read().searchMusic("x", 5); }, "Failed music album search: "},
      {[&] { store().read().getAlbumDetail(first); }, "Failed to get album detail: "},
      {[&] { store().read().getSongIdForFile(1); }, "Failed to get song ID for file: "},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps a message logged by an earlier one from satisfying the
    // check.
    LogCapture logs;
    const auto error = expectStoreError(c.call);
    EXPECT_EQ(error.code(), DataStoreErrorCode::queryFailed);
    EXPECT_EQ(error.message().rfind(c.prefix + "no such table: song_files", 0), 0U) << error.message();
    // The text that is thrown must also appear in the log.
    EXPECT_TRUE(logs.contains(error.message()));
  }
}

}  // namespace
}  // namespace marquelle::testing
