/*
 * Checks what the library look-ups behind browsing answer for a virtual path: title and row ids,
 * rating, overview, year and album art. The fixture writes film, episode and file rows straight
 * into the harness's store and links them, and the tests then ask the browse handler by path. The
 * link row is what ties a path to its title, so it has to exist before the path is asked. The
 * listing test also builds a folder on disk and goes through a whole request, and the last test
 * holds a batched look-up against single ones.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "HandlerHarness.h"
#include "handlers/BrowseConcern.h"
#include "support/LogCapture.h"

namespace marquelle {
namespace {

using testing::HandlerHarness;

// gtest builds a new fixture for each test, so each starts with its own harness and may reuse
// paths that another test has linked.
class LookupTest : public ::testing::Test {
 protected:
  // Gives the id of the file row for a virtual path; nothing is created on disk. A row left
  // unlinked is a case of its own in the tests below. The id is dereferenced unchecked, so the
  // store has to return a row that carries one.
  std::int64_t addFile(const std::string& path) {
    MediaFile file;
    file.path = path;
    return *harness.store->write().createOrGetFile(file).id;
  }

  // Returns the film's id, not the file's. Each film gets the same overview and the score 87,
  // which the ratings test expects back without having passed them in.
  std::int64_t addFilm(const std::string& path, const std::string& title, std::optional<std::int64_t> year,
                       std::optional<MovieRating> rating = std::nullopt) {
    Movie movie;
    movie.title = title;
    movie.year = year;
    movie.rating = rating;
    movie.overview = "Film overview";
    movie.rottenTomatoesScore = 87;
    const std::int64_t id = *harness.store->write().createMovie(movie).id;
    harness.store->write().linkMovieToFile(id, addFile(path));
    return id;
  }

  // Returns (show id, episode id).
  std::pair<std::int64_t, std::int64_t> addEpisode(const std::string& path, const std::string& showTitle,
                                                  std::int64_t season, std::int64_t number,
                                                  std::optional<std::string> title,
                                                  std::optional<std::string> overview = std::nullopt) {
    // Each call asks the store to create a show, also for a title used before, so compare against
    // the show id returned here rather than one from an earlier call.
    Show show;
    show.title = showTitle;
    show.overview = "Show overview";
    // The rating is set on the show alone; an episode's rating in the tests below can only come
    // from here.
    show.rating = TVRating::tvMA;
    const std::int64_t showId = *harness.store->write().createShow(show).id;
    Episode episode;
    episode.showId = showId;
    episode.seasonNumber = season;
    episode.episodeNumber = number;
    episode.title = std::move(title);
    episode.overview = std::move(overview);
    const std::int64_t episodeId = *harness.store->write().createEpisode(episode).id;
    harness.store->write().linkEpisodeToFile(episodeId, addFile(path));
    return {showId, episodeId};
  }

  // Waits for the asynchronous look-up and returns its plain result, so that a test can compare a
  // whole LibraryInfo at once.
  LibraryInfo info(const std::string& path) { return harness.await(harness.handlers->browse()->lookupLibraryInfo(path)); }

  HandlerHarness harness;
};

// The values in LibraryInfo stand in the order title, film id, show id, episode id, album id, with
// 0 for a kind that does not apply. A film without a year gets its bare title, with no empty
// brackets.
TEST_F(LookupTest, FilmsAreTitledWithTheirYear) {
  const std::int64_t withYear = addFilm("/Movies/alien.mkv", "Alien", 1979);
  const std::int64_t withoutYear = addFilm("/Movies/untitled.mkv", "Untitled", std::nullopt);
  EXPECT_EQ(info("/Movies/alien.mkv"), (LibraryInfo{"Alien (1979)", withYear, 0, 0, 0}));
  EXPECT_EQ(info("/Movies/untitled.mkv"), (LibraryInfo{"Untitled", withoutYear, 0, 0, 0}));
}

// Season and number are padded to two digits but never cut: season 1, number 3 gives S01E03, while
// season 12, number 105 gives S12E105.
TEST_F(LookupTest, EpisodesAreTitledWithShowSeasonAndNumber) {
  const auto [showId, episodeId] = addEpisode("/TV/pilot.mkv", "Show", 1, 3, "Pilot");
  EXPECT_EQ(info("/TV/pilot.mkv"), (LibraryInfo{"Show S01E03 - Pilot", 0, showId, episodeId, 0}));
  // The look-up goes by the exact path: a neighbour in the same folder as a known episode still
  // has no title.
  EXPECT_EQ(info("/TV/x.mkv").title, std::nullopt);
  addEpisode("/TV/untitled.mkv", "Show", 1, 4, std::nullopt);
  EXPECT_EQ(info("/TV/untitled.mkv").title, "Show S01E04");
  // An empty title counts as a missing one, so no dangling " - " follows the number.
  addEpisode("/TV/empty.mkv", "Show", 1, 5, "");
  EXPECT_EQ(info("/TV/empty.mkv").title, "Show S01E05");
  addEpisode("/TV/long.mkv", "Show", 12, 105, std::nullopt);
  EXPECT_EQ(info("/TV/long.mkv").title, "Show S12E105");
}

TEST_F(LookupTest, UnknownPathsGiveEmptyResultsWithoutLogging) {
  testing::LogCapture log;
  // A file row that is linked to nothing must answer just like a path without a row.
  addFile("/Movies/unlinked.mkv");
  EXPECT_EQ(info("/Movies/nothing.mkv"), LibraryInfo{});
  EXPECT_EQ(info("/Movies/unlinked.mkv"), LibraryInfo{});
  EXPECT_EQ(harness.await(harness.handlers->browse()->lookupOverview("/Movies/nothing.mkv")), std::nullopt);
  const auto ratings = harness.await(harness.handlers->browse()->lookupRatings("/Movies/nothing.mkv"));
  EXPECT_EQ(ratings.rating, std::nullopt);
  EXPECT_EQ(ratings.rottenTomatoesScore, std::nullopt);
  const auto credits = harness.await(harness.handlers->browse()->lookupCreditsAndGenres("/Movies/nothing.mkv"));
  EXPECT_EQ(credits.year, std::nullopt);
  EXPECT_TRUE(credits.actors.empty());
  // Not being in the library is an ordinary result, so none of the look-ups above may leave a
  // failure line. The capture has to exist before the first of them.
  EXPECT_TRUE(log.matching("Failed to look up").empty());
}

TEST_F(LookupTest, RatingsOverviewsAndYears) {
  addFilm("/Movies/nr.mkv", "Unrated Film", 2001, MovieRating::nr);
  addFilm("/Movies/pg.mkv", "PG Film", 2002, MovieRating::pg13);
  // The helper sets no year on a show, so the 2005 expected below can only be read from the
  // brackets in its title. The next show has no brackets and must give no year.
  addEpisode("/TV/e1.mkv", "Show (2005)", 1, 1, "One", "");
  addEpisode("/TV/e2.mkv", "Other", 1, 2, "Two", "Episode overview");

  // Ratings come back as display text: nr is spelled out, and pg13 gains its hyphen.
  EXPECT_EQ(harness.await(harness.handlers->browse()->lookupRatings("/Movies/nr.mkv")).rating, "Not Rated");
  EXPECT_EQ(harness.await(harness.handlers->browse()->lookupRatings("/Movies/pg.mkv")).rating, "PG-13");
  EXPECT_EQ(harness.await(harness.handlers->browse()->lookupRatings("/Movies/pg.mkv")).rottenTomatoesScore, 87);
  const auto showRatings = harness.await(harness.handlers->browse()->lookupRatings("/TV/e1.mkv"));
  EXPECT_EQ(showRatings.rating, "TV-MA");
  EXPECT_EQ(showRatings.rottenTomatoesScore, std::nullopt);

  // An episode with an empty overview falls back to its show's.
  EXPECT_EQ(harness.await(harness.handlers->browse()->lookupOverview("/TV/e1.mkv")), "Show overview");
  EXPECT_EQ(harness.await(harness.handlers->browse()->lookupOverview("/TV/e2.mkv")), "Episode overview");
  EXPECT_EQ(harness.await(harness.handlers->browse()->lookupOverview("/Movies/pg.mkv")), "Film overview");

  EXPECT_EQ(harness.await(harness.handlers->browse()->lookupCreditsAndGenres("/Movies/pg.mkv")).year, 2002);
  EXPECT_EQ(harness.await(harness.handlers->browse()->lookupCreditsAndGenres("/TV/e1.mkv")).year, 2005);
  EXPECT_EQ(harness.await(harness.handlers->browse()->lookupCreditsAndGenres("/TV/e2.mkv")).year, std::nullopt);
}

// A song's file fills in the album id and nothing else: the title stays unset although the song
// row has one, and overview and rating stay empty too.
TEST_F(LookupTest, SongsGiveTheirAlbumAndItsArtOnly) {
  Artist artist;
  artist.name = "Band";
  const std::int64_t artistId = *harness.store->write().createArtist(artist).id;
  Album album;
  album.title = "Record";
  album.artistId = artistId;
  album.artUrl = "/art/record.jpg";
  const std::int64_t albumId = *harness.store->write().createAlbum(album).id;
  Song song;
  song.title = "Track";
  song.albumId = albumId;
  song.artistId = artistId;
  const std::int64_t songId = *harness.store->write().createSong(song).id;
  harness.store->write().linkSongToFile(songId, addFile("/Music/track.flac"));
  // Gives the last check a file that is linked, but to another kind of row, which is a different
  // case from an unknown path.
  addFilm("/Movies/film.mkv", "Film", 2000);

  EXPECT_EQ(info("/Music/track.flac"), (LibraryInfo{std::nullopt, 0, 0, 0, albumId}));
  EXPECT_EQ(harness.await(harness.handlers->browse()->lookupAlbumArtUrl("/Music/track.flac")), "/art/record.jpg");
  EXPECT_EQ(harness.await(harness.handlers->browse()->lookupOverview("/Music/track.flac")), std::nullopt);
  EXPECT_EQ(harness.await(harness.handlers->browse()->lookupRatings("/Music/track.flac")).rating, std::nullopt);
  // A film's file has no album art.
  EXPECT_EQ(harness.await(harness.handlers->browse()->lookupAlbumArtUrl("/Movies/film.mkv")), std::nullopt);
}

TEST_F(LookupTest, ListingShowsLibraryTitlesForFilesAndDiscs) {
  harness.logIn();
  // Disc is a folder with a Blu-ray structure inside. The listing has to show it as one entry, so
  // the tree yields three entries in all.
  const auto root = harness.makeTree("Movies", {"alien.mkv", "other.mkv", "Disc/BDMV/index.bdmv", "Disc/BDMV/STREAM/"});
  harness.locations->addLocation(root.string());
  const std::int64_t film = addFilm("/Movies/alien.mkv", "Alien", 1979);
  // A disc's row is stored under the folder's virtual path with "#bdmv" appended, and the listing
  // must find it for the entry named plain "Disc".
  const std::int64_t disc = addFilm("/Movies/Disc#bdmv", "Disc Film", std::nullopt);

  const ListDirectoryResponse response =
      harness.dispatch(HandlerHarness::listRequest("/Movies"))->list_directory_response();
  // The order ignores case: Disc stands between alien.mkv and other.mkv, where a plain byte order
  // would put the capital D first.
  ASSERT_EQ(response.entries_size(), 3);
  EXPECT_EQ(response.entries(0).name(), "alien.mkv");
  EXPECT_EQ(response.entries(0).metadata_title(), "Alien (1979)");
  EXPECT_EQ(response.entries(0).movie_id(), film);
  EXPECT_EQ(response.entries(1).name(), "Disc");
  EXPECT_EQ(response.entries(1).metadata_title(), "Disc Film");
  EXPECT_EQ(response.entries(1).movie_id(), disc);
  // other.mkv has no row in the library, so it is listed with the title field left empty.
  EXPECT_TRUE(response.entries(2).metadata_title().empty());
}

}  // namespace
}  // namespace marquelle

namespace marquelle {
namespace {

// A folder listing asks the library once for all its entries; each answer must be the one a single
// look-up gives, across the chunks the batch is cut into.
TEST_F(LookupTest, ABatchedLookUpAgreesWithOneLookUpPerPath) {
  addFilm("/Movies/alien.mkv", "Alien", 1979);
  addFilm("/Movies/untitled.mkv", "Untitled", std::nullopt);
  addEpisode("/TV/pilot.mkv", "Show", 1, 3, "Pilot");
  addEpisode("/TV/untitled.mkv", "Show", 1, 4, std::nullopt);
  addFile("/Movies/unlinked.mkv");
  // Linked to a film and an episode: the film wins, as in one look-up.
  const std::int64_t both = addFile("/Movies/both.mkv");
  // This film ends up with two files, its own and the shared one, so its id is expected for both
  // paths.
  const std::int64_t filmId = addFilm("/Movies/other.mkv", "Other", 2001);
  harness.store->write().linkMovieToFile(filmId, both);
  const auto [showId, episodeId] = addEpisode("/TV/e.mkv", "Other Show", 2, 1, "E");
  harness.store->write().linkEpisodeToFile(episodeId, both);
  std::vector<std::string> paths = {"/Movies/alien.mkv", "/Movies/untitled.mkv", "/TV/pilot.mkv",
                                    "/TV/untitled.mkv",  "/Movies/unlinked.mkv", "/Movies/both.mkv",
                                    "/Movies/nothing.mkv"};
  // With the seven paths above this makes 1207. Every third one is a film, 400 in all, so hits and
  // misses alternate throughout the list and a result put against the wrong path would show.
  for (int i = 0; i < 1200; ++i) {
    const std::string path = fmt::format("/Many/{}.mkv", i);
    if (i % 3 == 0) addFilm(path, fmt::format("Film {}", i), 2000 + i % 20);
    paths.push_back(path);
  }

  const std::unordered_map<std::string, LibraryInfo> batch =
      harness.handlers->browse()->lookupLibraryInfoBatchBlocking(paths);
  for (const std::string& path : paths) {
    const LibraryInfo single = info(path);
    const auto found = batch.find(path);
    // The batch leaves out a path it knows nothing about instead of mapping it to an empty value,
    // so callers have to use find and not expect an entry per path.
    if (single == LibraryInfo{}) {
      EXPECT_EQ(found, batch.end()) << path;
    } else {
      ASSERT_NE(found, batch.end()) << path;
      EXPECT_EQ(found->second, single) << path;
    }
  }
  // Fixed expectations as well, because the loop alone would pass if both look-ups were wrong in
  // the same way. 999 is divisible by 3, so it is a film, and 999 % 20 = 19 gives the year 2019.
  EXPECT_EQ(batch.at("/Movies/both.mkv").movieId, filmId);
  EXPECT_EQ(batch.at("/Many/999.mkv").title, "Film 999 (2019)");
}

}  // namespace
}  // namespace marquelle
