#include "store/DatabaseMigrator.h"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <vector>

#include "store/DataStoreError.h"
#include "store/SQLiteStatement.h"

namespace marquelle {
namespace {

// ---- Schema of version 17, in creation order: each table followed by its indexes ----

constexpr std::string_view kMoviesTable = R"(CREATE TABLE IF NOT EXISTS movies (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    title TEXT NOT NULL,
    year INTEGER,
    tmdb_id TEXT,
    omdb_id TEXT,
    poster_url TEXT,
    backdrop_url TEXT,
    rotten_tomatoes_score INTEGER,
    rating TEXT,
    overview TEXT,
    vote_average REAL,
    runtime_minutes INTEGER,
    metadata_version INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL
))";
// The unique index covers only rows that have a tmdb_id: a second film with the same id is
// refused, while any number of films may have none.
constexpr std::string_view kMoviesIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_movies_title ON movies(title)",
    "CREATE INDEX IF NOT EXISTS idx_movies_year ON movies(year)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_movies_tmdb_id_unique ON movies(tmdb_id) WHERE tmdb_id IS NOT NULL",
};

constexpr std::string_view kShowsTable = R"(CREATE TABLE IF NOT EXISTS shows (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    title TEXT NOT NULL,
    tmdb_id TEXT,
    omdb_id TEXT,
    poster_url TEXT,
    backdrop_url TEXT,
    rating TEXT,
    overview TEXT,
    vote_average REAL,
    metadata_version INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL
))";
constexpr std::string_view kShowsIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_shows_title ON shows(title)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_shows_tmdb_id_unique ON shows(tmdb_id) WHERE tmdb_id IS NOT NULL",
};

// Deleting a show takes its episodes along through the cascade. SQLite carries out cascades only
// while foreign key enforcement is switched on for the connection, which holds for every ON DELETE
// clause in this schema.
constexpr std::string_view kEpisodesTable = R"(CREATE TABLE IF NOT EXISTS episodes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    show_id INTEGER NOT NULL,
    season_number INTEGER NOT NULL,
    episode_number INTEGER NOT NULL,
    title TEXT,
    duration_seconds REAL,
    overview TEXT,
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL,
    FOREIGN KEY (show_id) REFERENCES shows(id) ON DELETE CASCADE
))";
// Season 1 episode 2 can exist once per show; a second insert of the same three numbers fails.
constexpr std::string_view kEpisodesIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_episodes_show_id ON episodes(show_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_episodes_unique ON episodes(show_id, season_number, episode_number)",
};

// One row per path, whatever refers to it. Films, episodes and songs reach their files through
// link tables, so one title may have several files and one file may serve several titles. The
// UNIQUE on path already gives SQLite an index for lookups by path.
constexpr std::string_view kFilesTable = R"(CREATE TABLE IF NOT EXISTS files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL UNIQUE,
    duration_seconds REAL,
    file_size_bytes INTEGER,
    file_modification_date REAL,
    bluray_playlist INTEGER,
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL
))";

// The pair is the key, so linking the same file to the same film twice fails. The cascades remove
// only the link when either side is deleted: the files row of a deleted film stays.
constexpr std::string_view kMovieFilesTable = R"(CREATE TABLE IF NOT EXISTS movie_files (
    movie_id INTEGER NOT NULL,
    file_id INTEGER NOT NULL,
    PRIMARY KEY (movie_id, file_id),
    FOREIGN KEY (movie_id) REFERENCES movies(id) ON DELETE CASCADE,
    FOREIGN KEY (file_id) REFERENCES files(id) ON DELETE CASCADE
))";
// The primary key is ordered by movie_id first and cannot find rows by file alone; the file_id
// index serves that direction, including the cascade from files.
constexpr std::string_view kMovieFilesIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_movie_files_movie_id ON movie_files(movie_id)",
    "CREATE INDEX IF NOT EXISTS idx_movie_files_file_id ON movie_files(file_id)",
};

// A file that holds two episodes has two rows here, one for each episode_id.
constexpr std::string_view kEpisodeFilesTable = R"(CREATE TABLE IF NOT EXISTS episode_files (
    episode_id INTEGER NOT NULL,
    file_id INTEGER NOT NULL,
    PRIMARY KEY (episode_id, file_id),
    FOREIGN KEY (episode_id) REFERENCES episodes(id) ON DELETE CASCADE,
    FOREIGN KEY (file_id) REFERENCES files(id) ON DELETE CASCADE
))";
constexpr std::string_view kEpisodeFilesIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_episode_files_episode_id ON episode_files(episode_id)",
    "CREATE INDEX IF NOT EXISTS idx_episode_files_file_id ON episode_files(file_id)",
};

// One list of names shared by films, shows and songs through their link tables. The comparison is
// SQLite's default, which is case-sensitive, so "Drama" and "drama" would be two genres.
constexpr std::string_view kGenresTable = R"(CREATE TABLE IF NOT EXISTS genres (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE
))";

