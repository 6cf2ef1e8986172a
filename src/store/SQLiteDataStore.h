#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "logging/AppLogger.h"
#include "store/CastMemberInfo.h"
#include "store/DataStoreError.h"
#include "store/LibraryRecords.h"
#include "store/QueryResults.h"
#include "store/StoreReader.h"

namespace marquelle {

class DatabaseMigrator;
class SQLiteConnection;
class SQLiteDataStore;
class StoreConnection;

namespace store_detail {

// What a transaction holds while it lives: a connection of the store, and the right to use it
// (the write lock, or a read connection taken from the pool). A transaction begun on a thread
// that already holds one of the same store shares the outer one's connection and holds nothing
// itself, so nested reads and writes never wait on their own thread.
class Session {
 public:
  enum class Access { read, write };
  Session(SQLiteDataStore& store, Access access);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  StoreConnection& heldConnection() { return *connection_; }

 private:
  friend class marquelle::SQLiteDataStore;

  SQLiteDataStore& store_;
  StoreConnection* connection_ = nullptr;
  bool onWriter_ = false;      // connection_ is the store's writing connection
  bool ownsWriter_ = false;    // this session took the write lock
  bool ownsReader_ = false;    // this session took a read connection from the pool
  bool readSnapshot_ = false;  // this session began a read transaction on its connection
  Session* outer_ = nullptr;   // the session this thread held before this one
};

}  // namespace store_detail

// A read of the library: one read connection (or the writing connection, when there is no other)
// and, on a read connection, one snapshot for the transaction's whole life, so several queries
// see the same library. Hold it only as long as the reads take: it is never carried across a
// coroutine's suspension, and on a thread that holds one a later read or write of the same store
// shares its connection.
class ReadTransaction final : private store_detail::Session, public StoreReader {
 public:
  ~ReadTransaction() = default;

 private:
  friend class SQLiteDataStore;
  explicit ReadTransaction(SQLiteDataStore& store);
};

// A write to the library: holds the store's write lock, so it is the only writer, and offers
// every write beside every read (reads see its own writes). Each write is committed as it
// completes, as when called alone; atomically() groups several into one all-or-nothing change.
// The same holding rules as ReadTransaction apply.
class WriteTransaction final : private store_detail::Session, public StoreReader {
 public:
  ~WriteTransaction() = default;

  // Runs `body` (writes and reads of this transaction) as one change: when it throws, everything
  // it wrote is rolled back and the exception passes on. Nests: an inner call is part of the
  // outer change.
  template <typename Body>
  auto atomically(Body&& body) -> decltype(body()) {
    AtomicChange change(*this);
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      change.commit();
    } else {
      auto result = body();
      change.commit();
      return result;
    }
  }

  // ---- Movies (SQLiteDataStore+Movies.cpp) -------------------------------------------------------
  Movie createMovie(const Movie& movie);
  // Throws invalidData for a record without id; writes the current time into updated_at.
  void updateMovie(const Movie& movie);
  void deleteMovie(std::int64_t id);
  void updateMovieMetadataVersion(std::int64_t movieId, std::int64_t version);

  // ---- Shows (SQLiteDataStore+Shows.cpp) ---------------------------------------------------------
  Show createShow(const Show& show);
  // Throws invalidData for a record without id; writes the current time into updated_at.
  void updateShow(const Show& show);
  void deleteShow(std::int64_t id);
  void updateShowMetadataVersion(std::int64_t showId, std::int64_t version);

  // ---- Episodes (SQLiteDataStore+Episodes.cpp) ---------------------------------------------------
  Episode createEpisode(const Episode& episode);
  // Sets an episode's title and overview (and its updated_at); no row, nothing written.
  void updateEpisodeTitle(std::int64_t id, const std::optional<std::string>& title,
                          const std::optional<std::string>& overview);
  void deleteEpisode(std::int64_t id);

  // ---- Media files and their links (SQLiteDataStore+Files.cpp) -----------------------------------
  // The stored row for the path if there is one (nothing written), else inserts the record.
  MediaFile createOrGetFile(const MediaFile& file);
  void deleteFile(std::int64_t id);
  // Sets the duration of a record that has none (and its updated_at); a record that has a
  // duration already is left alone.
  void fillMissingFileDuration(std::int64_t fileId, double durationSeconds);
  void linkMovieToFile(std::int64_t movieId, std::int64_t fileId);
  void unlinkMovieFromFile(std::int64_t movieId, std::int64_t fileId);
  void linkEpisodeToFile(std::int64_t episodeId, std::int64_t fileId);
  void unlinkEpisodeFromFile(std::int64_t episodeId, std::int64_t fileId);

  // ---- Genres (SQLiteDataStore+Genres.cpp) -------------------------------------------------------
  std::int64_t getOrCreateGenre(const std::string& name);
  // Adds links (creating genres on first sight); empty names are skipped. Removes nothing.
  void linkGenresToMovie(std::int64_t movieId, const std::vector<std::string>& genreNames);
  void linkGenresToShow(std::int64_t showId, const std::vector<std::string>& genreNames);
  void linkGenresToSong(std::int64_t songId, const std::vector<std::string>& genreNames);
  void deleteMovieGenres(std::int64_t movieId);
  void deleteShowGenres(std::int64_t showId);

