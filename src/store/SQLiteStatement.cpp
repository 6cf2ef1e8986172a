/*
 * Wraps SQLite's C handles so that they are released at scope exit, and failed opens, prepares,
 * binds and steps surface as SQLiteError. A statement is prepared on a connection, bound, stepped,
 * and read column by column while a row is current. Statements and transactions keep a reference
 * to their connection, so it must outlive them. readTexts and readNamesById expect a statement
 * whose parameters are already bound and step it to its end.
 */
#include "store/SQLiteStatement.h"

namespace marquelle {

SQLiteConnection::SQLiteConnection(const std::string& path) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 hands out a handle even on failure, carrying the message.
    const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // The destructor does not run when a constructor throws, so the handle is released here, after
    // its message has been copied.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SQLiteError(rc, message);
  }
  // From here on failures carry the detailed code, such as SQLITE_CONSTRAINT_UNIQUE (2067) instead
  // of plain SQLITE_CONSTRAINT (19).
  sqlite3_extended_result_codes(db_, 1);
}

SQLiteConnection::~SQLiteConnection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void SQLiteConnection::execute(std::string_view sql) {
  SQLiteStatement statement(*this, sql);
  statement.run();
}

std::int64_t SQLiteConnection::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t SQLiteConnection::changes() const { return sqlite3_changes64(db_); }

void SQLiteConnection::throwLastError(int resultCode) const { throw SQLiteError(resultCode, sqlite3_errmsg(db_)); }

SQLiteStatement::SQLiteStatement(SQLiteConnection& connection, std::string_view sql) : connection_(connection) {
  // The length is passed, so sql needs no terminating NUL. No tail pointer is requested: only the
  // first statement in the text is compiled.
  const int rc = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &statement_,
                                    nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement_);
    statement_ = nullptr;
    connection.throwLastError(rc);
  }
  // Blank or comment-only text prepares with SQLITE_OK but yields no statement.
  if (statement_ == nullptr) throw SQLiteError(SQLITE_MISUSE, "empty statement");
}

SQLiteStatement::~SQLiteStatement() { sqlite3_finalize(statement_); }

namespace {
void checkBind(const SQLiteConnection& connection, int rc) {
  if (rc != SQLITE_OK) connection.throwLastError(rc);
}
}  // namespace

void SQLiteStatement::bind(int index, std::nullopt_t) { checkBind(connection_, sqlite3_bind_null(statement_, index)); }

void SQLiteStatement::bind(int index, std::int64_t value) {
  checkBind(connection_, sqlite3_bind_int64(statement_, index, value));
}

void SQLiteStatement::bind(int index, double value) {
  checkBind(connection_, sqlite3_bind_double(statement_, index, value));
}

void SQLiteStatement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before the statement runs.
  checkBind(connection_, sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                             SQLITE_UTF8));
}

void SQLiteStatement::bind(int index, const std::vector<std::uint8_t>& value) {
  // data() of an empty vector may be null, which sqlite3_bind_blob64 would store as NULL.
  if (value.empty()) {
    checkBind(connection_, sqlite3_bind_zeroblob(statement_, index, 0));
  } else {
    checkBind(connection_, sqlite3_bind_blob64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT));
  }
}

void SQLiteStatement::bind(int index, Timestamp value) { bind(index, secondsSince1970(value)); }

void SQLiteStatement::reset() {
  // The result is ignored because it repeats the error of the last step, which step() has already
  // thrown. Bindings survive a reset, hence the separate clear; cleared parameters read as NULL.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

bool SQLiteStatement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  connection_.throwLastError(rc);
}

void SQLiteStatement::run() {
  while (step()) {
  }
}

int SQLiteStatement::columnCount() const { return sqlite3_column_count(statement_); }

int SQLiteStatement::columnType(int column) const { return sqlite3_column_type(statement_, column); }

std::optional<std::int64_t> SQLiteStatement::integerColumn(int column) const {
  // Checked first because sqlite3_column_int64 converts: a NULL would come back as 0,
  // indistinguishable from a stored 0.
  if (columnType(column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(statement_, column);
}

std::optional<double> SQLiteStatement::realColumn(int column) const {
  if (columnType(column) != SQLITE_FLOAT) return std::nullopt;
  return sqlite3_column_double(statement_, column);
}

std::optional<std::string> SQLiteStatement::textColumn(int column) const {
  if (columnType(column) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // Asked for after sqlite3_column_text, so it counts the UTF-8 bytes of that result; using it
  // keeps text with embedded NULs whole.
  const int size = sqlite3_column_bytes(statement_, column);
  return std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(size));
}

std::optional<std::vector<std::uint8_t>> SQLiteStatement::blobColumn(int column) const {
  if (columnType(column) != SQLITE_BLOB) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  // SQLite returns a null pointer for a zero-length BLOB, so that becomes an empty vector, while a
  // NULL column has already given nullopt.
  if (bytes == nullptr || size <= 0) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

std::optional<double> SQLiteStatement::numberColumn(int column) const {
  switch (columnType(column)) {
    case SQLITE_FLOAT: return sqlite3_column_double(statement_, column);
    case SQLITE_INTEGER: return static_cast<double>(sqlite3_column_int64(statement_, column));
    default: return std::nullopt;
  }
}

std::optional<Timestamp> SQLiteStatement::timeColumn(int column) const {
  const auto seconds = numberColumn(column);
  if (!seconds) return std::nullopt;
  return timestampFromSeconds(*seconds);
}

SQLiteTransaction::SQLiteTransaction(SQLiteConnection& connection) : connection_(connection) {
  // If BEGIN throws, the destructor does not run, so no ROLLBACK is sent for a transaction that
  // never opened.
  connection_.execute("BEGIN TRANSACTION");
}

SQLiteTransaction::~SQLiteTransaction() {
  if (!open_) return;
  try {
    connection_.execute("ROLLBACK");
  } catch (const SQLiteError&) {
    // A failed rollback leaves SQLite to roll back on its own when the statement ends; nothing
    // more can be done here.
  }
}

void SQLiteTransaction::commit() {
  connection_.execute("COMMIT");
  // Cleared only once COMMIT has succeeded; if it throws, open_ stays true and the destructor
  // rolls back.
  open_ = false;
}

std::vector<std::string> readTexts(SQLiteStatement& statement) {
  std::vector<std::string> texts;
  while (statement.step()) {
    if (auto value = statement.textColumn(0)) texts.push_back(std::move(*value));
  }
  return texts;
}

std::map<std::int64_t, std::vector<std::string>> readNamesById(SQLiteStatement& statement) {
  std::map<std::int64_t, std::vector<std::string>> names;
  while (statement.step()) {
    const auto id = statement.integerColumn(0);
    auto name = statement.textColumn(1);
    if (!id || !name) continue;
    // An id gets its entry with its first usable name, so ids without one are absent from the map.
    names[*id].push_back(std::move(*name));
  }
  return names;
}

std::string placeholderList(std::size_t count) {
  std::string list;
  // Three bytes per element cover "?, "; a count of 3 needs 7 of the 9 reserved, and 0 gives an
  // empty string.
  list.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) list += ", ";
    list += '?';
  }
  return list;
}

}  // namespace marquelle
