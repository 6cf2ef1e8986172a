/*
 * Stores keywords under a name and an optional TMDB id, links them to movies and shows, and reads
 * them back. linkKeywords passes each input to getOrCreateKeyword, which tries the TMDB id, then
 * the name, then an insert, and the resulting id goes into the link table. Reads for one title
 * return full entries through readKeywordEntries, while the batch reads return names only, grouped
 * by title id.
 */
#include <fmt/format.h>

#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"
#include "store/StoreConnection.h"

namespace marquelle {

namespace {

// The first column of the first row when it is an integer.
std::optional<std::int64_t> firstId(SQLiteStatement& statement) {
  // No row and a column that is not an integer both give an empty result, so callers treat the two
  // alike as not found.
  if (!statement.step()) return std::nullopt;
  return statement.integerColumn(0);
}

}  // namespace

// Resolves a keyword by either of its two keys before creating one. Say row 5 holds "heist"
// without a TMDB id: a call with "heist" and 900 misses by TMDB id, matches by name, stores 900
// and returns 5. A later call with "robbery" and 900 then returns 5 by TMDB id.
std::int64_t WriteTransaction::getOrCreateKeyword(const std::string& name, std::optional<std::int64_t> tmdbId) {
  std::optional<std::int64_t> id;
  // The returns inside this block leave the whole method at once, which a return from a lambda
  // given to guarded would not do.
  try {
    if (tmdbId) {
      StatementLease byTmdbIdLease = cachedStatement("SELECT id FROM keywords WHERE tmdb_id = ?");
      SQLiteStatement& byTmdbId = byTmdbIdLease.statement;
      byTmdbId.bindAll(*tmdbId);
      // Found by its TMDB id: the stored name stays, whatever this sighting calls it.
      if (const auto found = firstId(byTmdbId)) return *found;
    }
    {
      StatementLease byNameLease = cachedStatement("SELECT id FROM keywords WHERE name = ?");
      SQLiteStatement& byName = byNameLease.statement;
      byName.bindAll(name);
      if (const auto found = firstId(byName)) {
        if (tmdbId) {
          // COALESCE fills tmdb_id only while it is null. If the row holds 12 and the input says
          // 34, the row keeps 12 and its id is still returned. The look-up above found no row with
          // the incoming TMDB id, so filling it in does not give two rows the same one.
          StatementLease fillLease = cachedStatement("UPDATE keywords SET tmdb_id = COALESCE(tmdb_id, ?) WHERE id = ?");
          SQLiteStatement& fill = fillLease.statement;
          fill.bindAll(*tmdbId, *found);
          fill.run();
        }
        return *found;
      }
    }
    // The new id is read back with a look-up: an ignored insert leaves no last insert row id of
    // its own.
    if (tmdbId) {
      StatementLease insertLease = cachedStatement("INSERT OR IGNORE INTO keywords (name, tmdb_id) VALUES (?, ?)");
      SQLiteStatement& insert = insertLease.statement;
      insert.bindAll(name, *tmdbId);
      insert.run();
      // Matches on either key, because the row that caused an insert to be ignored may share only
      // one of them with the input.
      StatementLease selectLease = cachedStatement("SELECT id FROM keywords WHERE tmdb_id = ? OR name = ? LIMIT 1");
      SQLiteStatement& select = selectLease.statement;
      select.bindAll(*tmdbId, name);
      id = firstId(select);
    } else {
      // Leaves tmdb_id at its column default. While that is null, a later call with the same name
      // and a TMDB id can fill it in.
      StatementLease insertLease = cachedStatement("INSERT OR IGNORE INTO keywords (name) VALUES (?)");
      SQLiteStatement& insert = insertLease.statement;
      insert.bindAll(name);
      insert.run();
      StatementLease selectLease = cachedStatement("SELECT id FROM keywords WHERE name = ? LIMIT 1");
      SQLiteStatement& select = selectLease.statement;
      select.bindAll(name);
      id = firstId(select);
    }
  } catch (const std::exception& e) {
    throw queryFailure("Failed to get or create keyword: ", e);
  }
  // An ignored insert raises no error, so a row turned away by a NOT NULL or CHECK rule, for
  // example, first shows up here as a missing id. Thrown outside the try block, this error is not
  // wrapped by the handler above.
  if (!id) {
    throw DataStoreError(DataStoreErrorCode::queryFailed,
                         fmt::format("Keyword insert/select returned no row for '{}'", name));
  }
  return *id;
}

// Works through the list in order, so an earlier entry can create the row that a later one
// matches: "heist" without a TMDB id followed by "heist" with 900 ends as one keyword carrying
// 900. linkSql must take the title id first and the keyword id second.
void WriteTransaction::linkKeywords(std::string_view linkSql, std::string_view noun, std::string_view failureText,
                                    std::int64_t titleId, const std::vector<KeywordInput>& keywords) {
  for (const auto& keyword : keywords) {
    // The name decides: an entry with an empty name is skipped even if its TMDB id belongs to a
    // stored keyword.
    if (keyword.name.empty()) continue;
    guarded(failureText, [&] {
      const std::int64_t keywordId = getOrCreateKeyword(keyword.name, keyword.tmdbId);
      StatementLease linkLease = cachedStatement(linkSql);
      SQLiteStatement& link = linkLease.statement;
      link.bindAll(titleId, keywordId);
      link.run();
    });
  }
  logger_.debug(fmt::format("Linked {} keyword(s) to {} {}", keywords.size(), noun, titleId));
}

void WriteTransaction::linkKeywordsToMovie(std::int64_t movieId, const std::vector<KeywordInput>& keywords) {
  // Two entries with different names can resolve to one keyword through a shared TMDB id. OR
  // IGNORE lets the second link pass without an error where the table keeps pairs unique.
  linkKeywords("INSERT OR IGNORE INTO movie_keywords (movie_id, keyword_id) VALUES (?, ?)", "movie",
               "Failed to link keywords to movie: ", movieId, keywords);
}

void WriteTransaction::linkKeywordsToShow(std::int64_t showId, const std::vector<KeywordInput>& keywords) {
  linkKeywords("INSERT OR IGNORE INTO show_keywords (show_id, keyword_id) VALUES (?, ?)", "show",
               "Failed to link keywords to show: ", showId, keywords);
}

namespace {

// Relies on the column order id, name, tmdb_id, so the SELECT lists in getKeywordsForMovie and
// getKeywordsForShow must change together with it. Entries keep the order of the rows.
std::vector<KeywordEntry> readKeywordEntries(SQLiteStatement& statement) {
  std::vector<KeywordEntry> entries;
  while (statement.step()) {
    const auto id = statement.integerColumn(0);
    auto name = statement.textColumn(1);
    // A row without a usable id or name is dropped and the read goes on. A missing tmdb_id is
    // allowed and travels on as an empty optional.
    if (!id || !name) continue;
    entries.push_back(KeywordEntry{*id, std::move(*name), statement.integerColumn(2)});
  }
  return entries;
}

}  // namespace

// The sort by name is done in SQL, as readKeywordEntries does no sorting. A movie without keywords
// matches no rows.
std::vector<KeywordEntry> StoreReader::getKeywordsForMovie(std::int64_t movieId) {
  return guarded("Failed to get keywords for movie: ", [&] {
    StatementLease statementLease = cachedStatement(
        "SELECT k.id, k.name, k.tmdb_id\nFROM keywords k\n"
        "INNER JOIN movie_keywords mk ON k.id = mk.keyword_id\nWHERE mk.movie_id = ?\n"
        "ORDER BY k.name");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(movieId);
    return readKeywordEntries(statement);
  });
}

std::vector<KeywordEntry> StoreReader::getKeywordsForShow(std::int64_t showId) {
  return guarded("Failed to get keywords for show: ", [&] {
    StatementLease statementLease = cachedStatement(
        "SELECT k.id, k.name, k.tmdb_id\nFROM keywords k\n"
        "INNER JOIN show_keywords sk ON k.id = sk.keyword_id\nWHERE sk.show_id = ?\n"
        "ORDER BY k.name");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(showId);
    return readKeywordEntries(statement);
  });
}

// Returns names without keyword ids or TMDB ids. Movies that have no keywords are absent from the
// map, since the join produces no row for them.
std::map<std::int64_t, std::vector<std::string>> StoreReader::getKeywordsBatchForMovies(
    const std::vector<std::int64_t>& movieIds) {
  if (movieIds.empty()) return {};
  return guarded("Failed to batch get keywords for movies: ", [&] {
    // One placeholder is generated per id, so three ids need three, and the loop below must bind
    // exactly as many.
    StatementLease statementLease =
        cachedStatement(fmt::format("SELECT mk.movie_id, k.name\nFROM movie_keywords mk\n"
                                    "INNER JOIN keywords k ON mk.keyword_id = k.id\nWHERE mk.movie_id IN ({})\n"
                                    "ORDER BY mk.movie_id, k.name",
                                    placeholderList(movieIds.size())));
    SQLiteStatement& statement = statementLease.statement;
    int index = 1;
    for (const auto id : movieIds) statement.bind(index++, id);
    return readNamesById(statement);
  });
}

// Show counterpart of getKeywordsBatchForMovies, with the same rule that a missing key means no
// keywords. Sorting by show id and then name keeps each show's rows together with its names in
// order.
std::map<std::int64_t, std::vector<std::string>> StoreReader::getKeywordsBatchForShows(
    const std::vector<std::int64_t>& showIds) {
  if (showIds.empty()) return {};
  return guarded("Failed to batch get keywords for shows: ", [&] {
    StatementLease statementLease =
        cachedStatement(fmt::format("SELECT sk.show_id, k.name\nFROM show_keywords sk\n"
                                    "INNER JOIN keywords k ON sk.keyword_id = k.id\nWHERE sk.show_id IN ({})\n"
                                    "ORDER BY sk.show_id, k.name",
                                    placeholderList(showIds.size())));
    SQLiteStatement& statement = statementLease.statement;
    int index = 1;
    for (const auto id : showIds) statement.bind(index++, id);
    return readNamesById(statement);
  });
}

}  // namespace marquelle
