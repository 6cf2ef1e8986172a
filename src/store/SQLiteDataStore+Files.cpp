/*
 * Keeps the records of playable files and the link tables that tie them to films and episodes, and
 * answers questions that span both. A file is first created or found by its path, and the id from
 * that step is then used to link it to titles. Links are rows of their own, so one title can have
 * several files and one file several titles. The batch look-ups return maps in which an id or path
 * without a result has no entry. Folder listings reach the same ListingLinks by two routes, a list
 * of paths or a range of the stored paths, and share one row decoder.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "store/RowDecoders.h"
#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"
#include "store/StoreConnection.h"

namespace marquelle {

namespace {

// The columns of kMediaFileColumns in the same order, prefixed for queries that join files as f.
// mediaFileFromRow reads by position, so a column added to one list must go into the other at the
// same place.
constexpr std::string_view kJoinedFileColumns =
    "f.id, f.path, f.duration_seconds, f.file_size_bytes, f.file_modification_date, f.bluray_playlist, "
    "f.created_at, f.updated_at";

}  // namespace

// The path identifies a file. When it is already stored, the stored record comes back unchanged
// and the other fields of the argument, such as a newly measured duration, are not written;
// fillMissingFileDuration can add a duration afterwards.
MediaFile WriteTransaction::createOrGetFile(const MediaFile& file) {
  // The look-up's own failure passes on unchanged.
  if (auto existing = getFile(file.path)) {
    logger_.info(fmt::format("File already exists: {} (id: {})", existing->path, existing->id.value_or(0)));
    return *existing;
  }
  MediaFile created = guarded("Failed to create file: ", [&] {
    StatementLease statementLease = cachedStatement(
        "INSERT INTO files (path, duration_seconds, file_size_bytes, file_modification_date, "
        "bluray_playlist, created_at, updated_at)\nVALUES (?, ?, ?, ?, ?, ?, ?)");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(file.path, file.durationSeconds, file.fileSizeBytes, file.fileModificationDate,
                      file.blurayPlaylist, file.createdAt, file.updatedAt);
    statement.run();
    // The result is the argument with the new id, not a row read back from the table.
    MediaFile stored = file;
    stored.id = connection().lastInsertRowId();
    return stored;
  });
  logger_.info(fmt::format("Created file: {} (id: {})", created.path, *created.id));
  return created;
}

std::optional<MediaFile> StoreReader::getFile(const std::string& path) {
  return guarded("Failed to get file by path: ", [&]() -> std::optional<MediaFile> {
    static const std::string sql = fmt::format("SELECT {}\nFROM files WHERE path = ?", kMediaFileColumns);
    StatementLease lease = cachedStatement(sql);
    SQLiteStatement& statement = lease.statement;
    statement.bindAll(path);
    if (!statement.step()) return std::nullopt;
    return mediaFileFromRow(statement);
  });
}

// Issues a delete for the file's own row and does not look at the titles linked to it.
// countTitlesLeftWithoutFiles can tell beforehand which titles would lose their last file. An
// unknown id deletes nothing and is still logged.
void WriteTransaction::deleteFile(std::int64_t id) {
  guarded("Failed to delete file: ", [&] {
    StatementLease statementLease = cachedStatement("DELETE FROM files WHERE id = ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(id);
    statement.run();
  });
  logger_.info(fmt::format("Deleted file (id: {})", id));
}

// The query has no ORDER BY, so callers must not rely on the order of the list.
std::vector<MediaFile> StoreReader::getAllFiles() {
  auto files = guarded("Failed to get all files: ", [&] {
    StatementLease statementLease = cachedStatement(fmt::format("SELECT {}\nFROM files", kMediaFileColumns));
    SQLiteStatement& statement = statementLease.statement;
    std::vector<MediaFile> all;
    while (statement.step()) all.push_back(mediaFileFromRow(statement));
    return all;
  });
  logger_.debug(fmt::format("Retrieved {} files from database", files.size()));
  return files;
}

// Any stored duration counts here, 0 included, because the test is for NULL and not for a positive
// value.
std::set<std::string> StoreReader::getAllFilePathsWithDuration() {
  auto paths = guarded("Failed to get file paths with duration: ", [&] {
    StatementLease statementLease = cachedStatement("SELECT path FROM files WHERE duration_seconds IS NOT NULL");
    SQLiteStatement& statement = statementLease.statement;
    std::set<std::string> found;
    while (statement.step()) {
      if (auto path = statement.textColumn(0)) found.insert(std::move(*path));
    }
    return found;
  });
  logger_.debug(fmt::format("Retrieved {} file paths with duration from database", paths.size()));
  return paths;
}

// Stricter than getAllFilePathsWithDuration: the file must also be linked to a film, an episode or
// a song. A file with a duration of 5400 seconds and no link appears there but not here. EXISTS
// gives each file at most one row, however many links it has.
std::set<std::string> StoreReader::getIndexedFilePaths() {
  auto paths = guarded("Failed to get indexed file paths: ", [&] {
    StatementLease statementLease = cachedStatement(
        "SELECT f.path FROM files f WHERE f.duration_seconds IS NOT NULL AND ("
        "EXISTS (SELECT 1 FROM movie_files m WHERE m.file_id = f.id) OR "
        "EXISTS (SELECT 1 FROM episode_files e WHERE e.file_id = f.id) OR "
        "EXISTS (SELECT 1 FROM song_files s WHERE s.file_id = f.id))");
    SQLiteStatement& statement = statementLease.statement;
    std::set<std::string> found;
    while (statement.step()) {
      if (auto path = statement.textColumn(0)) found.insert(std::move(*path));
    }
    return found;
  });
  logger_.debug(fmt::format("Retrieved {} indexed file paths from database", paths.size()));
  return paths;
}

// The NULL test sits in the UPDATE itself, so no separate read is needed and a duration already
// stored is kept. In that case updated_at does not move either.
void WriteTransaction::fillMissingFileDuration(std::int64_t fileId, double durationSeconds) {
  guarded("Failed to update file duration: ", [&] {
    StatementLease statementLease = cachedStatement(
        "UPDATE files SET duration_seconds = ?, updated_at = ? "
        "WHERE id = ? AND duration_seconds IS NULL");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(durationSeconds, timestampNow(), fileId);
    statement.run();
  });
}

// ---- Film links ----

void WriteTransaction::linkMovieToFile(std::int64_t movieId, std::int64_t fileId) {
  // OR IGNORE makes a link that breaks a uniqueness rule a silent no-op, so linking again is no
  // error, and the log line appears either way. SQLite does not apply OR IGNORE to foreign keys:
  // where they are enforced, an unknown id still fails.
  guarded("Failed to link movie to file: ", [&] {
    StatementLease statementLease =
        cachedStatement("INSERT OR IGNORE INTO movie_files (movie_id, file_id)\nVALUES (?, ?)");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(movieId, fileId);
    statement.run();
  });
  logger_.info(fmt::format("Linked movie {} to file {}", movieId, fileId));
}

// Removes just the link; the statement deletes neither the film nor the file. A caller that wants
// to drop a film without files can ask getFileCountForMovie afterwards.
void WriteTransaction::unlinkMovieFromFile(std::int64_t movieId, std::int64_t fileId) {
  guarded("Failed to unlink movie from file: ", [&] {
    StatementLease statementLease = cachedStatement("DELETE FROM movie_files WHERE movie_id = ? AND file_id = ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(movieId, fileId);
    statement.run();
  });
  logger_.info(fmt::format("Unlinked movie {} from file {}", movieId, fileId));
}

// No order is requested, yet getMovieDetail takes the first entry as the film's path, so which of
// several files it shows is left to SQLite.
std::vector<MediaFile> StoreReader::getFilesForMovie(std::int64_t movieId) {
  return guarded("Failed to get files for movie: ", [&] {
    StatementLease statementLease =
        cachedStatement(fmt::format("SELECT {}\nFROM files f\nINNER JOIN movie_files mf ON f.id = mf.file_id\n"
                                    "WHERE mf.movie_id = ?",
                                    kJoinedFileColumns));
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(movieId);
    std::vector<MediaFile> files;
    while (statement.step()) files.push_back(mediaFileFromRow(statement));
    return files;
  });
}

// A file linked to several films gives the first row SQLite returns, with no order set; a file
// without a film link gives an absent value.
std::optional<std::int64_t> StoreReader::getMovieIdForFile(std::int64_t fileId) {
  return guarded("Failed to get movie ID for file: ", [&]() -> std::optional<std::int64_t> {
    StatementLease lease = cachedStatement("SELECT movie_id FROM movie_files WHERE file_id = ?");
    SQLiteStatement& statement = lease.statement;
    statement.bindAll(fileId);
    if (!statement.step()) return std::nullopt;
    return statement.integerColumn(0);
  });
}

// Counts link rows without joining files, unlike getFilesForMovie, which lists only links whose
// file row exists.
std::int64_t StoreReader::getFileCountForMovie(std::int64_t movieId) {
  return guarded("Failed to get file count for movie: ", [&]() -> std::int64_t {
    StatementLease statementLease = cachedStatement("SELECT COUNT(*) FROM movie_files WHERE movie_id = ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(movieId);
    if (!statement.step()) return 0;
    return statement.integerColumn(0).value_or(0);
  });
}

// ---- Episode links ----

void WriteTransaction::linkEpisodeToFile(std::int64_t episodeId, std::int64_t fileId) {
  // Follows linkMovieToFile, including the silent no-op when a uniqueness rule already holds the
  // pair.
  guarded("Failed to link episode to file: ", [&] {
    StatementLease statementLease =
        cachedStatement("INSERT OR IGNORE INTO episode_files (episode_id, file_id)\nVALUES (?, ?)");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(episodeId, fileId);
    statement.run();
  });
  logger_.info(fmt::format("Linked episode {} to file {}", episodeId, fileId));
}

// Deletes the one pair and leaves the episode's other files linked; getFileCountForEpisode tells
// whether any remain.
void WriteTransaction::unlinkEpisodeFromFile(std::int64_t episodeId, std::int64_t fileId) {
  guarded("Failed to unlink episode from file: ", [&] {
    StatementLease statementLease = cachedStatement("DELETE FROM episode_files WHERE episode_id = ? AND file_id = ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(episodeId, fileId);
    statement.run();
  });
  logger_.info(fmt::format("Unlinked episode {} from file {}", episodeId, fileId));
}

// Unordered like getFilesForMovie, and getEpisodeDetail likewise uses the first entry as the
// episode's path.
std::vector<MediaFile> StoreReader::getFilesForEpisode(std::int64_t episodeId) {
  return guarded("Failed to get files for episode: ", [&] {
    StatementLease statementLease =
        cachedStatement(fmt::format("SELECT {}\nFROM files f\nINNER JOIN episode_files ef ON f.id = ef.file_id\n"
                                    "WHERE ef.episode_id = ?",
                                    kJoinedFileColumns));
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(episodeId);
    std::vector<MediaFile> files;
    while (statement.step()) files.push_back(mediaFileFromRow(statement));
    return files;
  });
}

// Counts without deleting anything. With a film on files 10 and 11, listing 10 alone does not
// count it, but listing both does. A title with no files at all is not counted, since one of its
// files must be listed. For the same reason an episode without files is not among the gone ones,
// and it keeps its show from being counted.
TitlesLeftWithoutFiles StoreReader::countTitlesLeftWithoutFiles(const std::vector<std::int64_t>& fileIds) {
  return guarded("Failed to count titles left without files: ", [&] {
    // A title goes when one of its files is listed and none of its files is not; a show when each
    // of its episodes goes.
    StatementLease statementLease = cachedStatement(R"(WITH listed(id) AS (SELECT value FROM json_each(?1)),
gone_episodes(id, show_id) AS (
    SELECT e.id, e.show_id FROM episodes e
    WHERE EXISTS (SELECT 1 FROM episode_files ef WHERE ef.episode_id = e.id AND ef.file_id IN listed)
      AND NOT EXISTS (SELECT 1 FROM episode_files ef WHERE ef.episode_id = e.id AND ef.file_id NOT IN listed))
SELECT
  (SELECT COUNT(*) FROM movies m
    WHERE EXISTS (SELECT 1 FROM movie_files mf WHERE mf.movie_id = m.id AND mf.file_id IN listed)
      AND NOT EXISTS (SELECT 1 FROM movie_files mf WHERE mf.movie_id = m.id AND mf.file_id NOT IN listed)),
  (SELECT COUNT(*) FROM shows s
    WHERE EXISTS (SELECT 1 FROM gone_episodes g WHERE g.show_id = s.id)
      AND NOT EXISTS (SELECT 1 FROM episodes e WHERE e.show_id = s.id AND e.id NOT IN (SELECT id FROM gone_episodes))),
  (SELECT COUNT(*) FROM songs so
    WHERE EXISTS (SELECT 1 FROM song_files sf WHERE sf.song_id = so.id AND sf.file_id IN listed)
      AND NOT EXISTS (SELECT 1 FROM song_files sf WHERE sf.song_id = so.id AND sf.file_id NOT IN listed)))");
    SQLiteStatement& statement = statementLease.statement;
    // The ids travel as one JSON text such as [10,11], which json_each turns into rows. The SQL
    // text is therefore the same for any number of ids and uses a single parameter; an empty list
    // becomes [] and gives three zeros.
    statement.bindAll(fmt::format("[{}]", fmt::join(fileIds, ",")));
    TitlesLeftWithoutFiles counts;
    if (statement.step()) {
      counts.movies = statement.integerColumn(0).value_or(0);
      counts.shows = statement.integerColumn(1).value_or(0);
      counts.songs = statement.integerColumn(2).value_or(0);
    }
    return counts;
  });
}

// Like getMovieIdForFile, takes the first link found. A file that holds two episodes therefore
// reports just one of them.
std::optional<std::int64_t> StoreReader::getEpisodeIdForFile(std::int64_t fileId) {
  return guarded("Failed to get episode ID for file: ", [&]() -> std::optional<std::int64_t> {
    StatementLease lease = cachedStatement("SELECT episode_id FROM episode_files WHERE file_id = ?");
    SQLiteStatement& statement = lease.statement;
    statement.bindAll(fileId);
    if (!statement.step()) return std::nullopt;
    return statement.integerColumn(0);
  });
}

std::int64_t StoreReader::getFileCountForEpisode(std::int64_t episodeId) {
  return guarded("Failed to get file count for episode: ", [&]() -> std::int64_t {
    StatementLease statementLease = cachedStatement("SELECT COUNT(*) FROM episode_files WHERE episode_id = ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(episodeId);
    if (!statement.step()) return 0;
    return statement.integerColumn(0).value_or(0);
  });
}

// ---- Thumbnail sources ----

std::map<std::int64_t, std::string> StoreReader::getPrimaryThumbnailPathBatchForMovies(
    const std::vector<std::int64_t>& movieIds) {
  // The inner query picks the smallest file id per film and the outer one fetches that file's
  // path. A film linked to files 12 and 30 gives the path of file 12. If that file has no row or
  // an empty path, the film has no entry; the next file is not tried.
  std::map<std::int64_t, std::string> paths;
  if (movieIds.empty()) return paths;
  guarded("Failed to batch get primary thumbnail paths for movies: ", [&] {
    // AUTOINCREMENT never reuses a file id, so the smallest one is the film's earliest file.
    StatementLease statementLease =
        cachedStatement(fmt::format("SELECT mf.movie_id, f.path\nFROM movie_files mf\n"
                                    "INNER JOIN files f ON mf.file_id = f.id\nINNER JOIN (\n"
                                    "\tSELECT movie_id, MIN(file_id) AS first_file_id\n\tFROM movie_files\n"
                                    "\tWHERE movie_id IN ({})\n\tGROUP BY movie_id\n) first_files\n"
                                    "\tON first_files.movie_id = mf.movie_id\n"
                                    "\tAND first_files.first_file_id = mf.file_id\nORDER BY mf.movie_id",
                                    placeholderList(movieIds.size())));
    SQLiteStatement& statement = statementLease.statement;
    int index = 1;
    for (const auto id : movieIds) statement.bind(index++, id);
    while (statement.step()) {
      const auto movieId = statement.integerColumn(0);
      auto path = statement.textColumn(1);
      if (!movieId || !path || path->empty()) continue;
      paths[*movieId] = std::move(*path);
    }
  });
  return paths;
}

// Takes the path from the show's episode with the smallest id, which is the first one stored and
// not necessarily season 1, episode 1. If that episode has no linked file, the joins leave the
// show out of the map.
std::map<std::int64_t, std::string> StoreReader::getPrimaryThumbnailPathBatchForShows(
    const std::vector<std::int64_t>& showIds) {
  std::map<std::int64_t, std::string> paths;
  if (showIds.empty()) return paths;
  guarded("Failed to batch get primary thumbnail paths for shows: ", [&] {
    StatementLease statementLease =
        cachedStatement(fmt::format("SELECT e.show_id, f.path\nFROM episodes e\n"
                                    "INNER JOIN episode_files ef ON e.id = ef.episode_id\n"
                                    "INNER JOIN files f ON ef.file_id = f.id\nINNER JOIN (\n"
                                    "\tSELECT e2.show_id, MIN(e2.id) AS first_episode_id\n\tFROM episodes e2\n"
                                    "\tWHERE e2.show_id IN ({})\n\tGROUP BY e2.show_id\n) first_eps\n"
                                    "\tON first_eps.show_id = e.show_id\n"
                                    "\tAND first_eps.first_episode_id = e.id\nORDER BY e.show_id",
                                    placeholderList(showIds.size())));
    SQLiteStatement& statement = statementLease.statement;
    int index = 1;
    for (const auto id : showIds) statement.bind(index++, id);
    while (statement.step()) {
      const auto showId = statement.integerColumn(0);
      auto path = statement.textColumn(1);
      // The chosen episode can have several files and so several rows; the first one with a usable
      // path is kept.
      if (!showId || !path || path->empty() || paths.contains(*showId)) continue;
      paths.emplace(*showId, std::move(*path));
    }
  });
  return paths;
}

namespace {

// What a listing shows of the files chosen by `filesOf` (the rows of `files f` it keeps, as `l`):
// each file's first film, episode and song link, read once per file, and the linked records.
std::string listingLinksSql(std::string_view filesOf) {
  // The argument must open the WITH clause and define chosen(path), because the text continues
  // with a comma and the next table. Each link is a scalar subquery, which yields at most one
  // value, so a file with several episodes still gives one row. MATERIALIZED has those subqueries
  // worked out once instead of being folded into the joins that use them. The selected columns
  // must keep the order listingLinksFromRow reads.
  return fmt::format(
      "{},\n"
      "l AS MATERIALIZED (SELECT f.path AS path,\n"
      "        (SELECT movie_id FROM movie_files WHERE file_id = f.id) AS movie_link,\n"
      "        (SELECT episode_id FROM episode_files WHERE file_id = f.id) AS episode_link,\n"
      "        (SELECT song_id FROM song_files WHERE file_id = f.id) AS song_link\n"
      "      FROM chosen JOIN files f ON f.path = chosen.path)\n"
      "SELECT l.path, l.movie_link, l.episode_link, l.song_link, m.title, m.year, e.id, s.id, s.title, "
      "e.season_number, e.episode_number, e.title, so.album_id\n"
      "FROM l\n"
      "LEFT JOIN movies m ON m.id = l.movie_link\n"
      "LEFT JOIN episodes e ON e.id = l.episode_link\n"
      "LEFT JOIN shows s ON s.id = e.show_id\n"
      "LEFT JOIN songs so ON so.id = l.song_link",
      filesOf);
}

// Columns 1 to 12 of a listing row (column 0 is the path).
ListingLinks listingLinksFromRow(const SQLiteStatement& row) {
  ListingLinks links;
  links.movieLink = row.integerColumn(1);
  links.episodeLink = row.integerColumn(2);
  links.songLink = row.integerColumn(3);
  links.movieTitle = row.textColumn(4);
  links.movieYear = row.integerColumn(5);
  // Columns 6 and 7 are the ids of the joined episode and show, so both records must exist. When
  // the show is missing, showId stays 0 although the season and episode numbers are still filled
  // in; check episodeFound before using any of them.
  links.episodeFound = row.integerColumn(6).has_value() && row.integerColumn(7).has_value();
  links.showId = row.integerColumn(7).value_or(0);
  links.showTitle = row.textColumn(8).value_or("");
  links.seasonNumber = row.integerColumn(9).value_or(0);
  links.episodeNumber = row.integerColumn(10).value_or(0);
  links.episodeTitle = row.textColumn(11);
  links.songAlbumId = row.integerColumn(12);
  return links;
}

// emplace keeps the entry already present, so the first row read for a path wins.
void readListingLinks(SQLiteStatement& statement, std::unordered_map<std::string, ListingLinks>& result) {
  while (statement.step()) result.emplace(statement.textColumn(0).value_or(""), listingLinksFromRow(statement));
}

}  // namespace

std::unordered_map<std::string, ListingLinks> StoreReader::getListingLinksBatch(const std::vector<std::string>& paths) {
  // Chunks keep each statement well below SQLite's limit on bound parameters.
  constexpr std::size_t kChunk = 500;
  return guarded("Failed to get listing links: ", [&] {
    std::unordered_map<std::string, ListingLinks> result;
    // With 1200 paths the chunks hold 500, 500 and 200. An empty list skips the loop and gives an
    // empty map. A path repeated within a chunk matches once through IN, and one repeated in a
    // later chunk meets the entry already there.
    for (std::size_t start = 0; start < paths.size(); start += kChunk) {
      const std::size_t count = std::min(kChunk, paths.size() - start);
      // Every full chunk has the same text, so its statement comes from the cache.
      StatementLease lease = cachedStatement(listingLinksSql(
          fmt::format("WITH chosen(path) AS (SELECT path FROM files WHERE path IN ({}))", placeholderList(count))));
      SQLiteStatement& statement = lease.statement;
      // Parameters restart at 1 in each chunk while the path index moves on by start: in the
      // second chunk, parameter 1 takes paths[500].
      for (std::size_t i = 0; i < count; ++i) statement.bind(static_cast<int>(i + 1), paths[start + i]);
      readListingLinks(statement, result);
    }
    return result;
  });
}

// Lists the files directly in the folder, not those in its subfolders. The SELECT must give the
// same thirteen columns as listingLinksSql, since both feed listingLinksFromRow. The keys are the
// stored paths, and a folder given as "/films" or "/films/" reads the same range.
std::unordered_map<std::string, ListingLinks> StoreReader::getListingLinksInFolder(const std::string& folderPath) {
  // The stored paths below the folder lie together, in order, in the path index: one ordered
  // read of that range gives the folder's own files, each with its links read beside it (the
  // first row of a file carries its first link of each kind, as the batch look-up gives). On
  // meeting a path inside a subfolder ("<folder>/sub/...") the read starts again at "<folder>/sub0"
  // ('0' follows '/'), so a subfolder costs one seek however many files lie in it.
  static const std::string sql =
      "SELECT f.path, mf.movie_id, ef.episode_id, sf.song_id, m.title, m.year, e.id, s.id, s.title, "
      "e.season_number, e.episode_number, e.title, so.album_id\n"
      "FROM files f\n"
      "LEFT JOIN movie_files mf ON mf.file_id = f.id\n"
      "LEFT JOIN episode_files ef ON ef.file_id = f.id\n"
      "LEFT JOIN song_files sf ON sf.file_id = f.id\n"
      "LEFT JOIN movies m ON m.id = mf.movie_id\n"
      "LEFT JOIN episodes e ON e.id = ef.episode_id\n"
      "LEFT JOIN shows s ON s.id = e.show_id\n"
      "LEFT JOIN songs so ON so.id = sf.song_id\n"
      "WHERE f.path >= ? AND f.path < ?\n"
      "ORDER BY f.path";
  return guarded("Failed to get listing links: ", [&] {
    std::string prefix = folderPath;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    prefix += '/';
    std::string end = prefix;
    // Raising the final slash by one gives the first text after all paths below the folder: for
    // "/films/" the range runs up to, but not including, "/films0".
    end.back() = '/' + 1;
    std::unordered_map<std::string, ListingLinks> result;
    StatementLease lease = cachedStatement(sql);
    SQLiteStatement& statement = lease.statement;
    statement.bindAll(prefix, end);
    std::string previous;
    while (statement.step()) {
      std::string path = statement.textColumn(0).value_or("");
      // Stops at the first path that does not begin with the prefix and go on past it, so the code
      // below can treat the rest as a name inside the folder.
      if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) break;
      const std::size_t slash = path.find('/', prefix.size());
      if (slash != std::string::npos) {
        // For "/films/extras/a.mkv" the slash is at index 13, so next becomes "/films/extras0".
        // That sorts after everything in extras, so the read moves forward each time and cannot
        // meet the same subfolder again.
        std::string next = path.substr(0, slash);
        next += '/' + 1;
        // SQLite refuses new bindings on a statement that is partway through its rows, so the
        // reset has to come before bindAll. The upper bound stays the same.
        statement.reset();
        statement.bindAll(next, end);
        continue;
      }
      if (path == previous) continue;  // the same file with further links
      // The joins give a file with two episode links two rows, and ORDER BY puts them next to each
      // other, so remembering one path is enough. The copy must be made before the next statement
      // moves path into the map.
      previous = path;
      result.emplace(std::move(path), listingLinksFromRow(statement));
    }
    return result;
  });
}

}  // namespace marquelle
