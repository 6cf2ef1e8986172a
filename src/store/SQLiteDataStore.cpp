#include "store/SQLiteDataStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "store/DatabaseMigrator.h"
#include "store/SQLiteStatement.h"

namespace marquelle {

namespace {
constexpr int kBusyTimeoutMilliseconds = 5000;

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
}  // namespace

SQLiteDataStore::SQLiteDataStore(const std::string& path) {
  preparePrivateFile(path);
  try {
    connection_ = std::make_unique<SQLiteConnection>(path);
  } catch (const SQLiteError& e) {
    logger_.error(fmt::format("Failed to connect to database: {}", e.what()));
    throw DataStoreError(DataStoreErrorCode::connectionFailed,
                         fmt::format("Failed to connect to database at {}: {}", path, e.what()));
  }
  // Another process holding the file locked is waited for this long before a statement fails.
  sqlite3_busy_timeout(connection_->handle(), kBusyTimeoutMilliseconds);
  migrator_ = std::make_unique<DatabaseMigrator>(*connection_);
  logger_.info(fmt::format("SQLite connection established at: {}", path));
}

SQLiteDataStore::~SQLiteDataStore() = default;

SQLiteDataStore::StatementLease::~StatementLease() { statement.reset(); }

SQLiteDataStore::StatementLease SQLiteDataStore::cachedStatement(Locked, const std::string& sql) {
  auto& slot = statementCache_[sql];
  if (!slot) slot = std::make_unique<SQLiteStatement>(*connection_, sql);
  return StatementLease(*slot);
}

DataStoreError SQLiteDataStore::queryFailure(std::string_view failureText, const std::exception& cause,
                                             std::source_location where) const {
  std::string message = fmt::format("{}{}", failureText, cause.what());
  logger_.error(message, where);
  return DataStoreError(DataStoreErrorCode::queryFailed, std::move(message));
}

void SQLiteDataStore::initialize() {
  std::lock_guard lock(mutex_);
  try {
    connection_->execute("PRAGMA foreign_keys = ON");
    // Write-ahead logging with NORMAL sync: each autocommit write costs one append instead of
    // several fsyncs of a rollback journal, so a first scan of a large library takes minutes, not
    // an hour. A crash of the application still loses nothing committed; a power cut can lose only
    // the last transactions, never corrupt the file. Where WAL is unavailable (some network file
    // systems) SQLite keeps its previous mode.
    connection_->execute("PRAGMA journal_mode = WAL");
    connection_->execute("PRAGMA synchronous = NORMAL");
    // Searches scan whole tables; with SQLite's default 2 MB page cache every scan re-reads the
    // file from the operating system. 64 MiB holds the text columns of a large library.
    connection_->execute("PRAGMA cache_size = -65536");
    migrator_->migrate();
  } catch (const std::exception& e) {
    logger_.error(fmt::format("Database initialization failed: {}", e.what()));
    throw;
  }
  logger_.info("Database initialized successfully");
}

bool SQLiteDataStore::isEmpty() {
  std::lock_guard lock(mutex_);
  return isEmpty(kLocked);
}

bool SQLiteDataStore::isEmpty(Locked) {
  return guarded("Failed to check library emptiness: ", [&] {
    SQLiteStatement statement(*connection_,
                              "SELECT EXISTS(SELECT 1 FROM movies) OR EXISTS(SELECT 1 FROM episodes) "
                              "OR EXISTS(SELECT 1 FROM songs)");
    if (!statement.step()) return true;
    const auto any = statement.integerColumn(0);
    return !any || *any == 0;
  });
}

LibraryStats SQLiteDataStore::getLibraryStats() {
  std::lock_guard lock(mutex_);
  return getLibraryStats(kLocked);
}

LibraryStats SQLiteDataStore::getLibraryStats(Locked) {
  return guarded("Failed to get library stats: ", [&] {
    SQLiteStatement statement(*connection_,
                              "SELECT (SELECT COUNT(*) FROM movies) AS movie_count, "
                              "(SELECT COUNT(*) FROM shows) AS show_count, "
                              "(SELECT COUNT(*) FROM episodes) AS episode_count, "
                              "(SELECT COUNT(*) FROM artists) AS artist_count, "
                              "(SELECT COUNT(*) FROM albums) AS album_count, "
                              "(SELECT COUNT(*) FROM songs) AS song_count");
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
