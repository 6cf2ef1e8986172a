#pragma once

#include <string>
#include <string_view>

namespace marquelle {

// Identifiers appear in logs by their first 8 characters. Request identifiers come from clients,
// so anything but printable ASCII is written as '?' to keep a client from shaping a log line.
inline std::string logId(std::string_view identifier) {
  std::string out(identifier.substr(0, 8));
  for (char& c : out) {
    if (c < 0x20 || c > 0x7E) {
      c = '?';
    }
  }
  return out;
}

}  // namespace marquelle
