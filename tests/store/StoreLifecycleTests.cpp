/*
 * Covers the store as a whole: the text of its errors, opening and initialising the database file,
 * the queries that span the library, and use from several threads. The lifecycle tests build
 * SQLiteDataStore themselves on a path in a temporary home, because they check what happens
 * before, during and after initialize(). The LibraryQueries tests start from the fixture's store
 * and mostly add or drop rows and tables by direct SQL, so that the queries are judged apart from
 * the store's own write calls.
 */
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "StoreTestSupport.h"

namespace marquelle::testing {
namespace {

// Compared element by element with the tables found in a new database, so both content and order
// count. Names are in byte order, where an underscore sorts before letters: episode_files comes
// before episodes. A new table has to be entered at its place. The search tables are virtual and
// are checked separately.
const std::vector<std::string> kTables = {
    "albums",       "artists",       "episode_files", "episodes",       "files",          "genres",
    "keywords",     "media_embeddings", "movie_files", "movie_genres",  "movie_keywords", "movie_people",
    "movies",       "people",        "play_history",  "show_genres",    "show_keywords",  "show_people",
    "shows",        "song_files",    "song_genres",   "songs"};

// what() is meant for display and carries the prefix of its code, while message() returns just
// what was passed in. With an empty message the prefix stays whole, including its trailing space.
TEST(DataStoreErrorText, IsTheFixedTextImmediatelyFollowedByTheMessage) {
  const struct {
    DataStoreErrorCode code;
    std::string message;
    std::string expected;
  } cases[] = {
      {DataStoreErrorCode::connectionFailed, "x", "Connection failed: x"},
      {DataStoreErrorCode::queryFailed, "Failed to get library stats: disk I/O error",
       "Query failed: Failed to get library stats: disk I/O error"},
      {DataStoreErrorCode::invalidData, "", "Invalid data: "},
      {DataStoreErrorCode::migrationFailed, "Unknown migration version: 0",
       "Migration failed: Unknown migration version: 0"},
  };
  for (const auto& c : cases) {
    const DataStoreError error(c.code, c.message);
    EXPECT_EQ(std::string(error.what()), c.expected);
    EXPECT_EQ(error.message(), c.message);
  }
}

TEST(SQLiteDataStoreLifecycle, PathInMissingFolderFailsToConnect) {
  TempHome home;
  // SQLite can create a missing file but not a missing folder, so opening this path has to fail.
  const auto path = (home.root() / "no-such-folder" / "media.db").string();
  const auto error = expectStoreError([&] { SQLiteDataStore store(path); });
  EXPECT_EQ(error.code(), DataStoreErrorCode::connectionFailed);
  // Only the start is compared exactly; SQLite's own reason follows and is looked for separately.
  const std::string prefix = "Connection failed: Failed to connect to database at " + path + ": ";
  EXPECT_EQ(std::string(error.what()).substr(0, prefix.size()), prefix);
  EXPECT_NE(std::string(error.what()).find("unable to open database file"), std::string::npos) << error.what();
}

TEST(SQLiteDataStoreLifecycle, FreshFileGetsTheWholeSchemaAtVersion17) {
  TempHome home;
  const auto path = libraryPath(home);
  {
    // The inner block ends the store's life before the schema is examined, so the checks after it
    // see what was left on disk.
    SQLiteDataStore store(path.string());
    EXPECT_TRUE(std::filesystem::exists(path)) << "the file is created when it does not exist";
    // SQLite reports user_version 0 for a database that has never set it, so 0 shows that the
    // constructor has not applied the schema yet.
    EXPECT_EQ(RawDatabase(path).userVersion(), 0) << "construction executes nothing";
    store.initialize();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions; 0600 is read and write for the
    // owner and nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600) << "the library is private";
    const auto wal = path.string() + "-wal";
    // The write-ahead log need not exist at this moment, so its mode is checked only when it does.
    // It can hold library data too and needs the same protection.
    if (::stat(wal.c_str(), &info) == 0) {
      EXPECT_EQ(info.st_mode & 0777, 0600);
    }
  }
  RawDatabase db(path);
  EXPECT_EQ(db.userVersion(), 17);
  EXPECT_EQ(db.tables(), kTables);
  EXPECT_EQ(db.virtualTables(),
            (std::vector<std::string>{"episode_search", "movie_search", "show_search", "song_search"}));
  // Four search tables with three triggers each make 12.
  EXPECT_EQ(db.triggers().size(), 12U) << "insert, update and delete for each search index";
  const auto indexes = db.indexes();
  // A bare count catches any index added or lost, and has to change together with the schema. The
  // names below then say which of the listed ones is missing.
  EXPECT_EQ(indexes.size(), 44U);
  for (const char* name : {"idx_movies_tmdb_id_unique", "idx_people_external_id", "idx_keywords_tmdb_id",
                           "idx_media_embeddings_type_id", "idx_albums_artist_title",
                           "idx_play_history_client_media_played_at", "idx_play_history_client_album"}) {
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), name), indexes.end()) << name;
  }
  // Columns are compared in table order, so adding one in a different position also fails.
  EXPECT_EQ(db.columns("movies"),
            (std::vector<std::string>{"id", "title", "year", "tmdb_id", "omdb_id", "poster_url", "backdrop_url",
                                      "rotten_tomatoes_score", "rating", "overview", "vote_average",
                                      "runtime_minutes", "metadata_version", "created_at", "updated_at"}));
  EXPECT_EQ(db.columns("play_history"),
            (std::vector<std::string>{"id", "client_id", "media_type", "file_path", "offset_seconds", "played_at",
                                      "movie_id", "show_id", "episode_id", "artist_id", "album_id", "song_id"}));
  // The order inside a composite index matters: with client_id first it can serve look-ups by
  // client alone, which the reverse order could not do directly.
  EXPECT_NE(db.indexSql("idx_play_history_client_album").find("(client_id, album_id)"), std::string::npos);
}

