/*
 * Turns the session's enums and GStreamer's state values into text and numbers, reads a profile
 * back from its text, and works out how many video frames the output stream may buffer. Nothing
 * here changes the session: each result follows from the argument, or from the state object being
 * described. Starting a session uses the state names in its logs and error texts, and passes the
 * buffer limit on when it opens the streams.
 */
#include <fmt/format.h>

#include <cmath>

#include "media/GStreamerTranscodingSession.h"

namespace marquelle {

std::string_view rawValue(MediaCompatibilityProfile profile) {
  switch (profile) {
    case MediaCompatibilityProfile::standard: return "standard";
    case MediaCompatibilityProfile::legacyAviMpeg4LayerAudio: return "legacyAviMpeg4LayerAudio";
  }
  return "standard";
}

// Accepts the exact, case-sensitive spellings that rawValue() writes, so the two must change
// together or a profile no longer survives the round trip. Other text, empty included, gives
// nullopt rather than the standard profile.
std::optional<MediaCompatibilityProfile> mediaCompatibilityProfileFromRawValue(std::string_view raw) {
  if (raw == "standard") return MediaCompatibilityProfile::standard;
  if (raw == "legacyAviMpeg4LayerAudio") return MediaCompatibilityProfile::legacyAviMpeg4LayerAudio;
  return std::nullopt;
}

std::string GStreamerTranscodingState::description() const {
  switch (value) {
    case Case::failed: return "failed(" + message + ")";
    case Case::starting: return "starting";
    case Case::transcoding: return "transcoding";
    case Case::stopped: return "stopped";
  }
  return "unknown";
}

// Texts ending in a space are openings for a detail to follow. The one for pausedStuck also leaves
// a parenthesis open: the message start gives with that code begins with the state's name and the
// closing parenthesis.
std::string_view fixedText(TranscodingSessionErrorCode code) {
  switch (code) {
    case TranscodingSessionErrorCode::alreadyStarted: return "Session already started";
    case TranscodingSessionErrorCode::notInitialized: return "GStreamer not initialized";
    case TranscodingSessionErrorCode::pipelineParseError: return "Pipeline parse error: ";
    case TranscodingSessionErrorCode::pipelineCreateFailed: return "Failed to create pipeline: ";
    case TranscodingSessionErrorCode::missingVideoSink: return "Failed to get video appsink";
    case TranscodingSessionErrorCode::missingAudioSink: return "Failed to get audio appsink";
    case TranscodingSessionErrorCode::missingAppSrc: return "Failed to get appsrc";
    case TranscodingSessionErrorCode::pausedFailed: return "Failed to set pipeline to PAUSED";
    case TranscodingSessionErrorCode::pausedWaitFailed: return "Failed waiting for PAUSED state";
    case TranscodingSessionErrorCode::pausedStuck: return "Pipeline failed to reach PAUSED state (stuck in ";
    case TranscodingSessionErrorCode::playingFailed: return "Failed to set pipeline to PLAYING";
    case TranscodingSessionErrorCode::stoppedWhileStarting: return "Session stopped while starting";
    case TranscodingSessionErrorCode::missingElement: return "Cannot play this file: ";
  }
  return "";
}

// Related failures share a number, so a number cannot be turned back into one code: 7 stands for
// pausedWaitFailed, pausedStuck and missingElement alike.
int numericCode(TranscodingSessionErrorCode code) {
  switch (code) {
    case TranscodingSessionErrorCode::alreadyStarted: return 1;
    case TranscodingSessionErrorCode::notInitialized: return 2;
    case TranscodingSessionErrorCode::pipelineParseError:
    case TranscodingSessionErrorCode::pipelineCreateFailed: return 3;
    case TranscodingSessionErrorCode::missingVideoSink: return 4;
    case TranscodingSessionErrorCode::missingAudioSink:
    case TranscodingSessionErrorCode::missingAppSrc: return 5;
    case TranscodingSessionErrorCode::pausedFailed: return 6;
    case TranscodingSessionErrorCode::pausedWaitFailed:
    case TranscodingSessionErrorCode::pausedStuck:
    case TranscodingSessionErrorCode::missingElement: return 7;
    case TranscodingSessionErrorCode::playingFailed: return 8;
    case TranscodingSessionErrorCode::stoppedWhileStarting: return 9;
  }
  return 0;
}

std::string GStreamerTranscodingSession::stateName(GstState state) {
  switch (state) {
    case GST_STATE_VOID_PENDING: return "VOID_PENDING";
    case GST_STATE_NULL: return "NULL";
    case GST_STATE_READY: return "READY";
    case GST_STATE_PAUSED: return "PAUSED";
    case GST_STATE_PLAYING: return "PLAYING";
  }
  return fmt::format("UNKNOWN({})", static_cast<int>(state));
}

std::string GStreamerTranscodingSession::stateChangeReturnName(GstStateChangeReturn result) {
  switch (result) {
    case GST_STATE_CHANGE_FAILURE: return "FAILURE";
    case GST_STATE_CHANGE_SUCCESS: return "SUCCESS";
    case GST_STATE_CHANGE_ASYNC: return "ASYNC";
    case GST_STATE_CHANGE_NO_PREROLL: return "NO_PREROLL";
  }
  return fmt::format("UNKNOWN({})", static_cast<int>(result));
}

GStreamerTranscodingSession::VideoBufferSizing GStreamerTranscodingSession::videoBufferSizing(double sourceFrameRate) {
  VideoBufferSizing sizing;
  // NaN, infinity, zero and negative rates would make the sizes below meaningless, so they count
  // as 30.
  sizing.frameRate = (std::isfinite(sourceFrameRate) && sourceFrameRate > 0) ? sourceFrameRate : 30.0;
  // Half a second of frames, but at least 12: 30 fps gives 15, while 10 fps gives 5 and is raised
  // to 12.
  sizing.extra = std::max<std::size_t>(static_cast<std::size_t>(std::ceil(sizing.frameRate * 0.5)), 12);
  sizing.computed = static_cast<std::size_t>(std::ceil(sizing.frameRate * 6.0));
  // Six seconds plus the extra, held between 60 and 900: 30 fps gives 180 + 15 = 195, 5 fps gives
  // 30 + 12 = 42 and so 60, 240 fps gives 1440 + 120 = 1560 and so 900.
  sizing.limit = std::clamp<std::size_t>(sizing.computed + sizing.extra, 60, 900);
  return sizing;
}

}  // namespace marquelle
