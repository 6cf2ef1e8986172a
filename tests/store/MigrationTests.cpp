/*
 * Drives SQLiteDataStore::initialize() over SQLite files that start empty or are hand-built at a
 * chosen user_version, then checks the schema, rows, errors and log messages that result. The
 * fixture and the code under test share nothing but the file at one path: prepare() writes tables
 * and a version number, initialize() runs the store on that file, and raw() opens it again for
 * inspection. The version number alone selects the starting point, so several tests stamp an old
 * schema with a number of their own choosing. Paths that complete a migration are measured against
 * the same end state, version 17 with 22 tables and 44 indexes. Failing paths must leave the
 * stored version as it was.
 */
#include "support/LogCapture.h"
#include "StoreTestSupport.h"

#include "store/DatabaseMigrator.h"

namespace marquelle::testing {
namespace {

// The library as a file of schema version 9 held it: no person or cast metadata, no Blu-ray
// playlist, no keyword or embedding tables, no vote/runtime/metadata columns, and watch_history in
// place of play_history.
constexpr const char* kVersion9Schema = R"(
CREATE TABLE movies (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, year INTEGER, tmdb_id TEXT,
  omdb_id TEXT, poster_url TEXT, backdrop_url TEXT, rotten_tomatoes_score INTEGER, rating TEXT, overview TEXT,
  created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL);
CREATE INDEX idx_movies_title ON movies(title);
CREATE INDEX idx_movies_year ON movies(year);
CREATE UNIQUE INDEX idx_movies_tmdb_id_unique ON movies(tmdb_id) WHERE tmdb_id IS NOT NULL;
CREATE TABLE shows (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, tmdb_id TEXT, omdb_id TEXT,
  poster_url TEXT, backdrop_url TEXT, rating TEXT, overview TEXT, created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL);
CREATE INDEX idx_shows_title ON shows(title);
CREATE UNIQUE INDEX idx_shows_tmdb_id_unique ON shows(tmdb_id) WHERE tmdb_id IS NOT NULL;
CREATE TABLE episodes (id INTEGER PRIMARY KEY AUTOINCREMENT, show_id INTEGER NOT NULL, season_number INTEGER NOT NULL,
  episode_number INTEGER NOT NULL, title TEXT, duration_seconds REAL, overview TEXT, created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL, FOREIGN KEY (show_id) REFERENCES shows(id) ON DELETE CASCADE);
CREATE INDEX idx_episodes_show_id ON episodes(show_id);
CREATE UNIQUE INDEX idx_episodes_unique ON episodes(show_id, season_number, episode_number);
CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE, duration_seconds REAL,
  file_size_bytes INTEGER, file_modification_date REAL, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL);
CREATE TABLE movie_files (movie_id INTEGER NOT NULL, file_id INTEGER NOT NULL, PRIMARY KEY (movie_id, file_id),
  FOREIGN KEY (movie_id) REFERENCES movies(id) ON DELETE CASCADE, FOREIGN KEY (file_id) REFERENCES files(id) ON DELETE CASCADE);
CREATE INDEX idx_movie_files_movie_id ON movie_files(movie_id);
CREATE INDEX idx_movie_files_file_id ON movie_files(file_id);
CREATE TABLE episode_files (episode_id INTEGER NOT NULL, file_id INTEGER NOT NULL, PRIMARY KEY (episode_id, file_id),
  FOREIGN KEY (episode_id) REFERENCES episodes(id) ON DELETE CASCADE, FOREIGN KEY (file_id) REFERENCES files(id) ON DELETE CASCADE);
CREATE INDEX idx_episode_files_episode_id ON episode_files(episode_id);
CREATE INDEX idx_episode_files_file_id ON episode_files(file_id);
CREATE TABLE genres (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE);
CREATE TABLE people (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE);
CREATE TABLE movie_genres (movie_id INTEGER NOT NULL, genre_id INTEGER NOT NULL, PRIMARY KEY (movie_id, genre_id),
  FOREIGN KEY (movie_id) REFERENCES movies(id) ON DELETE CASCADE, FOREIGN KEY (genre_id) REFERENCES genres(id) ON DELETE CASCADE);
CREATE INDEX idx_movie_genres_movie_id ON movie_genres(movie_id);
CREATE INDEX idx_movie_genres_genre_id ON movie_genres(genre_id);
CREATE TABLE movie_people (movie_id INTEGER NOT NULL, person_id INTEGER NOT NULL, role TEXT DEFAULT 'cast',
  PRIMARY KEY (movie_id, person_id, role), FOREIGN KEY (movie_id) REFERENCES movies(id) ON DELETE CASCADE,
  FOREIGN KEY (person_id) REFERENCES people(id) ON DELETE CASCADE);
CREATE INDEX idx_movie_people_movie_id ON movie_people(movie_id);
CREATE INDEX idx_movie_people_person_id ON movie_people(person_id);
CREATE INDEX idx_movie_people_movie_role ON movie_people(movie_id, role);
CREATE TABLE show_genres (show_id INTEGER NOT NULL, genre_id INTEGER NOT NULL, PRIMARY KEY (show_id, genre_id),
  FOREIGN KEY (show_id) REFERENCES shows(id) ON DELETE CASCADE, FOREIGN KEY (genre_id) REFERENCES genres(id) ON DELETE CASCADE);
CREATE INDEX idx_show_genres_show_id ON show_genres(show_id);
CREATE INDEX idx_show_genres_genre_id ON show_genres(genre_id);
CREATE TABLE show_people (show_id INTEGER NOT NULL, person_id INTEGER NOT NULL, role TEXT DEFAULT 'cast',
  PRIMARY KEY (show_id, person_id, role), FOREIGN KEY (show_id) REFERENCES shows(id) ON DELETE CASCADE,
  FOREIGN KEY (person_id) REFERENCES people(id) ON DELETE CASCADE);
CREATE INDEX idx_show_people_show_id ON show_people(show_id);
CREATE INDEX idx_show_people_person_id ON show_people(person_id);
CREATE INDEX idx_show_people_show_role ON show_people(show_id, role);
CREATE TABLE artists (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, musicbrainz_id TEXT, art_url TEXT,
  created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL);
CREATE UNIQUE INDEX idx_artists_name ON artists(name);
CREATE UNIQUE INDEX idx_artists_musicbrainz_id ON artists(musicbrainz_id) WHERE musicbrainz_id IS NOT NULL;
CREATE TABLE albums (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL,
  artist_id INTEGER NOT NULL REFERENCES artists(id) ON DELETE CASCADE, year INTEGER, musicbrainz_id TEXT, art_url TEXT,
  created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL);
CREATE INDEX idx_albums_artist_id ON albums(artist_id);
CREATE UNIQUE INDEX idx_albums_artist_title ON albums(artist_id, title);
CREATE UNIQUE INDEX idx_albums_musicbrainz_id ON albums(musicbrainz_id) WHERE musicbrainz_id IS NOT NULL;
CREATE TABLE songs (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL,
  album_id INTEGER NOT NULL REFERENCES albums(id) ON DELETE CASCADE,
  artist_id INTEGER NOT NULL REFERENCES artists(id) ON DELETE CASCADE, track_number INTEGER, disc_number INTEGER,
  duration_seconds REAL, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL);
CREATE INDEX idx_songs_album_id ON songs(album_id);
CREATE INDEX idx_songs_artist_id ON songs(artist_id);
CREATE TABLE song_files (song_id INTEGER NOT NULL REFERENCES songs(id) ON DELETE CASCADE,
  file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE, PRIMARY KEY (song_id, file_id));
CREATE INDEX idx_song_files_song_id ON song_files(song_id);
CREATE INDEX idx_song_files_file_id ON song_files(file_id);
CREATE TABLE song_genres (song_id INTEGER NOT NULL REFERENCES songs(id) ON DELETE CASCADE,
  genre_id INTEGER NOT NULL REFERENCES genres(id) ON DELETE CASCADE, PRIMARY KEY (song_id, genre_id));
CREATE INDEX idx_song_genres_song_id ON song_genres(song_id);
CREATE INDEX idx_song_genres_genre_id ON song_genres(genre_id);
CREATE TABLE watch_history (id INTEGER PRIMARY KEY AUTOINCREMENT, client_id TEXT, file_path TEXT, watched_at DATETIME);
INSERT INTO watch_history (client_id, file_path, watched_at) VALUES ('c', '/a.mkv', 1);
INSERT INTO movies (title, year, created_at, updated_at) VALUES ('Harbour Lights', 1987, 1700000000.5, 1700000000.5);
INSERT INTO people (name) VALUES ('Ada Stone');
)";

