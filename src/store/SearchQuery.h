#pragma once

// Internal to the store: how client search text becomes the values of the search statements.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marquelle {

// Longest search text used, in user-perceived characters. A longer one is cut there: the rest
// could only narrow what a LIKE over "%...%" finds, while a pattern of megabytes, full of
// wildcards, would hold the store's one connection for as long as it takes to match it.
inline constexpr std::size_t kMaxSearchQueryCharacters = 256;

// The query as the searches use it: unchanged when short enough, otherwise its first
// kMaxSearchQueryCharacters characters (a character is never split).
std::string cappedSearchQuery(std::string_view query);

// "%" + capped query + "%". Nothing is escaped: "%" and "_" in the query keep their LIKE meaning.
std::string likePattern(std::string_view query);

// Shortest stretch of text the trigram search indexes can look up.
inline constexpr std::size_t kMinIndexedRun = 3;

// The pattern that takes candidates for likePattern(query) from a trigram index: "%" + the longest
// run of the capped query's ASCII characters other than "%" and "_" + "%", when that run has at
// least kMinIndexedRun characters; otherwise nothing, and the search reads every row. Every text
// that likePattern(query) matches contains the run (ASCII letters in either case), so the index
// yields every match, and the search then matches the candidates' own texts against the full
// pattern. The run stays within ASCII because LIKE folds only ASCII letters while the index folds
// all of Unicode, and a NUL ends it, as it ends the pattern for LIKE.
std::optional<std::string> indexedRunPattern(std::string_view query);

// The year a search text names: exactly four user-perceived characters that form a signed decimal
// integer ("+" or "-" optional, then ASCII digits only, within 64 bits). "1999", "0042" (42) and
// "+199" (199) qualify; "199", "19a9", "1999 " do not.
std::optional<std::int64_t> searchYear(std::string_view query);

}  // namespace marquelle
