/*
 * Reads and writes rows of the shows table, with the writes on WriteTransaction and the reads on
 * StoreReader. Each method passes its work as a lambda to guarded, along with a message prefix
 * naming the operation. Inside, it leases a cached statement, binds values in the order the
 * placeholders stand in the SQL, then runs or steps it. Queries that return whole shows decode
 * their rows with showFromRow, so their column lists must stay in step with it. The
 * metadata_version column links a writer, updateShowMetadataVersion, to the two queries that pick
 * shows by version.
 */
#include <fmt/format.h>

#include "store/RowDecoders.h"
#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"
#include "store/StoreConnection.h"

namespace marquelle {

namespace {

// A missing rating stays an empty optional and is not turned into some placeholder text, so the
// insert and the update below pass on its absence in the same way.
std::optional<std::string> ratingColumnValue(const std::optional<TVRating>& rating) {
  if (!rating) return std::nullopt;
  return std::string(ratingText(*rating));
}

}  // namespace

// An id already set on the argument is ignored: it is not in the column list, and the returned
// copy gets the id of the new row. Both timestamps are taken from the caller, unlike in
// updateShow, which sets its own update time.
Show WriteTransaction::createShow(const Show& show) {
  Show created = guarded("Failed to create show: ", [&] {
    StatementLease statementLease = cachedStatement(
        "INSERT INTO shows (title, tmdb_id, omdb_id, poster_url, backdrop_url, rating, overview, "
        "vote_average, metadata_version, created_at, updated_at)\n"
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(show.title, show.tmdbId, show.omdbId, show.posterUrl, show.backdropUrl,
                      ratingColumnValue(show.rating), show.overview, show.voteAverage, show.metadataVersion,
                      show.createdAt, show.updatedAt);
    statement.run();
    Show stored = show;
    // Must directly follow the insert, because another insert on this connection would change the
    // last row id.
    stored.id = connection().lastInsertRowId();
    return stored;
  });
  logger_.info(fmt::format("Created show: {} (id: {})", created.title, *created.id));
  return created;
}

std::optional<Show> StoreReader::getShow(std::int64_t id) {
  return guarded("Failed to get show: ", [&]() -> std::optional<Show> {
    // The text does not depend on the id, so it is formatted once, on the first call, and reused
    // afterwards.
    static const std::string sql = fmt::format("SELECT {}\nFROM shows WHERE id = ?", kShowColumns);
    StatementLease lease = cachedStatement(sql);
    SQLiteStatement& statement = lease.statement;
    statement.bindAll(id);
    // No row for this id is an ordinary result, given as an empty optional and not as an error.
    if (!statement.step()) return std::nullopt;
    return showFromRow(statement);
  });
}

void WriteTransaction::updateShow(const Show& show) {
  // Checked before guarded is entered, so this error leaves with its own code and message. The
  // dereference of show.id in the binding below relies on it.
  if (!show.id) throw DataStoreError(DataStoreErrorCode::invalidData, "Cannot update show without ID");
  guarded("Failed to update show: ", [&] {
    StatementLease statementLease = cachedStatement(
        "UPDATE shows SET\n"
        "\ttitle = ?, tmdb_id = ?, omdb_id = ?, poster_url = ?, backdrop_url = ?, rating = ?, "
        "overview = ?,\n"
        "\tvote_average = ?, metadata_version = ?, updated_at = ?\n"
        "WHERE id = ?");
    SQLiteStatement& statement = statementLease.statement;
    // The update time is taken now and show.updatedAt is not used; the caller's object keeps its
    // old value. created_at is absent from the SET list, so the stored creation time survives. The
    // id is bound last because the WHERE clause holds the final placeholder.
    statement.bindAll(show.title, show.tmdbId, show.omdbId, show.posterUrl, show.backdropUrl,
                      ratingColumnValue(show.rating), show.overview, show.voteAverage, show.metadataVersion,
                      timestampNow(), *show.id);
    statement.run();
  });
}

// An id without a row is no error in SQL: the statement then runs and deletes nothing.
void WriteTransaction::deleteShow(std::int64_t id) {
  guarded("Failed to delete show: ", [&] {
    StatementLease statementLease = cachedStatement("DELETE FROM shows WHERE id = ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(id);
    statement.run();
  });
  logger_.info(fmt::format("Deleted show (id: {})", id));
}

// Combines the optional filters with AND: the title may match anywhere in the stored title, and a
// show needs just one of the genres. A missing title or a missing or empty genre list adds no
// condition. No order is requested, so SQLite decides which matches fall within the limit.
std::vector<Show> StoreReader::searchShows(const std::optional<std::string>& title,
                                           std::optional<std::int64_t> /*year: shows carry none*/,
                                           const std::optional<std::vector<std::string>>& genres, std::int64_t limit) {
  return guarded("Failed to search shows: ", [&] {
    // An empty list counts as no genre filter. This flag steers the joins, the IN list and the
    // binding alike, so the three always agree.
    const bool byGenre = genres && !genres->empty();
    // DISTINCT is needed for the genre joins: a show that has two of the wanted genres would
    // otherwise come back twice. The columns carry the s. prefix because genres also has an id
    // column.
    std::string sql =
        "SELECT DISTINCT s.id, s.title, s.tmdb_id, s.omdb_id, s.poster_url, s.backdrop_url, s.rating, s.overview, "
        "s.vote_average, s.metadata_version, s.created_at, s.updated_at\nFROM shows s";
    if (byGenre) sql += "\nINNER JOIN show_genres sg ON s.id = sg.show_id\nINNER JOIN genres g ON sg.genre_id = g.id";
    // A condition that is always true lets each optional filter start with AND, whichever of them
    // comes first.
    sql += " WHERE 1=1";
    if (title) sql += " AND s.title LIKE ?";
    if (byGenre) sql += fmt::format(" AND g.name IN ({})", placeholderList(genres->size()));
    sql += " LIMIT ?";

    StatementLease statementLease = cachedStatement(sql);
    SQLiteStatement& statement = statementLease.statement;
    // Positions follow the SQL built above. With a title and two genres, the title is 1, the
    // genres are 2 and 3 and the limit is 4; with no filter the limit is 1.
    int index = 1;
    // The percent signs belong to the bound value, so "star" is sent as "%star%" and matches in
    // the middle of a title too.
    if (title) statement.bind(index++, "%" + *title + "%");
    if (byGenre) {
      for (const auto& genre : *genres) statement.bind(index++, genre);
    }
    statement.bind(index, limit);

    std::vector<Show> shows;
    while (statement.step()) shows.push_back(showFromRow(statement));
    return shows;
  });
}

std::optional<Show> StoreReader::findShowByTmdbId(const std::string& tmdbId) {
  return guarded("Failed to find show by tmdb_id: ", [&]() -> std::optional<Show> {
    StatementLease statementLease =
        cachedStatement(fmt::format("SELECT {}\nFROM shows WHERE tmdb_id = ? LIMIT 1", kShowColumns));
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(tmdbId);
    if (!statement.step()) return std::nullopt;
    return showFromRow(statement);
  });
}

// Compares the whole title, not a part of it. NOCASE folds ASCII letters only, so "FARGO" finds
// "Fargo", while accented letters must match in case.
std::optional<Show> StoreReader::findShowByExactTitle(const std::string& title) {
  return guarded("Failed to find show by exact title: ", [&]() -> std::optional<Show> {
    StatementLease statementLease =
        cachedStatement(fmt::format("SELECT {}\nFROM shows WHERE title = ? COLLATE NOCASE LIMIT 1", kShowColumns));
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(title);
    if (!statement.step()) return std::nullopt;
    return showFromRow(statement);
  });
}

// Touches just the version and the update time, so a caller needs no loaded Show and cannot
// overwrite other columns with old values.
void WriteTransaction::updateShowMetadataVersion(std::int64_t showId, std::int64_t version) {
  guarded("Failed to update show metadata version: ", [&] {
    StatementLease statementLease =
        cachedStatement("UPDATE shows SET metadata_version = ?, updated_at = ? WHERE id = ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(version, timestampNow(), showId);
    statement.run();
  });
}

// Returns pairs of show id and tmdb_id. With currentVersion 3, shows at versions 0, 1 and 2
// qualify; version 3, negative versions and a null version do not.
std::vector<std::pair<std::int64_t, std::string>> StoreReader::getShowsNeedingMetadataRefresh(
    std::int64_t currentVersion, std::int64_t limit) {
  return guarded("Failed to get shows needing metadata refresh: ", [&] {
    StatementLease statementLease = cachedStatement(
        "SELECT id, tmdb_id FROM shows WHERE metadata_version >= 0 AND metadata_version < ? "
        "AND tmdb_id IS NOT NULL LIMIT ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(currentVersion, limit);
    std::vector<std::pair<std::int64_t, std::string>> due;
    while (statement.step()) {
      auto id = statement.integerColumn(0);
      auto tmdbId = statement.textColumn(1);
      // Both columns are read as optionals, so they are tested before being dereferenced, although
      // the query already leaves out a null tmdb_id.
      if (id && tmdbId) due.emplace_back(*id, std::move(*tmdbId));
    }
    return due;
  });
}

std::vector<std::string> StoreReader::getAllShowTitles() {
  return guarded("Failed to get all show titles: ", [&] {
    // NOCASE in the ordering keeps "alpha" ahead of "Beta"; plain byte order would put capitals
    // first.
    StatementLease statementLease = cachedStatement("SELECT DISTINCT title FROM shows ORDER BY title COLLATE NOCASE");
    SQLiteStatement& statement = statementLease.statement;
    std::vector<std::string> titles;
    while (statement.step()) {
      if (auto title = statement.textColumn(0)) titles.push_back(std::move(*title));
    }
    return titles;
  });
}

std::vector<Show> StoreReader::getShowsAwaitingLookup(std::int64_t limit) {
  return guarded("Failed to get shows awaiting a look-up: ", [&] {
    // Matches the pending marker exactly, not a range of versions. Ordering by id makes a limited
    // batch predictable: the lowest ids come first, and they come again on the next call until
    // their version changes.
    const std::string sql =
        fmt::format("SELECT {}\nFROM shows WHERE metadata_version = ? ORDER BY id LIMIT ?", kShowColumns);
    StatementLease statementLease = cachedStatement(sql);
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(kMetadataLookupPending, limit);
    std::vector<Show> due;
    while (statement.step()) due.push_back(showFromRow(statement));
    return due;
  });
}

}  // namespace marquelle
