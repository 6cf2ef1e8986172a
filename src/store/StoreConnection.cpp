/*
 * Keeps prepared statements keyed by their SQL text and lends them out through leases. A lease
 * marks its cache entry as lent and, when it ends, resets the statement before freeing the entry
 * for reuse.
 */
#include "store/StoreConnection.h"

#include <limits>

namespace marquelle {

StatementLease::StatementLease(SQLiteStatement& cached, bool& lent) : lent_(&lent), statement(cached) { lent = true; }

// own_ is declared before statement, so it is already filled when *own_ is bound.
StatementLease::StatementLease(std::unique_ptr<SQLiteStatement> own) : own_(std::move(own)), statement(*own_) {}

StatementLease::~StatementLease() {
  statement.reset();
  if (lent_ != nullptr) *lent_ = false;
}

StoreConnection::StoreConnection(const std::string& path) : connection_(path) {}

StatementLease StoreConnection::statement(std::string_view sql) {
  if (const auto found = cache_.find(sql); found != cache_.end()) {
    Cached& cached = found->second;
    if (cached.lent) return StatementLease(std::make_unique<SQLiteStatement>(connection_, sql));
    cached.lastUse = ++uses_;
    return StatementLease(*cached.statement, cached.lent);
  }
  // Prepared before it is cached, so a statement that fails to prepare leaves nothing behind.
  auto prepared = std::make_unique<SQLiteStatement>(connection_, sql);
  if (cache_.size() >= kCachedStatements) evictOne();
  Cached& cached = cache_[std::string(sql)];
  cached.statement = std::move(prepared);
  cached.lastUse = ++uses_;
  return StatementLease(*cached.statement, cached.lent);
}

void StoreConnection::evictOne() {
  auto oldest = cache_.end();
  std::uint64_t oldestUse = std::numeric_limits<std::uint64_t>::max();
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    // Lent entries are passed over because a live lease still refers to them. With uses 7 (lent),
    // 9 and 12, the entry at 9 goes; if all are lent, none does.
    if (!it->second.lent && it->second.lastUse < oldestUse) {
      oldest = it;
      oldestUse = it->second.lastUse;
    }
  }
  if (oldest != cache_.end()) cache_.erase(oldest);
}

}  // namespace marquelle
