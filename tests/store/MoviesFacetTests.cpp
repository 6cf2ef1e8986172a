/*
 * Checks how the store creates, updates, finds, searches and deletes films. Writes go through
 * store().write() and reads through store().read(), while raw() runs plain SQL on the same data to
 * show what the tables really hold. Several tests compare row counts with exact numbers, so they
 * need a movies table that starts empty. Ids are taken from the records createMovie returns,
 * because an id set by the caller is ignored. Failing calls are wrapped in expectStoreError, which
 * hands back the error for checks on its code and text.
 */
#include "StoreTestSupport.h"

namespace marquelle::testing {
namespace {

class MoviesFacet : public StoreTest {};

// Sorts the names so that a search result can be compared without fixing the order of its rows.
// Duplicates are kept, so a film listed twice still makes the comparison fail.
std::vector<std::string> titles(const std::vector<Movie>& movies) {
  std::vector<std::string> names;
  for (const auto& m : movies) names.push_back(m.title);
  std::sort(names.begin(), names.end());
  return names;
}

// Compares whole records with ==, first against the record createMovie returns and then against
// one read back, so a value lost in either direction shows up.
TEST_F(MoviesFacet, CreateReturnsTheRecordWithItsIdAndStoresItUnchanged) {
  Movie full = movie("Harbour Lights", 1987, "603");
  full.id = 99;  // ignored
  full.omdbId = "tt0000001";
  full.posterUrl = "https://img/p.jpg";
  full.backdropUrl = "https://img/b.jpg";
  full.rottenTomatoesScore = 91;
  full.rating = MovieRating::pg13;
  full.overview = "A lighthouse keeper.";
  full.voteAverage = 7.25;
  full.runtimeMinutes = 112;
  full.metadataVersion = 3;
  // The fraction .125 is 1/8, which binary floating point holds exactly, so the equality checks
  // below do not hang on rounding.
  full.updatedAt = timestampFromSeconds(1700000100.125);
  const Movie created = store().write().createMovie(full);
  ASSERT_TRUE(created.id.has_value());
  EXPECT_NE(*created.id, 99);
  // The id is the one field allowed to differ from the input, so it is copied over before
  // comparing.
  Movie expected = full;
  expected.id = created.id;
  EXPECT_EQ(created, expected);
  EXPECT_EQ(store().read().getMovie(*created.id), expected);
  // Reads the column itself: a wrong spelling used both for writing and for reading would pass the
  // round trip above.
  EXPECT_EQ(raw().texts("SELECT rating FROM movies"), std::vector<std::string>{"PG-13"});

  const Movie plain = store().write().createMovie(movie("No Rating"));
  // A film without a rating is stored as NULL, not as empty text.
  EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM movies WHERE rating IS NULL"), 1);
  EXPECT_EQ(store().read().getMovie(*plain.id)->rating, std::nullopt);
  // An unknown id gives an empty result, not an error.
  EXPECT_EQ(store().read().getMovie(12345), std::nullopt);
}

TEST_F(MoviesFacet, UpdateWritesTheTimeOfTheCallAndKeepsCreatedAt) {
  Movie stored = store().write().createMovie(movie("Draft", 2001));
  stored.title = "Final";
  stored.rating = MovieRating::r;
  stored.year = std::nullopt;
  stored.updatedAt = timestampFromSeconds(5);  // not used
  // The clock is read on both sides of the call, so the stored time must lie between the two
  // readings. The 5 seconds set above would fall far below them.
  const auto before = timestampNow();
  store().write().updateMovie(stored);
  const auto after = timestampNow();
  const auto reread = *store().read().getMovie(*stored.id);
  EXPECT_EQ(reread.title, "Final");
  EXPECT_EQ(reread.year, std::nullopt);
  EXPECT_EQ(reread.rating, MovieRating::r);
  // The title, year and rating change, but the creation time must survive the update.
  EXPECT_EQ(reread.createdAt, stored.createdAt);
  EXPECT_GE(reread.updatedAt, before);
  EXPECT_LE(reread.updatedAt, after);

  Movie ghost = stored;
  ghost.id = 4242;
  store().write().updateMovie(ghost);  // no row: succeeds, changes nothing
  // A count of one shows that updating an unknown id does not insert a row for it.
  EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM movies"), 1);

  // Without an id there is no row to aim at, so the call must fail with invalidData, where an
  // unknown id merely changes nothing.
  Movie withoutId = stored;
  withoutId.id.reset();
  const auto error = expectStoreError([&] { store().write().updateMovie(withoutId); });
  EXPECT_EQ(error.code(), DataStoreErrorCode::invalidData);
  EXPECT_EQ(std::string(error.what()), "Invalid data: Cannot update movie without ID");
}

TEST_F(MoviesFacet, DuplicateTmdbIdFailsWithTheOperationsText) {
  const Movie first = store().write().createMovie(movie("One", 2000, "550"));
  const auto created = expectStoreError([&] { store().write().createMovie(movie("Two", 2001, "550")); });
  EXPECT_EQ(created.code(), DataStoreErrorCode::queryFailed);
  // rfind with position 0 can match only at the start, so this is a "starts with" check and leaves
  // room for further text after the column name.
  EXPECT_EQ(created.message().rfind("Failed to create movie: UNIQUE constraint failed: movies.tmdb_id", 0), 0U)
      << created.message();
  // Id 551 is free, so this creation succeeds; the clash with "550" arises only in the update
  // below.
  Movie second = store().write().createMovie(movie("Two", 2001, "551"));
  second.tmdbId = "550";
  const auto updated = expectStoreError([&] { store().write().updateMovie(second); });
  EXPECT_EQ(updated.message().rfind("Failed to update movie: ", 0), 0U);
  // After both refused writes the id still belongs to the first film.
  EXPECT_EQ(store().read().findMovieByTmdbId("550")->id, first.id);
  EXPECT_EQ(store().read().findMovieByTmdbId("999"), std::nullopt);
  // Many films may lack a TMDB id.
  store().write().createMovie(movie("Three"));
  // SQLite treats NULLs as distinct in a UNIQUE index, so a second film without an id does not
  // collide.
  store().write().createMovie(movie("Four"));
}

TEST_F(MoviesFacet, SearchByTitleYearAndGenres) {
  const auto longNight = store().write().createMovie(movie("The Long Night", 1999));
  const auto bathers = store().write().createMovie(movie("Bathers", 2005));
  const auto other = store().write().createMovie(movie("Quiet Harbour", 1999));
  // Two matching genres on one film: a plain join would return it twice when both are asked for.
  store().write().linkGenresToMovie(*longNight.id, {"Action", "Drama"});
  // Lower-case "action" differs from "Action", so a search for "Action" must not return this film.
  store().write().linkGenresToMovie(*bathers.id, {"action"});
  store().write().linkGenresToMovie(*other.id, {"Drama"});

  using Genres = std::optional<std::vector<std::string>>;
  // An empty optional switches its filter off, and filters that are set must all match. "the"
  // finds "Bathers" as well as "The Long Night" because the title may match anywhere. The expected
  // titles are in sorted order, as titles() returns them.
  const struct {
    const char* label;
    std::optional<std::string> title;
    std::optional<std::int64_t> year;
    Genres genres;
    std::int64_t limit;
    std::vector<std::string> expected;
  } cases[] = {
      {"everything", std::nullopt, std::nullopt, std::nullopt, 100, {"Bathers", "Quiet Harbour", "The Long Night"}},
      {"limit", std::nullopt, std::nullopt, std::nullopt, 2, {}},
      {"empty genre list is no list", std::nullopt, std::nullopt, Genres{std::vector<std::string>{}}, 100,
       {"Bathers", "Quiet Harbour", "The Long Night"}},
      {"title ignores ASCII case", "the", std::nullopt, std::nullopt, 100, {"Bathers", "The Long Night"}},
      {"empty title matches all", "", std::nullopt, std::nullopt, 100, {"Bathers", "Quiet Harbour", "The Long Night"}},
      {"underscore is a wildcard", "B_thers", std::nullopt, std::nullopt, 100, {"Bathers"}},
      {"year", std::nullopt, 1999, std::nullopt, 100, {"Quiet Harbour", "The Long Night"}},
      {"two genres list a film once", std::nullopt, std::nullopt, Genres{{"Action", "Drama"}}, 100,
       {"Quiet Harbour", "The Long Night"}},
      {"genre names are exact", std::nullopt, std::nullopt, Genres{{"Action"}}, 100, {"The Long Night"}},
      {"all filters", "night", 1999, Genres{{"Drama"}}, 100, {"The Long Night"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto found = store().read().searchMovies(c.title, c.year, c.genres, c.limit);
    // With three films and a limit of 2, which two come back is left open, so the size is checked
    // and this row's empty expected list is not used.
    if (std::string(c.label) == "limit") {
      EXPECT_EQ(found.size(), 2U);
    } else {
      EXPECT_EQ(titles(found), c.expected);
    }
  }
}

TEST_F(MoviesFacet, ExactFindComparesTitleWithoutCaseAndYearStrictly) {
  const auto undated = store().write().createMovie(movie("Harbour Lights"));
  const auto dated = store().write().createMovie(movie("Harbour Lights", 1987));
  // No year means "the film stored without a year", not "any year": the undated film is found
  // although a dated one has the same title.
  EXPECT_EQ(store().read().findMovieByExactTitleAndYear("harbour lights", std::nullopt)->id, undated.id);
  EXPECT_EQ(store().read().findMovieByExactTitleAndYear("Harbour Lights", 1987)->id, dated.id);
  // A year that matches no row falls back neither to the 1987 film nor to the undated one.
  EXPECT_EQ(store().read().findMovieByExactTitleAndYear("Harbour Lights", 1988), std::nullopt);
  EXPECT_EQ(store().read().findMovieByExactTitleAndYear("Harbour Lights ", std::nullopt), std::nullopt)
      << "no trimming";
  EXPECT_EQ(store().read().findMovieByExactTitleAndYear("Harbour%", std::nullopt), std::nullopt) << "not a pattern";
}

// A film is due when it has a TMDB id and has not reached the version asked for.
TEST_F(MoviesFacet, MetadataRefreshListsDueFilmsUntilMarked) {
  const auto due = store().write().createMovie(movie("Due", 2000, "10"));
  store().write().createMovie(movie("No TMDB id", 2000));
  Movie current = movie("Current", 2000, "11");
  // Already at version 1, so a refresh to version 1 has to skip it.
  current.metadataVersion = 1;
  store().write().createMovie(current);
  for (int i = 0; i < 5; ++i)
    store().write().createMovie(movie("Bulk " + std::to_string(i), 2000, "b" + std::to_string(i)));

  const auto listed = store().read().getMoviesNeedingMetadataRefresh(1, 100);
  // Eight films were created; the one without a TMDB id and the one at version 1 drop out, which
  // leaves "Due" and five "Bulk" films.
  EXPECT_EQ(listed.size(), 6U);
  // Entries pair the film's id with its TMDB id. The entry is searched for because its position in
  // the list is not fixed here.
  EXPECT_NE(std::find(listed.begin(), listed.end(), std::make_pair(*due.id, std::string("10"))), listed.end());
  EXPECT_EQ(store().read().getMoviesNeedingMetadataRefresh(1, 4).size(), 4U);

  // Marking the film takes it off the list: six entries become five, and the count below proves
  // that it was this film that left.
  store().write().updateMovieMetadataVersion(*due.id, 1);
  const auto after = store().read().getMoviesNeedingMetadataRefresh(1, 100);
  EXPECT_EQ(after.size(), 5U);
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [&](const auto& p) { return p.first == *due.id; }), 0);
  EXPECT_EQ(store().read().getMovie(*due.id)->metadataVersion, 1);
}

TEST_F(MoviesFacet, AllTitlesAreDistinctAndSortedWithoutCase) {
  // Five films but four distinct titles: "Bridge" occurs twice, while "amber" and "Amber" count as
  // different even though the sort ignores case.
  for (const char* title : {"Bridge", "amber", "Amber", "Bridge", "cellar"}) store().write().createMovie(movie(title));
  const auto all = store().read().getAllMovieTitles();
  // ASSERT stops the test on a wrong size, since the lines below index into the list.
  ASSERT_EQ(all.size(), 4U);
  // The two spellings tie when case is ignored, so either may come first; a set accepts both
  // orders.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.begin() + 2), (std::set<std::string>{"amber", "Amber"}));
  EXPECT_EQ(all[2], "Bridge");
  EXPECT_EQ(all[3], "cellar");
}

TEST_F(MoviesFacet, DeleteRemovesLinksButNotFiles) {
  const auto film = store().write().createMovie(movie("Gone"));
  // The file is created on its own and then linked, which is why its row can outlive the film.
  const auto stored = store().write().createOrGetFile(file("/movies/gone.mkv"));
  store().write().linkMovieToFile(*film.id, *stored.id);
  store().write().linkGenresToMovie(*film.id, {"Drama"});
  store().write().linkPeopleToMovie(*film.id, {CastMemberInfo{"Ada Stone"}}, "cast");
  store().write().linkKeywordsToMovie(*film.id, {KeywordInput{"sea", 1}});
  store().write().deleteMovie(*film.id);
  store().write().deleteMovie(987654);  // no row: still succeeds
  auto db = raw();
  // Counting the link tables directly would reveal rows that still point at the deleted film.
  for (const char* table : {"movies", "movie_files", "movie_genres", "movie_people", "movie_keywords"}) {
    EXPECT_EQ(db.integer(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // The whole record is compared, so the file must be untouched as well as present.
  EXPECT_EQ(store().read().getFile("/movies/gone.mkv"), stored);
}

}  // namespace
}  // namespace marquelle::testing
