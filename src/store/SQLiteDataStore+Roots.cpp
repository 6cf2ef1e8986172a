#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"
#include "store/StoreConnection.h"
#include "store/VirtualRootRenames.h"

namespace marquelle {

namespace {

using Renames = VirtualRootRenames;

// The bounds of every text that starts with "/<name>", for a range read of an index: names are
// UTF-8, whose bytes are never 0xFF, so raising the last byte gives the first text past them.
std::pair<std::string, std::string> prefixRange(const std::string& name) {
  std::string low = "/" + name;
  std::string high = low;
  high.back() = static_cast<char>(static_cast<unsigned char>(high.back()) + 1);
  return {std::move(low), std::move(high)};
}

struct MovingFile {
  std::int64_t id = 0;
  std::string to;
};

struct MovingHistory {
  std::int64_t id = 0;
  std::string clientId;
  std::string to;
};

// A path no record can have (stored paths start with "/") that holds a moving row's place while
// every row moves, so one rename's new path may be another's old one.
std::string placeHolder(std::string_view table, std::int64_t id) { return fmt::format("\x01moving {} {}", table, id); }

}  // namespace

RootMoveCounts WriteTransaction::moveVirtualRoots(const Renames& renames) {
  RootMoveCounts counts;
  Renames changing;
  for (const auto& rename : renames) {
    if (rename.first != rename.second && !rename.first.empty() && !rename.second.empty()) changing.push_back(rename);
  }
  if (changing.empty()) return counts;

  const auto run = [&](std::string_view sql, const auto&... values) {
    StatementLease statementLease = cachedStatement(sql);
    statementLease.statement.bindAll(values...);
    statementLease.statement.run();
  };
  try {
    AtomicChange transaction(*this);
    std::vector<MovingFile> files;
    std::vector<MovingHistory> history;
    // A row may lie in several ranges ("/Movies" holds "/Movies (2)/…", and a removed location's
    // "/Bulk" holds "/Bulk/Sub"): it is taken once, by the first rename its path belongs to.
    std::set<std::int64_t> takenFiles;
    std::set<std::int64_t> takenHistory;
    for (const auto& rename : changing) {
      const auto [low, high] = prefixRange(rename.first);
      {
        StatementLease lease = cachedStatement("SELECT id, path FROM files WHERE path >= ? AND path < ?");
        lease.statement.bindAll(low, high);
        while (lease.statement.step()) {
          const auto id = lease.statement.integerColumn(0);
          const auto path = lease.statement.textColumn(1);
          if (!id || !path || takenFiles.contains(*id)) continue;
          if (auto to = pathUnderRenamedRoot(*path, changing)) {
            takenFiles.insert(*id);
            files.push_back({*id, std::move(*to)});
          }
        }
      }
      StatementLease lease =
          cachedStatement("SELECT id, client_id, file_path FROM play_history WHERE file_path >= ? AND file_path < ?");
      lease.statement.bindAll(low, high);
      while (lease.statement.step()) {
        const auto id = lease.statement.integerColumn(0);
        const auto client = lease.statement.textColumn(1);
        const auto path = lease.statement.textColumn(2);
        if (!id || !client || !path || takenHistory.contains(*id)) continue;
        if (auto to = pathUnderRenamedRoot(*path, changing)) {
          takenHistory.insert(*id);
          history.push_back({*id, *client, std::move(*to)});
        }
      }
    }

    // First every moving row steps aside, then each takes its new path; whatever still stands
    // there was left behind by a location of that name and gives way.
    for (const auto& file : files) run("UPDATE files SET path = ? WHERE id = ?", placeHolder("files", file.id), file.id);
    for (const auto& entry : history) {
      run("UPDATE play_history SET file_path = ? WHERE id = ?", placeHolder("history", entry.id), entry.id);
    }
    for (const auto& file : files) {
      if (const auto stale = getFile(file.to); stale && stale->id) {
        removeFileRecord(*stale->id);
        ++counts.displacedFiles;
      }
      run("UPDATE files SET path = ? WHERE id = ?", file.to, file.id);
      ++counts.files;
    }
    for (const auto& entry : history) {
      run("DELETE FROM play_history WHERE client_id = ? AND file_path = ?", entry.clientId, entry.to);
      counts.displacedHistory += connection().changes();
      // A row whose title went with a displaced record has gone with it.
      run("UPDATE play_history SET file_path = ? WHERE id = ?", entry.to, entry.id);
      counts.historyEntries += connection().changes();
    }
    transaction.commit();
  } catch (const std::exception& e) {
    throw queryFailure("Failed to move the library to a location's new name: ", e);
  }
  logger_.info(fmt::format("Moved {} file record(s) and {} play history entr{} to a location's new name ({} and {} "
                           "left behind there removed)",
                           counts.files, counts.historyEntries, counts.historyEntries == 1 ? "y" : "ies",
                           counts.displacedFiles, counts.displacedHistory));
  return counts;
}

}  // namespace marquelle
