/*
 * Keeps what each client has played and how far it got, in the play_history table.
 * WriteTransaction inserts, updates and deletes the rows; StoreReader joins them with the titles
 * they link to and decodes them into PlayHistoryRecord values. Both read methods share one SELECT
 * text and one row decoder, so the column order of the first is a contract with the second. A row
 * is found by client and file path, and every write of an offset also renews played_at, by which
 * the list is sorted.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"
#include "store/StoreConnection.h"

namespace marquelle {

namespace {

// Limits outside 1 to 100 are pulled to the nearer bound: 0 becomes 1 and 500 becomes 100. The
// lower bound matters to SQLite too, which reads a negative LIMIT as no limit at all.
constexpr std::int64_t kMinHistoryLimit = 1;
constexpr std::int64_t kMaxHistoryLimit = 100;

// playHistoryFromRow reads these columns by position, from 0 for ph.id to 19 for episode_title, so
// inserting one in the middle shifts every later index. LEFT JOIN keeps a history row whose link
// is null or whose linked row is gone; its joined columns are then null. The text ends in a
// newline so that callers can append their WHERE directly.
constexpr std::string_view kHistorySelect =
    "SELECT ph.id, ph.file_path, ph.media_type, ph.offset_seconds, ph.played_at,\n"
    "\tph.movie_id, ph.show_id, ph.episode_id, ph.artist_id, ph.album_id, ph.song_id,\n"
    "\tm.title AS movie_title, m.year AS movie_year,\n"
    "\ts.title AS show_title, e.season_number, e.episode_number,\n"
    "\tar.name AS artist_name, al.title AS album_title, so.title AS song_title,\n"
    "\te.title AS episode_title\n"
    "FROM play_history ph\n"
    "LEFT JOIN movies m ON ph.movie_id = m.id\n"
    "LEFT JOIN shows s ON ph.show_id = s.id\n"
    "LEFT JOIN episodes e ON ph.episode_id = e.id\n"
    "LEFT JOIN artists ar ON ph.artist_id = ar.id\n"
    "LEFT JOIN albums al ON ph.album_id = al.id\n"
    "LEFT JOIN songs so ON ph.song_id = so.id\n";

// The history is read leniently: a value written by another tool (or an older build) as a real
// or as text still gives its number.
std::optional<std::int64_t> lenientInteger(const SQLiteStatement& row, int column) {
  // The choice follows the type stored in this very row, because SQLite lets values of one column
  // differ in type. Null and blobs reach the default and give no number.
  switch (row.columnType(column)) {
    case SQLITE_INTEGER: return row.integerColumn(column);
    case SQLITE_FLOAT: {
      // The bounds below are uneven because int64 runs from -2^63 to 2^63 - 1: -2^63 itself is
      // accepted, 2^63 is not. Casting a double beyond them would be undefined behaviour.
      const double value = *row.realColumn(column);
      // Outside the 64-bit range (or not finite) there is no integer to give.
      if (!std::isfinite(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0) {
        return std::nullopt;
      }
      // The fraction is cut toward zero: 7.9 gives 7 and -7.9 gives -7.
      return static_cast<std::int64_t>(std::trunc(value));
    }
    case SQLITE_TEXT: {
      const std::string text = row.textColumn(column).value_or("");
      std::string_view digits = text;
      // One sign at most: from_chars takes a "-" itself, so after a "+" no other sign may follow.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      // A view shorter than the text means a "+" was removed. So "+42" gives 42 and "-42" gives
      // -42, while "+-42", "++42" and a lone "+" give nothing.
      if (digits.empty() || digits.front() == '+' || (digits.size() < text.size() && digits.front() == '-')) {
        return std::nullopt;
      }
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // The whole text must be consumed: "42 min" and "3.7" stop early and are refused, as is a
      // number too large for 64 bits, which from_chars reports as an error.
      if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
      return value;
    }
    default: return std::nullopt;
  }
}

// Unlike lenientInteger, this cannot report a missing value: null, a blob and unreadable text all
// come out as 0.
double lenientReal(const SQLiteStatement& row, int column) {
  switch (row.columnType(column)) {
    case SQLITE_FLOAT: return *row.realColumn(column);
    case SQLITE_INTEGER: return static_cast<double>(*row.integerColumn(column));
    case SQLITE_TEXT: {
      const std::string text = row.textColumn(column).value_or("");
      std::string_view number = text;
      if (!number.empty() && number.front() == '+') number.remove_prefix(1);
      if (number.empty() || number.front() == '+' || (number.size() < text.size() && number.front() == '-')) {
        return 0;
      }
      double value = 0;
      const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
      // Exponents are read, so "1e3" gives 1000, but "90s" gives 0 and not 90, since leftover
      // characters spoil the whole text.
      if (error != std::errc() || end != number.data() + number.size()) return 0;
      // from_chars also reads "inf" and "nan", which are no decimal numbers and no usable offset.
      return std::isfinite(value) ? value : 0;
    }
    default: return 0;
  }
}

// The file name with its extension: what a row is called when nothing it links to has a title.
std::string fileNameTitle(const std::string& filePath) {
  // Trailing slashes go first, though the last remaining character stays: "/media/Heat.mkv" gives
  // "Heat.mkv" and "/media/Heat/" gives "Heat".
  std::string_view path = filePath;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The name is empty only for "/" or an empty path; the path itself is then returned.
  return name.empty() ? filePath : std::string(name);
}

// Expects a row of kHistorySelect on which step() has just succeeded. Null texts become empty
// strings, while null link ids, years, seasons and episode numbers stay empty optionals, so season
// 0 can be told from no season.
PlayHistoryRecord playHistoryFromRow(const SQLiteStatement& row) {
  PlayHistoryRecord record;
  record.id = lenientInteger(row, 0).value_or(0);
  record.filePath = row.textColumn(1).value_or("");
  record.mediaType = row.textColumn(2).value_or("");
  record.offsetSeconds = lenientReal(row, 3);
  record.playedAt = timestampFromSeconds(lenientReal(row, 4));
  record.movieID = lenientInteger(row, 5);
  record.showID = lenientInteger(row, 6);
  record.episodeID = lenientInteger(row, 7);
  record.artistID = lenientInteger(row, 8);
  record.albumID = lenientInteger(row, 9);
  record.songID = lenientInteger(row, 10);
  const auto movieTitle = row.textColumn(11);
  record.year = lenientInteger(row, 12);
  record.showTitle = row.textColumn(13).value_or("");
  record.seasonNumber = lenientInteger(row, 14);
  record.episodeNumber = lenientInteger(row, 15);
  record.artistName = row.textColumn(16).value_or("");
  record.albumTitle = row.textColumn(17).value_or("");
  record.songTitle = row.textColumn(18).value_or("");
  const auto episodeTitle = row.textColumn(19);

  // The media type decides which joined title counts. For "show" it is the episode's title; the
  // show's own title stays in showTitle. A null or empty title, or any other media type, leads to
  // the file name.
  std::optional<std::string> linkedTitle;
  if (record.mediaType == "movie") {
    linkedTitle = movieTitle;
  } else if (record.mediaType == "show") {
    linkedTitle = episodeTitle;
  } else if (record.mediaType == "music") {
    linkedTitle = row.textColumn(18);
  }
  record.title = linkedTitle && !linkedTitle->empty() ? *linkedTitle : fileNameTitle(record.filePath);
  return record;
}

}  // namespace

// Stores the client's place in a file, creating the row or overwriting it. For music with an album
// the client keeps one row per album: if track 3 of album 8 is stored and track 4 is now written,
// the row of track 3 goes. Movies, shows and music without an album keep a row per file.
void WriteTransaction::upsertPlayHistory(const std::string& clientId, const std::string& filePath,
                                         const std::string& mediaType, double offsetSeconds,
                                         std::optional<std::int64_t> movieId, std::optional<std::int64_t> showId,
                                         std::optional<std::int64_t> episodeId, std::optional<std::int64_t> artistId,
                                         std::optional<std::int64_t> albumId, std::optional<std::int64_t> songId) {
  guarded("Failed to upsert play history: ", [&] {
    const Timestamp now = timestampNow();
    // Removing the album's other row and inserting this one are one change: were the insert to
    // fail after a committed delete, the client would lose its place in the album altogether.
    AtomicChange transaction(*this);
    if (mediaType == "music" && albumId) {
      // The row of the same file is spared, so the insert below meets it as a conflict and updates
      // it in place, keeping its id.
      StatementLease cleanupLease = cachedStatement(
          "DELETE FROM play_history\n"
          "WHERE client_id = ? AND media_type = 'music'\n"
          "\tAND album_id = ?\n"
          "\tAND file_path != ?");
      SQLiteStatement& cleanup = cleanupLease.statement;
      cleanup.bindAll(clientId, *albumId, filePath);
      cleanup.run();
    }
    // The conflict clause needs a unique index or constraint on client_id and file_path. The link
    // ids are overwritten along with the rest, so a row never mixes links of an earlier write with
    // new ones.
    StatementLease upsertLease = cachedStatement(
        "INSERT INTO play_history (\n"
        "\tclient_id, media_type, file_path, offset_seconds, played_at,\n"
        "\tmovie_id, show_id, episode_id, artist_id, album_id, song_id\n"
        ")\n"
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
        "ON CONFLICT(client_id, file_path) DO UPDATE SET\n"
        "\tmedia_type = excluded.media_type,\n"
        "\toffset_seconds = excluded.offset_seconds,\n"
        "\tplayed_at = excluded.played_at,\n"
        "\tmovie_id = excluded.movie_id,\n"
        "\tshow_id = excluded.show_id,\n"
        "\tepisode_id = excluded.episode_id,\n"
        "\tartist_id = excluded.artist_id,\n"
        "\talbum_id = excluded.album_id,\n"
        "\tsong_id = excluded.song_id");
    SQLiteStatement& upsert = upsertLease.statement;
    upsert.bindAll(clientId, mediaType, filePath, offsetSeconds, now, movieId, showId, episodeId, artistId, albumId,
                   songId);
    upsert.run();
    transaction.commit();
  });
}

// Returns the client's rows with the latest played_at first, restricted to one media type if
// given. A client without rows gets an empty vector.
std::vector<PlayHistoryRecord> StoreReader::getPlayHistory(const std::string& clientId,
                                                           const std::optional<std::string>& mediaType,
                                                           std::int64_t limit) {
  const std::int64_t clamped = std::clamp(limit, kMinHistoryLimit, kMaxHistoryLimit);
  return guarded("Failed to fetch play history: ", [&] {
    std::vector<PlayHistoryRecord> records;
    // The two cases differ in SQL text and in the number of bound values, so each has its own
    // statement. The limit is bound and not formatted in, which keeps the text the same for every
    // limit.
    if (mediaType) {
      StatementLease statementLease = cachedStatement(fmt::format(
          "{}WHERE ph.client_id = ? AND ph.media_type = ? ORDER BY ph.played_at DESC LIMIT ?", kHistorySelect));
      SQLiteStatement& statement = statementLease.statement;
      statement.bindAll(clientId, *mediaType, clamped);
      while (statement.step()) records.push_back(playHistoryFromRow(statement));
    } else {
      StatementLease statementLease =
          cachedStatement(fmt::format("{}WHERE ph.client_id = ? ORDER BY ph.played_at DESC LIMIT ?", kHistorySelect));
      SQLiteStatement& statement = statementLease.statement;
      statement.bindAll(clientId, clamped);
      while (statement.step()) records.push_back(playHistoryFromRow(statement));
    }
    return records;
  });
}

// Client and file path are the pair the upsert treats as unique, so there is at most one row to
// find; nullopt means the client has none for this path.
std::optional<PlayHistoryRecord> StoreReader::getPlayHistoryItem(const std::string& clientId,
                                                                 const std::string& filePath) {
  return guarded("Failed to fetch play history item: ", [&]() -> std::optional<PlayHistoryRecord> {
    StatementLease statementLease =
        cachedStatement(fmt::format("{}WHERE ph.client_id = ? AND ph.file_path = ? LIMIT 1", kHistorySelect));
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(clientId, filePath);
    if (!statement.step()) return std::nullopt;
    return playHistoryFromRow(statement);
  });
}

bool WriteTransaction::deletePlayHistory(const std::string& clientId, const std::string& filePath) {
  return guarded("Failed to delete play history row: ", [&] {
    StatementLease statementLease = cachedStatement("DELETE FROM play_history WHERE client_id = ? AND file_path = ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(clientId, filePath);
    statement.run();
    // The count belongs to the connection's latest change, so it has to be read before another
    // write runs. False means there was no such row.
    return connection().changes() > 0;
  });
}

// Touches only the offset and the time of an existing row and leaves its links alone. Without a
// row nothing is inserted, and the result is false. The renewed played_at moves the row to the
// front of getPlayHistory.
bool WriteTransaction::updatePlaybackOffset(const std::string& clientId, const std::string& filePath,
                                            double offsetSeconds) {
  return guarded("Failed to update playback offset: ", [&] {
    StatementLease statementLease = cachedStatement(
        "UPDATE play_history\n"
        "SET offset_seconds = ?, played_at = ?\n"
        "WHERE client_id = ? AND file_path = ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(offsetSeconds, timestampNow(), clientId, filePath);
    statement.run();
    return connection().changes() > 0;
  });
}

// Deletes the rows of all clients for one title. The kinds are finer than media_type: "episode"
// and "show" both address 'show' rows, the first by episode_id and the second by show_id.
void WriteTransaction::deletePlayHistoryForMedia(const std::string& mediaKind, std::int64_t mediaId) {
  // The view points only at string literals, which live as long as the program, so it stays valid
  // after the branches.
  std::string_view sql;
  if (mediaKind == "movie") {
    sql = "DELETE FROM play_history WHERE media_type = 'movie' AND movie_id = ?";
  } else if (mediaKind == "episode") {
    sql = "DELETE FROM play_history WHERE media_type = 'show' AND episode_id = ?";
  } else if (mediaKind == "show") {
    sql = "DELETE FROM play_history WHERE media_type = 'show' AND show_id = ?";
  } else if (mediaKind == "song") {
    sql = "DELETE FROM play_history WHERE media_type = 'music' AND song_id = ?";
  } else {
    // An unknown kind is logged and ignored; no statement runs and the caller gets no exception.
    logger_.warning(fmt::format("Unsupported media type for history cleanup: {}", mediaKind));
    return;
  }
  guarded("Failed to delete play history: ", [&] {
    StatementLease statementLease = cachedStatement(sql);
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(mediaId);
    statement.run();
  });
  // Reached whenever the statement succeeded, even if no row matched.
  logger_.info(fmt::format("Deleted play history for {} {}", mediaKind, mediaId));
}

}  // namespace marquelle