// The name identifies a person, so two people with the same name share one row. The last three
// columns are the ones step 10 adds to older files.
constexpr std::string_view kPeopleTable = R"(CREATE TABLE IF NOT EXISTS people (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    photo_url TEXT,
    external_id TEXT,
    external_source TEXT
))";
// Not unique: several people may carry the same external_id. Step 10 runs this same statement once
// it has added the column.
constexpr std::string_view kPeopleExternalIdIndex =
    "CREATE INDEX IF NOT EXISTS idx_people_external_id ON people(external_id)";

constexpr std::string_view kMovieGenresTable = R"(CREATE TABLE IF NOT EXISTS movie_genres (
    movie_id INTEGER NOT NULL,
    genre_id INTEGER NOT NULL,
    PRIMARY KEY (movie_id, genre_id),
    FOREIGN KEY (movie_id) REFERENCES movies(id) ON DELETE CASCADE,
    FOREIGN KEY (genre_id) REFERENCES genres(id) ON DELETE CASCADE
))";
// The genre link indexes carry the title's id as well, so a genre's titles are read from the index
// alone (since step 17; before it they held the genre id only).
constexpr std::string_view kMovieGenresByGenreIndex =
    "CREATE INDEX IF NOT EXISTS idx_movie_genres_genre_id ON movie_genres(genre_id, movie_id)";
// The second entry is shared with step 17, which gives older files the same index.
constexpr std::string_view kMovieGenresIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_movie_genres_movie_id ON movie_genres(movie_id)",
    kMovieGenresByGenreIndex,
};

// The role is part of the key, so one person can be linked to a film once as cast and again under
// another role. Within a role there is one row, and therefore one character_name, per person and
// film.
constexpr std::string_view kMoviePeopleTable = R"(CREATE TABLE IF NOT EXISTS movie_people (
    movie_id INTEGER NOT NULL,
    person_id INTEGER NOT NULL,
    role TEXT DEFAULT 'cast',
    character_name TEXT,
    cast_order INTEGER,
    PRIMARY KEY (movie_id, person_id, role),
    FOREIGN KEY (movie_id) REFERENCES movies(id) ON DELETE CASCADE,
    FOREIGN KEY (person_id) REFERENCES people(id) ON DELETE CASCADE
))";
// The combined index finds the people of one film in one role without reading those linked under
// other roles.
constexpr std::string_view kMoviePeopleIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_movie_people_movie_id ON movie_people(movie_id)",
    "CREATE INDEX IF NOT EXISTS idx_movie_people_person_id ON movie_people(person_id)",
    "CREATE INDEX IF NOT EXISTS idx_movie_people_movie_role ON movie_people(movie_id, role)",
};

constexpr std::string_view kShowGenresTable = R"(CREATE TABLE IF NOT EXISTS show_genres (
    show_id INTEGER NOT NULL,
    genre_id INTEGER NOT NULL,
    PRIMARY KEY (show_id, genre_id),
    FOREIGN KEY (show_id) REFERENCES shows(id) ON DELETE CASCADE,
    FOREIGN KEY (genre_id) REFERENCES genres(id) ON DELETE CASCADE
))";
// Covers both columns under the name that an index on genre_id alone had before, which is why step
// 17 has to drop the old one first.
constexpr std::string_view kShowGenresByGenreIndex =
    "CREATE INDEX IF NOT EXISTS idx_show_genres_genre_id ON show_genres(genre_id, show_id)";
constexpr std::string_view kShowGenresIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_show_genres_show_id ON show_genres(show_id)",
    kShowGenresByGenreIndex,
};

// Same shape and rules as movie_people; step 11 adds character_name and cast_order to both tables
// in older files.
constexpr std::string_view kShowPeopleTable = R"(CREATE TABLE IF NOT EXISTS show_people (
    show_id INTEGER NOT NULL,
    person_id INTEGER NOT NULL,
    role TEXT DEFAULT 'cast',
    character_name TEXT,
    cast_order INTEGER,
    PRIMARY KEY (show_id, person_id, role),
    FOREIGN KEY (show_id) REFERENCES shows(id) ON DELETE CASCADE,
    FOREIGN KEY (person_id) REFERENCES people(id) ON DELETE CASCADE
))";
constexpr std::string_view kShowPeopleIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_show_people_show_id ON show_people(show_id)",
    "CREATE INDEX IF NOT EXISTS idx_show_people_person_id ON show_people(person_id)",
    "CREATE INDEX IF NOT EXISTS idx_show_people_show_role ON show_people(show_id, role)",
};

// Both the name and the tmdb_id must be unique, but SQLite treats nulls as distinct, so many
// keywords may be without a tmdb_id.
constexpr std::string_view kKeywordsTable = R"(CREATE TABLE IF NOT EXISTS keywords (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    tmdb_id INTEGER UNIQUE
))";
constexpr std::string_view kKeywordsIndex =
    "CREATE INDEX IF NOT EXISTS idx_keywords_tmdb_id ON keywords(tmdb_id) WHERE tmdb_id IS NOT NULL";

