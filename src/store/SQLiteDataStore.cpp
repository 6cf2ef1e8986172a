#include "store/SQLiteDataStore.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "store/DatabaseMigrator.h"
#include "store/SQLiteStatement.h"
#include "store/StoreConnection.h"

namespace marquelle {

namespace {
constexpr int kBusyTimeoutMilliseconds = 5000;

// Each connection has a page cache of its own, so a read connection that has not yet read a page
// copies it from the operating system even when another connection just did. Mapping the file
// lets every connection read the pages the system already holds, without a copy. Only reads go
// through the map (SQLite writes with write()), so a full disk never faults a mapped page; the
// size bounds the address space taken, and a larger file reads its remainder as before.
constexpr std::string_view kMapFile = "PRAGMA mmap_size = 1073741824";

// The library names the user's files: keep it private (0600). SQLite gives its -wal and -shm
// files the mode of the database file, so creating (or tightening) the file first is enough.
void preparePrivateFile(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) {
    return;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return;  // SQLite's own open reports the failure with its message
  }
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0077) != 0) {
    ::fchmod(fd, info.st_mode & 0700);
  }
  ::close(fd);
}

// The innermost transaction session this thread holds, of any store; each session links to the
// one it was begun in.
thread_local store_detail::Session* tInnermostSession = nullptr;
}  // namespace

// ---- The store ----------------------------------------------------------------------------------

SQLiteDataStore::SQLiteDataStore(const std::string& path) : path_(path) {
  preparePrivateFile(path);
  try {
    writer_ = std::make_unique<StoreConnection>(path);
  } catch (const SQLiteError& e) {
    logger_.error(fmt::format("Failed to connect to database: {}", e.what()));
    throw DataStoreError(DataStoreErrorCode::connectionFailed,
                         fmt::format("Failed to connect to database at {}: {}", path, e.what()));
  }
  // Another process holding the file locked is waited for this long before a statement fails.
  sqlite3_busy_timeout(writer_->connection().handle(), kBusyTimeoutMilliseconds);
  migrator_ = std::make_unique<DatabaseMigrator>(writer_->connection());
  logger_.info(fmt::format("SQLite connection established at: {}", path));
}

SQLiteDataStore::~SQLiteDataStore() = default;

void SQLiteDataStore::initialize() {
  std::lock_guard lock(writeMutex_);
  SQLiteConnection& connection = writer_->connection();
  bool wal = false;
  try {
    connection.execute("PRAGMA foreign_keys = ON");
    // Write-ahead logging with NORMAL sync: each autocommit write costs one append instead of
    // several fsyncs of a rollback journal, so a first scan of a large library takes minutes, not
    // an hour. A crash of the application still loses nothing committed; a power cut can lose only
    // the last transactions, never corrupt the file. Where WAL is unavailable (some network file
    // systems) SQLite keeps its previous mode. WAL also lets readers work beside the writer.
    {
      SQLiteStatement journal(connection, "PRAGMA journal_mode = WAL");
      wal = journal.step() && journal.textColumn(0).value_or("") == "wal";
    }
    connection.execute("PRAGMA synchronous = NORMAL");
    // Searches scan whole tables; with SQLite's default 2 MB page cache every scan re-reads the
    // file from the operating system. 64 MiB holds the text columns of a large library.
    connection.execute("PRAGMA cache_size = -65536");
    connection.execute(kMapFile);
    migrator_->migrate();
  } catch (const std::exception& e) {
    logger_.error(fmt::format("Database initialization failed: {}", e.what()));
    throw;
  }
  {
    // A temporary library ("") is private to its connection: reads must share the writer's.
    std::lock_guard pool(poolMutex_);
    separateReaders_ = wal && !path_.empty();
  }
  logger_.info("Database initialized successfully");
}

ReadTransaction SQLiteDataStore::read() { return ReadTransaction(*this); }