  // ---- Keywords (SQLiteDataStore+Keywords.cpp) ---------------------------------------------------
  // Found by TMDB id first, then by name (filling in a missing TMDB id), else created.
  std::int64_t getOrCreateKeyword(const std::string& name, std::optional<std::int64_t> tmdbId);
  void linkKeywordsToMovie(std::int64_t movieId, const std::vector<KeywordInput>& keywords);
  void linkKeywordsToShow(std::int64_t showId, const std::vector<KeywordInput>& keywords);

  // ---- People and cast (SQLiteDataStore+People.cpp) ----------------------------------------------
  // Found by exact name; a later sighting fills in only what is still missing.
  std::int64_t getOrCreatePerson(const std::string& name, const std::optional<std::string>& photoUrl,
                                 const std::optional<std::string>& externalId,
                                 const std::optional<std::string>& externalSource);
  // The whole cast in one change: all of it is stored, or none.
  void linkPeopleToMovie(std::int64_t movieId, const std::vector<CastMemberInfo>& castMembers,
                         const std::string& role);
  void linkPeopleToShow(std::int64_t showId, const std::vector<CastMemberInfo>& castMembers, const std::string& role);
  void deleteMoviePeople(std::int64_t movieId);
  void deleteShowPeople(std::int64_t showId);

  // ---- Music (SQLiteDataStore+Music.cpp) ---------------------------------------------------------
  Artist createArtist(const Artist& artist);
  Album createAlbum(const Album& album);
  // Throws invalidData for a record without id; writes the current time into updated_at.
  void updateAlbum(const Album& album);
  Song createSong(const Song& song);
  // Linking a pair that is linked already is harmless.
  void linkSongToFile(std::int64_t songId, std::int64_t fileId);

  // ---- Play history (SQLiteDataStore+PlayHistory.cpp) --------------------------------------------
  // One row per client and file; for "music" with an album id, also one row per client and album
  // (the song played last): the album's other rows go in the same change as the insert.
  void upsertPlayHistory(const std::string& clientId, const std::string& filePath, const std::string& mediaType,
                         double offsetSeconds, std::optional<std::int64_t> movieId, std::optional<std::int64_t> showId,
                         std::optional<std::int64_t> episodeId, std::optional<std::int64_t> artistId,
                         std::optional<std::int64_t> albumId, std::optional<std::int64_t> songId);
  // True when a row was deleted.
  bool deletePlayHistory(const std::string& clientId, const std::string& filePath);
  // True when a row was updated; never inserts.
  bool updatePlaybackOffset(const std::string& clientId, const std::string& filePath, double offsetSeconds);
  // Every client's history of one item: kind "movie", "episode", "show" or "song"; any other kind
  // is logged as a warning and changes nothing.
  void deletePlayHistoryForMedia(const std::string& mediaKind, std::int64_t mediaId);

  // ---- Embeddings (SQLiteDataStore+Embeddings.cpp) -----------------------------------------------
  // One vector per (kind, id), replaced on each store.
  void storeEmbedding(const std::string& mediaType, std::int64_t mediaId, const std::vector<double>& embedding,
                      const std::optional<std::string>& modelVersion);

  // ---- Removal of one file record with the titles it leaves empty (SQLiteDataStore+Removal.cpp) ---
  // In one change: unlinks the file from every film and episode it is linked to, deletes each of
  // those titles that is left without files (with its genres, people, play history and title
  // embedding), the shows left without episodes likewise, and the file's row. All of it happens,
  // or none of it (failure text "Failed to remove file record: "). Never touches a file on disk.
  // Songs go the same way: a song left without files with its genres, play history and embedding,
  // then an album left without songs and an artist left without albums and songs, with theirs.
  FileRecordRemoval removeFileRecord(std::int64_t fileId);
  // Removes each of the songs that no file record plays (one linked to a file stays), with the
  // albums and artists so left empty, in one change (the same failure text). Fills the song,
  // album and artist lists of the answer.
  FileRecordRemoval removeSongsWithoutFiles(const std::vector<std::int64_t>& songIds);

  // ---- A location's new name, or its files' new location (SQLiteDataStore+Roots.cpp) -------------
  // Moves every stored path below each renamed prefix to the same place below its new one, in one
  // change: file records (so their titles, links and metadata go with them) and play history. Each
  // pair is (old prefix, new prefix) without the leading "/": a root's name ("Movies" → "Films"),
  // or a root with folders below it ("Bulk" → "Home/Bulk" when the location Bulk goes and Home
  // holds its folder). A path belongs to a pair when it is "/<old>", lies below "/<old>/", or is
  // that folder's disc ("/<old>#bdmv", "…#bdmv:title<n>"); it moves by the first pair it belongs to.
  // A record already stored at a new path is one a location of that name left behind: it gives way
  // (removed as removeFileRecord() removes, or the client's old history row dropped). All of it
  // happens, or none (failure text "Failed to move the library to a location's new name: ").
  RootMoveCounts moveVirtualRoots(const std::vector<std::pair<std::string, std::string>>& renames);

