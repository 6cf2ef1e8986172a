/*
 * Compares what the store's searches and genre lists return with plain SQL over the same database
 * file, so a faster path through an index has to give the same rows in the same order. The
 * fixtures fill a library through helper calls or raw SQL, ask the store, then run the plain
 * statement on a separate raw connection. Pattern cases come first, then search against full
 * scans, then index upkeep after edits, the upgrade of a file marked 16, and last the lists by
 * genre. Rows are picked so that ties, missing files, repeated hits and cut-off limits show up as
 * a difference.
 */
#include <unordered_set>

#include "LibraryFixture.h"
#include "store/SearchQuery.h"

namespace marquelle::testing {
namespace {

using Ids = std::vector<std::int64_t>;

// The run becomes the pattern that looks up candidates, so it must be text that each match of the
// whole query contains. In "50%_off" the wildcards leave "50", nothing and "off"; of these just
// "off" has three characters, which gives "%off%".
TEST(IndexedRunPattern, LongestAsciiRunWithoutWildcardsOfThreeOrMore) {
  const struct {
    std::string query;
    // Empty when no run reaches three characters, in which case there is nothing for the index to
    // look up.
    std::optional<std::string> pattern;
  } cases[] = {
      {"abc", "%abc%"},
      {"Harbour Lights", "%Harbour Lights%"},
      {" har", "% har%"},            // spaces are text like any other
      {"ab", std::nullopt},          // too short for a trigram
      {"", std::nullopt},
      {"%%%", std::nullopt},
      {"a_b%c", std::nullopt},       // wildcards split the text into runs of one
      {"50%_off", "%off%"},          // the longest run wins
      {"harb%ights", "%ights%"},
      {"_arbour", "%arbour%"},
      {"Amélie", "%lie%"},           // non-ASCII characters end a run
      {"caf\xC3\xA9", "%caf%"},
      {"\xC3\xA9t\xC3\xA9", std::nullopt},
      {"K\xE2\x84\xAA" "elvin", "%elvin%"},  // the Kelvin sign is not ASCII
      {"f\xE9 Noir", "% Noir%"},     // an invalid byte ends a run too
      {std::string("abc\0defgh", 9), "%abc%"},  // LIKE stops at a NUL, so does the run
      {std::string("ab\0cdefgh", 9), std::nullopt},
  };
  // The two NUL cases pass their length of 9 to std::string, since a plain literal would already
  // end at the NUL and leave nothing after it to test.
  for (const auto& c : cases) EXPECT_EQ(indexedRunPattern(c.query), c.pattern) << "'" << c.query << "'";

  // The run comes from the capped query: text past the cap never narrows the candidates.
  const std::string longQuery = std::string(kMaxSearchQueryCharacters - 2, 'x') + "%" + std::string(400, 'y');
  // The cap keeps the x's, the % and a single y: (cap - 2) + 1 + 1 characters. The run of x's is
  // therefore the longest, however many y's follow.
  EXPECT_EQ(indexedRunPattern(longQuery), "%" + std::string(kMaxSearchQueryCharacters - 2, 'x') + "%");
}

// A library whose texts mix letter case, accents, a Unicode sign that folds to an ASCII letter,
// LIKE wildcards, invalid UTF-8 and NULL overviews, with matches spread out so that row order
// and limits show. Every search is compared with a plain LIKE over every row.
class SearchEquivalence : public LibraryTest {
 protected:
  // The order of the calls matters: rows are compared in id order, so moving one changes which of
  // them a limit of 1 or 2 keeps.
  void SetUp() override {
    LibraryTest::SetUp();
    addMovie("Harbour Lights", 1987, "Ships at the harbour.");
    // The literal is split because a hex escape takes every hex digit that follows, and the "e" of
    // "elvin" would become part of it.
    addMovie("K\xE2\x84\xAA" "elvin Bridge", 1990, "A cold night.");  // "K" then the Kelvin sign
    // Contains "off" but not "50". For the query "50%_off" it is a candidate by the run "off" that
    // the full pattern has to turn down, while the overview of the next film matches both.
    addMovie("Caf\xC3\xA9 Society", 1999, "Fifty% off_sale at the caf\xC3\xA9.");
    addMovie("CAF\xC3\x89 CROWD", 2001, "50 percent offsale");
    addMovie("harbour master", 2002);
    addMovie("Le Noi", 2003, "Stra\xC3\x9F" "e am HARBOUR");
    addMovie("Caf\xE9 Noir", 2004, "x\x80harbour");  // Latin-1 bytes: not UTF-8
    // The overview is the one film text with 1999 in it. Another film has 1999 as its number
    // alone, so a text search for "1999" must not return that one.
    addMovie("Last Harbour", 1999, "The end of 1999.");
    // As a wildcard, "_" needs exactly one character: the query "a_b" finds this title, and also
    // the "arb" in "Harbour", but not the overview "ab".
    addMovie("a_b", 2005, "ab");
    // LIKE folds letter case in ASCII alone, so "kelvin" matches this title and not the overview,
    // which starts with the Kelvin sign. An index that folds the sign to "k" offers more
    // candidates than LIKE accepts.
    addMovie("kelvin lower", 2006, "\xE2\x84\xAA" "elvin");

    const auto watch = addShow("Harbour Watch", "Coast guards.");
    const auto ships = addShow("Ships Ahoy", "A show about harbour life.");
    const auto quiet = addShow("Quiet", "Nothing.");
    const auto cafe = addShow("Caf\xC3\xA9 Shows");
    // The first matching episodes come in an order unlike the shows' ids.
    addEpisode(quiet, 1, 1, "Q1", "They visit the harbour.");
    // This show has no overview given and no "harbour" in its title, so it can be found for that
    // word through this episode alone.
    addEpisode(cafe, 1, 1, "C1", "At the HARBOUR caf\xC3\xA9.");
    addEpisode(ships, 1, 1, "S1", "The harbour burns.");
    // A second match in the same show, which must neither list the show again nor use up a place
    // under the limit.
    addEpisode(quiet, 1, 2, "Q2", "Back at the harbour.");
    addEpisode(watch, 1, 1, "W1", "50% off_the harbour");
    // A NULL overview matches no LIKE pattern, not even "%", so this episode must stay out of the
    // widest queries too.
    addEpisode(watch, 1, 2, "W2", std::nullopt);

    const auto artist = addArtist("Nova");
    const auto album = addAlbum(artist, "Light");
    // One song with two files gives two result rows. The paths are added b before a, so sorting by
    // path would give another order than sorting by file id, as scanSongs does.
    const auto twoFiles = addSong(album, artist, "Harbour Song");
    addSongFile(twoFiles, "/m/b.mp3");
    addSongFile(twoFiles, "/m/a.mp3");
    // Without a file the song must still be found; its path is then compared as "-".
    addSong(album, artist, "harbour (no file)");
    addSongFile(addSong(album, artist, "Caf\xC3\xA9 Tune"), "/m/c.mp3");
    addSong(album, artist, "\xE2\x84\xAA" "elvin");
    addSongFile(addSong(album, artist, "Last harbour"), "/m/d.mp3");
    db_ = std::make_unique<RawDatabase>(path_);
  }