GenreMusic SQLiteDataStore::readMusicOfGenre(const std::string& genreName) {
  bool separateReaders = false;
  {
    std::lock_guard lock(poolMutex_);
    separateReaders = separateReaders_;
  }
  if (!separateReaders || threadHoldsTransaction()) return read().getMusicByGenre(genreName);

  const StoreReader::MusicGenrePlan plan = [&] {
    auto library = read();
    StoreReader& reader = library;
    return reader.guarded("Failed to get songs by genre: ", [&] { return reader.musicGenrePlan(genreName); });
  }();
  // Each list on a connection of its own; no thread holds a connection while it waits for another.
  GenreMusic music;
  std::exception_ptr artistsFailure;
  std::exception_ptr albumsFailure;
  std::exception_ptr songsFailure;
  {
    std::jthread artists([&] {
      try {
        auto library = read();
        StoreReader& reader = library;
        music.artists = reader.guarded("Failed to get artists by genre: ", [&] { return reader.artistsOfGenre(plan); });
      } catch (...) {
        artistsFailure = std::current_exception();
      }
    });
    std::jthread albums([&] {
      try {
        auto library = read();
        StoreReader& reader = library;
        music.albums = reader.guarded("Failed to get albums by genre: ", [&] { return reader.albumsOfGenre(plan); });
      } catch (...) {
        albumsFailure = std::current_exception();
      }
    });
    // The songs too on a thread of their own: a thread started beside a busy one can wait
    // milliseconds for a processor, so this one only waits.
    std::jthread songs([&] {
      try {
        auto library = read();
        StoreReader& reader = library;
        music.songs = reader.guarded("Failed to get songs by genre: ", [&] { return reader.songsOfGenre(plan); });
      } catch (...) {
        songsFailure = std::current_exception();
      }
    });
  }
  for (const std::exception_ptr& failure : {songsFailure, artistsFailure, albumsFailure}) {
    if (failure) std::rethrow_exception(failure);
  }
  return music;
}

bool SQLiteDataStore::threadHoldsTransaction() const {
  for (const store_detail::Session* session = tInnermostSession; session != nullptr; session = session->outer_) {
    if (&session->store_ == this) return true;
  }
  return false;
}

WriteTransaction SQLiteDataStore::write() { return WriteTransaction(*this); }

std::unique_ptr<StoreConnection> SQLiteDataStore::openReader() {
  try {
    auto reader = std::make_unique<StoreConnection>(path_);
    sqlite3_busy_timeout(reader->connection().handle(), kBusyTimeoutMilliseconds);
    // Reads only: a write that reached a read connection by mistake fails instead of racing the
    // writer.
    reader->connection().execute("PRAGMA query_only = ON");
    reader->connection().execute("PRAGMA cache_size = -65536");
    reader->connection().execute(kMapFile);
    return reader;
  } catch (const SQLiteError& e) {
    logger_.error(fmt::format("Failed to open a read connection: {}", e.what()));
    throw DataStoreError(DataStoreErrorCode::connectionFailed,
                         fmt::format("Failed to connect to database at {}: {}", path_, e.what()));
  }
}

StoreConnection& SQLiteDataStore::lendReader() {
  std::unique_lock lock(poolMutex_);
  readerReturned_.wait(lock, [&] { return !idleReaders_.empty() || readers_.size() < kMaxReadConnections; });
  if (!idleReaders_.empty()) {
    StoreConnection* reader = idleReaders_.back();
    idleReaders_.pop_back();
    return *reader;
  }
  readers_.push_back(openReader());
  return *readers_.back();
}

void SQLiteDataStore::returnReader(StoreConnection& connection) {
  {
    std::lock_guard lock(poolMutex_);
    idleReaders_.push_back(&connection);
  }
  readerReturned_.notify_one();
}

// ---- Sessions -----------------------------------------------------------------------------------

