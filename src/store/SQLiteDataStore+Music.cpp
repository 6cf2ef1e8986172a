/*
 * Stores artists, albums, songs and their links to files, and answers searches, listings and
 * detail views over them. Records build on each other's ids: an album needs its artist's id, a
 * song needs both, and linkSongToFile needs the song's id. Reads decode rows by column position,
 * so joined queries put the main record's columns first, in the order of the constants below, and
 * add extra columns after them. The detail views first load the main record through the
 * single-record getters and stop with an empty result if it is absent.
 */
#include <fmt/format.h>

#include "store/RowDecoders.h"
#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"
#include "store/SearchQuery.h"
#include "store/StoreConnection.h"

namespace marquelle {

namespace {

// The order is a contract with artistFromRow; adding or moving a column means changing the decoder
// too.
constexpr std::string_view kArtistColumns = "id, name, musicbrainz_id, art_url, created_at, updated_at";
// Eight columns, positions 0 to 7, so queries that join more data onto an album read the extras
// from position 8. Those queries repeat this list by hand with a table prefix and must keep the
// same order.
constexpr std::string_view kAlbumColumns = "id, title, artist_id, year, musicbrainz_id, art_url, created_at, updated_at";
// Nine columns, positions 0 to 8; joined song queries therefore find their first extra column at
// position 9.
constexpr std::string_view kSongColumns =
    "id, title, album_id, artist_id, track_number, disc_number, duration_seconds, created_at, updated_at";

}  // namespace

// ---- Creating records -------------------------------------------------------------------------------

Artist WriteTransaction::createArtist(const Artist& artist) {
  // Any id on the argument is ignored, because the INSERT leaves the id to SQLite. Timestamps are
  // stored as the caller gave them.
  Artist created = guarded("Failed to create artist: ", [&] {
    StatementLease statementLease = cachedStatement(
        "INSERT INTO artists (name, musicbrainz_id, art_url, created_at, updated_at)\n"
        "VALUES (?, ?, ?, ?, ?)");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(artist.name, artist.musicbrainzId, artist.artUrl, artist.createdAt, artist.updatedAt);
    statement.run();
    Artist stored = artist;
    // Read before any other insert on this connection can replace the value.
    stored.id = connection().lastInsertRowId();
    return stored;
  });
  logger_.info(fmt::format("Created artist: {} (id: {})", created.name, *created.id));
  return created;
}

// The artist has to exist first, since album.artistId is stored as given and the joined listings
// drop an album whose artist row is absent.
Album WriteTransaction::createAlbum(const Album& album) {
  Album created = guarded("Failed to create album: ", [&] {
    StatementLease statementLease = cachedStatement(
        "INSERT INTO albums (title, artist_id, year, musicbrainz_id, art_url, created_at, "
        "updated_at)\nVALUES (?, ?, ?, ?, ?, ?, ?)");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(album.title, album.artistId, album.year, album.musicbrainzId, album.artUrl, album.createdAt,
                      album.updatedAt);
    statement.run();
    Album stored = album;
    stored.id = connection().lastInsertRowId();
    return stored;
  });
  logger_.info(fmt::format("Created album: {} (id: {})", created.title, *created.id));
  return created;
}

// Stores the album and artist ids directly on the song. The song has no file yet, so
// getSongsWithoutFiles lists it until linkSongToFile adds a link.
Song WriteTransaction::createSong(const Song& song) {
  Song created = guarded("Failed to create song: ", [&] {
    StatementLease statementLease = cachedStatement(
        "INSERT INTO songs (title, album_id, artist_id, track_number, disc_number, "
        "duration_seconds, created_at, updated_at)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(song.title, song.albumId, song.artistId, song.trackNumber, song.discNumber,
                      song.durationSeconds, song.createdAt, song.updatedAt);
    statement.run();
    Song stored = song;
    stored.id = connection().lastInsertRowId();
    return stored;
  });
  logger_.info(fmt::format("Created song: {} (id: {})", created.title, *created.id));
  return created;
}

// ---- Looking up one record --------------------------------------------------------------------------

std::optional<Artist> StoreReader::getArtist(std::int64_t id) {
  return guarded("Failed to get artist: ", [&]() -> std::optional<Artist> {
    StatementLease statementLease =
        cachedStatement(fmt::format("SELECT {}\nFROM artists WHERE id = ?", kArtistColumns));
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(id);
    if (!statement.step()) return std::nullopt;
    return artistFromRow(statement);
  });
}

// Matches the whole name, ignoring ASCII case: "Muse" finds "MUSE" but not "Muse Live". If several
// artists match, LIMIT 1 returns one of them with no promise as to which.
std::optional<Artist> StoreReader::findArtistByName(const std::string& name) {
  return guarded("Failed to find artist by name: ", [&]() -> std::optional<Artist> {
    StatementLease statementLease =
        cachedStatement(fmt::format("SELECT {}\nFROM artists WHERE name = ? COLLATE NOCASE LIMIT 1", kArtistColumns));
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(name);
    if (!statement.step()) return std::nullopt;
    return artistFromRow(statement);
  });
}

std::optional<Album> StoreReader::getAlbum(std::int64_t id) {
  return guarded("Failed to get album: ", [&]() -> std::optional<Album> {
    StatementLease statementLease = cachedStatement(fmt::format("SELECT {}\nFROM albums WHERE id = ?", kAlbumColumns));
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(id);
    if (!statement.step()) return std::nullopt;
    return albumFromRow(statement);
  });
}

// The title is compared only within one artist, so equal album titles by different artists don't
// collide. As with artist names, case is ignored for ASCII letters only.
std::optional<Album> StoreReader::findAlbumByArtistAndTitle(std::int64_t artistId, const std::string& title) {
  return guarded("Failed to find album by artist and title: ", [&]() -> std::optional<Album> {
    StatementLease statementLease = cachedStatement(
        fmt::format("SELECT {}\nFROM albums WHERE artist_id = ? AND title = ? COLLATE NOCASE LIMIT 1", kAlbumColumns));
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(artistId, title);
    if (!statement.step()) return std::nullopt;
    return albumFromRow(statement);
  });
}

std::optional<Song> StoreReader::getSong(std::int64_t id) {
  return guarded("Failed to get song: ", [&]() -> std::optional<Song> {
    static const std::string sql = fmt::format("SELECT {}\nFROM songs WHERE id = ?", kSongColumns);
    StatementLease lease = cachedStatement(sql);
    SQLiteStatement& statement = lease.statement;
    statement.bindAll(id);
    if (!statement.step()) return std::nullopt;
    return songFromRow(statement);
  });
}

// Returns a single id even when a file is linked to several songs, with no ordering to say which;
// getSongsForFile returns them all. The result is empty when the file has no link.
std::optional<std::int64_t> StoreReader::getSongIdForFile(std::int64_t fileId) {
  return guarded("Failed to get song ID for file: ", [&]() -> std::optional<std::int64_t> {
    StatementLease lease = cachedStatement("SELECT song_id FROM song_files WHERE file_id = ?");
    SQLiteStatement& statement = lease.statement;
    statement.bindAll(fileId);
    if (!statement.step()) return std::nullopt;
    return statement.integerColumn(0);
  });
}

// The IN subquery tests membership instead of joining, so a song comes back once however many link
// rows match. Ordering by id keeps the list stable between calls.
std::vector<Song> StoreReader::getSongsForFile(std::int64_t fileId) {
  return guarded("Failed to get songs for file: ", [&] {
    static const std::string sql = fmt::format(
        "SELECT {}\nFROM songs WHERE id IN (SELECT song_id FROM song_files WHERE file_id = ?) ORDER BY id",
        kSongColumns);
    StatementLease lease = cachedStatement(sql);
    SQLiteStatement& statement = lease.statement;
    statement.bindAll(fileId);
    std::vector<Song> songs;
    while (statement.step()) songs.push_back(songFromRow(statement));
    return songs;
  });
}

// NOT EXISTS keeps a song only when no link row names it. The link row alone decides; the files
// table isn't consulted. Songs with equal titles are ordered by id, so the listing doesn't
// shuffle.
std::vector<Song> StoreReader::getSongsWithoutFiles() {
  return guarded("Failed to get songs without files: ", [&] {
    static const std::string sql = fmt::format(
        "SELECT {}\nFROM songs WHERE NOT EXISTS (SELECT 1 FROM song_files sf WHERE sf.song_id = songs.id) "
        "ORDER BY title, id",
        kSongColumns);
    StatementLease lease = cachedStatement(sql);
    SQLiteStatement& statement = lease.statement;
    std::vector<Song> songs;
    while (statement.step()) songs.push_back(songFromRow(statement));
    return songs;
  });
}

// ---- Writing ------------------------------------------------------------------------------------------

void WriteTransaction::updateAlbum(const Album& album) {
  // Checked before a statement is leased, so an album that was never stored fails with invalidData
  // and leaves the database untouched.
  if (!album.id) throw DataStoreError(DataStoreErrorCode::invalidData, "Cannot update album without ID");
  guarded("Failed to update album: ", [&] {
    StatementLease statementLease = cachedStatement(
        "UPDATE albums SET\n"
        "\ttitle = ?, artist_id = ?, year = ?, musicbrainz_id = ?,\n"
        "\tart_url = ?, updated_at = ?\n"
        "WHERE id = ?");
    SQLiteStatement& statement = statementLease.statement;
    // Every listed column is replaced, so empty fields on the album clear the stored ones. The
    // update time is taken now rather than from the album, and created_at isn't in the statement.
    statement.bindAll(album.title, album.artistId, album.year, album.musicbrainzId, album.artUrl, timestampNow(),
                      *album.id);
    statement.run();
  });
}

// OR IGNORE skips a row that would break a uniqueness rule instead of failing, so an ignored
// repeat ends normally and is logged like a new link.
void WriteTransaction::linkSongToFile(std::int64_t songId, std::int64_t fileId) {
  guarded("Failed to link song to file: ", [&] {
    StatementLease statementLease =
        cachedStatement("INSERT OR IGNORE INTO song_files (song_id, file_id)\nVALUES (?, ?)");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(songId, fileId);
    statement.run();
  });
  logger_.info(fmt::format("Linked song {} to file {}", songId, fileId));
}

// ---- Search and listings ------------------------------------------------------------------------------

MusicSearchResults StoreReader::searchMusic(const std::string& query, std::int64_t limit) {
  // Built once so that artists, albums and songs are matched against the same pattern. The limit
  // applies to each of the three queries separately: with 10, the result can hold up to 30
  // entries.
  const std::string pattern = likePattern(query);
  MusicSearchResults results;

  results.artists = guarded("Failed music artist search: ", [&] {
    StatementLease statementLease =
        cachedStatement(fmt::format("SELECT {}\nFROM artists WHERE name LIKE ? LIMIT ?", kArtistColumns));
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(pattern, limit);
    std::vector<Artist> artists;
    while (statement.step()) artists.push_back(artistFromRow(statement));
    return artists;
  });

  // The subquery picks one file path per album: that of the first song by disc and then track
  // number that has a linked file. Its inner joins skip songs without files, so an album gets no
  // thumbnail path only when none of its songs has one.
  results.albums = guarded("Failed music album search: ", [&] {
    StatementLease statementLease = cachedStatement(
        "SELECT a.id, a.title, a.artist_id, a.year, a.musicbrainz_id, a.art_url, a.created_at, a.updated_at,\n"
        "ar.name,\n"
        "(SELECT f.path FROM songs s2 JOIN song_files sf2 ON s2.id = sf2.song_id JOIN files f ON sf2.file_id = f.id "
        "WHERE s2.album_id = a.id ORDER BY s2.disc_number, s2.track_number LIMIT 1) AS thumbnail_path\n"
        "FROM albums a\n"
        "INNER JOIN artists ar ON a.artist_id = ar.id\n"
        "WHERE a.title LIKE ? LIMIT ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(pattern, limit);
    std::vector<AlbumMatch> albums;
    while (statement.step()) {
      // Positions 0 to 7 are the album, 8 the artist name and 9 the thumbnail path. A null name
      // becomes an empty string, while a missing path stays an empty optional so that callers can
      // tell.
      albums.push_back(AlbumMatch{albumFromRow(statement), statement.textColumn(8).value_or(""),
                                  statement.textColumn(9)});
    }
    return albums;
  });

  results.songs = guarded("Failed music song search: ", [&] {
    // With an indexed run the trigram index names the candidate songs in id order, as the scan
    // of the songs meets them, and each candidate's own title is matched against the pattern.
    const auto indexed = indexedRunPattern(query);
    // Three inserted parts switch together: the source table, the extra condition and the sort
    // column. Without an indexed run the text reads FROM songs s, WHERE s.title LIKE ?, ORDER BY
    // s.id; with one it starts from song_search, adds hit.title LIKE ? in front and sorts by
    // hit.rowid. The left joins keep songs without a file, and a song with two files gives two
    // rows, each counted by the limit.
    StatementLease statementLease = cachedStatement(
        fmt::format("SELECT s.id, s.title, s.album_id, s.artist_id, s.track_number, s.disc_number, "
                    "s.duration_seconds, s.created_at, s.updated_at,\n"
                    "ar.name, al.title, f.path\n"
                    "FROM {}\n"
                    "INNER JOIN artists ar ON s.artist_id = ar.id\n"
                    "INNER JOIN albums al ON s.album_id = al.id\n"
                    "LEFT JOIN song_files sf ON s.id = sf.song_id\n"
                    "LEFT JOIN files f ON sf.file_id = f.id\n"
                    "WHERE {}s.title LIKE ?{} LIMIT ?",
                    indexed ? "song_search hit JOIN songs s ON s.id = hit.rowid" : "songs s",
                    indexed ? "hit.title LIKE ? AND " : "", indexed ? "\nORDER BY hit.rowid" : "\nORDER BY s.id"));
    SQLiteStatement& statement = statementLease.statement;
    // The number of placeholders depends on the branch above: three with the index pattern first,
    // otherwise two. This test must stay the same as the one that builds the text.
    if (indexed) {
      statement.bindAll(*indexed, pattern, limit);
    } else {
      statement.bindAll(pattern, limit);
    }
    std::vector<SongMatch> songs;
    while (statement.step()) {
      // After the nine song columns come the artist name at 9, the album title at 10 and the file
      // path at 11, which is empty for a song without a file.
      songs.push_back(SongMatch{songFromRow(statement), statement.textColumn(9).value_or(""),
                                statement.textColumn(10).value_or(""), statement.textColumn(11)});
    }
    return songs;
  });

  return results;
}

std::vector<std::string> StoreReader::getAllMusicGenres() {
  auto genres = guarded("Failed to get music genres: ", [&] {
    // One look-up in the links' genre index per genre, not a pass over every link; names are
    // unique, so each comes once.
    StatementLease statementLease = cachedStatement(
        "SELECT g.name FROM genres g\n"
        "WHERE EXISTS (SELECT 1 FROM song_genres sg WHERE sg.genre_id = g.id)\n"
        "ORDER BY g.name");
    SQLiteStatement& statement = statementLease.statement;
    std::vector<std::string> names;
    while (statement.step()) {
      // A null name is skipped rather than returned as an empty string.
      if (auto name = statement.textColumn(0)) names.push_back(std::move(*name));
    }
    return names;
  });
  logger_.debug(fmt::format("Retrieved {} music genres", genres.size()));
  return genres;
}

// Has no limit: all artists are loaded into memory, sorted without regard to ASCII case.
std::vector<Artist> StoreReader::getAllArtists() {
  auto artists = guarded("Failed to get all artists: ", [&] {
    StatementLease statementLease =
        cachedStatement(fmt::format("SELECT {}\nFROM artists ORDER BY name COLLATE NOCASE", kArtistColumns));
    SQLiteStatement& statement = statementLease.statement;
    std::vector<Artist> all;
    while (statement.step()) all.push_back(artistFromRow(statement));
    return all;
  });
  logger_.debug(fmt::format("Retrieved {} artists", artists.size()));
  return artists;
}

// Sorted by artist and then by title, so one artist's albums stand together and a caller can group
// them in a single pass. The inner join leaves out albums whose artist row is absent.
std::vector<AlbumWithArtist> StoreReader::getAllAlbumsWithArtists() {
  auto albums = guarded("Failed to get albums with artists: ", [&] {
    StatementLease statementLease = cachedStatement(
        "SELECT a.id, a.title, a.artist_id, a.year, a.musicbrainz_id, a.art_url,\n"
        "a.created_at, a.updated_at, ar.name\n"
        "FROM albums a\n"
        "INNER JOIN artists ar ON a.artist_id = ar.id\n"
        "ORDER BY ar.name COLLATE NOCASE, a.title COLLATE NOCASE");
    SQLiteStatement& statement = statementLease.statement;
    std::vector<AlbumWithArtist> all;
    while (statement.step())
      all.push_back(AlbumWithArtist{albumFromRow(statement), statement.textColumn(8).value_or("")});
    return all;
  });
  logger_.debug(fmt::format("Retrieved {} albums with artists", albums.size()));
  return albums;
}

// ---- Detail views -------------------------------------------------------------------------------------

std::optional<AlbumDetailResult> StoreReader::getAlbumDetail(std::int64_t id) {
  auto album = getAlbum(id);
  if (!album) return std::nullopt;
  // An album whose artist can't be found gives an empty result, just like an unknown album id, so
  // callers can't tell the two apart.
  auto artist = getArtist(album->artistId);
  if (!artist) return std::nullopt;

  // Left joins keep songs that have no file, with an empty path at position 9. A song linked to
  // two files appears twice, once per path. SQLite sorts nulls first, so songs without a disc or
  // track number come before numbered ones.
  auto songs = guarded("Failed to get album detail: ", [&] {
    StatementLease statementLease = cachedStatement(
        "SELECT s.id, s.title, s.album_id, s.artist_id, s.track_number, s.disc_number, "
        "s.duration_seconds, s.created_at, s.updated_at,\n"
        "f.path\n"
        "FROM songs s\n"
        "LEFT JOIN song_files sf ON s.id = sf.song_id\n"
        "LEFT JOIN files f ON sf.file_id = f.id\n"
        "WHERE s.album_id = ?\n"
        "ORDER BY s.disc_number ASC, s.track_number ASC");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(id);
    std::vector<AlbumSong> rows;
    while (statement.step()) rows.push_back(AlbumSong{songFromRow(statement), statement.textColumn(9)});
    return rows;
  });
  // The parts are local and no longer needed, so they are moved into the result instead of copied.
  return AlbumDetailResult{std::move(*album), std::move(artist->name), std::move(songs)};
}

// An unknown artist gives an empty optional, whereas an artist without albums gives a result with
// an empty album list.
std::optional<ArtistDetailResult> StoreReader::getArtistDetail(std::int64_t id) {
  auto artist = getArtist(id);
  if (!artist) return std::nullopt;

  // COUNT(s.id) skips nulls, so an album without songs counts 0; COUNT(*) would count its single
  // left-joined row as 1. Grouping by the album's id folds the song rows into one row per album,
  // and albums without a year sort first.
  auto albums = guarded("Failed to get artist detail: ", [&] {
    StatementLease statementLease = cachedStatement(
        "SELECT a.id, a.title, a.artist_id, a.year, a.musicbrainz_id, a.art_url, "
        "a.created_at, a.updated_at,\n"
        "COUNT(s.id) AS track_count\n"
        "FROM albums a\n"
        "LEFT JOIN songs s ON a.id = s.album_id\n"
        "WHERE a.artist_id = ?\n"
        "GROUP BY a.id\n"
        "ORDER BY a.year ASC, a.title ASC");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(id);
    std::vector<ArtistAlbum> rows;
    // The track count follows the eight album columns, at position 8.
    while (statement.step())
      rows.push_back(ArtistAlbum{albumFromRow(statement), statement.integerColumn(8).value_or(0)});
    return rows;
  });
  return ArtistDetailResult{std::move(*artist), std::move(albums)};
}

}  // namespace marquelle