constexpr std::string_view kMovieKeywordsTable = R"(CREATE TABLE IF NOT EXISTS movie_keywords (
    movie_id INTEGER NOT NULL,
    keyword_id INTEGER NOT NULL,
    PRIMARY KEY (movie_id, keyword_id),
    FOREIGN KEY (movie_id) REFERENCES movies(id) ON DELETE CASCADE,
    FOREIGN KEY (keyword_id) REFERENCES keywords(id) ON DELETE CASCADE
))";
// Step 13 picks these entries by position, [0] and [1]. A third entry would reach new databases
// only, until a step is written that adds it to existing ones.
constexpr std::string_view kMovieKeywordsIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_movie_keywords_movie_id ON movie_keywords(movie_id)",
    "CREATE INDEX IF NOT EXISTS idx_movie_keywords_keyword_id ON movie_keywords(keyword_id)",
};

constexpr std::string_view kShowKeywordsTable = R"(CREATE TABLE IF NOT EXISTS show_keywords (
    show_id INTEGER NOT NULL,
    keyword_id INTEGER NOT NULL,
    PRIMARY KEY (show_id, keyword_id),
    FOREIGN KEY (show_id) REFERENCES shows(id) ON DELETE CASCADE,
    FOREIGN KEY (keyword_id) REFERENCES keywords(id) ON DELETE CASCADE
))";
// Also taken by position in step 13, with the same consequence for added entries.
constexpr std::string_view kShowKeywordsIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_show_keywords_show_id ON show_keywords(show_id)",
    "CREATE INDEX IF NOT EXISTS idx_show_keywords_keyword_id ON show_keywords(keyword_id)",
};

// media_id points into a different table depending on media_type, so there is no foreign key:
// deleting a title does not remove its embedding through a cascade.
constexpr std::string_view kMediaEmbeddingsTable = R"(CREATE TABLE IF NOT EXISTS media_embeddings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    media_type TEXT NOT NULL,
    media_id INTEGER NOT NULL,
    embedding BLOB NOT NULL,
    model_version TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";
// One embedding per item regardless of model_version, so a vector from another model has to
// replace the stored one instead of standing beside it.
constexpr std::string_view kMediaEmbeddingsIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_media_embeddings_type_id ON media_embeddings(media_type, media_id)";

constexpr std::string_view kArtistsTable = R"(CREATE TABLE IF NOT EXISTS artists (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    musicbrainz_id TEXT,
    art_url TEXT,
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL
))";
// Artists are unique by name, so two with the same name share a row. The last two literals have no
// comma between them and join into a single statement; a comma there would split it into two
// broken ones.
constexpr std::string_view kArtistsIndexes[] = {
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_artists_name ON artists(name)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_artists_musicbrainz_id ON artists(musicbrainz_id) "
    "WHERE musicbrainz_id IS NOT NULL",
};

constexpr std::string_view kAlbumsTable = R"(CREATE TABLE IF NOT EXISTS albums (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    title TEXT NOT NULL,
    artist_id INTEGER NOT NULL REFERENCES artists(id) ON DELETE CASCADE,
    year INTEGER,
    musicbrainz_id TEXT,
    art_url TEXT,
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL
))";
// Albums and songs in title order, walked for the lists of a genre (since step 17).
constexpr std::string_view kAlbumsTitleIndex = "CREATE INDEX IF NOT EXISTS idx_albums_title ON albums(title)";
// Two artists may each have an album called "Greatest Hits", but one artist cannot have two, even
// with different years.
constexpr std::string_view kAlbumsIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_albums_artist_id ON albums(artist_id)",
    kAlbumsTitleIndex,
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_albums_artist_title ON albums(artist_id, title)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_albums_musicbrainz_id ON albums(musicbrainz_id) "
    "WHERE musicbrainz_id IS NOT NULL",
};

// A song has its own artist_id besides that of its album, so a track on a collection can name
// another artist. Deleting an artist removes the songs that name it directly and, by way of its
// albums, the songs on those.
constexpr std::string_view kSongsTable = R"(CREATE TABLE IF NOT EXISTS songs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    title TEXT NOT NULL,
    album_id INTEGER NOT NULL REFERENCES albums(id) ON DELETE CASCADE,
    artist_id INTEGER NOT NULL REFERENCES artists(id) ON DELETE CASCADE,
    track_number INTEGER,
    disc_number INTEGER,
    duration_seconds REAL,
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL
))";
// Kept as a separate constant because step 17 runs it alone on files whose songs table already
// exists.
constexpr std::string_view kSongsTitleIndex = "CREATE INDEX IF NOT EXISTS idx_songs_title ON songs(title)";
constexpr std::string_view kSongsIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_songs_album_id ON songs(album_id)",
    "CREATE INDEX IF NOT EXISTS idx_songs_artist_id ON songs(artist_id)",
    kSongsTitleIndex,
};