 private:
  friend class SQLiteDataStore;
  explicit WriteTransaction(SQLiteDataStore& store);

  // A savepoint on the writing connection: released by commit(), rolled back when it ends
  // without one.
  class AtomicChange {
   public:
    explicit AtomicChange(WriteTransaction& transaction);
    ~AtomicChange();
    AtomicChange(const AtomicChange&) = delete;
    AtomicChange& operator=(const AtomicChange&) = delete;
    void commit();

   private:
    SQLiteConnection& connection_;
    bool open_ = true;
  };

  void linkGenres(std::string_view linkSql, std::string_view noun, std::string_view failureText, std::int64_t titleId,
                  const std::vector<std::string>& genreNames);
  void linkKeywords(std::string_view linkSql, std::string_view noun, std::string_view failureText, std::int64_t titleId,
                    const std::vector<KeywordInput>& keywords);
  void linkPeople(std::string_view linkSql, std::string_view noun, std::string_view failureText, std::int64_t titleId,
                  const std::vector<CastMemberInfo>& castMembers, const std::string& role);
  std::vector<std::int64_t> integerColumn(std::string_view sql, std::int64_t id);
  // Deletes the songs (with what hangs on them), then the albums and artists left empty; adds
  // them to `removal`.
  void deleteSongs(const std::vector<std::int64_t>& songIds, FileRecordRemoval& removal);
};

// The media library: one SQLite file ("media.db"). The store owns the connections and hands out
// transactions; every query is a member of the transaction it runs in:
//
//   auto movie = store.read().getMovie(id);           // one read
//   {
//     auto library = store.read();                    // several reads, one snapshot
//     auto show = library.getShow(id);
//     auto episodes = library.getEpisodesForShow(id);
//   }
//   store.write().linkMovieToFile(movieId, fileId);   // one write
//   auto write = store.write();                       // several, all or none
//   write.atomically([&] { ... });
//
// Concurrency: one writing connection under `writeMutex_` (a WriteTransaction holds it for its
// life) and, once initialize() has put the file in WAL mode, a pool of read-only connections
// beside it, each lent to one ReadTransaction at a time under `poolMutex_`, so reads run in
// parallel with each other and with the writer. Without WAL (an in-memory library, a file system
// without shared memory) reads take the writing connection under the write lock. This is a
// blocking API: code on an Asio I/O thread must reach it through the blocking pool.
class SQLiteDataStore {
 public:
  // Opens (creating when missing) the file at `path`; executes nothing. Throws
  // DataStoreError(connectionFailed).
  explicit SQLiteDataStore(const std::string& path);
  ~SQLiteDataStore();
  SQLiteDataStore(const SQLiteDataStore&) = delete;
  SQLiteDataStore& operator=(const SQLiteDataStore&) = delete;

  // Switches foreign keys on, puts the file in WAL mode and migrates the schema to version 17.
  // Call once, before anything else.
  void initialize();

  // A transaction for reading (see ReadTransaction); waits while every read connection is lent.
  // Throws DataStoreError(connectionFailed) when a new read connection cannot be opened.
  ReadTransaction read();
  // A transaction for writing (see WriteTransaction); waits for the write lock.
  WriteTransaction write();

  // StoreReader::getMusicByGenre, with the three lists read side by side on read connections of
  // their own (two helper threads for the time of the call); one after another on this thread's
  // connection when it holds a transaction of this store already, or the store has no separate
  // read connections. The lists may come from snapshots a write apart, as three reads would.
  GenreMusic readMusicOfGenre(const std::string& genreName);

  // At most this many read connections are open at once.
  static constexpr std::size_t kMaxReadConnections = 8;

 private:
  friend class store_detail::Session;
  friend class ReadTransaction;
  friend class WriteTransaction;

  bool threadHoldsTransaction() const;
  StoreConnection& lendReader();
  void returnReader(StoreConnection& connection);
  std::unique_ptr<StoreConnection> openReader();

  const std::string path_;
  AppLogger logger_{"SQLiteDataStore"};

  std::mutex writeMutex_;
  std::unique_ptr<StoreConnection> writer_;     // used under writeMutex_
  std::unique_ptr<DatabaseMigrator> migrator_;  // used under writeMutex_; uses writer_

  std::mutex poolMutex_;
  std::condition_variable readerReturned_;
  bool separateReaders_ = false;                           // guarded by poolMutex_
  std::vector<std::unique_ptr<StoreConnection>> readers_;  // every open read connection; guarded by poolMutex_
  std::vector<StoreConnection*> idleReaders_;              // guarded by poolMutex_
};

}  // namespace marquelle
