/*
 * Tests the library search and the fixed lists by genre and actor. A search runs a stage for each
 * requested field bit, and each stage has its own limit; films and shows already found are not
 * repeated by later stages. The query text is capped at a whole character before it becomes a LIKE
 * pattern, and the year stage needs text that searchYear accepts. The fixture fills a small
 * library whose titles, overviews and years overlap on purpose, so the tests can tell which stage
 * found what. Failures must name the stage or list that broke.
 */
#include "LibraryFixture.h"
#include "support/LogCapture.h"
#include "store/SearchQuery.h"
#include <fmt/format.h>

namespace marquelle::testing {
namespace {

TEST(SearchYear, OnlyFourCharacterDecimalNumbersNameAYear) {
  // The length is counted in characters and must be exactly four, with one leading sign allowed:
  // "+199" is a sign and three digits, so it gives 199. The full-width digits are four characters
  // but not ASCII digits, and the combining accent leaves only three characters in five bytes.
  const struct {
    std::string query;
    std::optional<std::int64_t> year;
  } cases[] = {
      {"1999", 1999},        {"0042", 42},           {"+199", 199},         {"-199", -199},
      {"0000", 0},           {"199", std::nullopt},  {"19a9", std::nullopt}, {"1999 ", std::nullopt},
      {" 199", std::nullopt}, {"", std::nullopt},    {"19999", std::nullopt}, {"+-19", std::nullopt},
      {"++19", std::nullopt}, {"1.99", std::nullopt}, {"１９９９", std::nullopt},  // full-width digits
      {"199\xCC\x81", std::nullopt},  // "199" + combining acute: three characters
  };
  for (const auto& c : cases) EXPECT_EQ(searchYear(c.query), c.year) << "'" << c.query << "'";
}

TEST(SearchQueryCap, LongTextIsCutAtAWholeCharacter) {
  EXPECT_EQ(likePattern("abc"), "%abc%");
  EXPECT_EQ(likePattern(""), "%%");
  // The caller's % and _ are not escaped, so they match as wildcards inside the added pair of %
  // signs.
  EXPECT_EQ(likePattern("50%_off"), "%50%_off%") << "wildcards keep their meaning";
  const std::string exact(kMaxSearchQueryCharacters, 'x');
  // Text exactly as long as the cap is kept whole, and the first character beyond it is cut.
  EXPECT_EQ(cappedSearchQuery(exact), exact);
  EXPECT_EQ(cappedSearchQuery(exact + "yz"), exact);
  // 300 two-byte characters: cut after 256 characters (512 bytes), never inside one.
  std::string accented;
  // Each "é" takes two bytes in UTF-8. A cap counted in bytes would stop after 128 of them instead
  // of 256.
  for (int i = 0; i < 300; ++i) accented += "é";
  const auto capped = cappedSearchQuery(accented);
  EXPECT_EQ(capped.size(), 2 * kMaxSearchQueryCharacters);
  EXPECT_EQ(capped, accented.substr(0, 2 * kMaxSearchQueryCharacters));
}

// Films, shows and episodes with titles, overviews, years, genres, people and files.
class LibrarySearch : public LibraryTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the helpers below write through its store.
    LibraryTest::SetUp();
    // "1999" is in this title, but the film's year is 2005, so only the title stage finds it. The
    // next two films have the year 1999 and no such title.
    party1999 = addMovie("Party Like 1999", 2005, "A night out.");
    of1999 = addMovie("Quiet Year", 1999, "Nothing happens.");
    also1999 = addMovie("Other", 1999, "Calm.");
    harbour = addMovie("Harbour", 1987, "Ships at the harbour.");
    old42 = addMovie("Ancient", 42);
    ships = addShow("Ships Ahoy", "A show about harbour life.");
    harbourShow = addShow("Harbour Watch", "Coast guards.");
    quiet = addShow("Quiet Show", "Nothing.");
    sea = addShow("Open Sea", "Waves.");
    // Two episodes of one show match "harbour" while its own title and overview do not, which
    // shows whether episode hits are merged into one show.
    addEpisode(quiet, 1, 1, "E1", "They visit the harbour.");
    addEpisode(quiet, 1, 2, "E2", "Back at the harbour.");
    addEpisode(ships, 1, 1, "S1", "The harbour burns.");
    // Season 2 is added before season 1, so episode order and id order disagree. ThumbnailPaths
    // relies on this.
    addEpisode(sea, 2, 1, "Late", "No port.");
    seaFirst = addEpisode(sea, 1, 1, "First", "Start.");
  }

