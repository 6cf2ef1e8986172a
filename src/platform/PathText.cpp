/*
 * Converts path bytes to text that JSON can carry and back. Input that does not match the encoded
 * form exactly is returned unchanged, not rejected.
 */
#include "platform/PathText.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/Text.h"

namespace marquelle::path_text {

namespace {

constexpr std::string_view kHexPrefix = "hex:";

// Callers must pass a hex digit: 'F' becomes 'f', then 5 + 10 = 15.
int hexValue(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

}  // namespace

std::string toJsonText(std::string_view path) {
  if (text::isValidUtf8(path)) return std::string(path);
  std::string encoded(kHexPrefix);
  // The cast keeps bytes from 0x80 up from going negative, so 0xE9 becomes "e9".
  for (const char c : path) encoded += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return encoded;
}

std::string fromJsonText(std::string_view text) {
  if (!text.starts_with(kHexPrefix) || (text.size() - kHexPrefix.size()) % 2 != 0) return std::string(text);
  const std::string_view digits = text.substr(kHexPrefix.size());
  // The prefix alone passes too, since all_of is true for no digits, and decodes to an empty path.
  const bool allHex =
      std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  if (!allHex) return std::string(text);
  std::string decoded;
  decoded.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    decoded += static_cast<char>(hexValue(digits[i]) * 16 + hexValue(digits[i + 1]));
  }
  return decoded;
}

}  // namespace marquelle::path_text
