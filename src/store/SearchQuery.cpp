#include "store/SearchQuery.h"

#include <charconv>

#include "platform/Text.h"

namespace marquelle {

namespace {
// A character is at most a few code points in any real text; looking at this many bytes is
// enough to find the first kMaxSearchQueryCharacters of them without walking a huge input.
constexpr std::size_t kBytesLookedAt = kMaxSearchQueryCharacters * 64;
}  // namespace

std::string cappedSearchQuery(std::string_view query) {
  // Each character is at least one byte, so a short text cannot be too long.
  if (query.size() <= kMaxSearchQueryCharacters) return std::string(query);
  return text::graphemePrefix(query.substr(0, kBytesLookedAt), kMaxSearchQueryCharacters);
}

std::string likePattern(std::string_view query) {
  std::string pattern = "%";
  pattern += cappedSearchQuery(query);
  pattern += '%';
  return pattern;
}

std::optional<std::string> indexedRunPattern(std::string_view query) {
  const std::string capped = cappedSearchQuery(query);
  std::string_view text = capped;
  text = text.substr(0, text.find('\0'));
  std::string_view longest;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool inRun = i < text.size() && static_cast<unsigned char>(text[i]) < 0x80 && text[i] != '%' &&
                       text[i] != '_';
    if (inRun) continue;
    if (i - start > longest.size()) longest = text.substr(start, i - start);
    start = i + 1;
  }
  if (longest.size() < kMinIndexedRun) return std::nullopt;
  std::string pattern = "%";
  pattern += longest;
  pattern += '%';
  return pattern;
}

std::optional<std::int64_t> searchYear(std::string_view query) {
  // Four characters are at most a few dozen bytes; anything longer cannot qualify.
  if (query.empty() || query.size() > 64 || text::graphemeCount(query) != 4) return std::nullopt;
  std::string_view digits = query;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace marquelle
