#pragma once

#include <string_view>

#include "platform/Error.h"

namespace marquelle {

// Failures of the recommendation engine itself (the store's failures pass through as
// DataStoreError). A session that would pass a limit is refused with sessionLimitReached.
enum class RecommendationEngineErrorCode { sessionLimitReached };

std::string_view fixedText(RecommendationEngineErrorCode code);

using RecommendationEngineError = Error<RecommendationEngineErrorCode>;

}  // namespace marquelle
