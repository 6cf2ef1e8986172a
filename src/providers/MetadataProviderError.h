#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace marquelle {

// The failure a metadata service client raises itself. invalidAPIKey and rateLimitExceeded carry
// no message.
enum class MetadataProviderErrorCode { networkError, parseError, notFound, serviceUnavailable, invalidAPIKey, rateLimitExceeded };

std::string_view fixedText(MetadataProviderErrorCode code);

using MetadataProviderError = Error<MetadataProviderErrorCode>;

// True for a failure that passes: the service asked us to slow down (HTTP 429), failed on its side
// (HTTP 5xx), or could not be reached (no network, a time-out). Such an answer is no answer: the
// question is worth asking again later. Everything else (found nothing, a refused key, a reply
// that cannot be read) is final.
bool isPassingFailure(const std::exception& failure);

}  // namespace marquelle
