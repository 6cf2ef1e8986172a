#include "library/MediaProbe.h"

#include <cmath>

namespace marquelle {

GStreamerMediaProbe::GStreamerMediaProbe(std::chrono::nanoseconds discoveryTimeout) : extractor_(discoveryTimeout) {}

std::optional<double> GStreamerMediaProbe::durationSeconds(const std::string& absolutePath) {
  const double seconds = extractor_.extractMetadata(absolutePath).duration_seconds();
  // The discoverer reports an unknown duration as 0 or as its "no time" value (about 585 years).
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > 1e9) return std::nullopt;
  return seconds;
}

MusicTagResult GStreamerMediaProbe::musicTags(const std::string& absolutePath) {
  return extractor_.extractMusicTags(absolutePath);
}

}  // namespace marquelle
