#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace marquelle {

// The whole text read as a base-10 integer: ASCII digits with at most one leading "+" or "-",
// nothing else (no spaces); nullopt otherwise or when it does not fit 64 bits.
inline std::optional<std::int64_t> parseWholeInteger(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    const bool negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    const auto magnitude = parseWholeInteger(text);
    if (!magnitude) return std::nullopt;
    return negative ? -*magnitude : *magnitude;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace marquelle