  std::int64_t linkMovieFile(std::int64_t movieId, const std::string& path) {
    const auto fileId = addFile(path);
    store().write().linkMovieToFile(movieId, fileId);
    return fileId;
  }

  static std::vector<std::int64_t> movieIds(const LibrarySearchResults& results) {
    std::vector<std::int64_t> ids;
    for (const auto& hit : results.movies) ids.push_back(*hit.movie.id);
    return ids;
  }
  static std::vector<std::int64_t> showIds(const LibrarySearchResults& results) {
    std::vector<std::int64_t> ids;
    for (const auto& hit : results.shows) ids.push_back(*hit.show.id);
    return ids;
  }
  // Takes a copy and leaves the caller's list alone. Used where the order of hits within a stage
  // is not part of what is tested.
  static std::vector<std::int64_t> sorted(std::vector<std::int64_t> values) {
    std::sort(values.begin(), values.end());
    return values;
  }

  // SetUp fills these anew for each test, since GoogleTest builds a fresh fixture every time.
  std::int64_t party1999 = 0, of1999 = 0, also1999 = 0, harbour = 0, old42 = 0;
  std::int64_t ships = 0, harbourShow = 0, quiet = 0, sea = 0, seaFirst = 0;
};

TEST_F(LibrarySearch, NoKnownFieldBitRunsNothing) {
  raw().exec("DROP TABLE movies");  // any statement would fail
  // No bits, the first bit above the five known ones, and all bits except those five. Unknown bits
  // are ignored rather than refused, and the dropped table proves that no film query runs.
  for (const std::uint32_t fields : {0U, 32U, 0xFFFFFFE0U}) {
    const auto results = store().read().searchLibrary("x", fields, 50);
    EXPECT_TRUE(results.movies.empty() && results.shows.empty() && results.genres.empty() && results.actors.empty());
  }
}

TEST_F(LibrarySearch, TitleThenYearKeepsStageOrderWithoutRepeats) {
  const auto results = store().read().searchLibrary("1999", search_field::kTitle | search_field::kYear, 50);
  const auto ids = movieIds(results);
  ASSERT_EQ(ids.size(), 3U);
  EXPECT_EQ(ids[0], party1999) << "title hits come first";
  // Both films come from the year stage, and their order between themselves is left open.
  EXPECT_EQ(sorted({ids[1], ids[2]}), sorted({of1999, also1999}));
  EXPECT_TRUE(results.shows.empty());
}

