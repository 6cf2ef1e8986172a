#include "handlers/HLSAddress.h"

#include <algorithm>
#include <cctype>

namespace marquelle {

namespace {

std::string trim(const std::string& text, const char* characters) {
  const std::size_t first = text.find_first_not_of(characters);
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

constexpr const char* kWhiteSpace = " \t\r\n\v\f";

}  // namespace

std::string chooseHLSHost(const std::optional<std::string>& localAddress, const std::optional<std::string>& hostName) {
  if (localAddress) {
    const std::string trimmed = trim(*localAddress, kWhiteSpace);
    if (!trimmed.empty()) {
      // Lowered only for the comparisons, so "FE80::1" is still seen as link-local; an accepted
      // address keeps its own letter case.
      std::string lower = trimmed;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      const bool loopback = lower == "127.0.0.1" || lower == "::1";
      const bool linkLocal = lower.starts_with("fe80:");
      if (!loopback && !linkLocal) return trimmed;
    }
  }
  if (hostName && !hostName->empty()) return *hostName;
  if (localAddress) return *localAddress;
  return "127.0.0.1";
}

std::string formatURLHost(const std::string& host) {
  // White space goes first, since it would shield the brackets from the second trim: "
  // [fe80::1%eth0] " becomes "fe80::1%eth0", then "[fe80::1%25eth0]".
  const std::string text = trim(trim(host, kWhiteSpace), "[]");
  if (text.empty()) return "127.0.0.1";
  if (text.find(':') == std::string::npos) return text;
  std::string escaped;
  for (char c : text) {
    if (c == '%') {
      escaped += "%25";
    } else {
      escaped += c;
    }
  }
  return "[" + escaped + "]";
}

}  // namespace marquelle
