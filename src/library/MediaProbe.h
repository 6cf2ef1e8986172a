#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "logging/AppLogger.h"
#include "media/DiscoveryTimedOut.h"
#include "media/GStreamerMetadataExtractor.h"
#include "platform/Text.h"

namespace marquelle {

// Measures how long a media file plays and reads an audio file's music tags: the scanner's
// questions to the media engine; tests wrap it to count probes.
class MediaProbe {
 public:
  virtual ~MediaProbe() = default;
  // The duration in seconds, or nothing when the file has no known duration. Throws (with a
  // description worth logging) when the file cannot be probed. Blocks for up to the probe's timeout.
  virtual std::optional<double> durationSeconds(const std::string& absolutePath) = 0;
  // The tags of an audio file. Throws (with a description worth logging) when they cannot be read.
  virtual MusicTagResult musicTags(const std::string& absolutePath) = 0;
};

// Runs `attempt(false)`; when that fails because the discoverer timed out, logs it and runs
// `attempt(true)` (the attempt with the longer limit) once. Any other failure, and a second
// time-out, are the caller's.
template <typename Attempt>
auto retryOnceOnTimeout(const AppLogger& logger, const std::string& absolutePath, Attempt attempt) {
  try {
    return attempt(false);
  } catch (const GStreamerMetadataError& error) {
    if (!discoveryTimedOut(error)) throw;
    logger.info("Discovery timed out for " + text::escapeControlCharacters(absolutePath) +
                "; trying once more with a longer limit");
  }
  return attempt(true);
}

// The probe of the running server: GStreamer's discoverer through the metadata extractor. The
// discoverer now and then never finishes a small, ordinary file (a 2-second AIFF: a race inside
// the parser's start, likelier under load) that it reads at once when asked again, so a probe
// that timed out is tried once more with the longer `retryTimeout` before it counts as failed.
class GStreamerMediaProbe final : public MediaProbe {
 public:
  explicit GStreamerMediaProbe(std::chrono::nanoseconds discoveryTimeout = std::chrono::seconds(10),
                               std::chrono::nanoseconds retryTimeout = std::chrono::seconds(30));
  std::optional<double> durationSeconds(const std::string& absolutePath) override;
  MusicTagResult musicTags(const std::string& absolutePath) override;

 private:
  AppLogger logger_{"LibraryScanner"};
  GStreamerMetadataExtractor extractor_;
  GStreamerMetadataExtractor retryExtractor_;
};

}  // namespace marquelle
