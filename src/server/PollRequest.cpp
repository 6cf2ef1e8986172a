/*
 * Builds the polling protocol's answers, with jsonError() going through json() so that both share
 * its fallback.
 */
#include "server/PollRequest.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "logging/AppLogger.h"

namespace marquelle {

PollReply PollReply::text(int status, std::string body) { return {status, "text/plain", std::move(body), false}; }

PollReply PollReply::json(int status, const nlohmann::json& value) {
  try {
    return {status, "application/json", value.dump(), false};
  } catch (const std::exception& error) {
    const AppLogger logger{"HTTPPollServer"};  // rare: only a login reply carries outside text
    logger.error(std::string("Failed to serialize JSON response: ") + error.what());
    // Plain text needs no serializing, so the fallback cannot fail the way dump() did.
    return text(500, "Internal server error");
  }
}

PollReply PollReply::jsonError(int status, std::string_view message) {
  return json(status, nlohmann::json{{"success", false}, {"errorMessage", message}});
}

PollReply PollReply::silence() { return {0, "", "", true}; }

std::string asciiLower(std::string text) {
  // A plain char may be negative, and std::tolower is undefined for negative values other than
  // EOF, hence the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace marquelle
