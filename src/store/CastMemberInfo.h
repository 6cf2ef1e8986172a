#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace marquelle {

// One cast entry of a film or show as the metadata provider returns it; the store's cast linking
// reads all six fields.
struct CastMemberInfo {
  std::string name;
  std::optional<std::string> character;
  std::optional<std::string> photoUrl;
  std::optional<std::string> externalId;
  std::optional<std::string> externalSource;
  std::optional<std::int64_t> order;

  bool operator==(const CastMemberInfo&) const = default;
};

}  // namespace marquelle
