#pragma once

#include <cstddef>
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
// and combining marks ("Ete" finds "Été"). An empty needle is found everywhere.
bool containsInsensitive(std::string_view haystack, std::string_view needle);

// The "Finder" order: runs of digits compare by numeric value, letters case-insensitively.
// Returns <0, 0 or >0.
int naturalCompare(std::string_view a, std::string_view b);
inline bool naturalLess(std::string_view a, std::string_view b) { return naturalCompare(a, b) < 0; }

// Number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view textValue);
// The first `count` grapheme clusters of the text (never splits a cluster).
std::string graphemePrefix(std::string_view textValue, std::size_t count);

// Trims Unicode white space (and newlines) at both ends.
std::string trimWhitespace(std::string_view textValue);
// Splits at any Unicode newline (\n, \r\n, \r, U+0085, U+2028, U+2029); keeps empty lines.
std::vector<std::string> splitLines(std::string_view textValue);

}  // namespace marquelle::text
