#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Unicode text helpers on ICU. All take and return UTF-8.
namespace marquelle::text {

// Replaces every invalid UTF-8 sequence with U+FFFD. Use wherever text from the file system
// goes to a client or a log.
std::string sanitizeUtf8(std::string_view bytes);
bool isValidUtf8(std::string_view bytes);

// Escapes control characters (C0, DEL, C1, and the line/paragraph separators) as \n, \r, \t or
// \u{XXXX}, so client text written to a log can never start a new line. Invalid UTF-8 is replaced.
std::string escapeControlCharacters(std::string_view textValue);

// Normalisation form C.
std::string nfc(std::string_view textValue);
// Canonical equivalence: equal after NFC.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Full Unicode lower-casing (root locale).
std::string toLower(std::string_view textValue);

// Case- and diacritic-insensitive search: true when `needle` occurs in `haystack` ignoring case
// and combining marks ("Ete" finds "Été"). Both texts are compared by their full case folding of
// the canonical decomposition, so precomposed and decomposed forms match each other. An empty
// needle is found everywhere.
bool containsInsensitive(std::string_view haystack, std::string_view needle);
// Case-insensitive only: "ete" finds "ETE" but not "Été"; "cafe" does not find "café".
bool containsCaseInsensitive(std::string_view haystack, std::string_view needle);

// Where a search found its needle: bytes of the haystack as given. The range covers whole
// characters, including combining marks that follow the last matched letter.
struct TextRange {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool operator==(const TextRange&) const = default;
};
// The first occurrence of `needle` in `haystack` under the rules above (diacritics ignored unless
// `ignoreDiacritics` is false); nullopt when there is none or the needle is empty.
std::optional<TextRange> findInsensitive(std::string_view haystack, std::string_view needle,
                                         bool ignoreDiacritics = true);

// The "Finder" order: runs of digits compare by numeric value, letters case-insensitively (accents
// count), by the collation rules of the process's locale (ICU's default locale, taken from
// LC_ALL/LANG; the root order under "C" or "POSIX"). Texts that differ only in case compare equal, so sort
// with std::stable_sort where the original order of such names must stay. Returns <0, 0 or >0.
int naturalCompare(std::string_view a, std::string_view b);
inline bool naturalLess(std::string_view a, std::string_view b) { return naturalCompare(a, b) < 0; }
// The key of a text in the same order: comparing two keys byte by byte (std::string's <, ==) gives
// what naturalCompare gives for their texts. Build each key once to sort many texts: a comparison
// of keys costs a memcmp, one of texts a walk through the collation rules.
std::string naturalSortKey(std::string_view textValue);

// Number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view textValue);
// The first `count` grapheme clusters of the text (never splits a cluster).
std::string graphemePrefix(std::string_view textValue, std::size_t count);
// The last `count` grapheme clusters of the text (never splits a cluster).
std::string graphemeSuffix(std::string_view textValue, std::size_t count);

// Trims Unicode white space and newlines (the White_Space property) at both ends.
std::string trimWhitespace(std::string_view textValue);
// Trims white space but not newlines: tab and the space separators (U+0020, U+00A0, U+2000..,
// U+3000, ...). A line break at either end stays.
std::string trimSpaces(std::string_view textValue);
// Splits at any Unicode newline (\n, \r\n as one break, \r, vertical tab, form feed, U+0085,
// U+2028, U+2029); keeps empty lines, so "a\n\nb" gives "a", "", "b" and "a\n" gives "a", "".
// Invalid UTF-8 is replaced.
std::vector<std::string> splitLines(std::string_view textValue);

}  // namespace marquelle::text