// What steps 10 to 12 added, to build a version-12 file from the version-9 one.
constexpr const char* kSteps10To12 = R"(
ALTER TABLE people ADD COLUMN photo_url TEXT;
ALTER TABLE people ADD COLUMN external_id TEXT;
ALTER TABLE people ADD COLUMN external_source TEXT;
CREATE INDEX idx_people_external_id ON people(external_id);
ALTER TABLE movie_people ADD COLUMN character_name TEXT;
ALTER TABLE movie_people ADD COLUMN cast_order INTEGER;
ALTER TABLE show_people ADD COLUMN character_name TEXT;
ALTER TABLE show_people ADD COLUMN cast_order INTEGER;
ALTER TABLE files ADD COLUMN bluray_playlist INTEGER;
)";

// Holds the steps shared by the tests. A log test must create its LogCapture after prepare() and
// before initialize(), so that the captured lines come from the run being checked.
class Migration : public ::testing::Test {
 protected:
  // Works out the path but puts no schema there. A test that calls initialize() without prepare()
  // therefore exercises the fresh-file case.
  void SetUp() override { path_ = libraryPath(home_); }

  // Builds a new RawDatabase for each call. In raw().userVersion() it lives until the end of that
  // statement, while tests that make several checks keep one in a local variable.
  RawDatabase raw() { return RawDatabase(path_); }
  // Runs the script first and stamps the version last. The two are independent: nothing checks
  // that the tables match the number, which lets one test present the version-9 schema as version
  // 7 and another use -1. The number given here is the one the migrator reports as the current
  // version.
  void prepare(const std::string& script, std::int64_t version) {
    auto db = raw();
    db.script(script);
    db.exec("PRAGMA user_version = " + std::to_string(version));
  }
  // The store is local, so it is destroyed before the caller goes on to look at the file. An
  // exception from the store passes straight through, which initializeFails() relies on.
  void initialize() {
    SQLiteDataStore store(path_.string());
    store.initialize();
  }
  // Hands back the error as a value, so a test can check its code and text and then open the file
  // to see what the failed run left behind.
  DataStoreError initializeFails() {
    return expectStoreError([&] { initialize(); });
  }