constexpr std::string_view kSongFilesTable = R"(CREATE TABLE IF NOT EXISTS song_files (
    song_id INTEGER NOT NULL REFERENCES songs(id) ON DELETE CASCADE,
    file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    PRIMARY KEY (song_id, file_id)
))";
constexpr std::string_view kSongFilesIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_song_files_song_id ON song_files(song_id)",
    "CREATE INDEX IF NOT EXISTS idx_song_files_file_id ON song_files(file_id)",
};

// Songs draw on the same genres table as films and shows, so one genre id can lead to all three
// kinds.
constexpr std::string_view kSongGenresTable = R"(CREATE TABLE IF NOT EXISTS song_genres (
    song_id INTEGER NOT NULL REFERENCES songs(id) ON DELETE CASCADE,
    genre_id INTEGER NOT NULL REFERENCES genres(id) ON DELETE CASCADE,
    PRIMARY KEY (song_id, genre_id)
))";
constexpr std::string_view kSongGenresByGenreIndex =
    "CREATE INDEX IF NOT EXISTS idx_song_genres_genre_id ON song_genres(genre_id, song_id)";
constexpr std::string_view kSongGenresIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_song_genres_song_id ON song_genres(song_id)",
    kSongGenresByGenreIndex,
};

// One row per client and file, so playing a file again has to update its row. The id columns are
// plain integers without foreign keys: history rows stay when the title they name is deleted, and
// their ids may then point to nothing.
constexpr std::string_view kPlayHistoryTable = R"(CREATE TABLE IF NOT EXISTS play_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    client_id TEXT NOT NULL,
    media_type TEXT NOT NULL,
    file_path TEXT NOT NULL,
    offset_seconds REAL NOT NULL DEFAULT 0,
    played_at DATETIME NOT NULL,
    movie_id INTEGER,
    show_id INTEGER,
    episode_id INTEGER,
    artist_id INTEGER,
    album_id INTEGER,
    song_id INTEGER,
    UNIQUE (client_id, file_path)
))";
// For music the limit is tighter: one row per client and album. If a client has a row for song 1
// of album 7, a second row for song 2 of that album is refused although the file differs. Rows of
// other media types, or without an album_id, are not affected.
constexpr std::string_view kPlayHistoryClientAlbumIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_play_history_client_album ON play_history(client_id, album_id) "
    "WHERE media_type = 'music' AND album_id IS NOT NULL";
// The first two let the latest entries of a client be read in order from the index, across all
// media types or within one.
constexpr std::string_view kPlayHistoryIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_play_history_client_played_at ON play_history(client_id, played_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_play_history_client_media_played_at "
    "ON play_history(client_id, media_type, played_at DESC)",
    kPlayHistoryClientAlbumIndex,
};

// ---- Substring search indexes (step 17) ----
// A trigram index over each text the library search matches with LIKE "%...%": film and show
// titles and overviews, episode overviews and song titles. Each holds its own copy of the texts
// (so removing an entry never depends on the row it came from) under the row's id, and triggers
// keep it equal to its table. The searches only take candidates from it and match the rows
// themselves, so an index can only make a search faster, never change what it finds.

struct SearchIndex {
  std::string_view table;        // the table whose texts are indexed
  // Also the start of the trigger names, such as "movie_search_insert".
  std::string_view searchTable;  // the index, named "<singular>_search"
  // A space must follow each comma, because newColumns() places its prefix after spaces.
  std::string_view columns;      // the indexed text columns, comma-separated
};

// Read both for a fresh schema and by step 17. A file that has already passed step 17 does not
// pick up an entry added here; that needs a step of its own.
constexpr SearchIndex kSearchIndexes[] = {
    {"movies", "movie_search", "title, overview"},
    {"shows", "show_search", "title, overview"},
    {"episodes", "episode_search", "overview"},
    {"songs", "song_search", "title"},
};

// `columns` prefixed with "new." ("new.title, new.overview").
std::string newColumns(std::string_view columns) {
  // For "title, overview" the result starts as "new.", copies "title," and the space, adds "new."
  // after that space and goes on with "overview". A list written without the space would leave its
  // second name unprefixed.
  std::string result = "new.";
  for (char c : columns) {
    result += c;
    if (c == ' ') result += "new.";
  }
  return result;
}