TEST(SQLiteDataStoreLifecycle, SecondInitializeAndReopenKeepEverything) {
  TempHome home;
  const auto path = libraryPath(home);
  {
    SQLiteDataStore store(path.string());
    store.initialize();
    // Running initialize() again on a current database must succeed and leave it as it is.
    store.initialize();
    RawDatabase(path).exec(
        "INSERT INTO movies (title, created_at, updated_at) VALUES ('Harbour Lights', 1.5, 1.5)");
  }
  SQLiteDataStore reopened(path.string());
  reopened.initialize();
  // The row was written before the first store closed, so a count of 1 shows that initialising the
  // reopened file did not recreate its tables.
  EXPECT_EQ(reopened.read().getLibraryStats().movieCount, 1);
  EXPECT_EQ(RawDatabase(path).userVersion(), 17);
}

class LibraryQueries : public StoreTest {};

TEST_F(LibraryQueries, IsEmptyLooksOnlyAtMoviesEpisodesAndSongs) {
  EXPECT_TRUE(store().read().isEmpty());
  // The rows go in through a separate connection, and the store sees them once they are committed.
  auto db = raw();
  db.script(
      "INSERT INTO shows (title, created_at, updated_at) VALUES ('Only a show', 1, 1);"
      "INSERT INTO artists (name, created_at, updated_at) VALUES ('Only an artist', 1, 1);"
      "INSERT INTO albums (title, artist_id, created_at, updated_at) VALUES ('Only an album', 1, 1, 1);");
  EXPECT_TRUE(store().read().isEmpty()) << "shows, artists and albums alone leave the library empty";
  db.exec("INSERT INTO movies (title, created_at, updated_at) VALUES ('One film', 1, 1)");
  EXPECT_FALSE(store().read().isEmpty());
  // Each kind is removed before the next is added, so every one of the three is shown to be enough
  // by itself to make the library non-empty.
  db.exec("DELETE FROM movies");
  db.exec("INSERT INTO episodes (show_id, season_number, episode_number, created_at, updated_at) VALUES (1, 1, 1, 1, 1)");
  EXPECT_FALSE(store().read().isEmpty());
  db.exec("DELETE FROM episodes");
  db.exec("INSERT INTO songs (title, album_id, artist_id, created_at, updated_at) VALUES ('Song', 1, 1, 1, 1)");
  EXPECT_FALSE(store().read().isEmpty());
}