  std::unique_ptr<RawDatabase> db_;  // the plain scans' connection

  // The statement must take the pattern first and the limit second and return a non-null id in its
  // first column. SQLite reads a negative LIMIT as no limit, so -1 returns all matches.
  Ids scanIds(const std::string& sql, const std::string& pattern, std::int64_t limit) {
    SQLiteStatement statement(db_->connection(), sql);
    statement.bindAll(pattern, limit);
    Ids ids;
    while (statement.step()) ids.push_back(*statement.integerColumn(0));
    return ids;
  }

  // Shows by overview, then shows by an episode's overview in the order of their first such
  // episode, without repeats.
  Ids scanShowOverviews(const std::string& pattern, std::int64_t limit) {
    // The limit applies to this stage by itself; the episode stage below counts again from zero.
    Ids ids = scanIds("SELECT id FROM shows WHERE overview LIKE ? ORDER BY id LIMIT ?", pattern, limit);
    // Starting with the ids already listed keeps a show found by its own overview from coming back
    // through an episode.
    std::unordered_set<std::int64_t> seen(ids.begin(), ids.end());
    SQLiteStatement statement(db_->connection(),
                              "SELECT e.show_id FROM episodes e JOIN shows s ON s.id = e.show_id "
                              "WHERE e.overview LIKE ? ORDER BY e.id");
    statement.bindAll(pattern);
    std::int64_t added = 0;
    // With "harbour" and a limit of 2, the first stage gives Ships Ahoy, and this loop then adds
    // Quiet and the café show, three in all. A limit of 0 adds nothing, and a negative one runs to
    // the end of the rows.
    while ((limit < 0 || added < limit) && statement.step()) {
      const auto id = *statement.integerColumn(0);
      // A show seen before is passed over without being counted, which is why the limit is kept
      // here and not as a LIMIT on the episode rows: that would count repeats.
      if (!seen.insert(id).second) continue;
      ids.push_back(id);
      ++added;
    }
    return ids;
  }

  // The inner joins drop a song whose artist or album row is missing, while the left joins keep
  // one without files. The limit counts rows, not songs: for "harbour" and a limit of 2, both rows
  // belong to the song with two files.
  std::vector<std::pair<std::int64_t, std::string>> scanSongs(const std::string& pattern, std::int64_t limit) {
    SQLiteStatement statement(db_->connection(),
                              "SELECT s.id, f.path FROM songs s JOIN artists ar ON s.artist_id = ar.id "
                              "JOIN albums al ON s.album_id = al.id LEFT JOIN song_files sf ON s.id = sf.song_id "
                              "LEFT JOIN files f ON sf.file_id = f.id WHERE s.title LIKE ? "
                              "ORDER BY s.id, sf.file_id LIMIT ?");
    statement.bindAll(pattern, limit);
    std::vector<std::pair<std::int64_t, std::string>> rows;
    while (statement.step()) rows.emplace_back(*statement.integerColumn(0), statement.textColumn(1).value_or("-"));
    return rows;
  }