// The statements of one index, in order: the index, its three triggers (after insert, update and
// delete), and the one that indexes the rows already stored. Built from the constants above only.
std::vector<std::string> searchIndexStatements(const SearchIndex& index) {
  // For films this gives INSERT INTO movie_search (rowid, title, overview) VALUES (new.id,
  // new.title, new.overview); so the entry's rowid is the film's id and a search hit leads
  // straight back to the row.
  const std::string insert = fmt::format("INSERT INTO {} (rowid, {}) VALUES (new.id, {});", index.searchTable,
                                         index.columns, newColumns(index.columns));
  // Goes by old.id while the insert uses new.id, so an update that changes the id removes the old
  // entry and does not leave it behind.
  const std::string remove = fmt::format("DELETE FROM {} WHERE rowid = old.id;", index.searchTable);
  // Returns four statements; rows already stored are indexed by createSearchIndexes(). The
  // tokenizer ignores case, and columnsize = 0 saves the space of the stored text lengths. The
  // update trigger fires only for the id and the indexed columns, so a new poster_url leaves the
  // index untouched; it deletes before it inserts because both may concern the same rowid.
  return {
      fmt::format("CREATE VIRTUAL TABLE IF NOT EXISTS {} USING fts5({}, tokenize = 'trigram case_sensitive 0', "
                  "columnsize = 0)",
                  index.searchTable, index.columns),
      fmt::format("CREATE TRIGGER IF NOT EXISTS {}_insert AFTER INSERT ON {} BEGIN\n    {}\nEND", index.searchTable,
                  index.table, insert),
      fmt::format("CREATE TRIGGER IF NOT EXISTS {}_update AFTER UPDATE OF id, {} ON {} BEGIN\n    {}\n    {}\nEND",
                  index.searchTable, index.columns, index.table, remove, insert),
      fmt::format("CREATE TRIGGER IF NOT EXISTS {}_delete AFTER DELETE ON {} BEGIN\n    {}\nEND", index.searchTable,
                  index.table, remove),
  };
}

// ---- Music history collapses of steps 15 and 16 ----
// Each keeps, per group of music rows, only the rows with the group's latest played_at. A tie on
// that time would leave two rows for the unique index that follows, so a second statement keeps
// the newest row (largest id) among the rows that remain of each group.

constexpr std::string_view kCollapseByArtistAndAlbum = R"(DELETE FROM play_history
WHERE media_type = 'music' AND id IN (
    SELECT ph.id FROM play_history ph
    INNER JOIN (
        SELECT client_id, artist_id, album_id, MAX(played_at) AS latest
        FROM play_history
        WHERE media_type = 'music' AND artist_id IS NOT NULL AND album_id IS NOT NULL
        GROUP BY client_id, artist_id, album_id
        HAVING COUNT(*) > 1
    ) g ON g.client_id = ph.client_id AND g.artist_id = ph.artist_id AND g.album_id = ph.album_id
    WHERE ph.media_type = 'music' AND ph.played_at < g.latest
))";
// Compares ids only, so it must run after the collapse: on its own it would also delete a row with
// a later played_at whose id happens to be smaller. With rows 5 and 9 tied on the latest time, 5
// finds the newer 9 and goes, while 9 finds nothing and stays.
constexpr std::string_view kBreakTiesByArtistAndAlbum = R"(DELETE FROM play_history
WHERE media_type = 'music' AND artist_id IS NOT NULL AND album_id IS NOT NULL AND EXISTS (
    SELECT 1 FROM play_history newer
    WHERE newer.media_type = 'music'
      AND newer.client_id = play_history.client_id
      AND newer.artist_id = play_history.artist_id
      AND newer.album_id = play_history.album_id
      AND newer.id > play_history.id
))";
// Step 15's form of the index. Rows without an artist_id fall outside it, so such rows can still
// repeat an album; step 16 replaces it, under the same name, with one on client and album alone.
constexpr std::string_view kClientArtistAlbumIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_play_history_client_album ON play_history(client_id, artist_id, album_id) "
    "WHERE media_type = 'music' AND artist_id IS NOT NULL AND album_id IS NOT NULL";

// Groups without the artist. If a client has album 7 once with artist 3 at 10:00 and once without
// an artist at 11:00, both are now in one group and the 10:00 row is deleted. The strict
// comparison leaves ties for the next statement.
constexpr std::string_view kCollapseByAlbum = R"(DELETE FROM play_history
WHERE media_type = 'music' AND id IN (
    SELECT ph.id FROM play_history ph
    INNER JOIN (
        SELECT client_id, album_id, MAX(played_at) AS latest
        FROM play_history
        WHERE media_type = 'music' AND album_id IS NOT NULL
        GROUP BY client_id, album_id
        HAVING COUNT(*) > 1
    ) g ON g.client_id = ph.client_id AND g.album_id = ph.album_id
    WHERE ph.media_type = 'music' AND ph.played_at < g.latest
))";
// Has to follow kCollapseByAlbum for the same reason as the pair above: it looks at ids and not at
// times.
constexpr std::string_view kBreakTiesByAlbum = R"(DELETE FROM play_history
WHERE media_type = 'music' AND album_id IS NOT NULL AND EXISTS (
    SELECT 1 FROM play_history newer
    WHERE newer.media_type = 'music'
      AND newer.client_id = play_history.client_id
      AND newer.album_id = play_history.album_id
      AND newer.id > play_history.id
))";

