#pragma once

#include <gst/gst.h>

#include <optional>
#include <string>

#include "marquelle.pb.h"

namespace marquelle {

// Collects the parameter sets of an encoded H.264 or HEVC stream from its first samples and makes
// the stream initialization a client decodes with: codec, parameter sets, picture size from the
// caps, and the fixed audio format every session sends (48 kHz stereo 32-bit float PCM). A part
// every session kind that sends encoded video uses. Not thread-safe: one pull loop owns it.
class StreamInitializationBuilder {
 public:
  explicit StreamInitializationBuilder(bool hevc) : hevc_(hevc) {}

  // Takes the parameter sets `sample` carries; the initialization once every set the codec needs
  // (SPS and PPS, and VPS for HEVC) has been seen, none before.
  std::optional<StreamInitialization> offer(GstSample* sample, double durationSeconds);

  bool hevc() const { return hevc_; }

 private:
  const bool hevc_;
  std::optional<std::string> vps_;
  std::optional<std::string> sps_;
  std::optional<std::string> pps_;
};

}  // namespace marquelle
