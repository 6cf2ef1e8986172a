#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/AppPaths.h"
#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"
#include "support/TempHome.h"

namespace marquelle::testing {

// "media.db" in the application-support folder of a private home, as the application places it.
inline std::filesystem::path libraryPath(const TempHome&) {
  return AppPaths::ensureDirectory(AppPaths::applicationSupportDirectory()) / "media.db";
}

// A second, plain connection for looking at (or preparing) the file behind the store's back.
class RawDatabase {
 public:
  explicit RawDatabase(const std::filesystem::path& path) : connection_(path.string()) {
    connection_.execute("PRAGMA foreign_keys = ON");
    // Preparing fixtures needs no durability; it only slows the suite on a busy disk.
    connection_.execute("PRAGMA synchronous = OFF");
  }

  void exec(const std::string& sql) { connection_.execute(sql); }

  // Runs a script of several statements separated by ";" at line ends.
  void script(const std::string& sql) {
    char* error = nullptr;
    const std::string wrapped = "BEGIN;\n" + sql + "\nCOMMIT;";
    if (sqlite3_exec(connection_.handle(), wrapped.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
      std::string message = error ? error : "unknown";
      sqlite3_free(error);
      throw std::runtime_error(message);
    }
  }

  std::optional<std::int64_t> integer(const std::string& sql) {
    SQLiteStatement statement(connection_, sql);
    if (!statement.step()) return std::nullopt;
    return statement.integerColumn(0);
  }

  std::vector<std::string> texts(const std::string& sql) {
    SQLiteStatement statement(connection_, sql);
    std::vector<std::string> values;
    while (statement.step()) values.push_back(statement.textColumn(0).value_or("<not text>"));
    return values;
  }

  std::int64_t userVersion() { return integer("PRAGMA user_version").value_or(0); }
  // Ordinary tables: neither SQLite's own nor the search indexes (virtual tables) and their shadow tables.
  std::vector<std::string> tables() {
    return texts("SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'table' "
                 "AND name NOT LIKE 'sqlite_%' ORDER BY name");
  }
  std::vector<std::string> virtualTables() {
    return texts("SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'virtual' ORDER BY name");
  }
  std::vector<std::string> triggers() {
    return texts("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
  }
  // Named indexes only (those SQLite makes for UNIQUE and PRIMARY KEY constraints have no SQL).
  std::vector<std::string> indexes() {
    return texts("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
  }
  std::vector<std::string> columns(const std::string& table) {
    SQLiteStatement statement(connection_, "SELECT name FROM pragma_table_info(?) ORDER BY cid");
    statement.bindAll(table);
    std::vector<std::string> names;
    while (statement.step()) names.push_back(*statement.textColumn(0));
    return names;
  }
  std::string indexSql(const std::string& name) {
    SQLiteStatement statement(connection_, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?");
    statement.bindAll(name);
    return statement.step() ? statement.textColumn(0).value_or("") : "";
  }

  SQLiteConnection& connection() { return connection_; }

 private:
  SQLiteConnection connection_;
};

// A private home with an initialised store on "media.db".
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = libraryPath(home_);
    store_ = std::make_unique<SQLiteDataStore>(path_.string());
    store_->initialize();
  }

  SQLiteDataStore& store() { return *store_; }
  RawDatabase raw() { return RawDatabase(path_); }

  // A film as the scanner would build it for insertion.
  static Movie movie(std::string title, std::optional<std::int64_t> year = std::nullopt,
                     std::optional<std::string> tmdbId = std::nullopt) {
    Movie m;
    m.title = std::move(title);
    m.year = year;
    m.tmdbId = std::move(tmdbId);
    m.createdAt = timestampFromSeconds(1700000000.25);
    m.updatedAt = timestampFromSeconds(1700000000.25);
    return m;
  }

  static Show show(std::string title, std::optional<std::string> tmdbId = std::nullopt) {
    Show s;
    s.title = std::move(title);
    s.tmdbId = std::move(tmdbId);
    s.createdAt = timestampFromSeconds(1700000000.5);
    s.updatedAt = timestampFromSeconds(1700000000.5);
    return s;
  }

  static Episode episode(std::int64_t showId, std::int64_t season, std::int64_t number,
                         std::optional<double> duration = std::nullopt) {
    Episode e;
    e.showId = showId;
    e.seasonNumber = season;
    e.episodeNumber = number;
    e.durationSeconds = duration;
    e.createdAt = timestampFromSeconds(1700000001.0);
    e.updatedAt = timestampFromSeconds(1700000001.0);
    return e;
  }

  static MediaFile file(std::string path, std::optional<double> duration = 5400.5) {
    MediaFile f;
    f.path = std::move(path);
    f.durationSeconds = duration;
    f.fileSizeBytes = 1234567;
    f.fileModificationDate = timestampFromSeconds(1690000000.75);
    f.createdAt = timestampFromSeconds(1700000002.5);
    f.updatedAt = timestampFromSeconds(1700000002.5);
    return f;
  }

  TempHome home_;
  std::filesystem::path path_;
  std::unique_ptr<SQLiteDataStore> store_;
};

// Runs `call` and returns the DataStoreError it throws (failing the test when it throws none).
template <typename Call>
DataStoreError expectStoreError(Call&& call) {
  try {
    call();
  } catch (const DataStoreError& e) {
    return e;
  }
  ADD_FAILURE() << "expected a DataStoreError";
  return DataStoreError(DataStoreErrorCode::invalidData, "<none thrown>");
}

}  // namespace marquelle::testing
