#include <regex>

#include <fmt/format.h>

#include "handlers/ServerMessageHandlers.h"
#include "platform/Text.h"

namespace marquelle {

std::optional<std::int64_t> ServerMessageHandlers::extractYear(std::string_view title) {
  // Compiled once, on first use; std::regex matching is safe from many threads at once.
  static const std::regex kYearInParentheses(R"(\((19|20)\d{2}\))");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(title.begin(), title.end(), match, kYearInParentheses)) {
    return std::nullopt;
  }
  std::int64_t year = 0;
  for (char c : std::string_view(&*match[0].first, static_cast<std::size_t>(match[0].length()))) {
    if (c >= '0' && c <= '9') {
      year = year * 10 + (c - '0');
    }
  }
  return year;
}

void ServerMessageHandlers::warnIfMissingCorrelation(std::string_view sessionID, std::string_view event) {
  if (streamCorrelationId(sessionID).empty()) {
    static const AppLogger logger("ServerMessageHandlers");
    logger.error(fmt::format("Missing stream correlation ID for event={}", event));
  }
}

}  // namespace marquelle
