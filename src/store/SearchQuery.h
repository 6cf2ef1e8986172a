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

// The year a search text names: exactly four user-perceived characters that form a signed decimal
// integer ("+" or "-" optional, then ASCII digits only, within 64 bits). "1999", "0042" (42) and
// "+199" (199) qualify; "199", "19a9", "1999 " do not.
std::optional<std::int64_t> searchYear(std::string_view query);

}  // namespace marquelle
