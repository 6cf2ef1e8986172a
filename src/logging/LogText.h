#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace marquelle {

// Identifiers (client, request and playback session ids) appear in logs by their first 8
// characters: whole ones grant access to a client's sessions. They may come from clients, so
// anything but printable ASCII is written as '?' to keep a client from shaping a log line.
inline std::string logId(std::string_view identifier) {
  std::string out(identifier.substr(0, 8));
  for (char& c : out) {
    if (c < 0x20 || c > 0x7E) {
      c = '?';
    }
  }
  return out;
}

// Most bytes of one piece of client text (a path, a device name, a query) a log line carries.
inline constexpr std::size_t kMaxLoggedClientText = 1024;
// What a line may carry of a client's text before it has logged in.
inline constexpr std::size_t kMaxLoggedTextBeforeLogin = 64;

// Client text for a log line: control characters escaped (so no client can forge a line) and cut
// to `limit` bytes of the text, marked as cut with the length it had.
inline std::string logClientText(std::string_view text, std::size_t limit = kMaxLoggedClientText) {
  const bool cut = text.size() > limit;
  std::string_view kept = text;
  if (cut) {
    // Never end inside a UTF-8 sequence: step back while the first byte left out continues one.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    kept = text.substr(0, end);
  }
  std::string out;
  out.reserve(kept.size() + 32);
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : kept) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  if (cut) {
    out += "\u2026[cut, ";
    out += std::to_string(text.size());
    out += " bytes]";
  }
  return out;
}

}  // namespace marquelle
