/*
 * Gives the fixed text for each engine error code.
 */
#include "recommendations/RecommendationEngineError.h"

namespace marquelle {

std::string_view fixedText(RecommendationEngineErrorCode code) {
  switch (code) {
    case RecommendationEngineErrorCode::sessionLimitReached:
      return "Too many recommendation sessions: ";
  }
  // Reached only by a value that matches no enumerator.
  return "Recommendation engine error: ";
}

}  // namespace marquelle
