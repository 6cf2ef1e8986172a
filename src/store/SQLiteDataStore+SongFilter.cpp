/*
 * Picks the songs a music channel may play. filterSongsForChannel runs one query for each kind of
 * filter in use, merges the results by song id, then removes blacklisted songs and those with
 * unusable durations. Genres and artists narrow each other within a single query, while albums and
 * song ids add further songs. The query methods share one SELECT text and one row decoder, so a
 * change to the selected columns has to be made in both.
 */
#include <fmt/format.h>

#include <unordered_set>

#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"
#include "store/StoreConnection.h"

namespace marquelle {

namespace {

// Every song query of the filter starts here: only a song with its artist, its album and at least
// one file comes back, once per file.
constexpr std::string_view kSongItemSelect =
    "SELECT s.id, s.title, s.duration_seconds, s.artist_id, s.album_id,\n"
    "ar.name AS artist_name, al.title AS album_title,\n"
    "f.path AS file_path\n"
    "FROM songs s\n"
    "INNER JOIN artists ar ON s.artist_id = ar.id\n"
    "INNER JOIN albums al ON s.album_id = al.id\n"
    "INNER JOIN song_files sf ON s.id = sf.song_id\n"
    "INNER JOIN files f ON sf.file_id = f.id";

// One day in seconds, used as an exclusive upper bound: a song of exactly 86400 seconds is
// dropped.
constexpr double kMaxSongSeconds = 86400;

// A row that lacks its id, title, duration or path cannot be scheduled and is left out.
std::optional<ChannelMediaItem> songItemFromRow(const SQLiteStatement& row) {
  // The numbers are positions in kSongItemSelect, counted from 0: the title is 1 and the path, the
  // last column, is 7. Reordering that list means changing them here.
  auto id = row.integerColumn(0);
  auto title = row.textColumn(1);
  auto duration = row.realColumn(2);
  auto path = row.textColumn(7);
  if (!id || !title || !duration || !path) return std::nullopt;
  ChannelMediaItem item;
  item.id = ChannelMediaId{ChannelMediaId::MediaType::song, *id};
  item.title = std::move(*title);
  item.filePath = std::move(*path);
  item.durationSeconds = *duration;
  // These four are handed over as read, so a null here does not cost the song its place.
  item.artistId = row.integerColumn(3);
  item.albumId = row.integerColumn(4);
  item.artistName = row.textColumn(5);
  item.albumTitle = row.textColumn(6);
  return item;
}

// Steps the statement to its end and keeps the order of the rows. The caller must have bound all
// parameters first.
std::vector<ChannelMediaItem> collectSongItems(SQLiteStatement& statement) {
  std::vector<ChannelMediaItem> items;
  while (statement.step()) {
    if (auto item = songItemFromRow(statement)) items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace

// With genre Jazz, artist 7 and album 3, the result holds the Jazz songs of artist 7 plus all
// songs of album 3, less those removed at the end.
std::vector<ChannelMediaItem> StoreReader::filterSongsForChannel(const std::vector<std::string>& genres,
                                                                 const std::vector<std::int64_t>& artistIds,
                                                                 const std::vector<std::int64_t>& albumIds,
                                                                 const std::vector<std::int64_t>& songIds,
                                                                 const std::vector<std::int64_t>& blacklistSongIds) {
  std::vector<ChannelMediaItem> items;
  if (genres.empty() && artistIds.empty() && albumIds.empty() && songIds.empty()) {
    // No filter: every song file is a candidate, so a song with two files may play as either.
    items = queryAllMusic();
  } else {
    // Holds the song ids accepted so far, across all the queries below. The insert succeeds just
    // once per id, so a song found by two filters, or stored in two files, enters with the first
    // row seen.
    std::unordered_set<std::int64_t> taken;
    const auto takeNew = [&](std::vector<ChannelMediaItem> found) {
      for (auto& item : found) {
        if (taken.insert(item.id.mediaId).second) items.push_back(std::move(item));
      }
    };
    // Each query runs only if its filter is set. Here this matters most: with both lists empty the
    // SQL would have no condition and return the entire library.
    if (!genres.empty() || !artistIds.empty()) takeNew(queryGenreArtistFilteredSongs(genres, artistIds));
    if (!albumIds.empty()) takeNew(queryAlbumFilteredSongs(albumIds));
    if (!songIds.empty()) takeNew(querySongsByIds(songIds));
  }

  // Applied after the merge, to both branches, so the blacklist wins even over a song asked for by
  // id.
  const std::unordered_set<std::int64_t> blacklist(blacklistSongIds.begin(), blacklistSongIds.end());
  std::erase_if(items, [&](const ChannelMediaItem& item) {
    // Keeps durations strictly between the bounds: 0.5 and 86399 stay, 0 and 86400 go. Negating
    // the whole range test also drops a NaN, which fails every comparison.
    return blacklist.contains(item.id.mediaId) || !(item.durationSeconds > 0 && item.durationSeconds < kMaxSongSeconds);
  });

  logger_.info(fmt::format("Filtered {} songs for music channel", items.size()));
  return items;
}

// A song needs one of the genres and one of the artists when both lists are given; an empty list
// sets no condition. The shared select is cut after its leading SELECT so that DISTINCT can be put
// in.
std::vector<ChannelMediaItem> StoreReader::queryGenreArtistFilteredSongs(const std::vector<std::string>& genres,
                                                                         const std::vector<std::int64_t>& artistIds) {
  return guarded("Failed genre/artist song query: ", [&] {
    std::string genrePart;
    // The genre joins are added only on demand, since an inner join would drop songs that have no
    // genre.
    if (!genres.empty()) {
      genrePart = fmt::format(
          "\tINNER JOIN song_genres sg ON s.id = sg.song_id\n\tINNER JOIN genres g ON sg.genre_id = g.id AND g.name "
          "IN ({})",
          placeholderList(genres.size()));
    }
    std::string artistPart;
    if (!artistIds.empty()) artistPart = fmt::format("WHERE s.artist_id IN ({})", placeholderList(artistIds.size()));
    // DISTINCT folds the rows a song in several of the genres gives for one file.
    const std::string sql =
        fmt::format("SELECT DISTINCT{}\n{}\n{}", kSongItemSelect.substr(std::string_view("SELECT").size()),
                    genrePart, artistPart);

    StatementLease statementLease = cachedStatement(sql);
    SQLiteStatement& statement = statementLease.statement;
    int index = 1;
    // Genres are bound first because their join stands before the WHERE clause. Two genres and one
    // artist take positions 1, 2 and 3.
    for (const auto& genre : genres) statement.bind(index++, genre);
    for (const auto artistId : artistIds) statement.bind(index++, artistId);
    return collectSongItems(statement);
  });
}

std::vector<ChannelMediaItem> StoreReader::queryAlbumFilteredSongs(const std::vector<std::int64_t>& albumIds) {
  // No albums asked for means no songs, so the database is not queried at all.
  if (albumIds.empty()) return {};
  return guarded("Failed album song query: ", [&] {
    StatementLease statementLease =
        cachedStatement(fmt::format("{}\nWHERE s.album_id IN ({})", kSongItemSelect, placeholderList(albumIds.size())));
    SQLiteStatement& statement = statementLease.statement;
    int index = 1;
    for (const auto albumId : albumIds) statement.bind(index++, albumId);
    return collectSongItems(statement);
  });
}

// Ids without a matching song yield no row, and the result does not follow the order of the list.
// A song with two files comes back twice here; the caller's merge reduces it to one.
std::vector<ChannelMediaItem> StoreReader::querySongsByIds(const std::vector<std::int64_t>& songIds) {
  if (songIds.empty()) return {};
  return guarded("Failed song ID query: ", [&] {
    StatementLease statementLease =
        cachedStatement(fmt::format("{}\nWHERE s.id IN ({})", kSongItemSelect, placeholderList(songIds.size())));
    SQLiteStatement& statement = statementLease.statement;
    int index = 1;
    for (const auto songId : songIds) statement.bind(index++, songId);
    return collectSongItems(statement);
  });
}

std::vector<ChannelMediaItem> StoreReader::queryAllMusic() {
  return guarded("Failed all music query: ", [&] {
    // The shared select is a complete statement without placeholders, so there is nothing to bind
    // before stepping.
    StatementLease statementLease = cachedStatement(kSongItemSelect);
    SQLiteStatement& statement = statementLease.statement;
    return collectSongItems(statement);
  });
}

}  // namespace marquelle
