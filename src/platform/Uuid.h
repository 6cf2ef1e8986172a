#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marquelle {

// The upper-case canonical form of a UUID text in 8-4-4-4-12 hexadecimal form (digits of either
// case accepted), or nullopt for any other text.
std::optional<std::string> canonicalUuid(std::string_view text);

}  // namespace marquelle
