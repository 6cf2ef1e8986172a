#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace marquelle {

// Every failure of the library store. The description is the fixed text immediately followed by
// the message, e.g. "Query failed: Failed to get library stats: no such table: movies (code 1)".
enum class DataStoreErrorCode { connectionFailed, queryFailed, invalidData, migrationFailed };

std::string_view fixedText(DataStoreErrorCode code);

using DataStoreError = Error<DataStoreErrorCode>;

// A failure reported by SQLite itself: its error message and result code. Store operations turn it
// into a DataStoreError; only the foreign-key pragma of SQLiteDataStore::initialize() lets it through
// as it came.
class SQLiteError : public std::runtime_error {
 public:
  SQLiteError(int resultCode, const std::string& sqliteMessage);
  int resultCode() const noexcept { return resultCode_; }

 private:
  int resultCode_;
};

}  // namespace marquelle