TEST_F(LibrarySearch, YearForms) {
  const struct {
    std::string query;
    // "0042" is read as the number 42 and finds the film of that year. "1999 " has five
    // characters, so it is no year and gives nothing.
    std::vector<std::int64_t> movies;  // sorted
  } cases[] = {
      {"1999", sorted({of1999, also1999})},
      {"0042", {old42}},
      {"+199", {}},  // the year 199: no film
      {"199", {}},
      {"19a9", {}},
      {"1999 ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted(movieIds(store().read().searchLibrary(c.query, search_field::kYear, 50))), c.movies) << c.query;
  }
  // With a film of that year present the same query finds it, so the empty result above came from
  // the data and not from the sign.
  const auto m199 = addMovie("Two Hundred Minus One", 199);
  EXPECT_EQ(movieIds(store().read().searchLibrary("+199", search_field::kYear, 50)), std::vector<std::int64_t>{m199});
}

TEST_F(LibrarySearch, OverviewAddsOnlyTitlesNotFoundBefore) {
  // The lower-case query finds "Harbour Watch" because SQLite's LIKE ignores case for ASCII
  // letters.
  const auto results = store().read().searchLibrary("harbour", search_field::kTitle | search_field::kOverview, 50);
  EXPECT_EQ(movieIds(results), std::vector<std::int64_t>{harbour}) << "found by title, not again by overview";
  // Title: Harbour Watch; show overview: Ships Ahoy; episode overview: Quiet Show once (two episodes),
  // not Ships Ahoy again.
  EXPECT_EQ(showIds(results), (std::vector<std::int64_t>{harbourShow, ships, quiet}));
}

TEST_F(LibrarySearch, EpisodeOverviewWithNoShowFoundBeforeExcludesNothing) {
  // No show title or overview contains this phrase, only one episode overview does. The list of
  // shows to exclude is therefore empty, and the episode query must still work.
  const auto results = store().read().searchLibrary("harbour burns", search_field::kOverview, 50);
  EXPECT_EQ(showIds(results), std::vector<std::int64_t>{ships});
}

TEST_F(LibrarySearch, ThumbnailPaths) {
  // This file gets the lower id although its path sorts after "harbour-a", so the expected path
  // below can only come from ordering by id.
  linkMovieFile(harbour, "/v/harbour-b.mkv");
  const auto firstFile = addFile("/v/harbour-a.mkv");  // a higher id, registered later
  store().write().linkMovieToFile(harbour, firstFile);
  const auto lateEpisodeFile = addFile("/v/sea-s2.mkv");
  // The last episode is the one from season 2. Season 1 has no file yet, so the show's path falls
  // through to this one.
  store().write().linkEpisodeToFile(*store().read().getEpisodesForShow(sea).back().id, lateEpisodeFile);

  const auto results = store().read().searchLibrary("", search_field::kTitle, 50);
  for (const auto& hit : results.movies) {
    if (*hit.movie.id == harbour) {
      EXPECT_EQ(hit.thumbnailPath, "/v/harbour-b.mkv") << "the linked file with the lowest id";
    } else {
      EXPECT_EQ(hit.thumbnailPath, std::nullopt) << hit.movie.title;
    }
  }
  // A show's path is that of the first of its episodes, by season and number, that has a file.
  for (const auto& hit : results.shows) {
    // The explicit optional gives both branches of the conditional a common type, which a plain
    // string literal and nullopt do not have.
    EXPECT_EQ(hit.thumbnailPath, *hit.show.id == sea ? std::optional<std::string>("/v/sea-s2.mkv") : std::nullopt)
        << hit.show.title;
  }
  // This file has a higher id than the season 2 file, yet its path wins: episode order is decided
  // before file ids are compared.
  store().write().linkEpisodeToFile(seaFirst, addFile("/v/sea-s1.mkv"));
  const auto again = store().read().searchLibrary("Open Sea", search_field::kTitle, 50);
  ASSERT_EQ(again.shows.size(), 1U);
  EXPECT_EQ(again.shows[0].thumbnailPath, "/v/sea-s1.mkv");
}

TEST_F(LibrarySearch, GenresAndActors) {
  store().write().linkGenresToMovie(harbour, {"Drama", "Adventure"});
  // The literal artist id 1 is right because "X" is the first artist in a fresh store.
  store().write().linkGenresToSong(addSong(addAlbum(addArtist("X"), "Y"), 1, "Z"), {"Dream Pop"});
  CastMemberInfo alice{"Alice Dr", "Captain", "https://p/alice.jpg", "1", "tmdb", 0};
  CastMemberInfo bob{"Bob Drake", {}, {}, "2", "tmdb", 1};
  store().write().linkPeopleToMovie(harbour, {alice}, "cast");
  store().write().linkPeopleToShow(ships, {bob}, "director");
  // The name matches "dr", but no film or show is linked, so this person must not appear.
  store().write().getOrCreatePerson("Dr Unlinked", {}, {}, {});

  const auto results = store().read().searchLibrary("dr", search_field::kGenre | search_field::kActor, 50);
  // The match can be anywhere in the name and ignores case. "Adventure" has no "dr" in it and is
  // left out, and "Dream Pop" is included although only a song has it.
  EXPECT_EQ(results.genres, (std::vector<std::string>{"Drama", "Dream Pop"})) << "music genres too, by name";
  ASSERT_EQ(results.actors.size(), 2U) << "only people linked to a film or show, any role";
  EXPECT_EQ(results.actors[0], (ActorHit{"Alice Dr", "https://p/alice.jpg"}));
  EXPECT_EQ(results.actors[1], (ActorHit{"Bob Drake", std::nullopt}));
}

TEST_F(LibrarySearch, PatternsAndLimits) {
  // The limit applies to films and shows separately, so 2 gives two of each. "_" becomes "%_%",
  // which matches any title of at least one character. SQLite treats a negative LIMIT as no limit.
  const struct {
    std::string query;
    std::int64_t limit;
    std::size_t movies, shows;
  } cases[] = {
      {"", 50, 5, 4},   // "%%": every non-NULL title
      {"_", 50, 5, 4},  //
      {"%", 50, 5, 4},  //
      {"", 0, 0, 0},    //
      {"", -1, 5, 4},   // negative: no bound
      {"", 2, 2, 2},    //
      {"SHIPS", 50, 0, 1},
  };
  for (const auto& c : cases) {
    const auto results = store().read().searchLibrary(c.query, search_field::kTitle, c.limit);
    EXPECT_EQ(results.movies.size(), c.movies) << "'" << c.query << "' " << c.limit;
    EXPECT_EQ(results.shows.size(), c.shows) << "'" << c.query << "' " << c.limit;
  }
  // Every stage has its own limit: title, overview and year hits can each reach it.
  const auto retro = addMovie("Retro", 2010, "Back to 1999 again.");
  // A limit of 1 still gives three films, one per stage: the title hit, then "Retro" by its
  // overview, then one of the two films from 1999. Callers must not take the limit as a bound on
  // the total.
  const auto all = movieIds(store().read().searchLibrary("1999", search_field::kAll, 1));
  ASSERT_EQ(all.size(), 3U);
  EXPECT_EQ(all[0], party1999);
  EXPECT_EQ(all[1], retro);
  EXPECT_TRUE(all[2] == of1999 || all[2] == also1999);
}

TEST_F(LibrarySearch, ClientTextIsBoundAndCapped) {
  // The text is bound as a value, so quotes and SQL keywords are just characters to look for, and
  // no title contains them.
  for (const std::string query : {"' OR '1'='1", "x%' UNION SELECT name FROM sqlite_master --", "\"; DROP TABLE movies"}) {
    const auto results = store().read().searchLibrary(query, search_field::kAll, 50);
    EXPECT_TRUE(results.movies.empty() && results.shows.empty() && results.genres.empty() && results.actors.empty())
        << query;
  }
  EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM movies"), 5);

  // A title longer than the cap is still found by its first 256 characters, and a megabyte of
  // wildcards answers at once instead of holding the store.
  const std::string longTitle = std::string(300, 'L') + " end";
  const auto longId = addMovie(longTitle);
  // The cap keeps 256 of the 300 letters. That shorter text is contained in the title, so the film
  // is found although the full query is not part of it.
  EXPECT_EQ(movieIds(store().read().searchLibrary(longTitle + " and more that is cut off", search_field::kTitle, 50)),
            std::vector<std::int64_t>{longId});
  std::string wildcards;
  // This makes a million bytes, of which the cap keeps 128 pairs. Uncapped, it would exceed
  // SQLite's default limit of 50,000 bytes for a LIKE pattern and fail.
  for (int i = 0; i < 500000; ++i) wildcards += "%a";
  EXPECT_NO_THROW(store().read().searchLibrary(wildcards, search_field::kAll, 50));
}

TEST_F(LibrarySearch, FailingStagesReportTheirText) {
  const struct {
    std::string drop;
    std::uint32_t fields;
    std::string prefix;
  } cases[] = {
      {"DROP TABLE episode_files;", search_field::kTitle, "Failed title search: "},
      {"DROP TABLE episodes;", search_field::kOverview, "Failed overview search: "},
      {"DROP TABLE movie_genres; DROP TABLE show_genres; DROP TABLE song_genres; DROP TABLE genres;",
       search_field::kGenre, "Failed genre search: "},
      {"DROP TABLE show_people;", search_field::kActor, "Failed actor search: "},
      {"DROP TABLE movie_files;", search_field::kYear, "Failed year search: "},
  };
  // The cases share one store, so the dropped tables add up from one case to the next. The check
  // stops at "no such table" and does not name the table, as an earlier drop may be reported
  // first.
  for (const auto& c : cases) {
    raw().script(c.drop);
    LogCapture logs;
    // The query has to be a valid year, or the year stage would have nothing to run and could not
    // fail.
    const auto error = expectStoreError([&] { store().read().searchLibrary("1999", c.fields, 50); });
    EXPECT_EQ(error.code(), DataStoreErrorCode::queryFailed);
    EXPECT_EQ(error.message().rfind(c.prefix + "no such table", 0), 0U) << error.message();
    // The same text is both thrown and logged, so the log names the failing stage too.
    EXPECT_TRUE(logs.contains(error.message()));
  }
}

// ---- Fixed lists ------------------------------------------------------------------------------------

TEST_F(LibrarySearch, ByGenreAndByActorListsAreExactAndSortedByTitle) {
  store().write().linkGenresToMovie(harbour, {"Drama"});
  store().write().linkGenresToMovie(also1999, {"Drama"});
  store().write().linkGenresToShow(quiet, {"Drama"});
  CastMemberInfo carol{"Carol", {}, {}, "3", "tmdb", 0};
  store().write().linkPeopleToMovie(party1999, {carol}, "cast");
  store().write().linkPeopleToMovie(harbour, {carol}, "producer");
  store().write().linkPeopleToShow(sea, {carol}, "cast");

  std::vector<std::string> titles;
  for (const auto& hit : store().read().getMoviesByGenre("Drama")) titles.push_back(hit.movie.title);
  // "Harbour" was added after "Other", so this order comes from the title and not from the id.
  EXPECT_EQ(titles, (std::vector<std::string>{"Harbour", "Other"}));
  EXPECT_TRUE(store().read().getMoviesByGenre("drama").empty()) << "names compare exactly";
  ASSERT_EQ(store().read().getShowsByGenre("Drama").size(), 1U);
  EXPECT_EQ(*store().read().getShowsByGenre("Drama")[0].show.id, quiet);

  titles.clear();
  for (const auto& hit : store().read().getMoviesByActor("Carol")) titles.push_back(hit.movie.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Harbour", "Party Like 1999"})) << "any role counts";
  ASSERT_EQ(store().read().getShowsByActor("Carol").size(), 1U);
  EXPECT_TRUE(store().read().getShowsByActor("carol").empty());
}

TEST_F(LibrarySearch, ByGenreListsAreCappedAt200) {
  std::string script;
  for (int i = 0; i < 205; ++i) {
    // Padding to three digits makes text order equal number order. Without it 'Bulk 10' would sort
    // before 'Bulk 2' and the last expected title would be wrong.
    script += fmt::format("INSERT INTO movies (title, created_at, updated_at) VALUES ('Bulk {:03}', 0, 0);\n", i);
  }
  script += "INSERT INTO genres (name) VALUES ('Bulk');\n"
            "INSERT INTO movie_genres (movie_id, genre_id) SELECT m.id, g.id FROM movies m, genres g "
            "WHERE m.title LIKE 'Bulk %' AND g.name = 'Bulk';";
  raw().script(script);
  const auto hits = store().read().getMoviesByGenre("Bulk");
  // Of 205 linked films the list keeps the first 200 by title, 000 to 199. The cap is applied
  // after sorting.
  ASSERT_EQ(hits.size(), 200U);
  EXPECT_EQ(hits.front().movie.title, "Bulk 000");
  EXPECT_EQ(hits.back().movie.title, "Bulk 199");
}

TEST_F(LibrarySearch, MusicByGenre) {
  const auto nova = addArtist("Nova");
  const auto abe = addArtist("Abe");
  const auto light = addAlbum(nova, "Light");
  const auto dark = addAlbum(abe, "Dark");
  // One song with two files gives two elements, and "Alpha" without a file gives one, hence three.
  // A caller that needs distinct songs must merge them by id.
  const auto twoFiles = addSong(light, nova, "Beta");
  addSongFile(twoFiles, "/m/beta-1.mp3");
  addSongFile(twoFiles, "/m/beta-2.mp3");
  const auto noFile = addSong(dark, abe, "Alpha");
  const auto otherGenre = addSong(dark, abe, "Gamma");
  store().write().linkGenresToSong(twoFiles, {"Ambient"});
  store().write().linkGenresToSong(noFile, {"Ambient"});
  store().write().linkGenresToSong(otherGenre, {"Rock"});

  const auto songs = store().read().getSongsByGenre("Ambient");
  ASSERT_EQ(songs.size(), 3U) << "one element per file, one without a file";
  EXPECT_EQ(*songs[0].song.id, noFile);
  EXPECT_EQ(songs[0].filePath, std::nullopt);
  EXPECT_EQ(songs[0].artistName, "Abe");
  EXPECT_EQ(songs[0].albumTitle, "Dark");
  EXPECT_EQ(*songs[1].song.id, twoFiles);
  EXPECT_EQ(*songs[2].song.id, twoFiles);

  // Each artist appears once, although Nova's song has two files. Nova was added first but comes
  // second, because the list is sorted by name.
  EXPECT_EQ(store().read().getArtistsByGenre("Ambient"), (std::vector<ArtistByGenre>{{abe, "Abe"}, {nova, "Nova"}}));
  EXPECT_EQ(store().read().getAlbumsByGenre("Ambient"),
            (std::vector<AlbumByGenre>{{dark, "Dark", "Abe"}, {light, "Light", "Nova"}}));
  EXPECT_TRUE(store().read().getSongsByGenre("ambient").empty());
}

TEST_F(LibrarySearch, FixedListFailuresReportTheirText) {
  raw().script("DROP TABLE movie_genres; DROP TABLE show_genres; DROP TABLE song_genres; DROP TABLE movie_people; "
               "DROP TABLE show_people;");
  const struct {
    // std::function<void()> lets calls with different result types share one table, since their
    // results are discarded.
    std::function<void()> call;
    std::string prefix;
  } cases[] = {
      {[&] { store().read().getMoviesByGenre("x"); }, "Failed to get movies by genre: "},
      {[&] { store().read().getShowsByGenre("x"); }, "Failed to get shows by genre: "},
      {[&] { store().read().getMoviesByActor("x"); }, "Failed to get movies by actor: "},
      {[&] { store().read().getShowsByActor("x"); }, "Failed to get shows by actor: "},
      {[&] { store().read().getSongsByGenre("x"); }, "Failed to get songs by genre: "},
      {[&] { store().read().getArtistsByGenre("x"); }, "Failed to get artists by genre: "},
      {[&] { store().read().getAlbumsByGenre("x"); }, "Failed to get albums by genre: "},
      {[&] { store().read().getMusicByGenre("x"); }, "Failed to get songs by genre: "},
      {[&] { store().readMusicOfGenre("x"); }, "Failed to get songs by genre: "},
  };
  // The genre and actor "x" need not exist, because SQLite rejects a missing table before it
  // compares any names. The two combined music reads report the song list's text, as that is the
  // part that fails first.
  for (const auto& c : cases) {
    const auto error = expectStoreError(c.call);
    EXPECT_EQ(error.message().rfind(c.prefix + "no such table", 0), 0U) << error.message();
  }
}

}  // namespace
}  // namespace marquelle::testing