  // path_ is derived from home_ in SetUp(), so home_ has to stay alive for as long as the library
  // file is in use. GoogleTest builds a new fixture object for each test, so no file state carries
  // over through these members.
  TempHome home_;
  std::filesystem::path path_;
};

// The messages of the migrator, in the order it logged them.
std::vector<std::string> migratorMessages(const LogCapture& logs) {
  // Cuts off everything up to and including the first arrow and its space, so a line ending in "→
  // Applying migration v8" becomes "Applying migration v8". The tests can then compare whole
  // messages without depending on the prefix.
  std::vector<std::string> messages;
  for (const auto& line : logs.fromCategory("DatabaseMigrator")) {
    // The arrow takes several bytes in UTF-8, so the cut uses the size of the same literal and not
    // a count of visible characters. A line without an arrow is kept whole, so it still shows up
    // in an exact comparison instead of vanishing.
    const auto arrow = line.find("\u2192 ");
    messages.push_back(arrow == std::string::npos ? line : line.substr(arrow + std::string("\u2192 ").size()));
  }
  return messages;
}

// A new SQLite file reports user_version 0, and with no tables in it the schema is created
// directly at 17. Comparing the complete list, not just looking for single messages, is what
// proves that no migration step was logged.
TEST_F(Migration, FreshFileLogsSchemaCreationAndNoSteps) {
  LogCapture logs;
  initialize();
  EXPECT_EQ(migratorMessages(logs),
            (std::vector<std::string>{"Current database version: 0, target version: 17",
                                      "Fresh database, creating schema...", "Successfully created all tables and indexes",
                                      "Schema created at version 17"}));
  EXPECT_TRUE(logs.contains("Database initialized successfully"));
}

