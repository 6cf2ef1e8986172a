#pragma once

// Internal to the store: the thin RAII layer over the SQLite C API that every facet of
// SQLiteDataStore shares. Values reach SQL only through bound parameters; the only text ever
// spliced into a statement is a list of "?" placeholders (placeholderList) and the integer of
// PRAGMA user_version.

#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/DataStoreError.h"
#include "store/LibraryRecords.h"

namespace marquelle {

// One open connection. Owns the handle and closes it on destruction. Not thread-safe by itself:
// the store lends each connection to one transaction at a time.
class SQLiteConnection {
 public:
  // Opens read-write, creating the file, serialized threading mode, URI names accepted.
  // Throws SQLiteError when the file cannot be opened.
  explicit SQLiteConnection(const std::string& path);
  ~SQLiteConnection();
  SQLiteConnection(const SQLiteConnection&) = delete;
  SQLiteConnection& operator=(const SQLiteConnection&) = delete;

  sqlite3* handle() const { return db_; }

  // Prepares and runs one statement without parameters to completion.
  void execute(std::string_view sql);
  std::int64_t lastInsertRowId() const;
  std::int64_t changes() const;

  // The error of the last failing call on this connection.
  [[noreturn]] void throwLastError(int resultCode) const;

 private:
  sqlite3* db_ = nullptr;
};

// One prepared statement, finalised on destruction. Parameters are numbered from 1, columns from 0.
class SQLiteStatement {
 public:
  SQLiteStatement(SQLiteConnection& connection, std::string_view sql);
  ~SQLiteStatement();
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;

  // ---- binding ----
  void bind(int index, std::nullopt_t);
  void bind(int index, std::int64_t value);
  void bind(int index, double value);
  void bind(int index, std::string_view value);
  void bind(int index, const std::string& value) { bind(index, std::string_view(value)); }
  void bind(int index, const char* value) { bind(index, std::string_view(value)); }
  // An empty vector binds as a zero-length BLOB, never as NULL.
  void bind(int index, const std::vector<std::uint8_t>& value);
  // Seconds since 1970 as REAL.
  void bind(int index, Timestamp value);
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t>)
  void bind(int index, T value) {
    bind(index, static_cast<std::int64_t>(value));
  }
  template <typename T>
  void bind(int index, const std::optional<T>& value) {
    if (value) {
      bind(index, *value);
    } else {
      bind(index, std::nullopt);
    }
  }

  // Binds every argument in order, starting at parameter 1.
  template <typename... Values>
  SQLiteStatement& bindAll(const Values&... values) {
    int index = 1;
    (bind(index++, values), ...);
    return *this;
  }

  // ---- stepping ----
  // True when a row is ready, false when the statement is done. Throws SQLiteError.
  bool step();
  // Steps to completion (a write).
  void run();
  // Makes the statement ready to run again: ends its current run and clears its bindings.
  void reset();

  // ---- the current row ----
  int columnCount() const;
  int columnType(int column) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  // Each reader gives a value only when the column's storage class is the expected one.
  std::optional<std::int64_t> integerColumn(int column) const;
  std::optional<double> realColumn(int column) const;
  std::optional<std::string> textColumn(int column) const;
  std::optional<std::vector<std::uint8_t>> blobColumn(int column) const;
  // REAL or INTEGER as a double (for aggregates such as AVG).
  std::optional<double> numberColumn(int column) const;
  // A time column: REAL seconds since 1970, or INTEGER, which numeric affinity makes of a
  // whole-second REAL.
  std::optional<Timestamp> timeColumn(int column) const;

 private:
  SQLiteConnection& connection_;
  sqlite3_stmt* statement_ = nullptr;
};

// An explicit transaction: BEGIN on construction, ROLLBACK on destruction unless committed.
// A failing rollback is ignored, as there is nothing better to do with it.
class SQLiteTransaction {
 public:
  explicit SQLiteTransaction(SQLiteConnection& connection);
  ~SQLiteTransaction();
  SQLiteTransaction(const SQLiteTransaction&) = delete;
  SQLiteTransaction& operator=(const SQLiteTransaction&) = delete;

  void commit();

 private:
  SQLiteConnection& connection_;
  bool open_ = true;
};

// Reads every row's first column when it is text, skipping other values.
std::vector<std::string> readTexts(SQLiteStatement& statement);
// Reads (id, name) rows into name lists per id, in row order; a row whose id is not an integer or
// whose name is not text is skipped.
std::map<std::int64_t, std::vector<std::string>> readNamesById(SQLiteStatement& statement);

// "?, ?, ?" with one placeholder per element: the IN list of a batch look-up.
std::string placeholderList(std::size_t count);

}  // namespace marquelle
