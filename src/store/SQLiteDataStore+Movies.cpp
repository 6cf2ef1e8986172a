/*
 * Reads and writes rows of the movies table: WriteTransaction inserts, updates and deletes, while
 * StoreReader looks up, searches and lists. A method leases a cached statement inside guarded,
 * binds values in the order of the question marks, and runs or steps it; movieFromRow turns full
 * rows into Movie objects. The column list in searchMovies is written out by hand for the same
 * decoder that reads kMovieColumns, so both lists and the decoder have to change together. The
 * metadata_version column steers later work: one fixed value marks movies awaiting a look-up, and
 * values from zero up are compared with a current version.
 */
#include <fmt/format.h>

#include "store/RowDecoders.h"
#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"
#include "store/StoreConnection.h"

namespace marquelle {

namespace {

// Create and update both bind the rating through here, so the column holds the same text whichever
// path wrote it. An absent rating stays an empty optional instead of becoming some default text.
std::optional<std::string> ratingColumnValue(const std::optional<MovieRating>& rating) {
  if (!rating) return std::nullopt;
  return std::string(ratingText(*rating));
}

}  // namespace

// The INSERT does not name the id column, so an id already set on the argument is ignored and
// SQLite assigns one. The returned copy carries that id; the caller's object stays unchanged.
Movie WriteTransaction::createMovie(const Movie& movie) {
  Movie created = guarded("Failed to create movie: ", [&] {
    StatementLease statementLease = cachedStatement(
        "INSERT INTO movies (title, year, tmdb_id, omdb_id, poster_url, backdrop_url, "
        "rotten_tomatoes_score, rating, overview, vote_average, runtime_minutes, "
        "metadata_version, created_at, updated_at)\n"
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    SQLiteStatement& statement = statementLease.statement;
    // Fourteen values for fourteen placeholders, in column order. Both timestamps come from the
    // caller here, unlike updateMovie, which takes the current time itself.
    statement.bindAll(movie.title, movie.year, movie.tmdbId, movie.omdbId, movie.posterUrl, movie.backdropUrl,
                      movie.rottenTomatoesScore, ratingColumnValue(movie.rating), movie.overview, movie.voteAverage,
                      movie.runtimeMinutes, movie.metadataVersion, movie.createdAt, movie.updatedAt);
    statement.run();
    Movie stored = movie;
    // The last row id belongs to the connection and changes with the next insert, so it is read
    // straight after run.
    stored.id = connection().lastInsertRowId();
    return stored;
  });
  logger_.info(fmt::format("Created movie: {} (id: {})", created.title, *created.id));
  return created;
}

std::optional<Movie> StoreReader::getMovie(std::int64_t id) {
  return guarded("Failed to get movie: ", [&]() -> std::optional<Movie> {
    // Only the id varies, and it is bound, so the text is formatted once on the first call and
    // reused.
    static const std::string sql = fmt::format("SELECT {}\nFROM movies WHERE id = ?", kMovieColumns);
    StatementLease lease = cachedStatement(sql);
    SQLiteStatement& statement = lease.statement;
    statement.bindAll(id);
    if (!statement.step()) return std::nullopt;
    return movieFromRow(statement);
  });
}

// Overwrites every column the INSERT sets except created_at, so the caller must pass a complete
// movie: a field left empty here replaces the stored value. An id that matches no row changes
// nothing, which SQLite counts as success.
void WriteTransaction::updateMovie(const Movie& movie) {
  if (!movie.id) throw DataStoreError(DataStoreErrorCode::invalidData, "Cannot update movie without ID");
  guarded("Failed to update movie: ", [&] {
    StatementLease statementLease = cachedStatement(
        "UPDATE movies SET\n"
        "\ttitle = ?, year = ?, tmdb_id = ?, omdb_id = ?,\n"
        "\tposter_url = ?, backdrop_url = ?, rotten_tomatoes_score = ?, rating = ?, overview = ?,\n"
        "\tvote_average = ?, runtime_minutes = ?, metadata_version = ?, updated_at = ?\n"
        "WHERE id = ?");
    SQLiteStatement& statement = statementLease.statement;
    // The current time is bound in place of movie.updatedAt, and the id comes last because the
    // WHERE clause holds the last placeholder.
    statement.bindAll(movie.title, movie.year, movie.tmdbId, movie.omdbId, movie.posterUrl, movie.backdropUrl,
                      movie.rottenTomatoesScore, ratingColumnValue(movie.rating), movie.overview, movie.voteAverage,
                      movie.runtimeMinutes, movie.metadataVersion, timestampNow(), *movie.id);
    statement.run();
  });
}

void WriteTransaction::deleteMovie(std::int64_t id) {
  guarded("Failed to delete movie: ", [&] {
    StatementLease statementLease = cachedStatement("DELETE FROM movies WHERE id = ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(id);
    statement.run();
  });
  logger_.info(fmt::format("Deleted movie (id: {})", id));
}

// Filters that are present are joined with AND, while a movie needs only one of the given genres.
// There is no ORDER BY, so callers can't rely on which rows a small limit keeps.
std::vector<Movie> StoreReader::searchMovies(const std::optional<std::string>& title, std::optional<std::int64_t> year,
                                             const std::optional<std::vector<std::string>>& genres,
                                             std::int64_t limit) {
  return guarded("Failed to search movies: ", [&] {
    // An empty list means no genre filter, the same as an absent one; an empty IN list would match
    // no movie at all.
    const bool byGenre = genres && !genres->empty();
    // A movie that has two of the requested genres comes out of the join twice, and DISTINCT folds
    // those rows into one. The m. prefix is needed because genres has an id column too.
    std::string sql =
        "SELECT DISTINCT m.id, m.title, m.year, m.tmdb_id, m.omdb_id, m.poster_url, m.backdrop_url, "
        "m.rotten_tomatoes_score, m.rating, m.overview, m.vote_average, m.runtime_minutes, m.metadata_version, "
        "m.created_at, m.updated_at\nFROM movies m";
    // Joined only when filtering, since an inner join would otherwise drop movies that have no
    // genre.
    if (byGenre) sql += "\nINNER JOIN movie_genres mg ON m.id = mg.movie_id\nINNER JOIN genres g ON mg.genre_id = g.id";
    // The always-true term lets each optional filter start with AND, whichever of them comes
    // first.
    sql += " WHERE 1=1";
    if (title) sql += " AND m.title LIKE ?";
    if (year) sql += " AND m.year = ?";
    if (byGenre) sql += fmt::format(" AND g.name IN ({})", placeholderList(genres->size()));
    sql += " LIMIT ?";

    StatementLease statementLease = cachedStatement(sql);
    SQLiteStatement& statement = statementLease.statement;
    // SQLite numbers parameters from 1, and the binds must follow the order in which the clauses
    // were appended. With title "alien", year 1979, two genres and limit 20, the title takes 1,
    // the year 2, the genres 3 and 4, and the limit 5.
    int index = 1;
    if (title) statement.bind(index++, "%" + *title + "%");
    if (year) statement.bind(index++, *year);
    if (byGenre) {
      for (const auto& genre : *genres) statement.bind(index++, genre);
    }
    statement.bind(index, limit);

    std::vector<Movie> movies;
    while (statement.step()) movies.push_back(movieFromRow(statement));
    return movies;
  });
}

std::optional<Movie> StoreReader::findMovieByTmdbId(const std::string& tmdbId) {
  return guarded("Failed to find movie by tmdb_id: ", [&]() -> std::optional<Movie> {
    StatementLease statementLease =
        cachedStatement(fmt::format("SELECT {}\nFROM movies WHERE tmdb_id = ? LIMIT 1", kMovieColumns));
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(tmdbId);
    if (!statement.step()) return std::nullopt;
    return movieFromRow(statement);
  });
}

// An absent year matches only movies stored without a year; it does not mean any year. NOCASE
// ignores case for ASCII letters only, so accented letters must match exactly.
std::optional<Movie> StoreReader::findMovieByExactTitleAndYear(const std::string& title,
                                                               std::optional<std::int64_t> year) {
  return guarded("Failed to find movie by exact title and year: ", [&]() -> std::optional<Movie> {
    // In SQL, year = NULL is never true, so the absent year needs its own text with IS NULL and
    // one placeholder fewer.
    const std::string sql =
        year ? fmt::format("SELECT {}\nFROM movies WHERE title = ? COLLATE NOCASE AND year = ? LIMIT 1", kMovieColumns)
             : fmt::format("SELECT {}\nFROM movies WHERE title = ? COLLATE NOCASE AND year IS NULL LIMIT 1",
                           kMovieColumns);
    StatementLease statementLease = cachedStatement(sql);
    SQLiteStatement& statement = statementLease.statement;
    statement.bind(1, title);
    if (year) statement.bind(2, *year);
    if (!statement.step()) return std::nullopt;
    return movieFromRow(statement);
  });
}

// Touches only the version and updated_at, so a caller can move a movie on without loading it or
// risking its other fields.
void WriteTransaction::updateMovieMetadataVersion(std::int64_t movieId, std::int64_t version) {
  guarded("Failed to update movie metadata version: ", [&] {
    StatementLease statementLease =
        cachedStatement("UPDATE movies SET metadata_version = ?, updated_at = ? WHERE id = ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(version, timestampNow(), movieId);
    statement.run();
  });
}

// Takes versions from 0 up to but not including currentVersion: with 3, versions 0, 1 and 2 are
// due, while 3 and all negative values are left out. Movies without a TMDB id are left out as
// well.
std::vector<std::pair<std::int64_t, std::string>> StoreReader::getMoviesNeedingMetadataRefresh(
    std::int64_t currentVersion, std::int64_t limit) {
  return guarded("Failed to get movies needing metadata refresh: ", [&] {
    StatementLease statementLease = cachedStatement(
        "SELECT id, tmdb_id FROM movies WHERE metadata_version >= 0 AND metadata_version < ? "
        "AND tmdb_id IS NOT NULL LIMIT ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(currentVersion, limit);
    std::vector<std::pair<std::int64_t, std::string>> due;
    while (statement.step()) {
      auto id = statement.integerColumn(0);
      auto tmdbId = statement.textColumn(1);
      if (id && tmdbId) due.emplace_back(*id, std::move(*tmdbId));
    }
    return due;
  });
}

// NOCASE applies to the sort alone; DISTINCT compares titles by the column's own collation.
std::vector<std::string> StoreReader::getAllMovieTitles() {
  return guarded("Failed to get all movie titles: ", [&] {
    StatementLease statementLease = cachedStatement("SELECT DISTINCT title FROM movies ORDER BY title COLLATE NOCASE");
    SQLiteStatement& statement = statementLease.statement;
    std::vector<std::string> titles;
    while (statement.step()) {
      if (auto title = statement.textColumn(0)) titles.push_back(std::move(*title));
    }
    return titles;
  });
}

// Ordering by id makes the batch repeatable: the same lowest ids come back until their
// metadata_version changes.
std::vector<Movie> StoreReader::getMoviesAwaitingLookup(std::int64_t limit) {
  return guarded("Failed to get movies awaiting a look-up: ", [&] {
    const std::string sql =
        fmt::format("SELECT {}\nFROM movies WHERE metadata_version = ? ORDER BY id LIMIT ?", kMovieColumns);
    StatementLease statementLease = cachedStatement(sql);
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(kMetadataLookupPending, limit);
    std::vector<Movie> due;
    while (statement.step()) due.push_back(movieFromRow(statement));
    return due;
  });
}

}  // namespace marquelle
