#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "logging/AppLogger.h"
#include "marquelle.pb.h"
#include "media/BoundedStream.h"
#include "platform/Error.h"

namespace marquelle {

// Switches a few pipeline and streaming choices for old AVI files (MPEG-4 Visual video with MPEG
// layer audio). Equality goes by the raw value, which logs print.
enum class MediaCompatibilityProfile { standard, legacyAviMpeg4LayerAudio };
std::string_view rawValue(MediaCompatibilityProfile profile);
std::optional<MediaCompatibilityProfile> mediaCompatibilityProfileFromRawValue(std::string_view raw);

// One line that explains a choice, for the owner of a logger to write: probing and planning are
// pure, and the session that starts from them logs their lines in the order they were made.
struct LogNote {
  AppLogger::Level level = AppLogger::Level::info;
  std::string text;
  bool operator==(const LogNote&) const = default;
};

// The result of one probe of a source file; every value has a default for when the probe cannot
// deliver it, so a pipeline can always be built.
struct DetectedMediaFormat {
  std::string containerFormat = "matroska";  // matroska, mpeg-ps, mpeg-ts, mp4, avi, auto
  std::string videoCodec = "h264";
  std::string audioCodec = "aac";
  int audioChannels = 2;
  int width = 1920;   // display (square) pixels, as stored (before any turn)
  int height = 1080;
  // The decoder's pictures in their own (storage) pixels, before any turn; 0 when the probe gave
  // none, which counts as the display size. Pictures that need no scaling reach the encoder so.
  int storageWidth = 0;
  int storageHeight = 0;
  // How the stored pictures are turned or mirrored to be shown upright: the stream's
  // image-orientation tag ("rotate-90", "flip-rotate-0", ...); empty for pictures stored upright.
  std::string orientation;
  // Whether the pictures are (or may be) interlaced: fields to be woven into whole pictures.
  bool interlaced = false;
  double frameRate = 30;
  bool isHDR = false;
  bool hasPackedBFrames = false;
  // Bits of a luma sample (10 for HEVC Main 10); 8 when the probe could not tell.
  int bitDepth = 8;
  // How many video streams the probe saw; none when the probe failed as a whole. A session
  // builds no video branch when its video index is not among them.
  std::optional<int> videoStreamCount;
  // How many audio streams the probe saw; none when the probe failed as a whole. A session with
  // a video branch builds no audio branch for a source without any (a screen recording).
  std::optional<int> audioStreamCount;
  // Media type of the container caps (e.g. "video/x-ms-asf"), for choosing a matching demuxer
  // for "auto" containers; empty when unknown.
  std::string containerMediaType;
  // What the probe found, as the lines the session logs before planning (empty for defaults).
  std::vector<LogNote> notes;
};

// A session's life state. Two states are equal when their cases (and failure texts) are.
struct GStreamerTranscodingState {
  enum class Case { failed, starting, transcoding, stopped };
  Case value = Case::starting;
  std::string message;  // the failure text, only for `failed`

  static GStreamerTranscodingState failed(std::string text) { return {Case::failed, std::move(text)}; }
  static GStreamerTranscodingState starting() { return {Case::starting, {}}; }
  static GStreamerTranscodingState transcoding() { return {Case::transcoding, {}}; }
  static GStreamerTranscodingState stopped() { return {Case::stopped, {}}; }
  bool operator==(const GStreamerTranscodingState&) const = default;
  std::string description() const;
};

// The pipeline description and the facts about the source that go with it.
struct PipelineDescription {
  std::string pipelineString;
  std::string detectedAudioCodec;
  std::string detectedContainer;
  std::string detectedVideoCodec;
  double sourceFrameRate = 30;
  bool hasPackedBFrames = false;
  MediaCompatibilityProfile compatibilityProfile = MediaCompatibilityProfile::standard;
  // false when the description has no video branch (no "videosink").
  bool hasVideoBranch = true;
  // false when the description has no audio branch (no "audiosink").
  bool hasAudioBranch = true;
};

// A prepared description a caller (the Blu-ray session) hands to a session instead of letting it
// probe and build one. It must name its elements as built descriptions do ("videosink",
// "audiosink", "videoencoder", "src" for an app source).
struct PipelineOverride {
  std::string pipelineString;
  std::string detectedAudioCodec;
  std::string detectedContainer;
  std::string detectedVideoCodec;
  double sourceFrameRate = 30;
  bool hasPackedBFrames = false;
  MediaCompatibilityProfile compatibilityProfile = MediaCompatibilityProfile::standard;
  bool includesAppSrc = false;
  bool skipInitialSeek = false;
  std::optional<double> timelineOriginPositionSeconds;
};

// What replaces the natural end of stream when a session ends early.
struct StreamEndOverride {
  StreamEndReason reason = STREAM_END_REASON_UNSPECIFIED;
  std::string message;
};

// A value copy of a session for the status screen.
struct TranscodingSessionSnapshot {
  std::string filePath;
  int codecPreference = 0;
  std::int64_t targetBitrate = 0;
  std::optional<unsigned> currentEncoderBitrateKbps;
  std::int64_t outputWidth = 0;
  std::int64_t outputHeight = 0;
  double currentPosition = 0;
  double duration = 0;
  GStreamerTranscodingState state;
};

// The five streams a started session produces, in the order initialization, video frames, audio
// samples, subtitles, errors. The session keeps the producer side; these are shared with it.
struct TranscodingStreams {
  std::shared_ptr<BoundedStream<StreamInitialization>> initialization;
  std::shared_ptr<BoundedStream<VideoFrameData>> videoFrames;
  std::shared_ptr<BoundedStream<AudioSampleData>> audioSamples;
  std::shared_ptr<BoundedStream<SubtitleData>> subtitles;
  std::shared_ptr<BoundedStream<StreamError>> errors;
};

// Failures of start(). The domain is "GStreamerTranscodingSession"; numericCode() gives the
// integer code clients and logs know (1 to 9); what() is the full description.
enum class TranscodingSessionErrorCode {
  alreadyStarted,        // 1
  notInitialized,        // 2
  pipelineParseError,    // 3, message: the parser's message
  pipelineCreateFailed,  // 3, message: the parser's message or "Unknown error"
  missingVideoSink,      // 4
  missingAudioSink,      // 5
  missingAppSrc,         // 5
  pausedFailed,          // 6
  pausedWaitFailed,      // 7
  pausedStuck,           // 7, message: the rest of the description after "(stuck in "
  playingFailed,         // 8
  stoppedWhileStarting,  // 9: a stop (or quit) came while the start was still under way
  missingElement,        // 7, message: what the machine lacks to play the file ("no decoder for vp8")
};
std::string_view fixedText(TranscodingSessionErrorCode code);
int numericCode(TranscodingSessionErrorCode code);
inline constexpr std::string_view kTranscodingSessionErrorDomain = "GStreamerTranscodingSession";
using TranscodingSessionError = Error<TranscodingSessionErrorCode>;

}  // namespace marquelle