// Gives each failure here the same error code, whatever was thrown underneath. It returns the
// error, leaving the throw visible at the call.
DataStoreError migrationError(std::string message) {
  return DataStoreError(DataStoreErrorCode::migrationFailed, std::move(message));
}

}  // namespace

// Reads the stored version once and takes one of three paths: create everything, do nothing, or
// run the missing steps. It can be called at each start, since a finished file takes the second
// path.
void DatabaseMigrator::migrate() {
  const std::int32_t version = readVersion();
  logger_.info(fmt::format("Current database version: {}, target version: {}", version, kCurrentVersion));

  // SQLite reports 0 for a file whose version was never set, so 0 stands for a new database.
  // Should such a file hold tables already, IF NOT EXISTS keeps them as they are.
  if (version == 0) {
    logger_.info("Fresh database, creating schema...");
    try {
      SQLiteTransaction transaction(connection_);
      createSchema();
      // user_version is part of the database file and of the transaction, so the number and the
      // tables become visible together.
      writeVersion(kCurrentVersion);
      transaction.commit();
    } catch (const DataStoreError&) {
      // createSchema() and writeVersion() have already worded their errors; the catch below is for
      // other exceptions, such as one from starting or committing the transaction.
      throw;
    } catch (const std::exception& e) {
      throw migrationError(fmt::format("Schema creation failed: {}", e.what()));
    }
    logger_.info(fmt::format("Schema created at version {}", kCurrentVersion));
    return;
  }

  // A file from a newer program is accepted too and is not changed.
  if (version >= kCurrentVersion) {
    logger_.info("Database is up to date");
    return;
  }

  logger_.info(fmt::format("Running migrations from version {} to {}", version, kCurrentVersion));
  // With a target of 17, a file at version 14 runs steps 15, 16 and 17. Each one commits
  // separately, so if 16 fails, 15 remains done and the next run starts again at 16. The wider
  // counter can step past the largest 32-bit version without overflowing.
  for (std::int64_t step = static_cast<std::int64_t>(version) + 1; step <= kCurrentVersion; ++step) {
    const auto number = static_cast<std::int32_t>(step);
    logger_.info(fmt::format("Applying migration v{}", number));
    try {
      SQLiteTransaction transaction(connection_);
      runMigration(number);
      // Written in the step's own transaction: most steps cannot be repeated, and this number is
      // what keeps a committed one from running again.
      writeVersion(number);
      transaction.commit();
    } catch (const DataStoreError&) {
      throw;
    } catch (const std::exception& e) {
      // BEGIN or COMMIT itself failed: report it against the step.
      throw migrationError(fmt::format("Migration v{} failed: {}", number, e.what()));
    }
    logger_.info(fmt::format("Successfully applied migration v{}", number));
  }
  logger_.info("All migrations completed successfully");
}

std::int32_t DatabaseMigrator::readVersion() {
  try {
    SQLiteStatement statement(connection_, "PRAGMA user_version");
    if (!statement.step()) return 0;
    // SQLite keeps user_version as a signed 32-bit number, so the cast loses nothing; a missing
    // value counts as 0, a new database.
    return static_cast<std::int32_t>(statement.integerColumn(0).value_or(0));
  } catch (const std::exception& e) {
    throw migrationError(fmt::format("Failed to get database version: {}", e.what()));
  }
}

void DatabaseMigrator::writeVersion(std::int32_t version) {
  try {
    // A pragma takes no bound parameter; the number is our own integer.
    connection_.execute(fmt::format("PRAGMA user_version = {}", version));
  } catch (const std::exception& e) {
    throw migrationError(fmt::format("Failed to set database version: {}", e.what()));
  }
}

