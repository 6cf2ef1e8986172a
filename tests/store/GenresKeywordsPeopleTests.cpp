/*
 * Exercises how the store attaches genres, keywords and people to films, shows and songs. Each
 * test builds its records through store().write(), reads them back through store().read(), and
 * uses raw() to look at or damage the tables underneath. LogCapture catches the line that a link
 * or delete call logs. The three groups share one pattern: link a list that holds empty or
 * repeated names, check what was stored, then check how a missing parent or table is reported.
 * They differ after a failed link: a new genre stays, while a new person is rolled back.
 */
#include "support/LogCapture.h"
#include "StoreTestSupport.h"
#include <fmt/format.h>

namespace marquelle::testing {
namespace {

using Names = std::vector<std::string>;
using NamesById = std::map<std::int64_t, std::vector<std::string>>;

class GenresFacet : public StoreTest {};

// The empty name is skipped and the second "drama" finds the row made by the first, so four inputs
// leave two genres and two links. "Drama" reads back first because byte 'D' (0x44) is lower than
// 'd' (0x64).
TEST_F(GenresFacet, NamesAreExactAndSortedByteWise) {
  const auto film = store().write().createMovie(movie("F"));
  LogCapture logs;
  store().write().linkGenresToMovie(*film.id, {"drama", "", "Drama", "drama"});
  // The log counts the names passed in, not the links stored: 4 here, although only two rows
  // result.
  EXPECT_TRUE(logs.contains(fmt::format("Linked 4 genre(s) to movie {}", *film.id)));
  EXPECT_EQ(store().read().getGenresForMovie(*film.id), (Names{"Drama", "drama"}));
  EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM genres"), 2);
  EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM movie_genres"), 2);

  logs.clear();
  // An empty list is a valid call that logs a count of 0. It does not clear existing links, as the
  // count of 2 below shows.
  store().write().linkGenresToMovie(*film.id, {});
  EXPECT_TRUE(logs.contains(fmt::format("Linked 0 genre(s) to movie {}", *film.id)));
  store().write().linkGenresToMovie(*film.id, {"Drama"});  // already linked: harmless
  EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM movie_genres"), 2);
}

// No film 4242 exists, so the foreign key refuses the link row. The genre was created before that
// point and is not undone, unlike the people in AFailureRollsBackTheWholeCast.
TEST_F(GenresFacet, LinkingToAMissingFilmFailsButKeepsTheNewGenre) {
  const auto error = expectStoreError([&] { store().write().linkGenresToMovie(4242, {"Noir"}); });
  EXPECT_EQ(error.code(), DataStoreErrorCode::queryFailed);
  // rfind with position 0 can match only at the start, so this is a prefix test. Text that follows
  // the prefix may vary without failing it.
  EXPECT_EQ(error.message().rfind("Failed to link genres to movie: FOREIGN KEY constraint failed", 0), 0U)
      << error.message();
  EXPECT_EQ(raw().texts("SELECT name FROM genres"), Names{"Noir"});
}

TEST_F(GenresFacet, AFailingGenreLookUpNestsItsMessage) {
  const auto film = store().write().createMovie(movie("F"));
  // The three link tables go first, so nothing is left pointing at genres when it is dropped.
  raw().exec("DROP TABLE song_genres");
  raw().exec("DROP TABLE show_genres");
  raw().exec("DROP TABLE movie_genres");
  raw().exec("DROP TABLE genres");
  const auto error = expectStoreError([&] { store().write().linkGenresToMovie(*film.id, {"Drama"}); });
  // The message has nested layers: the link call's own prefix, then the complete text of the
  // failed look-up, which ends in SQLite's reason. Changing the inner wording therefore changes
  // the outer message too.
  EXPECT_EQ(error.message().rfind("Failed to link genres to movie: Query failed: Failed to get or create genre: no "
                                  "such table: genres",
                                  0),
            0U)
      << error.message();
}

TEST_F(GenresFacet, GenresPerKindListOnlyLinkedOnes) {
  const auto film = store().write().createMovie(movie("F"));
  const auto other = store().write().createMovie(movie("G"));
  const auto s = store().write().createShow(show("S"));
  store().write().linkGenresToMovie(*film.id, {"Thriller", "Action"});
  store().write().linkGenresToMovie(*other.id, {"Action"});
  store().write().linkGenresToShow(*s.id, {"Comedy"});
  // The literal ids of 1 work because these tables are still empty, so the first row in each gets
  // id 1. The inserts must run in this order for the album to find its artist and the song to find
  // both.
  raw().script(
      "INSERT INTO artists (name, created_at, updated_at) VALUES ('A', 1, 1);"
      "INSERT INTO albums (title, artist_id, created_at, updated_at) VALUES ('B', 1, 1, 1);"
      "INSERT INTO songs (title, album_id, artist_id, created_at, updated_at) VALUES ('C', 1, 1, 1, 1);");
  store().write().linkGenresToSong(1, {"Jazz"});
  // "Action" is linked to two films but is listed once.
  EXPECT_EQ(store().read().getMovieGenres(), (Names{"Action", "Thriller"}));
  EXPECT_EQ(store().read().getShowGenres(), Names{"Comedy"});
  EXPECT_EQ(store().read().getGenresForShow(*s.id), Names{"Comedy"});

  // The id is taken before the links are deleted, so that it can be compared with the one returned
  // afterwards.
  const auto thrillerId = store().write().getOrCreateGenre("Thriller");
  LogCapture logs;
  store().write().deleteMovieGenres(*film.id);
  // No show has this id, yet the delete succeeds and logs as usual.
  store().write().deleteShowGenres(*s.id + 10);
  EXPECT_TRUE(logs.contains(fmt::format("Deleted genres for movie {}", *film.id)));
  EXPECT_TRUE(logs.contains(fmt::format("Deleted genres for show {}", *s.id + 10)));
  EXPECT_EQ(store().read().getMovieGenres(), Names{"Action"}) << "a genre only that film had is no longer listed";
  EXPECT_EQ(store().write().getOrCreateGenre("Thriller"), thrillerId) << "but its row stays and is reused";
}

// A film without genres gets no key in the result, rather than a key with an empty list. Callers
// must treat a missing key as no genres.
TEST_F(GenresFacet, BatchLookUps) {
  const auto a = store().write().createMovie(movie("A"));
  const auto b = store().write().createMovie(movie("B"));
  const auto c = store().write().createMovie(movie("C"));
  store().write().linkGenresToMovie(*a.id, {"Drama", "Action"});
  store().write().linkGenresToMovie(*b.id, {"Comedy"});
  EXPECT_TRUE(store().read().getGenresBatchForMovies({}).empty());
  EXPECT_TRUE(store().read().getGenresBatchForMovies({*c.id}).empty());
  // Film a is asked for twice and c has no links, so four ids give two entries, each with its
  // names sorted.
  EXPECT_EQ(store().read().getGenresBatchForMovies({*a.id, *b.id, *c.id, *a.id}),
            (NamesById{{*a.id, {"Action", "Drama"}}, {*b.id, {"Comedy"}}}));
  const auto s = store().write().createShow(show("S"));
  store().write().linkGenresToShow(*s.id, {"Mystery"});
  EXPECT_EQ(store().read().getGenresBatchForShows({*s.id, 999}), (NamesById{{*s.id, {"Mystery"}}}));
  EXPECT_TRUE(store().read().getGenresBatchForShows({}).empty());
}

class KeywordsFacet : public StoreTest {};

// Either a matching TMDB id or an exactly equal name is enough to find an existing keyword, and a
// new row is made only when both miss. The steps run in order against one growing table.
TEST_F(KeywordsFacet, IdentityByTmdbIdThenByName) {
  struct Step {
    const char* label;
    std::string name;
    std::optional<std::int64_t> tmdbId;
    bool sameAsFirst;
  };
  const auto first = store().write().getOrCreateKeyword("heist", 42);
  const Step steps[] = {
      {"same TMDB id, another name: found, not renamed", "robbery", 42, true},
      {"same name, another TMDB id: found by name, id kept", "heist", 43, true},
      {"same name, no TMDB id", "heist", std::nullopt, true},
      {"name differing in case, new TMDB id: a new row", "Heist", 44, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    EXPECT_EQ(store().write().getOrCreateKeyword(step.name, step.tmdbId) == first, step.sameAsFirst);
  }
  // Five calls leave two rows. The first keeps the name "heist" although "robbery" came with id
  // 42, and keeps id 42 although 43 was offered later. IFNULL is needed because joining text with
  // NULL in SQL gives NULL.
  EXPECT_EQ(raw().texts("SELECT name || ':' || IFNULL(tmdb_id, '-') FROM keywords ORDER BY id"),
            (Names{"heist:42", "Heist:44"}));

  // A keyword first seen without a TMDB id gains one later; an id once stored stays.
  const auto byName = store().write().getOrCreateKeyword("sea", std::nullopt);
  // The stored id is NULL at this point, so 7 is written. The next call offers 8, finds an id
  // already present and leaves it.
  EXPECT_EQ(store().write().getOrCreateKeyword("sea", 7), byName);
  EXPECT_EQ(store().write().getOrCreateKeyword("sea", 8), byName);
  EXPECT_EQ(raw().texts("SELECT CAST(tmdb_id AS TEXT) FROM keywords WHERE name = 'sea'"), Names{"7"});
}

TEST_F(KeywordsFacet, LinkingSkipsEmptyNamesAndReadsBack) {
  const auto film = store().write().createMovie(movie("F"));
  LogCapture logs;
  // Four entries, two links: the empty name is skipped before its keyword row is made, so TMDB id
  // 9 is never stored, and the repeated "storm" adds nothing. The log still says 4.
  store().write().linkKeywordsToMovie(*film.id, {{"storm", 2}, {"", 9}, {"anchor", std::nullopt}, {"storm", 2}});
  EXPECT_TRUE(logs.contains(fmt::format("Linked 4 keyword(s) to movie {}", *film.id)));
  const auto keywords = store().read().getKeywordsForMovie(*film.id);
  ASSERT_EQ(keywords.size(), 2U);
  // Keywords come back by name, not in link order: "anchor" was linked after "storm".
  EXPECT_EQ(keywords[0].name, "anchor");
  EXPECT_EQ(keywords[0].tmdbId, std::nullopt);
  EXPECT_EQ(keywords[1].name, "storm");
  EXPECT_EQ(keywords[1].tmdbId, 2);
  EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM keywords WHERE tmdb_id = 9"), 0);

  logs.clear();
  store().write().linkKeywordsToMovie(*film.id, {});
  EXPECT_TRUE(logs.contains(fmt::format("Linked 0 keyword(s) to movie {}", *film.id)));

  const auto s = store().write().createShow(show("S"));
  store().write().linkKeywordsToShow(*s.id, {{"storm", 2}});
  // Linking the same keyword to the same show again is harmless and leaves one link.
  store().write().linkKeywordsToShow(*s.id, {{"storm", 2}});
  EXPECT_EQ(store().read().getKeywordsForShow(*s.id).size(), 1U);
  // Batch results carry names only, without TMDB ids, and the unknown film 4242 has no key.
  EXPECT_EQ(store().read().getKeywordsBatchForMovies({*film.id, 4242}), (NamesById{{*film.id, {"anchor", "storm"}}}));
  EXPECT_EQ(store().read().getKeywordsBatchForShows({*s.id}), (NamesById{{*s.id, {"storm"}}}));
  EXPECT_TRUE(store().read().getKeywordsBatchForShows({}).empty());

  const auto error = expectStoreError([&] { store().write().linkKeywordsToShow(4242, {{"orphan", std::nullopt}}); });
  EXPECT_EQ(error.message().rfind("Failed to link keywords to show: FOREIGN KEY constraint failed", 0), 0U)
      << error.message();
}

class PeopleFacet : public StoreTest {
 protected:
  // Builds one entry for a link call. Only the name is required, and the external id and source
  // keep the defaults of CastMemberInfo.
  static CastMemberInfo member(std::string name, std::optional<std::int64_t> order = std::nullopt,
                               std::optional<std::string> character = std::nullopt,
                               std::optional<std::string> photo = std::nullopt) {
    CastMemberInfo info;
    info.name = std::move(name);
    info.order = order;
    info.character = std::move(character);
    info.photoUrl = std::move(photo);
    return info;
  }
};

TEST_F(PeopleFacet, BillingOrderPutsMissingOrdersLast) {
  const auto film = store().write().createMovie(movie("F"));
  // C (0) and B (2) lead. A and E have no order and rank level with D's 999999, so name decides
  // among these three: A, D, E. A real order of 999999 therefore cannot be told apart from a
  // missing one when sorting.
  store().write().linkPeopleToMovie(
      *film.id,
      {member("B", 2, "Bee"), member("A", std::nullopt), member("C", 0, std::nullopt, "https://p/c.jpg"),
       member("E", std::nullopt), member("D", 999999)},
      "cast");
  EXPECT_EQ(store().read().getCastNamesForMovie(*film.id, "cast"), (Names{"C", "B", "A", "D", "E"}));
  const auto details = store().read().getCastMembersForMovie(*film.id, "cast");
  EXPECT_EQ(details[0], (CastMemberDetail{"C", std::nullopt, "https://p/c.jpg"}));
  EXPECT_EQ(details[1], (CastMemberDetail{"B", "Bee", std::nullopt}));
  EXPECT_EQ(store().read().getPeopleBatchForMovies({*film.id}, "cast"),
            (NamesById{{*film.id, {"C", "B", "A", "D", "E"}}}));
  // Reads filter by role: the same film has five people as "cast" and none as "director".
  EXPECT_TRUE(store().read().getCastMembersForMovie(*film.id, "director").empty());
}

TEST_F(PeopleFacet, RelinkingReplacesTheRowAndEmptyListsStillCommit) {
  const auto film = store().write().createMovie(movie("F"));
  LogCapture logs;
  // Both "Ada" entries resolve to one person. The second link for the same film, person and role
  // replaces the first, so its character and order win, while the empty name is skipped.
  store().write().linkPeopleToMovie(*film.id, {member("Ada", 1, "Twin one"), member(""), member("Ada", 2, "Twin two")},
                                    "cast");
  EXPECT_TRUE(logs.contains(fmt::format("Linked 3 cast member(s) to movie {} with role cast", *film.id)));
  EXPECT_EQ(store().read().getCastMembersForMovie(*film.id, "cast"),
            (std::vector<CastMemberDetail>{{"Ada", "Twin two", std::nullopt}}));
  EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM people"), 1);
  // No WHERE clause is needed, because the replacement left a single link row.
  EXPECT_EQ(raw().integer("SELECT cast_order FROM movie_people"), 2);

  logs.clear();
  store().write().linkPeopleToMovie(*film.id, {}, "cast");
  EXPECT_TRUE(logs.contains(fmt::format("Linked 0 cast member(s) to movie {} with role cast", *film.id)));
  EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM movie_people"), 1) << "linking removes nothing";
}

TEST_F(PeopleFacet, LaterSightingsOnlyFillInWhatIsMissing) {
  // The sightings build on one another, so each expected text is the state after all rows so far.
  // A stored value is never overwritten. A source is written only along with a photo or external
  // id that fills a gap, and the "imdb" of the last row finds "tmdb" already there.
  const struct {
    const char* label;
    std::optional<std::string> photo;
    std::optional<std::string> externalId;
    std::optional<std::string> externalSource;
    const char* expected;  // photo|externalId|externalSource
  } sightings[] = {
      {"first, bare", std::nullopt, std::nullopt, std::nullopt, "-|-|-"},
      {"an external source alone changes nothing", std::nullopt, std::nullopt, "tmdb", "-|-|-"},
      {"a photo fills in, and the source rides along", "https://p/1.jpg", std::nullopt, "tmdb", "https://p/1.jpg|-|tmdb"},
      {"another photo leaves the stored one", "https://p/2.jpg", "77", "imdb", "https://p/1.jpg|77|tmdb"},
  };
  // Empty on the first pass, so the comparison starts with the second sighting. From then on, each
  // call must return the same person.
  std::optional<std::int64_t> id;
  for (const auto& s : sightings) {
    SCOPED_TRACE(s.label);
    const auto got = store().write().getOrCreatePerson("Ada Stone", s.photo, s.externalId, s.externalSource);
    if (id) {
      EXPECT_EQ(got, *id);
    }
    id = got;
    // The query has no WHERE clause, so comparing it with a one-element list also proves that no
    // second person was made.
    EXPECT_EQ(raw().texts("SELECT IFNULL(photo_url, '-') || '|' || IFNULL(external_id, '-') || '|' || "
                          "IFNULL(external_source, '-') FROM people"),
              Names{s.expected});
  }
  EXPECT_EQ(store().read().getPersonPhotoUrl("Ada Stone"), "https://p/1.jpg");
  EXPECT_EQ(store().read().getPersonPhotoUrl("ada stone"), std::nullopt);
  store().write().getOrCreatePerson("No Photo", std::nullopt, std::nullopt, std::nullopt);
  // A known person without a photo and a name that matches nobody both give nullopt, so callers
  // cannot tell the two apart.
  EXPECT_EQ(store().read().getPersonPhotoUrl("No Photo"), std::nullopt);
}

TEST_F(PeopleFacet, AFailureRollsBackTheWholeCast) {
  const auto error = expectStoreError([&] {
    store().write().linkPeopleToMovie(4242, {member("Brand New Person", 1), member("Second")}, "cast");
  });
  EXPECT_EQ(error.code(), DataStoreErrorCode::queryFailed);
  EXPECT_EQ(error.message().rfind("Failed to link people to movie: FOREIGN KEY constraint failed", 0), 0U)
      << error.message();
  // The whole list runs in one transaction: the first person is inserted, the link to film 4242
  // fails, and the insert is undone with it.
  EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM people"), 0) << "the person made for the failing link is gone too";

  // The connection is out of the transaction: the next cast links and commits normally.
  const auto film = store().write().createMovie(movie("F"));
  store().write().linkPeopleToMovie(*film.id, {member("Brand New Person")}, "cast");
  // This opens the database file separately, and a separate connection sees only committed rows. A
  // count of 1 thus proves the commit, not just the insert.
  EXPECT_EQ(RawDatabase(path_).integer("SELECT COUNT(*) FROM movie_people"), 1);
}

TEST_F(PeopleFacet, CastListsAndDeletion) {
  const auto film = store().write().createMovie(movie("F"));
  const auto s = store().write().createShow(show("S"));
  store().write().linkPeopleToMovie(*film.id, {member("Zed"), member("Amy")}, "cast");
  store().write().linkPeopleToShow(*s.id, {member("Bob", 1, "Lead")}, "cast");
  store().write().linkPeopleToShow(*s.id, {member("Dora")}, "director");
  // Names come from films and shows together, sorted. Dora is linked only as "director", so the
  // cast list leaves her out.
  EXPECT_EQ(store().read().getAllCastMembers(), (Names{"Amy", "Bob", "Zed"})) << "a director-only person is not listed";
  EXPECT_EQ(store().read().getCastNamesForShow(*s.id, "cast"), Names{"Bob"});
  EXPECT_EQ(store().read().getCastMembersForShow(*s.id, "cast"),
            (std::vector<CastMemberDetail>{{"Bob", "Lead", std::nullopt}}));
  EXPECT_EQ(store().read().getPeopleBatchForShows({*s.id, 9}, "director"), (NamesById{{*s.id, {"Dora"}}}));
  EXPECT_TRUE(store().read().getPeopleBatchForShows({}, "cast").empty());
  EXPECT_TRUE(store().read().getPeopleBatchForMovies({}, "cast").empty());

  LogCapture logs;
  // These calls take no role and remove links only. The four people, Zed, Amy, Bob and Dora,
  // remain for later links to reuse.
  store().write().deleteShowPeople(*s.id);
  store().write().deleteMoviePeople(*film.id);
  EXPECT_TRUE(logs.contains(fmt::format("Deleted people for show {}", *s.id)));
  EXPECT_TRUE(logs.contains(fmt::format("Deleted people for movie {}", *film.id)));
  EXPECT_TRUE(store().read().getAllCastMembers().empty());
  EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM people"), 4) << "person rows stay";
}

}  // namespace
}  // namespace marquelle::testing