namespace store_detail {

Session::Session(SQLiteDataStore& store, Access access) : store_(store), outer_(tInnermostSession) {
  Session* enclosing = nullptr;        // this thread's innermost session of the same store
  Session* enclosingWriter = nullptr;  // ... and the innermost one on its writing connection
  for (Session* session = outer_; session != nullptr; session = session->outer_) {
    if (&session->store_ != &store) continue;
    if (enclosing == nullptr) enclosing = session;
    if (enclosingWriter == nullptr && session->onWriter_) enclosingWriter = session;
  }

  if (access == Access::read && enclosing != nullptr) {
    connection_ = enclosing->connection_;
    onWriter_ = enclosing->onWriter_;
  } else if (access == Access::write && enclosingWriter != nullptr) {
    connection_ = enclosingWriter->connection_;
    onWriter_ = true;
  } else {
    bool separateReaders = false;
    if (access == Access::read) {
      std::lock_guard lock(store.poolMutex_);
      separateReaders = store.separateReaders_;
    }
    if (separateReaders) {
      StoreConnection& reader = store.lendReader();
      try {
        StatementLease begin = reader.statement("BEGIN");
        begin.statement.run();
      } catch (const SQLiteError& e) {
        store.returnReader(reader);
        throw DataStoreError(DataStoreErrorCode::queryFailed, fmt::format("Failed to begin a read: {}", e.what()));
      }
      connection_ = &reader;
      ownsReader_ = true;
      readSnapshot_ = true;
    } else {
      // Writes, and reads without read connections, take the writing connection under the lock.
      store.writeMutex_.lock();
      connection_ = store.writer_.get();
      ownsWriter_ = true;
      onWriter_ = true;
    }
  }
  tInnermostSession = this;
}

Session::~Session() {
  if (readSnapshot_) {
    try {
      StatementLease commit = connection_->statement("COMMIT");
      commit.statement.run();
    } catch (const SQLiteError&) {
      // Ending a read transaction can only fail when the connection is unusable; a rollback is
      // the one thing left to try, so the connection goes back to the pool without a snapshot.
      sqlite3_exec(connection_->connection().handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  if (ownsReader_) store_.returnReader(*connection_);
  if (ownsWriter_) store_.writeMutex_.unlock();

  if (tInnermostSession == this) {
    tInnermostSession = outer_;
  } else {
    // Ended out of order (held in an optional, say): unlink it from the chain.
    for (Session* session = tInnermostSession; session != nullptr; session = session->outer_) {
      if (session->outer_ == this) {
        session->outer_ = outer_;
        break;
      }
    }
  }
}

}  // namespace store_detail

ReadTransaction::ReadTransaction(SQLiteDataStore& store)
    : Session(store, Access::read), StoreReader(heldConnection(), store.logger_) {}

WriteTransaction::WriteTransaction(SQLiteDataStore& store)
    : Session(store, Access::write), StoreReader(heldConnection(), store.logger_) {}

WriteTransaction::AtomicChange::AtomicChange(WriteTransaction& transaction) : connection_(transaction.connection()) {
  connection_.execute("SAVEPOINT atomic_change");
}

WriteTransaction::AtomicChange::~AtomicChange() {
  if (!open_) return;
  // A failed rollback leaves SQLite to roll back on its own when the statement ends; nothing more
  // can be done here.
  sqlite3_exec(connection_.handle(), "ROLLBACK TO atomic_change", nullptr, nullptr, nullptr);
  sqlite3_exec(connection_.handle(), "RELEASE atomic_change", nullptr, nullptr, nullptr);
}

void WriteTransaction::AtomicChange::commit() {
  connection_.execute("RELEASE atomic_change");
  open_ = false;
}

// ---- Shared by every query ----------------------------------------------------------------------

SQLiteConnection& StoreReader::connection() { return connection_.connection(); }

StatementLease StoreReader::cachedStatement(std::string_view sql) { return connection_.statement(sql); }

DataStoreError StoreReader::queryFailure(std::string_view failureText, const std::exception& cause,
                                         std::source_location where) const {
  std::string message = fmt::format("{}{}", failureText, cause.what());
  logger_.error(message, where);
  return DataStoreError(DataStoreErrorCode::queryFailed, std::move(message));
}

// ---- Library-wide queries -----------------------------------------------------------------------

bool StoreReader::isEmpty() {
  return guarded("Failed to check library emptiness: ", [&] {
    StatementLease statementLease = cachedStatement(
        "SELECT EXISTS(SELECT 1 FROM movies) OR EXISTS(SELECT 1 FROM episodes) "
        "OR EXISTS(SELECT 1 FROM songs)");
    SQLiteStatement& statement = statementLease.statement;
    if (!statement.step()) return true;
    const auto any = statement.integerColumn(0);
    return !any || *any == 0;
  });
}

LibraryStats StoreReader::getLibraryStats() {
  return guarded("Failed to get library stats: ", [&] {
    StatementLease statementLease = cachedStatement(
        "SELECT (SELECT COUNT(*) FROM movies) AS movie_count, "
        "(SELECT COUNT(*) FROM shows) AS show_count, "
        "(SELECT COUNT(*) FROM episodes) AS episode_count, "
        "(SELECT COUNT(*) FROM artists) AS artist_count, "
        "(SELECT COUNT(*) FROM albums) AS album_count, "
        "(SELECT COUNT(*) FROM songs) AS song_count");
    SQLiteStatement& statement = statementLease.statement;
    LibraryStats stats;
    if (!statement.step()) return stats;
    stats.movieCount = statement.integerColumn(0).value_or(0);
    stats.showCount = statement.integerColumn(1).value_or(0);
    stats.episodeCount = statement.integerColumn(2).value_or(0);
    stats.artistCount = statement.integerColumn(3).value_or(0);
    stats.albumCount = statement.integerColumn(4).value_or(0);
    stats.songCount = statement.integerColumn(5).value_or(0);
    return stats;
  });
}

}  // namespace marquelle
