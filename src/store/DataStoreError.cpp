/*
 * Supplies the wording of store errors: a prefix for each error code, ending in a colon and a
 * space so the message can follow directly, and SQLite's own message with its result code
 * appended, as in "no such table: movies (code 1)".
 */
#include "store/DataStoreError.h"

#include <fmt/format.h>

namespace marquelle {

std::string_view fixedText(DataStoreErrorCode code) {
  switch (code) {
    case DataStoreErrorCode::connectionFailed: return "Connection failed: ";
    case DataStoreErrorCode::queryFailed: return "Query failed: ";
    case DataStoreErrorCode::invalidData: return "Invalid data: ";
    case DataStoreErrorCode::migrationFailed: return "Migration failed: ";
  }
  return "";
}

SQLiteError::SQLiteError(int resultCode, const std::string& sqliteMessage)
    : std::runtime_error(fmt::format("{} (code {})", sqliteMessage, resultCode)), resultCode_(resultCode) {}

}  // namespace marquelle