TEST_F(LibraryQueries, StatsCountEachTableSeparately) {
  EXPECT_EQ(store().read().getLibraryStats(), LibraryStats{});
  raw().script(
      "INSERT INTO movies (title, created_at, updated_at) VALUES ('A', 1, 1), ('B', 1, 1);"
      "INSERT INTO shows (title, created_at, updated_at) VALUES ('S', 1, 1);"
      "INSERT INTO episodes (show_id, season_number, episode_number, created_at, updated_at) "
      "  VALUES (1, 1, 1, 1, 1), (1, 1, 2, 1, 1), (1, 2, 1, 1, 1);"
      "INSERT INTO artists (name, created_at, updated_at) VALUES ('Ar', 1, 1);"
      "INSERT INTO albums (title, artist_id, created_at, updated_at) VALUES ('Al1', 1, 1, 1), ('Al2', 1, 1, 1);"
      "INSERT INTO songs (title, album_id, artist_id, created_at, updated_at) VALUES "
      "  ('s1', 1, 1, 1, 1), ('s2', 1, 1, 1, 1), ('s3', 2, 1, 1, 1), ('s4', 2, 1, 1, 1);");
  // Two movies, one show, three episodes, one artist, two albums and four songs. A query that
  // joined the tables would count the show three times and the artist more than once.
  EXPECT_EQ(store().read().getLibraryStats(), (LibraryStats{2, 1, 3, 1, 2, 4}));
}

TEST_F(LibraryQueries, AFailingQueryCarriesItsFailureTextAndTheStoreStaysUsable) {
  raw().exec("DROP TABLE song_genres");
  raw().exec("DROP TABLE song_files");
  // This is the drop the test needs. Both the stats and the emptiness check read songs, whereas
  // getMovie does not, so it can still prove the store usable afterwards.
  raw().exec("DROP TABLE songs");
  const auto error = expectStoreError([&] { store().read().getLibraryStats(); });
  EXPECT_EQ(error.code(), DataStoreErrorCode::queryFailed);
  EXPECT_EQ(error.message().rfind("Failed to get library stats: no such table: songs", 0), 0U) << error.message();
  EXPECT_EQ(std::string(error.what()), "Query failed: " + error.message());
  const auto empty = expectStoreError([&] { store().read().isEmpty(); });
  EXPECT_EQ(empty.message().rfind("Failed to check library emptiness: ", 0), 0U);
  EXPECT_EQ(store().read().getMovie(1), std::nullopt) << "the store stays open and usable";
}

}  // namespace
}  // namespace marquelle::testing

namespace marquelle::testing {
namespace {

TEST_F(LibraryQueries, ConcurrentCallersAreSerialisedOnTheOneConnection) {
  // Several threads register the same paths and link the same genres at once. Each look-up and
  // its insert run under the store's lock, so no caller meets a UNIQUE failure and every path and
  // genre exists once.
  const auto film = store().write().createMovie(StoreTest::movie("Shared"));
  std::vector<std::thread> threads;
  // Atomic because all four threads may add to it at the same time.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the threads run. The rest is captured by
    // reference, which holds because the threads are joined before those variables go out of
    // scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        try {
          const auto f =
              store().write().createOrGetFile(StoreTest::file("/movies/shared-" + std::to_string(i) + ".mkv"));
          store().write().linkMovieToFile(*film.id, *f.id);
          // The eight values of i cover all five remainders in every thread, and t shifts the
          // start, so the threads tend to ask for different genres at the same step.
          store().write().linkGenresToMovie(*film.id, {"Genre " + std::to_string((i + t) % 5)});
          store().write().linkPeopleToMovie(*film.id, {CastMemberInfo{"Person " + std::to_string(i % 4)}}, "cast");
        } catch (const DataStoreError&) {
          // An exception leaving a thread's function would end the whole test program through
          // std::terminate, so store errors are counted here and checked after the join.
          ++failures;
        }
      }
    });
  }
  // Every thread must have finished before the failures and the tables are read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  auto db = raw();
  // 32 calls for eight paths leave eight rows. In the same way the names modulo 5 and modulo 4
  // leave five genres and four people.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM files"), 8);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM genres"), 5);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM people"), 4);
  // Each file was linked to the film by all four threads, so repeating a link must neither fail
  // nor count twice.
  EXPECT_EQ(store().read().getFileCountForMovie(*film.id), 8);
}

}  // namespace
}  // namespace marquelle::testing
