#pragma once

#include <cstdint>
#include <string_view>

#include "logging/AppLogger.h"

namespace marquelle {

class SQLiteConnection;

// Creates the library schema (version 17: 22 tables, 44 indexes, 4 trigram search indexes kept in
// step by 12 triggers) on a fresh file and brings an older file forward step by step. The schema
// version is the file's PRAGMA user_version.
//
// Concurrency: none of its own. It runs only inside SQLiteDataStore::initialize(), under the
// store's write lock, on its writing connection.
//
// Each numbered step and the write of its number run in one transaction (as does schema creation
// with its version), so a step that fails half-way leaves the file exactly at the previous version
// and a later start can run it again.
class DatabaseMigrator {
 public:
  static constexpr std::int32_t kCurrentVersion = 17;

  explicit DatabaseMigrator(SQLiteConnection& connection) : connection_(connection) {}

  // Throws DataStoreError(migrationFailed) with the failing step's message.
  void migrate();

  // The parts of a migration, exposed for tests that build older files.
  void createSchema();
  void runMigration(std::int32_t version);
  void createPlayHistoryTable();
  // The trigram search indexes and the triggers that keep them in step, filled from stored rows.
  void createSearchIndexes();

  std::int32_t currentVersion() const { return kCurrentVersion; }

 private:
  std::int32_t readVersion();
  void writeVersion(std::int32_t version);
  // Runs `statements` in order; the first failure throws migrationFailed with `failurePrefix`
  // followed by SQLite's description.
  void runStep(std::string_view failurePrefix, std::initializer_list<std::string_view> statements);

  void migrationV10();
  void migrationV11();
  void migrationV12();
  void migrationV13();
  void migrationV14();
  void migrationV15();
  void migrationV16();
  void migrationV17();

  SQLiteConnection& connection_;
  AppLogger logger_{"DatabaseMigrator"};
};

}  // namespace marquelle