// Runs every statement for a new database inside the transaction migrate() has opened. A table has
// to come before its own indexes, and a change made by a migration step has to be reflected here
// as well, because a new file skips the steps.
void DatabaseMigrator::createSchema() {
  try {
    auto run = [this](std::string_view sql) { connection_.execute(sql); };
    // Accepts an array of any length; tables with a single index use run() directly.
    auto runAll = [&run](const auto& statements) {
      for (std::string_view sql : statements) run(sql);
    };
    run(kMoviesTable);
    runAll(kMoviesIndexes);
    run(kShowsTable);
    runAll(kShowsIndexes);
    run(kEpisodesTable);
    runAll(kEpisodesIndexes);
    run(kFilesTable);
    run(kMovieFilesTable);
    runAll(kMovieFilesIndexes);
    run(kEpisodeFilesTable);
    runAll(kEpisodeFilesIndexes);
    run(kGenresTable);
    run(kPeopleTable);
    run(kPeopleExternalIdIndex);
    run(kMovieGenresTable);
    runAll(kMovieGenresIndexes);
    run(kMoviePeopleTable);
    runAll(kMoviePeopleIndexes);
    run(kShowGenresTable);
    runAll(kShowGenresIndexes);
    run(kShowPeopleTable);
    runAll(kShowPeopleIndexes);
    run(kKeywordsTable);
    run(kKeywordsIndex);
    run(kMovieKeywordsTable);
    runAll(kMovieKeywordsIndexes);
    run(kShowKeywordsTable);
    runAll(kShowKeywordsIndexes);
    run(kMediaEmbeddingsTable);
    run(kMediaEmbeddingsIndex);
    run(kArtistsTable);
    runAll(kArtistsIndexes);
    run(kAlbumsTable);
    runAll(kAlbumsIndexes);
    run(kSongsTable);
    runAll(kSongsIndexes);
    run(kSongFilesTable);
    runAll(kSongFilesIndexes);
    run(kSongGenresTable);
    runAll(kSongGenresIndexes);
    createPlayHistoryTable();
    // Last, because its triggers attach to movies, shows, episodes and songs, which must exist by
    // then.
    createSearchIndexes();
  } catch (const DataStoreError& e) {
    // Rewraps a store error of whatever code as migrationFailed, keeping its message.
    throw migrationError(fmt::format("Schema creation failed: {}", e.message()));
  } catch (const std::exception& e) {
    throw migrationError(fmt::format("Schema creation failed: {}", e.what()));
  }
  logger_.info("Successfully created all tables and indexes");
}

// Shared by the fresh schema and step 14, and catches nothing so that each caller can add its own
// wording. Files passing through step 14 therefore get the present table at once, including the
// album index that step 16 would otherwise introduce.
void DatabaseMigrator::createPlayHistoryTable() {
  connection_.execute(kPlayHistoryTable);
  for (std::string_view sql : kPlayHistoryIndexes) connection_.execute(sql);
}

void DatabaseMigrator::createSearchIndexes() {
  for (const auto& index : kSearchIndexes) {
    // Index and triggers come first, then the existing rows. Copying them writes only to the
    // search table, so the triggers on the source table do not fire and no row is entered twice.
    for (const std::string& sql : searchIndexStatements(index)) connection_.execute(sql);
    // A new file has nothing to index yet (and a file of version 0 may hold tables of an older
    // shape, whose rows its own program cannot read either); only rows that exist are indexed.
    SQLiteStatement rows(connection_, fmt::format("SELECT EXISTS (SELECT 1 FROM {})", index.table));
    // EXISTS yields one row holding 0 or 1, so an empty table skips the copy.
    if (rows.step() && rows.integerColumn(0).value_or(0) != 0) {
      // For songs this becomes INSERT INTO song_search (rowid, title) SELECT id, title FROM songs,
      // giving the same rowids as the triggers use.
      connection_.execute(fmt::format("INSERT INTO {} (rowid, {}) SELECT id, {} FROM {}", index.searchTable,
                                      index.columns, index.columns, index.table));
    }
  }
}

// Executes the statements in the order given and stops at the first failure, whose text is
// appended to the prefix; the prefix must bring its own colon and space. It opens no transaction
// and relies on the one migrate() holds to tie the statements together.
void DatabaseMigrator::runStep(std::string_view failurePrefix, std::initializer_list<std::string_view> statements) {
  try {
    for (std::string_view sql : statements) connection_.execute(sql);
  } catch (const std::exception& e) {
    throw migrationError(fmt::format("{}{}", failurePrefix, e.what()));
  }
}

void DatabaseMigrator::runMigration(std::int32_t version) {
  // These steps change nothing, yet migrate() still stores their numbers. A file at version 7 gets
  // warnings for 8 and 9 and then enters step 10, which expects the tables of version 9 to be
  // there.
  if (version >= 1 && version <= 9) {
    logger_.warning(
        fmt::format("Unexpected migration version {} -- database should already be at v9 or higher", version));
    return;
  }
  switch (version) {
    case 10: migrationV10(); return;
    case 11: migrationV11(); return;
    case 12: migrationV12(); return;
    case 13: migrationV13(); return;
    case 14: migrationV14(); return;
    case 15: migrationV15(); return;
    case 16: migrationV16(); return;
    case 17: migrationV17(); return;
    // Reached when kCurrentVersion is raised without a case being added here, and for a negative
    // stored version. The throw comes before the number is written.
    default: throw migrationError(fmt::format("Unknown migration version: {}", version));
  }
}

// SQLite has no IF NOT EXISTS for ADD COLUMN, so a second run would fail on the first statement.
// The index comes last because it needs the new external_id column.
void DatabaseMigrator::migrationV10() {
  runStep("Migration v10 failed: ", {
                                        "ALTER TABLE people ADD COLUMN photo_url TEXT",
                                        "ALTER TABLE people ADD COLUMN external_id TEXT",
                                        "ALTER TABLE people ADD COLUMN external_source TEXT",
                                        kPeopleExternalIdIndex,
                                    });
  logger_.info("Successfully added person metadata columns to people table");
}