  // Keeps the order and any repeats of the hits, so comparing the ids also checks the sorting and
  // that no film is listed twice.
  static Ids movieIds(const std::vector<MovieHit>& hits) {
    Ids ids;
    for (const auto& hit : hits) ids.push_back(*hit.movie.id);
    return ids;
  }
  static Ids showIds(const std::vector<ShowHit>& hits) {
    Ids ids;
    for (const auto& hit : hits) ids.push_back(*hit.show.id);
    return ids;
  }
};

TEST_F(SearchEquivalence, EveryQueryFindsWhatAScanOfEveryRowFinds) {
  const std::string queries[] = {
      "harbour", "HARBOUR", "Harbour Lights", " harbour", "harbour.", "arbour master",  // case, spaces
      "caf\xC3\xA9", "CAF\xC3\x89", "Caf\xC3\xA9 S",                                    // accents fold only in ASCII
      "kelvin", "K\xE2\x84\xAA" "elvin", "\xE2\x84\xAA" "elvin", "elvin",                // a sign that folds to "k"
      "Stra\xC3\x9F" "e", "strasse",                                                     //
      "50%_off", "50%", "off_s", "_arbour", "harb%ights", "%harbour", "harbour%", "a_b",  // wildcards
      "h%r", "ar", "a", "", "_", "%", "__", "%%%",                                       // no indexed run
      "Noir", "f\xE9 N", "\x80harbour", "x\x80har",                                     // invalid UTF-8
      std::string("harbour\0zzz", 11), std::string("Le Noi\0zzz", 10),                   // a NUL ends the pattern
      "zqxv", "1999", "of 1999",                                                         //
  };
  // Each query runs whether or not it has an indexed run, so the two ways of searching are held to
  // the same answers.
  for (const auto& query : queries) {
    const std::string pattern = likePattern(query);
    // No limit, two limits that cut the list short, and zero, which has to give an empty list
    // rather than be taken for "no limit".
    for (const std::int64_t limit : {std::int64_t{-1}, std::int64_t{2}, std::int64_t{1}, std::int64_t{0}}) {
      // Names the query, the limit and the run used for the index, so a failure tells at once
      // whether the indexed way was open to it.
      SCOPED_TRACE("'" + query + "' limit " + std::to_string(limit) + " indexed: " +
                   indexedRunPattern(query).value_or("no"));
      const auto titles = store().read().searchLibrary(query, search_field::kTitle, limit);
      EXPECT_EQ(movieIds(titles.movies),
                scanIds("SELECT id FROM movies WHERE title LIKE ? ORDER BY id LIMIT ?", pattern, limit));
      EXPECT_EQ(showIds(titles.shows),
                scanIds("SELECT id FROM shows WHERE title LIKE ? ORDER BY id LIMIT ?", pattern, limit));

      // Asked for separately from the titles: a search over both fields leaves out repeats between
      // its stages, and one scan per field could not be compared with it.
      const auto overviews = store().read().searchLibrary(query, search_field::kOverview, limit);
      EXPECT_EQ(movieIds(overviews.movies),
                scanIds("SELECT id FROM movies WHERE overview LIKE ? ORDER BY id LIMIT ?", pattern, limit));
      EXPECT_EQ(showIds(overviews.shows), scanShowOverviews(pattern, limit));

      std::vector<std::pair<std::int64_t, std::string>> songs;
      // The store returns one match per file of a song, so the path belongs to the comparison
      // along with the id.
      for (const auto& match : store().read().searchMusic(query, limit).songs) {
        songs.emplace_back(*match.song.id, match.filePath.value_or("-"));
      }
      EXPECT_EQ(songs, scanSongs(pattern, limit));
    }
  }
}

TEST_F(SearchEquivalence, IndexedSearchesStillLeaveOutWhatEarlierStagesFound) {
  // "harbour" finds shows by title, by overview and by episodes: each show once, in stage order.
  const auto results = store().read().searchLibrary("harbour", search_field::kTitle | search_field::kOverview, -1);
  // Harbour Watch matches by title and again by its first episode, and Ships Ahoy by overview and
  // by an episode. Each keeps the place of its first match, and the last two shows follow in the
  // order of their episodes, not of their titles.
  std::vector<std::string> titles;
  for (const auto& hit : results.shows) titles.push_back(hit.show.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Harbour Watch", "Ships Ahoy", "Quiet", "Caf\xC3\xA9 Shows"}));
  // Harbour Lights has the word in its title and its overview and is listed once, among the title
  // matches.
  std::vector<std::string> films;
  for (const auto& hit : results.movies) films.push_back(hit.movie.title);
  EXPECT_EQ(films, (std::vector<std::string>{"Harbour Lights", "harbour master", "Last Harbour", "Le Noi",
                                             "Caf\xE9 Noir"}))
      << "title matches in row order, then the overview matches not found by title";
}

// ---- The indexes follow every change of the rows ----------------------------------------------

class SearchIndexSync : public LibraryTest {
 protected:
  // Each index holds exactly one entry per row of its table, with the row's current texts.
  void expectIndexesEqualTheirTables() {
    auto db = raw();
    // The texts are compared with IS, which holds for two NULLs. With = a row without an overview
    // would drop out of the count and look like a missing entry.
    const struct {
      std::string table, index, sameTexts;
    } pairs[] = {
        {"movies", "movie_search", "i.title IS t.title AND i.overview IS t.overview"},
        {"shows", "show_search", "i.title IS t.title AND i.overview IS t.overview"},
        {"episodes", "episode_search", "i.overview IS t.overview"},
        {"songs", "song_search", "i.title IS t.title"},
    };
    for (const auto& p : pairs) {
      const auto rows = db.integer("SELECT COUNT(*) FROM " + p.table);
      // This count catches entries left behind by removed rows, which the join below would not
      // see. The join in turn catches rows whose entry is missing or has outdated text; both are
      // needed.
      EXPECT_EQ(db.integer("SELECT COUNT(*) FROM " + p.index), rows) << p.index;
      EXPECT_EQ(db.integer("SELECT COUNT(*) FROM " + p.table + " t JOIN " + p.index + " i ON i.rowid = t.id WHERE " +
                           p.sameTexts),
                rows)
          << p.index;
    }
  }

  // The limit of 50 is far above the number of rows these tests add, so an empty or short answer
  // means a text was not found, not that it was cut off.
  Ids foundMovies(const std::string& query, std::uint32_t fields = search_field::kTitle) {
    Ids ids;
    for (const auto& hit : store().read().searchLibrary(query, fields, 50).movies) ids.push_back(*hit.movie.id);
    return ids;
  }
  Ids foundShows(const std::string& query, std::uint32_t fields) {
    Ids ids;
    for (const auto& hit : store().read().searchLibrary(query, fields, 50).shows) ids.push_back(*hit.show.id);
    return ids;
  }
};

TEST_F(SearchIndexSync, EditsAndRemovalsReachTheIndexes) {
  const auto film = addMovie("Old Title", 2000, "old words");
  const auto keep = addMovie("Kept Film", 2001, "kept words");
  // Shows that the title can be found before the edit; without it, the empty result afterwards
  // would prove nothing.
  ASSERT_EQ(foundMovies("Old Title"), Ids{film});

  // The edit starts from the stored record, so it carries the id and the fields that are not being
  // changed.
  auto edited = *store().read().getMovie(film);
  edited.title = "Brand New";
  edited.overview = "fresh words";
  store().write().updateMovie(edited);
  EXPECT_TRUE(foundMovies("Old Title").empty());
  EXPECT_EQ(foundMovies("Brand New"), Ids{film});
  EXPECT_EQ(foundMovies("fresh words", search_field::kOverview), Ids{film});
  EXPECT_TRUE(foundMovies("old words", search_field::kOverview).empty());
  // Going from a text to no overview at all is a case of its own: the old words must go although
  // no new ones replace them.
  edited.overview.reset();
  store().write().updateMovie(edited);
  EXPECT_TRUE(foundMovies("fresh words", search_field::kOverview).empty());
  // Checked while the film has no overview, so the comparison covers a NULL text as well.
  expectIndexesEqualTheirTables();

  store().write().deleteMovie(film);
  EXPECT_TRUE(foundMovies("Brand New").empty());
  EXPECT_EQ(foundMovies("Kept Film"), Ids{keep});

  // Removing a show takes its episodes with it, and so their entries.
  const auto show = addShow("Gone Show", "gone words");
  addEpisode(show, 1, 1, "E1", "episode words");
  const auto other = addShow("Other Show");
  const auto lone = addEpisode(other, 1, 1, "E1", "lone episode words");
  // The words "episode words" are also part of "lone episode words", so both shows match. Once the
  // first show is removed, the second must remain.
  EXPECT_EQ(foundShows("episode words", search_field::kOverview), (Ids{show, other}));
  auto renamed = *store().read().getShow(other);
  renamed.title = "Renamed Show";
  store().write().updateShow(renamed);
  EXPECT_EQ(foundShows("Renamed", search_field::kTitle), Ids{other});
  store().write().deleteShow(show);
  EXPECT_EQ(foundShows("episode words", search_field::kOverview), Ids{other});
  store().write().deleteEpisode(lone);
  EXPECT_TRUE(foundShows("episode words", search_field::kOverview).empty());

  // Songs go with their artist.
  const auto artist = addArtist("Gone Band");
  const auto song = addSong(addAlbum(artist, "Gone Album"), artist, "Gone Song");
  ASSERT_EQ(store().read().searchMusic("Gone Song", 50).songs.size(), 1U);
  EXPECT_EQ(*store().read().searchMusic("Gone Song", 50).songs[0].song.id, song);
  // Names the artist alone and goes around the store's write methods. An entry still in
  // song_search after its song is gone would upset the counts in the last check of this test.
  raw().exec("DELETE FROM artists WHERE name = 'Gone Band'");
  EXPECT_TRUE(store().read().searchMusic("Gone Song", 50).songs.empty());

  // Rows written behind the store's back are indexed all the same.
  raw().exec("INSERT INTO movies (title, overview, created_at, updated_at) VALUES ('Side Door', 'x', 1, 1)");
  EXPECT_EQ(foundMovies("Side Door").size(), 1U);
  // Plain SQL runs none of the store's code, so it is up to the triggers in the database file to
  // replace the entry.
  raw().exec("UPDATE movies SET title = 'Front Door' WHERE title = 'Side Door'");
  EXPECT_TRUE(foundMovies("Side Door").empty());
  EXPECT_EQ(foundMovies("Front Door").size(), 1U);
  expectIndexesEqualTheirTables();
}

// A file written by the previous version of the program: no search indexes, genre link indexes
// on the genre id alone, and rows in every searched table.
TEST(SearchIndexUpgrade, AFileOfTheVersionBeforeKeepsItsRowsAndFindsThemThroughTheIndexes) {
  TempHome home;
  const auto path = libraryPath(home);
  {
    // The scope closes the store before the raw connection takes the schema apart, and the next
    // scope closes that connection before the file is opened again.
    SQLiteDataStore store(path.string());
    store.initialize();
  }
  {
    RawDatabase db(path);
    // The triggers are dropped before the inserts, or they would fire for rows whose index tables
    // are gone. The new rows are therefore in no index, and the upgrade has to fill the indexes
    // from the tables. The last statement sets the number by which the file counts as one to
    // upgrade.
    db.script(
        "DROP TABLE movie_search; DROP TABLE show_search; DROP TABLE episode_search; DROP TABLE song_search;"
        "DROP TRIGGER movie_search_insert; DROP TRIGGER movie_search_update; DROP TRIGGER movie_search_delete;"
        "DROP TRIGGER show_search_insert; DROP TRIGGER show_search_update; DROP TRIGGER show_search_delete;"
        "DROP TRIGGER episode_search_insert; DROP TRIGGER episode_search_update; DROP TRIGGER episode_search_delete;"
        "DROP TRIGGER song_search_insert; DROP TRIGGER song_search_update; DROP TRIGGER song_search_delete;"
        "DROP INDEX idx_movie_genres_genre_id; CREATE INDEX idx_movie_genres_genre_id ON movie_genres(genre_id);"
        "DROP INDEX idx_show_genres_genre_id; CREATE INDEX idx_show_genres_genre_id ON show_genres(genre_id);"
        "DROP INDEX idx_song_genres_genre_id; CREATE INDEX idx_song_genres_genre_id ON song_genres(genre_id);"
        "DROP INDEX idx_songs_title; DROP INDEX idx_albums_title;"
        "INSERT INTO movies (title, overview, created_at, updated_at) VALUES "
        "  ('Harbour Lights', 'Ships.', 1, 1), ('Quiet Year', 'At the harbour.', 1, 1);"
        "INSERT INTO shows (title, overview, created_at, updated_at) VALUES ('Coast', 'Waves.', 1, 1);"
        "INSERT INTO episodes (show_id, season_number, episode_number, overview, created_at, updated_at) "
        "  VALUES (1, 1, 1, 'A harbour burns.', 1, 1);"
        "INSERT INTO artists (name, created_at, updated_at) VALUES ('Nova', 1, 1);"
        "INSERT INTO albums (title, artist_id, created_at, updated_at) VALUES ('Light', 1, 1, 1);"
        "INSERT INTO songs (title, album_id, artist_id, created_at, updated_at) VALUES ('Harbour Song', 1, 1, 1, 1);"
        "INSERT INTO genres (name) VALUES ('Drama'), ('Jazz');"
        "INSERT INTO movie_genres VALUES (1, 1); INSERT INTO show_genres VALUES (1, 1); "
        "INSERT INTO song_genres VALUES (1, 2);"
        "PRAGMA user_version = 16;");
    // Makes sure the script removed everything. A search table or trigger added to the schema but
    // not to the drops above stops the test here, before it could pass for something the upgrade
    // made.
    ASSERT_TRUE(db.triggers().empty());
    ASSERT_TRUE(db.virtualTables().empty());
  }

  SQLiteDataStore store(path.string());
  store.initialize();
  RawDatabase db(path);
  EXPECT_EQ(db.userVersion(), 17);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM movies"), 2);
  // Both films were written with no trigger in place, so these entries can come from the upgrade
  // alone.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM movie_search"), 2);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM episode_search"), 1);
  // Insert, update and delete for each of the four searched tables: 3 x 4 = 12.
  EXPECT_EQ(db.triggers().size(), 12U);
  // The match is on the exact text of the index definition, spacing included. With the title's id
  // as second column, the links of a genre can be read from the index without going to the table.
  EXPECT_NE(db.indexSql("idx_movie_genres_genre_id").find("(genre_id, movie_id)"), std::string::npos);
  EXPECT_NE(db.indexSql("idx_show_genres_genre_id").find("(genre_id, show_id)"), std::string::npos);
  EXPECT_NE(db.indexSql("idx_song_genres_genre_id").find("(genre_id, song_id)"), std::string::npos);
  EXPECT_NE(db.indexSql("idx_songs_title").find("songs(title)"), std::string::npos);
  EXPECT_NE(db.indexSql("idx_albums_title").find("albums(title)"), std::string::npos);
  // Counts the indexes of the whole schema, so adding or removing one anywhere means changing this
  // number.
  EXPECT_EQ(db.indexes().size(), 44U);

  // Quiet Year has the word in its overview alone and so comes after the title match.
  const auto results = store.read().searchLibrary("harbour", search_field::kAll, 50);
  ASSERT_EQ(results.movies.size(), 2U);
  EXPECT_EQ(results.movies[0].movie.title, "Harbour Lights");
  EXPECT_EQ(results.movies[1].movie.title, "Quiet Year");
  ASSERT_EQ(results.shows.size(), 1U) << "through its episode";
  ASSERT_EQ(store.read().searchMusic("harbour", 50).songs.size(), 1U);
  EXPECT_EQ(store.read().getMoviesByGenre("Drama").size(), 1U);
  EXPECT_EQ(store.read().getShowsByGenre("Drama").size(), 1U);
  EXPECT_EQ(store.read().getSongsByGenre("Jazz").size(), 1U);

  // New rows after the upgrade are indexed by the triggers it installed.
  Movie film;
  film.title = "Harbour Again";
  film.createdAt = film.updatedAt = timestampFromSeconds(1);
  store.write().createMovie(film);
  // Harbour Lights and Harbour Again; Quiet Year does not count, since this search looks at titles
  // alone.
  EXPECT_EQ(store.read().searchLibrary("harbour", search_field::kTitle, 50).movies.size(), 2U);
}

// ---- Lists by genre -----------------------------------------------------------------------------

// More titles per genre than a list holds, with tied titles and album titles shared by several
// artists. Rock, most of the songs (its lists are walked in title and name order): songs with no
// file or one, and a song whose album row is missing (written with foreign keys off) that sorts
// first and must not take a place among the 200. Jazz, a quarter of the songs (its lists are read
// through the genre's index entries): songs with two or three files, so that the limit of 200
// rows falls inside a song. Each list must equal the plain join it stands for, ties broken by id
// (and a song's rows by path).
class GenreLists : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    auto db = raw();
    // The setting belongs to this connection and has to come before the script, which writes a
    // song of album 99 although the albums end at 7.
    db.exec("PRAGMA foreign_keys = OFF");
    // Rock songs get ids 1 to 300 with 40 titles, so each title is shared by seven or eight songs;
    // albums 1 to 6 go in pairs to artists 1 to 3, as in the albums table. The song of album 99
    // must be followed directly by its genre link, which uses last_insert_rowid(). Jazz has 101
    // songs with two files, and J0 has a third: 3 + 98 x 2 = 199 rows, so row 200 is the first of
    // a song's two. The "-b" files are written before the "-a" files, so file id and path order
    // differ.
    db.script(R"(
INSERT INTO genres (name) VALUES ('Rock'), ('Jazz'), ('Drama'), ('Crime');
INSERT INTO artists (name, created_at, updated_at) VALUES ('Zed', 1, 1), ('Abe', 1, 1), ('Mia', 1, 1), ('Lone', 1, 1);
INSERT INTO albums (title, artist_id, created_at, updated_at) VALUES
  ('Greatest', 1, 1, 1), ('Live', 1, 1, 1), ('Greatest', 2, 1, 1), ('Early', 2, 1, 1), ('Live', 3, 1, 1),
  ('Greatest', 3, 1, 1), ('Solo', 4, 1, 1);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299)
INSERT INTO songs (title, album_id, artist_id, created_at, updated_at)
  SELECT 'T' || (i % 40), 1 + i % 6, (i % 6) / 2 + 1, 1, 1 FROM n;
INSERT INTO song_genres (song_id, genre_id) SELECT id, 1 FROM songs;
INSERT INTO songs (title, album_id, artist_id, created_at, updated_at) VALUES ('A first', 99, 1, 1, 1);
INSERT INTO song_genres (song_id, genre_id) VALUES (last_insert_rowid(), 1);
INSERT INTO files (path, created_at, updated_at) SELECT '/r/' || id, 1, 1 FROM songs WHERE id % 2 = 0;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
INSERT INTO songs (title, album_id, artist_id, created_at, updated_at) SELECT 'J' || i, 7, 4, 1, 1 FROM n;
INSERT INTO song_genres (song_id, genre_id) SELECT id, 2 FROM songs WHERE title LIKE 'J%';
INSERT INTO files (path, created_at, updated_at) SELECT '/j/' || id || '-b', 1, 1 FROM songs WHERE title LIKE 'J%';
INSERT INTO files (path, created_at, updated_at) SELECT '/j/' || id || '-a', 1, 1 FROM songs WHERE title LIKE 'J%';
INSERT INTO files (path, created_at, updated_at) SELECT '/j/' || id || '-c', 1, 1 FROM songs WHERE title = 'J0';
INSERT INTO song_files (song_id, file_id)
  SELECT s.id, f.id FROM songs s JOIN files f ON f.path IN ('/r/' || s.id, '/j/' || s.id || '-a', '/j/' || s.id || '-b',
                                                          '/j/' || s.id || '-c');

WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 229)
INSERT INTO movies (title, created_at, updated_at) SELECT 'M' || (i % 50), 1, 1 FROM n;
INSERT INTO movie_genres (movie_id, genre_id) SELECT id, 3 FROM movies;
INSERT INTO movie_genres (movie_id, genre_id) SELECT id, 4 FROM movies WHERE id % 7 = 0;
INSERT INTO files (path, created_at, updated_at) SELECT '/v/' || id || '.mkv', 1, 1 FROM movies WHERE id % 2 = 0;
INSERT INTO movie_files (movie_id, file_id) SELECT m.id, f.id FROM movies m JOIN files f ON f.path = '/v/' || m.id || '.mkv';

WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 209)
INSERT INTO shows (title, created_at, updated_at) SELECT 'S' || (i % 30), 1, 1 FROM n;
INSERT INTO show_genres (show_id, genre_id) SELECT id, 3 FROM shows;
INSERT INTO show_genres (show_id, genre_id) SELECT id, 4 FROM shows WHERE id % 7 = 0;
INSERT INTO episodes (show_id, season_number, episode_number, created_at, updated_at)
  SELECT id, 1, 1, 1, 1 FROM shows WHERE id % 2 = 1;
INSERT INTO files (path, created_at, updated_at) SELECT '/e/' || id || '.mkv', 1, 1 FROM episodes;
INSERT INTO episode_files (episode_id, file_id) SELECT e.id, f.id FROM episodes e JOIN files f ON f.path = '/e/' || e.id || '.mkv';
)");
  }

  // Binds the genre as the statement's one parameter and turns each row into a value with the
  // given function, keeping the order of the rows.
  template <typename Row>
  std::vector<Row> query(const std::string& sql, const std::string& genre, Row (*read)(const SQLiteStatement&)) {
    auto db = raw();
    SQLiteStatement statement(db.connection(), sql);
    statement.bindAll(genre);
    std::vector<Row> rows;
    while (statement.step()) rows.push_back(read(statement));
    return rows;
  }
};

