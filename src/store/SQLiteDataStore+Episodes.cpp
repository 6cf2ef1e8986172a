/*
 * Creates, reads, changes and deletes episode rows, and works out per-show figures from them.
 * Changes belong to WriteTransaction and look-ups to StoreReader, and each runs its SQL inside
 * guarded with its own failure message. Full rows are selected through kEpisodeColumns and decoded
 * by episodeFromRow, so those two must stay in step. Look-ups by id answer an unknown id with an
 * absent value, while lists and counts answer an unknown show with an empty or zero result.
 */
#include <fmt/format.h>

#include <algorithm>

#include "store/RowDecoders.h"
#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"
#include "store/StoreConnection.h"

namespace marquelle {

// Returns the caller's record with the new row's id filled in, without reading the row back. An id
// already set in the argument is not used, and both times are stored as the caller gave them.
Episode WriteTransaction::createEpisode(const Episode& episode) {
  Episode created = guarded("Failed to create episode: ", [&] {
    StatementLease statementLease = cachedStatement(
        "INSERT INTO episodes (show_id, season_number, episode_number, title, duration_seconds, "
        "overview, created_at, updated_at)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(episode.showId, episode.seasonNumber, episode.episodeNumber, episode.title,
                      episode.durationSeconds, episode.overview, episode.createdAt, episode.updatedAt);
    statement.run();
    Episode stored = episode;
    // Has to be read before another insert on this connection, since SQLite keeps just the latest
    // row id.
    stored.id = connection().lastInsertRowId();
    return stored;
  });
  logger_.info(fmt::format("Created episode: S{}E{} for show {} (id: {})", created.seasonNumber,
                           created.episodeNumber, created.showId, *created.id));
  return created;
}

std::optional<Episode> StoreReader::getEpisode(std::int64_t id) {
  return guarded("Failed to get episode: ", [&]() -> std::optional<Episode> {
    // The text is the same for every call, so it is formatted once and kept.
    static const std::string sql = fmt::format("SELECT {}\nFROM episodes WHERE id = ?", kEpisodeColumns);
    StatementLease lease = cachedStatement(sql);
    SQLiteStatement& statement = lease.statement;
    statement.bindAll(id);
    if (!statement.step()) return std::nullopt;
    return episodeFromRow(statement);
  });
}

// The ordering matters to getShowDetail, which groups episodes by season but keeps them within a
// season in the order they arrive from here.
std::vector<Episode> StoreReader::getEpisodesForShow(std::int64_t showId) {
  return guarded("Failed to get episodes: ", [&] {
    StatementLease statementLease = cachedStatement(fmt::format(
        "SELECT {}\nFROM episodes WHERE show_id = ?\nORDER BY season_number, episode_number", kEpisodeColumns));
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(showId);
    std::vector<Episode> episodes;
    while (statement.step()) episodes.push_back(episodeFromRow(statement));
    return episodes;
  });
}

// Gives whole minutes per show, averaged over the episodes with a positive duration. A show
// without such an episode has no entry, so callers must tell "missing" from 0.
std::map<std::int64_t, std::int64_t> StoreReader::getAverageEpisodeRuntimeBatchForShows(
    const std::vector<std::int64_t>& showIds) {
  std::map<std::int64_t, std::int64_t> minutesByShow;
  if (showIds.empty()) return minutesByShow;
  guarded("Failed to batch get average episode runtime for shows: ", [&] {
    StatementLease statementLease =
        cachedStatement(fmt::format("SELECT show_id, AVG(duration_seconds) AS avg_duration_seconds\nFROM episodes\n"
                                    "WHERE show_id IN ({}) AND duration_seconds IS NOT NULL AND duration_seconds > 0\n"
                                    "GROUP BY show_id",
                                    placeholderList(showIds.size())));
    SQLiteStatement& statement = statementLease.statement;
    int index = 1;
    for (const auto id : showIds) statement.bind(index++, id);
    while (statement.step()) {
      const auto showId = statement.integerColumn(0);
      const auto seconds = statement.numberColumn(1);
      // Written as a negated comparison so that a value that is not a number is rejected as well.
      if (!showId || !seconds || !(*seconds > 0)) continue;
      // A corrupt duration can average to infinity or past the 64-bit range; converting such a
      // value to an integer is undefined, so it is clamped.
      const double minutes = std::min(*seconds / 60.0, 9223372036854774784.0);
      // The cast drops the fraction: an average of 2730 seconds is 45.5 minutes and gives 45, and
      // one of 45 seconds gives 0. The clamp value is the largest double below 2^63, so the cast
      // stays in range.
      minutesByShow[*showId] = static_cast<std::int64_t>(minutes);
    }
  });
  return minutesByShow;
}

// Both columns are overwritten on every call, so an absent title or overview does not keep the old
// text; pass the current value to leave it as it is. An unknown id changes no row and is not
// reported.
void WriteTransaction::updateEpisodeTitle(std::int64_t id, const std::optional<std::string>& title,
                                          const std::optional<std::string>& overview) {
  guarded("Failed to update episode: ", [&] {
    StatementLease statementLease =
        cachedStatement("UPDATE episodes SET title = ?, overview = ?, updated_at = ? WHERE id = ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(title, overview, timestampNow(), id);
    statement.run();
  });
}

// An id that matches no row deletes nothing, and the log line below is written all the same.
void WriteTransaction::deleteEpisode(std::int64_t id) {
  guarded("Failed to delete episode: ", [&] {
    StatementLease statementLease = cachedStatement("DELETE FROM episodes WHERE id = ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(id);
    statement.run();
  });
  logger_.info(fmt::format("Deleted episode (id: {})", id));
}

std::optional<std::int64_t> StoreReader::getShowIdForEpisode(std::int64_t episodeId) {
  return guarded("Failed to get show ID for episode: ", [&]() -> std::optional<std::int64_t> {
    StatementLease statementLease = cachedStatement("SELECT show_id FROM episodes WHERE id = ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(episodeId);
    if (!statement.step()) return std::nullopt;
    return statement.integerColumn(0);
  });
}

// COUNT(*) yields a row even when nothing matches, so an unknown show and a show without episodes
// both give 0.
std::int64_t StoreReader::getEpisodeCountForShow(std::int64_t showId) {
  return guarded("Failed to get episode count for show: ", [&]() -> std::int64_t {
    StatementLease statementLease = cachedStatement("SELECT COUNT(*) FROM episodes WHERE show_id = ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(showId);
    if (!statement.step()) return 0;
    return statement.integerColumn(0).value_or(0);
  });
}

}  // namespace marquelle
