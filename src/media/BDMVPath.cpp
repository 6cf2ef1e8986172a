/*
 * Splits a virtual path at its last disc marker into the folder's path and an optional title
 * number, refusing whatever does not fit that form exactly.
 */
#include "media/BDMVPath.h"

#include <charconv>

namespace marquelle {

std::optional<BDMVPathInfo> parseBDMVPath(std::string_view virtualPath) {
  constexpr std::string_view kMarker = "#bdmv";
  constexpr std::string_view kTitle = ":title";
  // Searching from the end keeps an earlier marker as part of the folder: "/a#bdmv/b#bdmv:title3"
  // gives "/a#bdmv/b" and 3.
  const std::size_t at = virtualPath.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  BDMVPathInfo info{std::string(virtualPath.substr(0, at)), std::nullopt};
  const std::string_view rest = virtualPath.substr(at + kMarker.size());
  if (rest.empty()) return info;
  if (!rest.starts_with(kTitle)) return std::nullopt;
  std::string_view digits = rest.substr(kTitle.size());
  if (digits.empty()) return std::nullopt;
  // One optional sign; a minus sign passes only with a zero value.
  const bool negative = digits.front() == '-';
  if (negative || digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // A number too large for 32 bits comes back as an error instead of wrapping, so "4294967295"
  // passes and "4294967296" does not.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative && number != 0) return std::nullopt;
  info.titleIndex = number;
  return info;
}

}  // namespace marquelle