// Stamps the version-9 schema as version 7. Steps 8 and 9 therefore run against tables that
// already have their version-9 form, and the real changes start with step 10.
TEST_F(Migration, StepsLogTheirProgressAndOldStepsWarn) {
  prepare(kVersion9Schema, 7);
  LogCapture logs;
  initialize();
  const auto messages = migratorMessages(logs);
  // Step 8 logs its start, a warning and its success, in that order. The exact comparison stops at
  // the start of step 9; later messages are checked one by one below, so extra lines between them
  // do not break the test.
  const std::vector<std::string> start{"Current database version: 7, target version: 17",
                                       "Running migrations from version 7 to 17", "Applying migration v8",
                                       "Unexpected migration version 8 -- database should already be at v9 or higher",
                                       "Successfully applied migration v8", "Applying migration v9"};
  // Has to be an ASSERT: with fewer messages than expected, begin() + start.size() on the next
  // line would run past the end of the vector.
  ASSERT_GE(messages.size(), start.size());
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + start.size()), start);
  // Expects a count of exactly one, so a step that ran twice fails the test just as a missing step
  // does. The relative order of these messages is not checked.
  for (const char* text : {"Successfully added person metadata columns to people table",
                           "Successfully added cast metadata columns to movie_people and show_people tables",
                           "Successfully added bluray_playlist column to files table",
                           "Successfully created recommendation engine tables and columns",
                           "Successfully replaced watch_history with play_history",
                           "Successfully collapsed music play history to one entry per album",
                           "Successfully fixed album collapse index to not require artist_id",
                           "Successfully added search indexes for titles, overviews and songs",
                           "Successfully applied migration v17"}) {
    EXPECT_EQ(std::count(messages.begin(), messages.end(), text), 1) << text;
  }
  EXPECT_EQ(messages.back(), "All migrations completed successfully");

  // Without the clear, the messages of the first run would still be in the capture and the exact
  // comparison could not match. The second run reads version 17 from the file, which shows that
  // the first one recorded its result.
  logs.clear();
  initialize();
  EXPECT_EQ(migratorMessages(logs), (std::vector<std::string>{"Current database version: 17, target version: 17",
                                                              "Database is up to date"}));
}

// Covers version 0 with tables already present, as opposed to an empty file. The file is completed
// by creating what is missing, not by running steps: movies does not gain vote_average,
// runtime_minutes or metadata_version, although the file ends at version 17.
TEST_F(Migration, VersionZeroFileKeepsItsTablesAndGetsTheMissingOnes) {
  prepare(
      "CREATE TABLE movies (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, year INTEGER, tmdb_id TEXT,"
      "  created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL);"
      "CREATE TABLE genres (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE);"
      "INSERT INTO genres (name) VALUES ('Drama');",
      0);
  initialize();
  auto db = raw();
  EXPECT_EQ(db.userVersion(), 17);
  // The count includes the two tables that were there before, movies and genres, so 20 are new.
  EXPECT_EQ(db.tables().size(), 22U);
  // The full index count is reached even though movies is the reduced table. Its title, year and
  // tmdb_id columns are needed here, because the movie indexes listed in kVersion9Schema are built
  // on them.
  EXPECT_EQ(db.indexes().size(), 44U);
  EXPECT_EQ(db.columns("movies"),
            (std::vector<std::string>{"id", "title", "year", "tmdb_id", "created_at", "updated_at"}))
      << "an existing table is left exactly as it is";
  EXPECT_EQ(db.texts("SELECT name FROM genres"), std::vector<std::string>{"Drama"});
}

