/*
 * Both probes pass retryOnceOnTimeout a lambda whose flag picks the extractor, so they share one
 * retry rule, and the two extractors differ only in their time limit.
 */
#include "library/MediaProbe.h"

#include <cmath>

namespace marquelle {

GStreamerMediaProbe::GStreamerMediaProbe(std::chrono::nanoseconds discoveryTimeout,
                                         std::chrono::nanoseconds retryTimeout)
    : extractor_(discoveryTimeout), retryExtractor_(retryTimeout) {}

std::optional<double> GStreamerMediaProbe::durationSeconds(const std::string& absolutePath) {
  // Only a time-out leads to the second extractor: a first attempt that returns 0 has answered,
  // and is not repeated.
  const double seconds = retryOnceOnTimeout(logger_, absolutePath, [&](bool retrying) {
    return (retrying ? retryExtractor_ : extractor_).extractMetadata(absolutePath).duration_seconds();
  });
  // The discoverer reports an unknown duration as 0 or as its "no time" value (about 585 years).
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > 1e9) return std::nullopt;
  return seconds;
}

MusicTagResult GStreamerMediaProbe::musicTags(const std::string& absolutePath) {
  return retryOnceOnTimeout(logger_, absolutePath, [&](bool retrying) {
    return (retrying ? retryExtractor_ : extractor_).extractMusicTags(absolutePath);
  });
}

}  // namespace marquelle
