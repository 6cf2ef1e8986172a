#include <fmt/format.h>

#include <thread>

#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerTranscodingSession.h"

namespace marquelle {

// ---- Probing and planning ----------------------------------------------------------------------

DetectedMediaFormat GStreamerTranscodingSession::detectMediaFormat() {
  try {
    const MediaProbeResult probe = GStreamerMetadataExtractor().probe(filePath_);
    DetectedMediaFormat format = probe.formatFor(videoTrackIndex_, audioTrackIndex_);
    logger_.info(fmt::format("Probed {}: container={}, video={} {}x{} {:.3f} fps, audio={} {}ch", filePath_,
                             format.containerFormat, format.videoCodec, format.width, format.height, format.frameRate,
                             format.audioCodec, format.audioChannels));
    return format;
  } catch (const std::exception& error) {
    // A pipeline can still be built from the defaults; the pipeline itself then reports what fails.
    logger_.warning(fmt::format("Failed to probe media for detection: {}", error.what()));
    return {};
  }
}

PipelineRequest GStreamerTranscodingSession::pipelineRequest() const {
  PipelineRequest request;
  request.videoTrackIndex = videoTrackIndex_;
  request.audioTrackIndex = audioTrackIndex_;
  request.subtitleTrackIndex = subtitleTrackIndex_;
  request.textSubtitleTrackIndices = textSubtitleTrackIndices_;
  request.codecPreference = codecPreference();
  request.targetBitrate = targetBitrate_;
  request.outputWidth = outputWidth_;
  request.outputHeight = outputHeight_;
  request.threads = threads_;
  return request;
}

PipelinePlan GStreamerTranscodingSession::planFor(const DetectedMediaFormat& format) const {
  return planPipeline(format, pipelineRequest());
}

}  // namespace marquelle
