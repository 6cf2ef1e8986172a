#pragma once

// Internal to the store: one SQLite connection of the library with the statements prepared on it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/SQLiteStatement.h"

namespace marquelle {

// A prepared statement lent for one run: reset (its run ended, bindings cleared) when the lease
// ends, so no finished query keeps a read snapshot open. A statement of the cache that is out
// already (a query run while another run of the same text is still stepping) is not lent twice:
// the lease then prepares one of its own.
class StatementLease {
 public:
  StatementLease(SQLiteStatement& cached, bool& lent);
  explicit StatementLease(std::unique_ptr<SQLiteStatement> own);
  ~StatementLease();
  StatementLease(const StatementLease&) = delete;
  StatementLease& operator=(const StatementLease&) = delete;

 private:
  std::unique_ptr<SQLiteStatement> own_;
  bool* lent_ = nullptr;

 public:
  SQLiteStatement& statement;
};

// One connection and its statement cache. It has no lock of its own: the store hands each
// connection to one transaction at a time, on one thread.
class StoreConnection {
 public:
  // Opens the file as SQLiteConnection does; throws SQLiteError.
  explicit StoreConnection(const std::string& path);
  StoreConnection(const StoreConnection&) = delete;
  StoreConnection& operator=(const StoreConnection&) = delete;

  SQLiteConnection& connection() { return connection_; }

  // The prepared statement of `sql`, prepared on first use and kept. The cache holds at most
  // kCachedStatements texts; past that the least recently used one is finalised.
  StatementLease statement(std::string_view sql);

  static constexpr std::size_t kCachedStatements = 256;

 private:
  struct Cached {
    std::unique_ptr<SQLiteStatement> statement;
    bool lent = false;
    std::uint64_t lastUse = 0;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  void evictOne();

  SQLiteConnection connection_;
  // Declared after the connection, so every statement is finalised before it closes.
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
  std::uint64_t uses_ = 0;
};

}  // namespace marquelle
