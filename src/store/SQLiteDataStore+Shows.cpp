#include <fmt/format.h>

#include "store/RowDecoders.h"
#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"

namespace marquelle {

namespace {

std::optional<std::string> ratingColumnValue(const std::optional<TVRating>& rating) {
  if (!rating) return std::nullopt;
  return std::string(ratingText(*rating));
}

}  // namespace

Show SQLiteDataStore::createShow(const Show& show) {
  std::lock_guard lock(mutex_);
  return createShow(kLocked, show);
}

Show SQLiteDataStore::createShow(Locked, const Show& show) {
  Show created = guarded("Failed to create show: ", [&] {
    SQLiteStatement statement(*connection_,
                              "INSERT INTO shows (title, tmdb_id, omdb_id, poster_url, backdrop_url, rating, overview, "
                              "vote_average, metadata_version, created_at, updated_at)\n"
                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    statement.bindAll(show.title, show.tmdbId, show.omdbId, show.posterUrl, show.backdropUrl,
                      ratingColumnValue(show.rating), show.overview, show.voteAverage, show.metadataVersion,
                      show.createdAt, show.updatedAt);
    statement.run();
    Show stored = show;
    stored.id = connection_->lastInsertRowId();
    return stored;
  });
  logger_.info(fmt::format("Created show: {} (id: {})", created.title, *created.id));
  return created;
}

std::optional<Show> SQLiteDataStore::getShow(std::int64_t id) {
  std::lock_guard lock(mutex_);
  return getShow(kLocked, id);
}

std::optional<Show> SQLiteDataStore::getShow(Locked, std::int64_t id) {
  return guarded("Failed to get show: ", [&]() -> std::optional<Show> {
    static const std::string sql = fmt::format("SELECT {}\nFROM shows WHERE id = ?", kShowColumns);
    StatementLease lease = cachedStatement(kLocked, sql);
    SQLiteStatement& statement = lease.statement;
    statement.bindAll(id);
    if (!statement.step()) return std::nullopt;
    return showFromRow(statement);
  });
}

void SQLiteDataStore::updateShow(const Show& show) {
  std::lock_guard lock(mutex_);
  updateShow(kLocked, show);
}

void SQLiteDataStore::updateShow(Locked, const Show& show) {
  if (!show.id) throw DataStoreError(DataStoreErrorCode::invalidData, "Cannot update show without ID");
  guarded("Failed to update show: ", [&] {
    SQLiteStatement statement(*connection_,
                              "UPDATE shows SET\n"
                              "\ttitle = ?, tmdb_id = ?, omdb_id = ?, poster_url = ?, backdrop_url = ?, rating = ?, "
                              "overview = ?,\n"
                              "\tvote_average = ?, metadata_version = ?, updated_at = ?\n"
                              "WHERE id = ?");
    statement.bindAll(show.title, show.tmdbId, show.omdbId, show.posterUrl, show.backdropUrl,
                      ratingColumnValue(show.rating), show.overview, show.voteAverage, show.metadataVersion,
                      timestampNow(), *show.id);
    statement.run();
  });
}

void SQLiteDataStore::deleteShow(std::int64_t id) {
  std::lock_guard lock(mutex_);
  deleteShow(kLocked, id);
}

void SQLiteDataStore::deleteShow(Locked, std::int64_t id) {
  guarded("Failed to delete show: ", [&] {
    SQLiteStatement statement(*connection_, "DELETE FROM shows WHERE id = ?");
    statement.bindAll(id);
    statement.run();
  });
  logger_.info(fmt::format("Deleted show (id: {})", id));
}

std::vector<Show> SQLiteDataStore::searchShows(const std::optional<std::string>& title,
                                               std::optional<std::int64_t> year,
                                               const std::optional<std::vector<std::string>>& genres,
                                               std::int64_t limit) {
  std::lock_guard lock(mutex_);
  return searchShows(kLocked, title, year, genres, limit);
}

std::vector<Show> SQLiteDataStore::searchShows(Locked, const std::optional<std::string>& title,
                                               std::optional<std::int64_t> /*year: shows carry none*/,
                                               const std::optional<std::vector<std::string>>& genres,
                                               std::int64_t limit) {
  return guarded("Failed to search shows: ", [&] {
    const bool byGenre = genres && !genres->empty();
    std::string sql =
        "SELECT DISTINCT s.id, s.title, s.tmdb_id, s.omdb_id, s.poster_url, s.backdrop_url, s.rating, s.overview, "
        "s.vote_average, s.metadata_version, s.created_at, s.updated_at\nFROM shows s";
    if (byGenre) sql += "\nINNER JOIN show_genres sg ON s.id = sg.show_id\nINNER JOIN genres g ON sg.genre_id = g.id";
    sql += " WHERE 1=1";
    if (title) sql += " AND s.title LIKE ?";
    if (byGenre) sql += fmt::format(" AND g.name IN ({})", placeholderList(genres->size()));
    sql += " LIMIT ?";

    SQLiteStatement statement(*connection_, sql);
    int index = 1;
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

std::optional<Show> SQLiteDataStore::findShowByTmdbId(const std::string& tmdbId) {
  std::lock_guard lock(mutex_);
  return findShowByTmdbId(kLocked, tmdbId);
}

std::optional<Show> SQLiteDataStore::findShowByTmdbId(Locked, const std::string& tmdbId) {
  return guarded("Failed to find show by tmdb_id: ", [&]() -> std::optional<Show> {
    SQLiteStatement statement(*connection_,
                              fmt::format("SELECT {}\nFROM shows WHERE tmdb_id = ? LIMIT 1", kShowColumns));
    statement.bindAll(tmdbId);
    if (!statement.step()) return std::nullopt;
    return showFromRow(statement);
  });
}

std::optional<Show> SQLiteDataStore::findShowByExactTitle(const std::string& title) {
  std::lock_guard lock(mutex_);
  return findShowByExactTitle(kLocked, title);
}

std::optional<Show> SQLiteDataStore::findShowByExactTitle(Locked, const std::string& title) {
  return guarded("Failed to find show by exact title: ", [&]() -> std::optional<Show> {
    SQLiteStatement statement(
        *connection_, fmt::format("SELECT {}\nFROM shows WHERE title = ? COLLATE NOCASE LIMIT 1", kShowColumns));
    statement.bindAll(title);
    if (!statement.step()) return std::nullopt;
    return showFromRow(statement);
  });
}

void SQLiteDataStore::updateShowMetadataVersion(std::int64_t showId, std::int64_t version) {
  std::lock_guard lock(mutex_);
  updateShowMetadataVersion(kLocked, showId, version);
}

void SQLiteDataStore::updateShowMetadataVersion(Locked, std::int64_t showId, std::int64_t version) {
  guarded("Failed to update show metadata version: ", [&] {
    SQLiteStatement statement(*connection_, "UPDATE shows SET metadata_version = ?, updated_at = ? WHERE id = ?");
    statement.bindAll(version, timestampNow(), showId);
    statement.run();
  });
}

std::vector<std::pair<std::int64_t, std::string>> SQLiteDataStore::getShowsNeedingMetadataRefresh(
    std::int64_t currentVersion, std::int64_t limit) {
  std::lock_guard lock(mutex_);
  return getShowsNeedingMetadataRefresh(kLocked, currentVersion, limit);
}

std::vector<std::pair<std::int64_t, std::string>> SQLiteDataStore::getShowsNeedingMetadataRefresh(
    Locked, std::int64_t currentVersion, std::int64_t limit) {
  return guarded("Failed to get shows needing metadata refresh: ", [&] {
    SQLiteStatement statement(*connection_,
                              "SELECT id, tmdb_id FROM shows WHERE metadata_version < ? AND tmdb_id IS NOT NULL "
                              "LIMIT ?");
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

std::vector<std::string> SQLiteDataStore::getAllShowTitles() {
  std::lock_guard lock(mutex_);
  return getAllShowTitles(kLocked);
}

std::vector<std::string> SQLiteDataStore::getAllShowTitles(Locked) {
  return guarded("Failed to get all show titles: ", [&] {
    SQLiteStatement statement(*connection_, "SELECT DISTINCT title FROM shows ORDER BY title COLLATE NOCASE");
    std::vector<std::string> titles;
    while (statement.step()) {
      if (auto title = statement.textColumn(0)) titles.push_back(std::move(*title));
    }
    return titles;
  });
}

}  // namespace marquelle
