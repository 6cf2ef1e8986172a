#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marquelle {

// A Blu-ray title's virtual path split into the disc folder's virtual path and the title number:
// "/Movies/Disc#bdmv" (no title: the main title) or "/Movies/Disc#bdmv:title3".
struct BDMVPathInfo {
  std::string cleanPath;
  std::optional<std::uint32_t> titleIndex;
  bool operator==(const BDMVPathInfo&) const = default;
};

// Looks at the last "#bdmv" of the path; none when there is none or when what follows it is not
// empty and not ":title" with a decimal number that fits 32 bits (the path is then a plain file).
std::optional<BDMVPathInfo> parseBDMVPath(std::string_view virtualPath);

}  // namespace marquelle