// The main upgrade path: a schema and a version number that agree, with one row each in movies,
// people and watch_history to show what is kept and what is dropped.
TEST_F(Migration, VersionNineRunsStepsTenToSeventeen) {
  prepare(kVersion9Schema, 9);
  initialize();
  auto db = raw();
  EXPECT_EQ(db.userVersion(), 17);
  // The old schema has 18 tables. Replacing watch_history with play_history leaves 18, and
  // keywords, movie_keywords, show_keywords and media_embeddings bring the total to 22.
  EXPECT_EQ(db.tables().size(), 22U);
  // The old schema names 32 indexes and steps 10 to 12 add one more, with the rest coming from
  // later steps. The indexes SQLite makes by itself for UNIQUE and composite primary keys are not
  // part of this number.
  EXPECT_EQ(db.indexes().size(), 44U);
  // ALTER TABLE ADD COLUMN appends at the end of a table, so the column order records the order in
  // which the steps ran. That is why this and the following checks compare positions and not just
  // names.
  EXPECT_EQ(db.columns("people"),
            (std::vector<std::string>{"id", "name", "photo_url", "external_id", "external_source"}));
  EXPECT_EQ(db.columns("movie_people"),
            (std::vector<std::string>{"movie_id", "person_id", "role", "character_name", "cast_order"}));
  EXPECT_EQ(db.columns("files").back(), "bluray_playlist");
  const auto movieColumns = db.columns("movies");
  EXPECT_EQ(std::vector<std::string>(movieColumns.end() - 3, movieColumns.end()),
            (std::vector<std::string>{"vote_average", "runtime_minutes", "metadata_version"}));
  const auto showColumns = db.columns("shows");
  EXPECT_EQ(std::vector<std::string>(showColumns.end() - 2, showColumns.end()),
            (std::vector<std::string>{"vote_average", "metadata_version"}));
  const auto tables = db.tables();
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "watch_history"), 0) << "dropped with its rows";
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "play_history"), 1);
  // The one watch_history row from the prepared file is not carried over, so the new table starts
  // empty.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM play_history"), 0);

  // Rows of the older version survive, and read back through the store with their new defaults.
  SQLiteDataStore store(path_.string());
  // This is a second initialize() on the same file, now at version 17, so the rows are read from
  // the migrated file without further steps.
  store.initialize();
  const auto film = store.read().findMovieByExactTitleAndYear("Harbour Lights", 1987);
  // Stops the test when the film is not found, since the checks below dereference the optional.
  ASSERT_TRUE(film.has_value());
  EXPECT_EQ(film->metadataVersion, 0);
  // The half second is deliberate test data: 1700000000.5 is exactly representable as a double, so
  // an exact comparison works, and a conversion that dropped fractions would fail it.
  EXPECT_EQ(film->createdAt, timestampFromSeconds(1700000000.5));
}

// As in the version-7 case, the tables are already those of version 9, so the early steps have
// nothing to add. Checked here is the end result alone; the wording of a warning is covered by
// StepsLogTheirProgressAndOldStepsWarn.
TEST_F(Migration, VersionFiveWarnsThroughStepsSixToNineThenMigrates) {
  prepare(kVersion9Schema, 5);
  initialize();
  EXPECT_EQ(raw().userVersion(), 17);
  EXPECT_EQ(raw().indexes().size(), 44U);
}

// Tries the target version itself and one above it. The unrelated table makes any schema work
// visible: had anything been created, it would appear next to it in tables().
TEST_F(Migration, CurrentOrNewerVersionsAreLeftAlone) {
  for (std::int64_t version : {17, 20}) {
    SCOPED_TRACE(version);
    // The second pass needs a new file, because its CREATE TABLE would fail on the table left by
    // the first. The db of the previous pass has gone out of scope by then.
    std::filesystem::remove(path_);
    prepare("CREATE TABLE unrelated (x INTEGER);", version);
    initialize();
    auto db = raw();
    EXPECT_EQ(db.userVersion(), version);
    EXPECT_EQ(db.tables(), std::vector<std::string>{"unrelated"}) << "nothing is executed";
  }
}

