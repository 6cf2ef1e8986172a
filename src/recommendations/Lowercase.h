#pragma once

#include <string>
#include <string_view>

#include "platform/Text.h"

namespace marquelle {

// Full Unicode lower-casing (root locale) of a keyword, genre or name, as the mood matches and the
// similarity overlaps compare them. Plain ASCII text, by far the most common, takes a fast path
// that gives the same result without ICU.
inline std::string lowercasedKey(std::string_view value) {
  for (const char c : value) {
    if (static_cast<unsigned char>(c) >= 0x80) return text::toLower(value);
  }
  std::string lowered(value);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

}  // namespace marquelle
