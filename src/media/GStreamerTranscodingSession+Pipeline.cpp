/*
 * Finds out what the media file holds and turns that, with the session's own settings, into a plan
 * for the pipeline. When start has neither an override nor a ready probe result, it calls
 * detectMediaFormat(), then hands the format to planFor(), which adds the request built from the
 * session's fields. Both run while start has released the session's mutex, so a slow probe does
 * not block other callers.
 */
#include <fmt/format.h>

#include <thread>

#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerTranscodingSession.h"

namespace marquelle {

// ---- Probing and planning ----------------------------------------------------------------------

DetectedMediaFormat GStreamerTranscodingSession::detectMediaFormat() {
  try {
    const MediaProbeResult probe = GStreamerMetadataExtractor().probe(filePath_);
    return probe.formatFor(videoTrackIndex_, audioTrackIndex_);
  } catch (const std::exception& error) {
    // A pipeline can still be built from the defaults; the pipeline itself then reports what fails.
    const std::string_view what = error.what();
    // The exception carries no code to tell the cases apart, so its text is searched; the full
    // text goes to the debug log.
    logger_.warning(what.find("Failed to create discoverer") != std::string_view::npos
                        ? "Failed to create discoverer for media detection"
                        : "Failed to discover URI for media detection");
    logger_.debug(std::string("Media detection failure: ") + error.what());
    return {};
  }
}

void GStreamerTranscodingSession::logNotes(const std::vector<LogNote>& notes) const {
  // The location is taken here, so log entries point at this line and not at where the note was
  // made.
  for (const LogNote& note : notes) logger_.log(note.level, note.text, std::source_location::current());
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