// Steps start at the stored version plus one, so -1 leads to step 0, which does not exist. This is
// why the error names 0 and not the number in the file.
TEST_F(Migration, NegativeVersionFailsOnStepZeroAndKeepsItsVersion) {
  prepare("CREATE TABLE unrelated (x INTEGER);", -1);
  LogCapture logs;
  const auto error = initializeFails();
  EXPECT_EQ(error.code(), DataStoreErrorCode::migrationFailed);
  EXPECT_EQ(std::string(error.what()), "Migration failed: Unknown migration version: 0");
  // The logged line is the text of what() behind a prefix of its own, so the same failure can be
  // found both in the log and in the error.
  EXPECT_TRUE(logs.contains("Database initialization failed: Migration failed: Unknown migration version: 0"));
  EXPECT_EQ(raw().userVersion(), -1);
}

TEST_F(Migration, HalfAppliedStepThirteenFromAnOlderProgramFailsAgainAndStaysAtTwelve) {
  // An older program ran step 13 up to its first ALTER TABLE and recorded nothing.
  prepare(std::string(kVersion9Schema) + kSteps10To12 +
              "CREATE TABLE keywords (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, "
              "tmdb_id INTEGER UNIQUE);"
              "ALTER TABLE movies ADD COLUMN vote_average REAL;",
          12);
  // The failure comes from the column, not from the keywords table that is also already there, so
  // step 13 gets past an existing keywords table before it stops at vote_average.
  const auto error = initializeFails();
  EXPECT_EQ(error.code(), DataStoreErrorCode::migrationFailed);
  // rfind with position 0 can match only at the very start, so this tests for a prefix. Whatever
  // follows the duplicate column name is left open and printed if the check fails.
  EXPECT_EQ(error.message().rfind("Migration v13 failed: duplicate column name: vote_average", 0), 0U)
      << error.message();
  auto db = raw();
  // The version stays at 12, so the next start tries step 13 again and meets the same column.
  EXPECT_EQ(db.userVersion(), 12);
  const auto tables = db.tables();
  // Looks at movie_keywords and not at keywords, because keywords was in the prepared file and
  // would be present with or without a rollback.
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "movie_keywords"), 0)
      << "the step's own statements were rolled back";
}

TEST_F(Migration, AStepThatFailsHalfWayIsRolledBackAndCanRunAgain) {
  // shows already carries vote_average, so step 13 fails at its fourth ALTER TABLE.
  prepare(std::string(kVersion9Schema) + kSteps10To12 + "ALTER TABLE shows ADD COLUMN vote_average REAL;", 12);
  // Step 13 adds three columns to movies before it reaches shows, so three ALTER TABLEs have
  // succeeded when the fourth meets the duplicate.
  const auto error = initializeFails();
  EXPECT_EQ(error.message().rfind("Migration v13 failed: duplicate column name: vote_average", 0), 0U)
      << error.message();
  auto db = raw();
  EXPECT_EQ(db.userVersion(), 12);
  const auto movieColumns = db.columns("movies");
  // metadata_version is the last of the three movie columns, the one added just before the failing
  // statement. Its absence shows that changes to existing tables are undone along with new ones.
  EXPECT_EQ(std::count(movieColumns.begin(), movieColumns.end(), "metadata_version"), 0)
      << "the ALTER TABLEs before the failure are undone";
  const auto tables = db.tables();
  // Unlike in the previous test, the prepared file had no keywords table, so finding none shows
  // that the step's CREATE TABLE was undone too.
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "keywords"), 0);

  // Once the obstacle is gone the same step runs through.
  db.exec("ALTER TABLE shows DROP COLUMN vote_average");
  // Works only because the rollback was complete: a leftover movies.vote_average would stop step
  // 13 again with the same duplicate column error.
  initialize();
  EXPECT_EQ(raw().userVersion(), 17);
  EXPECT_EQ(raw().indexes().size(), 44U);
}