using IdAndText = std::pair<std::int64_t, std::string>;
// Expects an id in the first column and a path that may be NULL in the second, shown as "-". The
// title that the statements below select as a third column is not compared.
IdAndText idAndText(const SQLiteStatement& row) { return {*row.integerColumn(0), row.textColumn(1).value_or("-")}; }

TEST_F(GenreLists, EachListEqualsThePlainJoinItStandsFor) {
  for (const std::string genre : {"Rock", "Jazz"}) {
    std::vector<IdAndText> songs;
    for (const auto& match : store().read().getSongsByGenre(genre)) {
      songs.emplace_back(*match.song.id, match.filePath.value_or("-"));
    }
    // The order by title, id and path leaves no two rows tied, so the list has one right answer
    // even where the limit cuts between songs of the same title.
    const auto expectedSongs = query<IdAndText>(
        "SELECT DISTINCT s.id, f.path, s.title FROM songs s JOIN song_genres sg ON s.id = sg.song_id "
        "JOIN genres g ON sg.genre_id = g.id JOIN artists ar ON s.artist_id = ar.id "
        "JOIN albums al ON s.album_id = al.id LEFT JOIN song_files sf ON s.id = sf.song_id "
        "LEFT JOIN files f ON sf.file_id = f.id WHERE g.name = ? ORDER BY s.title, s.id, f.path LIMIT 200",
        genre, idAndText);
    // Guards the test data: with fewer than 200 rows the limit would cut nothing, and the
    // comparison would no longer test it.
    ASSERT_EQ(expectedSongs.size(), 200U) << genre;
    EXPECT_EQ(songs, expectedSongs) << genre;
  }

  std::vector<IdAndText> artists;
  for (const auto& artist : store().read().getArtistsByGenre("Rock")) artists.emplace_back(artist.id, artist.name);
  EXPECT_EQ(artists, (std::vector<IdAndText>{{2, "Abe"}, {3, "Mia"}, {1, "Zed"}}))
      << "each artist once, by name; 'Lone' has no such song";

  std::vector<std::tuple<std::int64_t, std::string, std::string>> albums;
  for (const auto& album : store().read().getAlbumsByGenre("Rock")) {
    albums.emplace_back(album.id, album.title, album.artistName);
  }
  // Albums with the same title stay in id order: 1, 3, 6 for "Greatest". Sorting such ties by
  // artist would put Abe's before Zed's. The missing album 99 has no entry.
  EXPECT_EQ(albums, (std::vector<std::tuple<std::int64_t, std::string, std::string>>{
                        {4, "Early", "Abe"}, {1, "Greatest", "Zed"}, {3, "Greatest", "Abe"},
                        {6, "Greatest", "Mia"}, {2, "Live", "Zed"}, {5, "Live", "Mia"}}));

  // Drama holds every title (its lists are walked in title order), Crime one in seven (read
  // through the genre's links).
  for (const std::string genre : {"Drama", "Crime"}) {
    std::vector<IdAndText> films;
    for (const auto& hit : store().read().getMoviesByGenre(genre)) {
      films.emplace_back(*hit.movie.id, hit.thumbnailPath.value_or("-"));
    }
    // The path is that of the film's file with the lowest id. Films with an odd id have no file in
    // this library and must be listed all the same, with "-".
    const auto expectedFilms = query<IdAndText>(
        "SELECT DISTINCT m.id, (SELECT f.path FROM movie_files mf JOIN files f ON mf.file_id = f.id "
        "WHERE mf.movie_id = m.id ORDER BY f.id LIMIT 1), m.title FROM movies m "
        "JOIN movie_genres mg ON m.id = mg.movie_id JOIN genres g ON mg.genre_id = g.id WHERE g.name = ? "
        "ORDER BY m.title, m.id LIMIT 200",
        genre, idAndText);
    // Drama holds all 230 films and is cut to 200; Crime has the ids divisible by 7, and 230 / 7
    // leaves 32 of them.
    ASSERT_EQ(expectedFilms.size(), genre == "Drama" ? 200U : 32U);
    EXPECT_EQ(films, expectedFilms) << genre;

    std::vector<IdAndText> shows;
    for (const auto& hit : store().read().getShowsByGenre(genre)) {
      shows.emplace_back(*hit.show.id, hit.thumbnailPath.value_or("-"));
    }
    // A show's path comes from its first episode, by season and number, that has a file; shows
    // with an even id have no episode and give "-".
    const auto expectedShows = query<IdAndText>(
        "SELECT DISTINCT s.id, (SELECT f.path FROM episodes e JOIN episode_files ef ON e.id = ef.episode_id "
        "JOIN files f ON ef.file_id = f.id WHERE e.show_id = s.id ORDER BY e.season_number, e.episode_number "
        "LIMIT 1), s.title FROM shows s JOIN show_genres sg ON s.id = sg.show_id JOIN genres g ON sg.genre_id = g.id "
        "WHERE g.name = ? ORDER BY s.title, s.id LIMIT 200",
        genre, idAndText);
    // All 210 shows are in Drama, so the list is cut to 200; the ids divisible by 7 make 210 / 7 =
    // 30.
    ASSERT_EQ(expectedShows.size(), genre == "Drama" ? 200U : 30U);
    EXPECT_EQ(shows, expectedShows) << genre;
  }
  EXPECT_TRUE(store().read().getMoviesByGenre("drama").empty());
  EXPECT_TRUE(store().read().getShowsByGenre("Nothing").empty());

  // Names compare exactly; a genre without titles of a kind lists none of it.
  for (const std::string genre : {"rock", "Rock ", "Nothing"}) {
    EXPECT_TRUE(store().read().getSongsByGenre(genre).empty()) << genre;
    EXPECT_TRUE(store().read().getArtistsByGenre(genre).empty()) << genre;
    EXPECT_TRUE(store().read().getAlbumsByGenre(genre).empty()) << genre;
  }
  EXPECT_TRUE(store().read().getMoviesByGenre("Jazz").empty());
  // All 101 Jazz songs are by one artist, who must be listed once and not once per song.
  EXPECT_EQ(store().read().getArtistsByGenre("Jazz"), (std::vector<ArtistByGenre>{{4, "Lone"}}));

  // The three music lists read at once are the lists read one by one, side by side or not.
  for (const std::string genre : {"Rock", "Jazz", "Nothing"}) {
    const auto expectedSongs = store().read().getSongsByGenre(genre);
    const auto expectedArtists = store().read().getArtistsByGenre(genre);
    const auto expectedAlbums = store().read().getAlbumsByGenre(genre);
    // Covers both ways in: the call on the store itself, and the one on a read handle that is
    // already open.
    for (const GenreMusic& music : {store().readMusicOfGenre(genre), store().read().getMusicByGenre(genre)}) {
      EXPECT_EQ(music.songs, expectedSongs) << genre;
      EXPECT_EQ(music.artists, expectedArtists) << genre;
      EXPECT_EQ(music.albums, expectedAlbums) << genre;
    }
    // The variable is not used again, but it has to live until the end of the block: it keeps a
    // read connection taken while the next call runs.
    auto held = store().read();  // read one after another on the held connection
    EXPECT_EQ(store().readMusicOfGenre(genre).albums, expectedAlbums) << genre;
  }
  EXPECT_EQ(store().read().getAlbumsByGenre("Jazz"), (std::vector<AlbumByGenre>{{7, "Solo", "Lone"}}));
}

}  // namespace
}  // namespace marquelle::testing
