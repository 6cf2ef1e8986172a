#include "providers/MetadataProviderError.h"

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

}  // namespace marquelle