TEST_F(Migration, MusicHistoryCollapsesToOneRowPerClientAndAlbumEvenOnTies) {
  // A version-14 file whose play_history came without the album index (an older step 14), so it
  // holds several music rows per album, two of them tied on the latest time.
  prepare(std::string(kVersion9Schema) + kSteps10To12 +
              "DROP TABLE watch_history;"
              "CREATE TABLE play_history (id INTEGER PRIMARY KEY AUTOINCREMENT, client_id TEXT NOT NULL,"
              "  media_type TEXT NOT NULL, file_path TEXT NOT NULL, offset_seconds REAL NOT NULL DEFAULT 0,"
              "  played_at DATETIME NOT NULL, movie_id INTEGER, show_id INTEGER, episode_id INTEGER,"
              "  artist_id INTEGER, album_id INTEGER, song_id INTEGER, UNIQUE (client_id, file_path));"
              "INSERT INTO play_history (client_id, media_type, file_path, played_at, artist_id, album_id) VALUES"
              "  ('A', 'music', '/m/1.mp3', 100, 5, 1),"
              "  ('A', 'music', '/m/2.mp3', 200.5, 5, 1),"
              "  ('A', 'music', '/m/3.mp3', 200.5, 5, 1),"   // tie with the row before
              "  ('A', 'music', '/m/4.mp3', 50, NULL, 2),"
              "  ('A', 'music', '/m/5.mp3', 60, NULL, 2),"    // no artist: only step 16 collapses these
              "  ('A', 'music', '/m/6.mp3', 70, 6, 2),"       // another artist on album 2, newest
              "  ('B', 'music', '/m/1.mp3', 10, 5, 1),"
              "  ('A', 'movie', '/v/1.mkv', 5, NULL, 1),"
              "  ('A', 'movie', '/v/2.mkv', 6, NULL, 1);",
          14);
  // Make the file a genuine version 14 apart from the history: step 13's tables and columns.
  raw().script(
      "CREATE TABLE keywords (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, tmdb_id INTEGER UNIQUE);"
      "CREATE INDEX idx_keywords_tmdb_id ON keywords(tmdb_id) WHERE tmdb_id IS NOT NULL;"
      "CREATE TABLE movie_keywords (movie_id INTEGER NOT NULL, keyword_id INTEGER NOT NULL, PRIMARY KEY (movie_id, keyword_id));"
      "CREATE INDEX idx_movie_keywords_movie_id ON movie_keywords(movie_id);"
      "CREATE INDEX idx_movie_keywords_keyword_id ON movie_keywords(keyword_id);"
      "CREATE TABLE show_keywords (show_id INTEGER NOT NULL, keyword_id INTEGER NOT NULL, PRIMARY KEY (show_id, keyword_id));"
      "CREATE INDEX idx_show_keywords_show_id ON show_keywords(show_id);"
      "CREATE INDEX idx_show_keywords_keyword_id ON show_keywords(keyword_id);"
      "CREATE TABLE media_embeddings (id INTEGER PRIMARY KEY AUTOINCREMENT, media_type TEXT NOT NULL,"
      "  media_id INTEGER NOT NULL, embedding BLOB NOT NULL, model_version TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
      "CREATE UNIQUE INDEX idx_media_embeddings_type_id ON media_embeddings(media_type, media_id);"
      "ALTER TABLE movies ADD COLUMN vote_average REAL;"
      "ALTER TABLE movies ADD COLUMN runtime_minutes INTEGER;"
      "ALTER TABLE movies ADD COLUMN metadata_version INTEGER NOT NULL DEFAULT 0;"
      "ALTER TABLE shows ADD COLUMN vote_average REAL;"
      "ALTER TABLE shows ADD COLUMN metadata_version INTEGER NOT NULL DEFAULT 0;"
      "CREATE INDEX idx_play_history_client_played_at ON play_history(client_id, played_at DESC);"
      "CREATE INDEX idx_play_history_client_media_played_at ON play_history(client_id, media_type, played_at DESC);");

  // The file is stamped 14, so steps 15 to 17 run. Step 13 must not run here, since its columns
  // were added by hand above and would be reported as duplicates.
  initialize();
  auto db = raw();
  EXPECT_EQ(db.userVersion(), 17);
  // For client A, album 1 keeps /m/3.mp3: it ties with /m/2.mp3 at 200.5 and the higher id wins.
  // Album 2 keeps /m/6.mp3, since 70 is later than 50 and 60 and the artist no longer counts.
  // Client B keeps its own row for album 1. Both movie rows survive despite sharing album_id 1, so
  // the collapse is limited to music. Ordering by id works because the survivors keep their
  // original rows.
  EXPECT_EQ(db.texts("SELECT client_id || ' ' || media_type || ' ' || file_path FROM play_history ORDER BY id"),
            (std::vector<std::string>{"A music /m/3.mp3", "A music /m/6.mp3", "B music /m/1.mp3",
                                      "A movie /v/1.mkv", "A movie /v/2.mkv"}));
  // Searching for the two columns with their parentheses rules out an index that still has
  // artist_id in its list.
  EXPECT_NE(db.indexSql("idx_play_history_client_album").find("(client_id, album_id)"), std::string::npos);
  // The prepared file has 41 named indexes: 32 from version 9, one from steps 10 to 12, six from
  // step 13 and two on play_history. Steps 15 to 17 therefore add three, the album index among
  // them.
  EXPECT_EQ(db.indexes().size(), 44U);
}

