/*
 * Checks the shape of a UUID text character by character and upper-cases its hexadecimal digits.
 */
#include "platform/Uuid.h"

#include <cctype>

namespace marquelle {

std::optional<std::string> canonicalUuid(std::string_view text) {
  if (text.size() != 36) {
    return std::nullopt;
  }
  std::string result(text);
  for (std::size_t i = 0; i < result.size(); ++i) {
    // The first group fills places 0 to 7, so its hyphen is at 8; each four-digit group moves the
    // next by 5.
    const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
    const auto c = static_cast<unsigned char>(result[i]);
    if (hyphenPlace) {
      if (c != '-') {
        return std::nullopt;
      }
    } else if (!std::isxdigit(c)) {
      return std::nullopt;
    } else {
      result[i] = static_cast<char>(std::toupper(c));
    }
  }
  return result;
}

}  // namespace marquelle
