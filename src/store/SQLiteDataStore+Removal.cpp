#include <fmt/format.h>

#include <algorithm>

#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"
#include "store/StoreConnection.h"

namespace marquelle {

std::vector<std::int64_t> WriteTransaction::integerColumn(std::string_view sql, std::int64_t id) {
  StatementLease statementLease = cachedStatement(sql);
  SQLiteStatement& statement = statementLease.statement;
  statement.bindAll(id);
  std::vector<std::int64_t> values;
  while (statement.step()) {
    if (const auto value = statement.integerColumn(0)) values.push_back(*value);
  }
  return values;
}

FileRecordRemoval WriteTransaction::removeFileRecord(std::int64_t fileId) {
  FileRecordRemoval removal;
  const auto run = [&](std::string_view sql, auto... values) {
    StatementLease statementLease = cachedStatement(sql);
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(values...);
    statement.run();
  };
  const auto count = [&](std::string_view sql, std::int64_t id) {
    const auto values = integerColumn(sql, id);
    return values.empty() ? std::int64_t{0} : values.front();
  };
  try {
    AtomicChange transaction(*this);
    removal.unlinkedMovieIds =
        integerColumn("SELECT DISTINCT movie_id FROM movie_files WHERE file_id = ? ORDER BY rowid", fileId);
    removal.unlinkedEpisodeIds =
        integerColumn("SELECT DISTINCT episode_id FROM episode_files WHERE file_id = ? ORDER BY rowid", fileId);
    run("DELETE FROM movie_files WHERE file_id = ?", fileId);
    run("DELETE FROM episode_files WHERE file_id = ?", fileId);

    for (const auto movieId : removal.unlinkedMovieIds) {
      if (count("SELECT COUNT(*) FROM movie_files WHERE movie_id = ?", movieId) != 0) continue;
      run("DELETE FROM movie_genres WHERE movie_id = ?", movieId);
      run("DELETE FROM movie_people WHERE movie_id = ?", movieId);
      run("DELETE FROM play_history WHERE media_type = 'movie' AND movie_id = ?", movieId);
      run("DELETE FROM media_embeddings WHERE media_type = 'movie' AND media_id = ?", movieId);
      run("DELETE FROM movies WHERE id = ?", movieId);
      removal.deletedMovieIds.push_back(movieId);
    }
    std::vector<std::int64_t> showsToCheck;
    for (const auto episodeId : removal.unlinkedEpisodeIds) {
      if (count("SELECT COUNT(*) FROM episode_files WHERE episode_id = ?", episodeId) != 0) continue;
      const auto show = integerColumn("SELECT show_id FROM episodes WHERE id = ?", episodeId);
      run("DELETE FROM play_history WHERE media_type = 'show' AND episode_id = ?", episodeId);
      run("DELETE FROM episodes WHERE id = ?", episodeId);
      removal.deletedEpisodeIds.push_back(episodeId);
      if (!show.empty() && std::find(showsToCheck.begin(), showsToCheck.end(), show.front()) == showsToCheck.end()) {
        showsToCheck.push_back(show.front());
      }
    }
    for (const auto showId : showsToCheck) {
      if (count("SELECT COUNT(*) FROM episodes WHERE show_id = ?", showId) != 0) continue;
      run("DELETE FROM show_genres WHERE show_id = ?", showId);
      run("DELETE FROM show_people WHERE show_id = ?", showId);
      run("DELETE FROM media_embeddings WHERE media_type = 'show' AND media_id = ?", showId);
      run("DELETE FROM shows WHERE id = ?", showId);
      removal.deletedShowIds.push_back(showId);
    }
    run("DELETE FROM files WHERE id = ?", fileId);
    removal.fileRowDeleted = connection().changes() > 0;
    transaction.commit();
  } catch (const std::exception& e) {
    throw queryFailure("Failed to remove file record: ", e);
  }
  logger_.info(fmt::format("Removed file record {} ({} film(s), {} episode(s), {} show(s) left empty and deleted)",
                           fileId, removal.deletedMovieIds.size(), removal.deletedEpisodeIds.size(),
                           removal.deletedShowIds.size()));
  return removal;
}

}  // namespace marquelle
