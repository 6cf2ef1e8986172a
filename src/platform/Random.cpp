/*
 * Draws random bytes from OpenSSL, shapes sixteen of them into a UUID, and brings UUID text to the
 * same upper-case form, so the two compare as plain strings.
 */
#include "platform/Random.h"

#include <cctype>

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace marquelle {

std::vector<std::uint8_t> secureRandomBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  // A count of zero skips the generator; any other count must fit an int.
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    throw std::runtime_error("The system's random number generator failed");
  }
  return bytes;
}

std::string makeUuidString() {
  auto bytes = secureRandomBytes(16);
  // Only the high four bits are replaced: 0xAB becomes 0x0B, then 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Holds 32 digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::optional<std::string> canonicalUuid(std::string_view text) {
  // The fixed length lets the loop test hyphens by position; version and variant bits are not
  // checked.
  if (text.size() != 36) return std::nullopt;
  std::string result(text);
  for (std::size_t i = 0; i < result.size(); ++i) {
    const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
    const auto c = static_cast<unsigned char>(result[i]);
    if (hyphenPlace) {
      if (c != '-') return std::nullopt;
    } else {
      if (!std::isxdigit(c)) return std::nullopt;
      result[i] = static_cast<char>(std::toupper(c));
    }
  }
  return result;
}

}  // namespace marquelle