TEST_F(Migration, DeletingAShowOrAnArtistCascadesButLeavesHistoryAndEmbeddings) {
  initialize();
  // The deletes run in this connection, and SQLite enforces foreign keys per connection. The
  // cascades checked below therefore happen only if RawDatabase has enforcement switched on.
  raw().script(
      "INSERT INTO shows (title, created_at, updated_at) VALUES ('S', 1, 1);"
      "INSERT INTO episodes (show_id, season_number, episode_number, created_at, updated_at) VALUES (1, 1, 1, 1, 1);"
      "INSERT INTO files (path, created_at, updated_at) VALUES ('/e.mkv', 1, 1), ('/s.mp3', 1, 1);"
      "INSERT INTO episode_files VALUES (1, 1);"
      "INSERT INTO genres (name) VALUES ('Drama');"
      "INSERT INTO show_genres VALUES (1, 1);"
      "INSERT INTO people (name) VALUES ('P');"
      "INSERT INTO show_people (show_id, person_id) VALUES (1, 1);"
      "INSERT INTO keywords (name) VALUES ('k');"
      "INSERT INTO show_keywords VALUES (1, 1);"
      "INSERT INTO artists (name, created_at, updated_at) VALUES ('Ar', 1, 1);"
      "INSERT INTO albums (title, artist_id, created_at, updated_at) VALUES ('Al', 1, 1, 1);"
      "INSERT INTO songs (title, album_id, artist_id, created_at, updated_at) VALUES ('So', 1, 1, 1, 1);"
      "INSERT INTO song_files VALUES (1, 2);"
      "INSERT INTO song_genres VALUES (1, 1);"
      "INSERT INTO play_history (client_id, media_type, file_path, played_at, show_id, episode_id) "
      "  VALUES ('c', 'episode', '/e.mkv', 1, 1, 1);"
      "INSERT INTO media_embeddings (media_type, media_id, embedding) VALUES ('show', 1, x'00');"
      "DELETE FROM shows;"
      "DELETE FROM artists;");
  auto db = raw();
  // Some of these go in more than one hop: deleting the artist removes the album, then the song,
  // then its song_files and song_genres rows. A missing ON DELETE CASCADE anywhere in the chain
  // would leave a row behind or make the delete fail.
  for (const char* table : {"episodes", "episode_files", "show_genres", "show_people", "show_keywords", "albums",
                            "songs", "song_files", "song_genres"}) {
    EXPECT_EQ(db.integer(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // Genres, people and keywords are on the referenced side of the link tables, so losing a link
  // does not touch them. The history and embedding rows still carry the id of the deleted show, so
  // code reading them must expect ids without a matching show.
  for (const char* table : {"play_history", "media_embeddings", "genres", "people", "keywords"}) {
    EXPECT_EQ(db.integer(std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
  }
  // Both file rows remain although nothing links to them any more, because the cascade removes the
  // link rows and not the files they point to.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM files"), 2);
}

}  // namespace
}  // namespace marquelle::testing
