/*
 * Converts between raw bytes and readable hex text, so that tests can write and compare encoded
 * messages.
 */
#pragma once

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace marquelle::testing {

// "0A 03 61" <-> bytes; spaces are ignored on input.
inline std::string fromHex(std::string_view hex) {
  std::string bytes;
  // Holds the first digit of a pair, or -1 between pairs; "0A" stores 0 and then pushes 0 * 16 +
  // 10.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("bad hex");
    const int value = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(c) - 'A' + 10);
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<char>(high * 16 + value));
      high = -1;
    }
  }
  // A digit still waiting means the input had an odd number of them.
  if (high >= 0) throw std::invalid_argument("odd hex");
  return bytes;
}

inline std::string toHex(std::string_view bytes) {
  std::string hex;
  // Room for two digits, the space and the terminating zero.
  char buffer[4];
  // With plain char, a byte such as 0xFF could be negative and print as FFFFFFFF.
  for (unsigned char c : bytes) {
    std::snprintf(buffer, sizeof buffer, "%02X ", c);
    hex += buffer;
  }
  // Drops the space after the last byte; empty input has none.
  if (!hex.empty()) hex.pop_back();
  return hex;
}

inline std::string hexOfText(std::string_view text) { return toHex(text); }

}  // namespace marquelle::testing
