/*
 * Gives each failure code its fixed wording and sorts failures into those worth asking again later
 * and those that are final. The verdict rests on the exception's type first, then on its code, and
 * for serviceUnavailable on the message text as well.
 */
#include "providers/MetadataProviderError.h"

#include "providers/HttpClient.h"

namespace marquelle {

std::string_view fixedText(MetadataProviderErrorCode code) {
  switch (code) {
    case MetadataProviderErrorCode::networkError: return "Network error: ";
    case MetadataProviderErrorCode::parseError: return "Parse error: ";
    case MetadataProviderErrorCode::notFound: return "Not found: ";
    case MetadataProviderErrorCode::serviceUnavailable: return "Service unavailable: ";
    case MetadataProviderErrorCode::invalidAPIKey: return "Invalid API key";
    case MetadataProviderErrorCode::rateLimitExceeded: return "Rate limit exceeded";
  }
  return "";
}

bool isPassingFailure(const std::exception& failure) {
  if (const auto* service = dynamic_cast<const MetadataProviderError*>(&failure)) {
    switch (service->code()) {
      case MetadataProviderErrorCode::rateLimitExceeded: return true;
      case MetadataProviderErrorCode::serviceUnavailable: {
        // The clients write the status as "HTTP <status>".
        const std::string& message = service->message();
        // The prefix is six characters and the size allows two more: "HTTP 503" passes, "HTTP 404"
        // and any longer text do not.
        return message.size() == 8 && message.starts_with("HTTP 5");
      }
      default: return false;
    }
  }
  if (const auto* transport = dynamic_cast<const HttpClientError*>(&failure)) {
    return transport->code() == HttpClientErrorCode::transportFailed;
  }
  return false;
}

}  // namespace marquelle