// The new columns allow null, and rows already stored read as null in them.
void DatabaseMigrator::migrationV11() {
  runStep("Migration v11 failed: ", {
                                        "ALTER TABLE movie_people ADD COLUMN character_name TEXT",
                                        "ALTER TABLE movie_people ADD COLUMN cast_order INTEGER",
                                        "ALTER TABLE show_people ADD COLUMN character_name TEXT",
                                        "ALTER TABLE show_people ADD COLUMN cast_order INTEGER",
                                    });
  logger_.info("Successfully added cast metadata columns to movie_people and show_people tables");
}

void DatabaseMigrator::migrationV12() {
  runStep("Migration v12 failed: ", {"ALTER TABLE files ADD COLUMN bluray_playlist INTEGER"});
  logger_.info("Successfully added bluray_playlist column to files table");
}

void DatabaseMigrator::migrationV13() {
  // Tables come before their indexes, and the link tables' indexes are named one by one because
  // the list takes single statements. The metadata_version columns need their DEFAULT 0: SQLite
  // refuses to add a NOT NULL column without a non-null default, and existing rows then read as 0.
  runStep("Migration v13 failed: ", {
                                        kKeywordsTable,
                                        kKeywordsIndex,
                                        kMovieKeywordsTable,
                                        kMovieKeywordsIndexes[0],
                                        kMovieKeywordsIndexes[1],
                                        kShowKeywordsTable,
                                        kShowKeywordsIndexes[0],
                                        kShowKeywordsIndexes[1],
                                        kMediaEmbeddingsTable,
                                        kMediaEmbeddingsIndex,
                                        "ALTER TABLE movies ADD COLUMN vote_average REAL",
                                        "ALTER TABLE movies ADD COLUMN runtime_minutes INTEGER",
                                        "ALTER TABLE movies ADD COLUMN metadata_version INTEGER NOT NULL DEFAULT 0",
                                        "ALTER TABLE shows ADD COLUMN vote_average REAL",
                                        "ALTER TABLE shows ADD COLUMN metadata_version INTEGER NOT NULL DEFAULT 0",
                                    });
  logger_.info("Successfully created recommendation engine tables and columns");
}

void DatabaseMigrator::migrationV14() {
  try {
    // The old history is dropped with its rows; nothing is copied into play_history.
    connection_.execute("DROP TABLE IF EXISTS watch_history");
    createPlayHistoryTable();
  } catch (const std::exception& e) {
    throw migrationError(fmt::format("Migration v14 failed: {}", e.what()));
  }
  logger_.info("Successfully replaced watch_history with play_history");
}

void DatabaseMigrator::migrationV15() {
  // The order matters: older rows go first, then ties, and only then can the unique index be
  // built, since creating it fails while duplicates remain. On a file that has just been through
  // step 14 the index name is already taken, and IF NOT EXISTS makes the last statement do
  // nothing.
  runStep("Migration v15 failed: ", {kCollapseByArtistAndAlbum, kBreakTiesByArtistAndAlbum, kClientArtistAlbumIndex});
  logger_.info("Successfully collapsed music play history to one entry per album");
}

void DatabaseMigrator::migrationV16() {
  // IF NOT EXISTS looks at the name and not at the columns, so without the drop the index of step
  // 15 would silently stay. The duplicates it still allowed are removed before the new index is
  // created.
  runStep("Migration v16 failed: ", {
                                        "DROP INDEX IF EXISTS idx_play_history_client_album",
                                        kCollapseByAlbum,
                                        kBreakTiesByAlbum,
                                        kPlayHistoryClientAlbumIndex,
                                    });
  logger_.info("Successfully fixed album collapse index to not require artist_id");
}

void DatabaseMigrator::migrationV17() {
  // The three genre indexes keep their names while gaining a column, so each is dropped before it
  // is created again; otherwise the old single-column form would remain. The title indexes are new
  // names and need no drop.
  runStep("Migration v17 failed: ", {
                                        "DROP INDEX IF EXISTS idx_movie_genres_genre_id",
                                        kMovieGenresByGenreIndex,
                                        "DROP INDEX IF EXISTS idx_show_genres_genre_id",
                                        kShowGenresByGenreIndex,
                                        "DROP INDEX IF EXISTS idx_song_genres_genre_id",
                                        kSongGenresByGenreIndex,
                                        kSongsTitleIndex,
                                        kAlbumsTitleIndex,
                                    });
  // Outside runStep() because these statements are built at run time and depend on which tables
  // hold rows; the catch gives failures the same prefix as the first half of the step.
  try {
    createSearchIndexes();
  } catch (const std::exception& e) {
    throw migrationError(fmt::format("Migration v17 failed: {}", e.what()));
  }
  logger_.info("Successfully added search indexes for titles, overviews and songs");
}

}  // namespace marquelle
