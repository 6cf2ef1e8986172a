/*
 * Shortens client text that exceeds a byte limit, backing up to a character boundary before it
 * appends the cut marker.
 */
#include "platform/ClientText.h"

namespace marquelle {

std::string answerClientText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026[cut, " + std::to_string(text.size()) + " bytes]";
}

}  // namespace marquelle
