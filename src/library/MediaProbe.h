#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "media/GStreamerMetadataExtractor.h"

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

// The probe of the running server: GStreamer's discoverer through the metadata extractor.
class GStreamerMediaProbe final : public MediaProbe {
 public:
  explicit GStreamerMediaProbe(std::chrono::nanoseconds discoveryTimeout = std::chrono::seconds(10));
  std::optional<double> durationSeconds(const std::string& absolutePath) override;
  MusicTagResult musicTags(const std::string& absolutePath) override;

 private:
  GStreamerMetadataExtractor extractor_;
};

}  // namespace marquelle
