#include "protocol/WirePaths.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace marquelle {

namespace {

bool isByteEscape(UChar32 c) {
  return c >= static_cast<UChar32>(kFirstWireByteEscape) && c <= static_cast<UChar32>(kLastWireByteEscape);
}

void appendEscape(std::string& out, std::uint8_t byte) {
  const auto c = static_cast<std::uint32_t>(kFirstWireByteEscape) + (byte - 0x80u);
  out += static_cast<char>(0xE0u | (c >> 12));
  out += static_cast<char>(0x80u | ((c >> 6) & 0x3Fu));
  out += static_cast<char>(0x80u | (c & 0x3Fu));
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string wirePath(std::string_view virtualPath) {
  if (isAscii(virtualPath)) return std::string(virtualPath);
  const auto* data = reinterpret_cast<const std::uint8_t*>(virtualPath.data());
  const auto length = static_cast<std::int32_t>(virtualPath.size());
  std::string out;
  out.reserve(virtualPath.size());
  std::int32_t offset = 0;
  while (offset < length) {
    if (data[offset] < 0x80) {
      out += static_cast<char>(data[offset++]);
      continue;
    }
    const std::int32_t start = offset;
    UChar32 c;
    U8_NEXT(data, offset, length, c);
    if (c >= 0 && !isByteEscape(c)) {
      out.append(virtualPath.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
      continue;
    }
    // An ill-formed sequence ends before any byte below 0x80, so every byte escaped here is one
    // an escape can stand for.
    for (std::int32_t at = start; at < offset; ++at) appendEscape(out, data[at]);
  }
  return out;
}

std::optional<std::string> virtualPathFromWire(std::string_view wire) {
  if (isAscii(wire)) return std::string(wire);
  const auto* data = reinterpret_cast<const std::uint8_t*>(wire.data());
  const auto length = static_cast<std::int32_t>(wire.size());
  std::string out;
  out.reserve(wire.size());
  bool escaped = false;
  std::int32_t offset = 0;
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 c;
    U8_NEXT(data, offset, length, c);
    if (c < 0) return std::nullopt;
    if (isByteEscape(c)) {
      out += static_cast<char>(0x80 + (c - static_cast<UChar32>(kFirstWireByteEscape)));
      escaped = true;
    } else {
      out.append(wire.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    }
  }
  // Only the one wire form of a path is accepted: escapes that spell valid UTF-8 (or a character
  // that is itself written escaped) would be a second name for a file that has a plain one.
  if (escaped && wirePath(out) != wire) return std::nullopt;
  return out;
}

}  // namespace marquelle
