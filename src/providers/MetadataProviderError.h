#pragma once

#include <string>
#include <string_view>

#include "platform/Error.h"

namespace marquelle {

// The failure a metadata service client raises itself. invalidAPIKey and rateLimitExceeded carry
// no message.
enum class MetadataProviderErrorCode { networkError, parseError, notFound, serviceUnavailable, invalidAPIKey, rateLimitExceeded };

std::string_view fixedText(MetadataProviderErrorCode code);

using MetadataProviderError = Error<MetadataProviderErrorCode>;

}  // namespace marquelle
