#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/AppLogger.h"
#include "media/GstHandles.h"
#include "media/PipelineBusWatch.h"
#include "media/PipelinePlanner.h"
#include "media/PlaybackSession.h"
#include "media/ProgressWait.h"
#include "platform/Error.h"

namespace marquelle {

class GStreamerMetadataExtractor;
class DemuxerReach;
class PipelineProgress;
class PreSeekHold;

enum class GStreamerHLSErrorCode {
  alreadyStarted = 1,
  notInitialized = 2,
  pipelineCreation = 3,
  pausedFailed = 4,
  pausedWaitFailed = 5,
  playingFailed = 6,
  outputFolder = 7,
  pipelineError = 8,     // the pipeline failed before it wrote its first playlist
  stoppedStarting = 9,   // stopped before it wrote its first playlist
  playlistTimeout = 10,  // no first playlist within the wait; message: how long ("15s")
};
std::string_view fixedText(GStreamerHLSErrorCode code);
using GStreamerHLSError = Error<GStreamerHLSErrorCode>;

struct GStreamerHLSState {
  enum class Case { starting, playing, stopped, failed };
  Case kind = Case::starting;
  std::string message;  // failed only
  friend bool operator==(const GStreamerHLSState&, const GStreamerHLSState&) = default;
};

// Turns one media file into an HLS presentation on disk: "playlist.m3u8" and MPEG transport-stream
// segments of 2 seconds ("<session>_00000.ts", ...) in the session's own folder below the private
// HLS root (HLSOutputRoot), written by hlssink2 as files only this user can read (0600 in the 0700
// folder). Video is scaled with black borders to the output size and encoded to H.264 (4:2:0) at
// 400 kbit/s (x264, keyframes on the sink's request at every segment boundary, so segments really
// are 2 s); audio of any rate and layout is converted, resampled to 48 kHz stereo float, gets a
// gain for down-mixed surround and is encoded to AAC. A source without video (by its extension or
// by what the probe finds) has no video branch; one without audio no audio branch.
//
// Speed: the first kFastStartLeadSeconds of video are made as fast as the machine can, so the first
// segments are on disk in well under their own length; from then on the video keeps that lead over
// the pipeline clock instead of racing through the whole file.
//
// A start at an offset seeks accurately before anything reaches the encoders, so the presentation
// begins at the asked instant (its first picture decoded from the key frame before it) and holds
// nothing before it (see PreSeekHold). The pictures go
// into the muxer one AAC frame later than their own time, as the AAC encoder's priming delays the
// sound by that much in every player.
//
// Life: start() once (blocking: the probe, the preroll and the wait for the first segment);
// stopAndWait() releases the pipeline and deletes the folder; a second stop only logs. A start
// fails, with the pipeline's own reason, as soon as the pipeline reports an error or a link it
// could not make; it never succeeds without a playlist that lists a segment (or a finished one).
// Concurrency: one mutex, `mutex_`, guards every field; start() holds it except while it waits for
// the pipeline (preroll, first segment), so a stop that arrives then ends the wait at once. The
// pipeline's bus is serviced by a PipelineBusWatch on GStreamer's own threads.
class GStreamerHLSSession : public PlaybackSession {
 public:
  struct Format {
    std::string containerFormat = "auto";
    std::string audioCodec = "aac";
    int sourceAudioChannels = 2;
    // What the probe found; both true when it could not tell.
    bool hasVideo = true;
    bool hasAudio = true;
    // The first video stream's image-orientation tag (empty when stored upright) and whether it
    // is interlaced: such pictures are set upright and deinterlaced before they are scaled.
    std::string orientation;
    bool interlaced = false;
    // How much earlier than an offset its seek is asked for (DemuxerSeekLead.h).
    double seekLeadSeconds = 0;
    // The file's length as its metadata gives it; 0 when the probe could not tell.
    double lengthSeconds = 0;
    // The first video stream's picture as shown (upright, square pixels); 0 when not known.
    std::int64_t pictureWidth = 0;
    std::int64_t pictureHeight = 0;
  };
  struct StartResult {
    std::filesystem::path outputFolder;
    // The file's length as its metadata gives it, whatever the offset; the pipeline's when the
    // probe could not tell.
    double durationSeconds = 0;
    bool audioOnly = false;  // no video branch: an audio file, or a file the probe found no video in
    // The size pictures are sent at: the asked one, each side even and never beyond the source's.
    std::int64_t pictureWidth = 0;
    std::int64_t pictureHeight = 0;
  };

  GStreamerHLSSession(std::string sessionID, std::string filePath, double startOffset, std::int32_t outputWidth,
                      std::int32_t outputHeight, bool isAudioOnly, std::int32_t videoBitrate,
                      std::shared_ptr<const GStreamerMetadataExtractor> prober);
  ~GStreamerHLSSession() override;

  const std::string& sessionID() const override { return sessionID_; }
  void stopAndWait() override { stop(); }

  // ---- As a playback session: nothing is pushed, the client fetches the playlist ----
  PlaybackKind kind() const override { return PlaybackKind::hls; }
  PlaybackStarted startPlayback() override;
  // Never blocks: a start under way gives up at its next wait.
  void requestStop() override;
  PlaybackProgress progress() override { return {"active", std::nullopt}; }

  // Throws GStreamerHLSError.
  StartResult start();
  void stop();
  double queryDuration();
  // The pipeline's position in seconds; 0 without a pipeline or when it cannot tell.
  double queryPosition();
  const std::string& filePath() const { return filePath_; }
  GStreamerHLSState state() const;
  std::filesystem::path outputFolder() const { return outputFolder_; }

  // The pieces of the pipeline description, pure for tests.
  static std::string parseAudioCodecFromCaps(std::string_view caps);
  // "matroska", "mpeg-ts", "mp4" or "auto": from the container's caps, else from the extension.
  static std::string containerFormatFor(std::string_view containerCaps, std::string_view path);
  static double downmixGain(int channels);
  // Names the file source "source" and the sink "hlssink"; their locations are set after parsing.
  // `isAudioOnly` (or a format without video) gives the audio-only layout; a format without audio
  // has no audio branch.
  // Decoded sound takes the planner's channel-position step as `environment` has it.
  static std::string buildPipelineString(const Format& format, bool isAudioOnly, std::int32_t width,
                                         std::int32_t height, const AppLogger* logger = nullptr,
                                         const PlannerEnvironment& environment = PlannerEnvironment::registry());

  // How long start() waits for the first segment while the pipeline makes no progress.
  static constexpr std::chrono::seconds kFirstSegmentWait{15};
  // How start()'s waits end: each on no progress for its stall limit (a hang), or at its ceiling.
  struct Waits {
    // The preroll, and the first data before a start seek.
    ProgressLimits preroll = ProgressLimits::hangAfter(std::chrono::seconds(10));
    // The first segment.
    ProgressLimits firstSegment = ProgressLimits::hangAfter(kFirstSegmentWait);
  };
  // Set before start().
  void setWaits(Waits waits) { waits_ = std::move(waits); }
  // Another stall limit for the first segment, set before start(): a test that plays many films at
  // once on a loaded machine checks what is played, not how soon.
  void setFirstSegmentWait(std::chrono::milliseconds wait) { waits_.firstSegment = ProgressLimits::hangAfter(wait); }
  // What a start at or past the end of the file gives: its last seconds.
  static constexpr double kLastSecondsPastTheEnd = 1.0;
  // Video the pipeline makes ahead of real time before it paces itself: three segments.
  static constexpr int kFastStartLeadSeconds = 6;
  // The AAC encoder's priming: one frame of 1,024 samples at 48 kHz.
  static constexpr std::int64_t kAudioEncoderDelayNs = 1024LL * 1'000'000'000 / 48'000;

 private:
  Waits waits_;
  Format detectMediaFormat();
  void cleanupLocked();
  // The sink pads of the named encoders ("videoencoder", "audioencoder") the pipeline has.
  std::vector<GstPad*> encoderInputs() const;
  // Waits (without the lock) for data to reach the hold, then seeks to the start offset.
  void seekToStartLocked(std::unique_lock<std::mutex>& lock, PreSeekHold& hold, const DemuxerReach& reach,
                         const PipelineProgress& progress);
  // Where a start of a stream that carries no times begins (it cannot be sought; see
  // UntimedStreamStart): the offset, or the last second for one at or past the file's length.
  double untimedStartSeconds() const;
  // Waits (without the lock) for the pipeline's pending state change while it progresses, less
  // when the pipeline fails or the session is stopped. Fails the start for either, and for a hang.
  GstStateChangeReturn awaitStateChange(std::unique_lock<std::mutex>& lock, std::string_view stateName,
                                        GStreamerHLSErrorCode failureCode, PipelineProgress& progress);
  // The steps of start(), in their order. Each `...Locked` step runs with mutex_ held; those given
  // the lock release it while they wait.
  struct OffsetStart;
  void checkStartableLocked() const;
  void createOutputFolderLocked();
  void buildPipelineLocked(bool audioOnly);
  std::filesystem::path playlistPath() const;
  void watchBusLocked();
  void keepMatroskaFirstSegmentsLocked();
  void armOffsetStartLocked(OffsetStart& offset);
  void delayPicturesByAudioPrimingLocked(bool audioOnly);
  // Fails the start, with the pipeline's own reason when its bus gave one, if the change fails.
  void setStateLocked(GstState state, GStreamerHLSErrorCode failureCode);
  void askForPausedLocked(PipelineProgress& progress);
  void checkStateChangeLocked(GstStateChangeReturn result, GStreamerHLSErrorCode failureCode);
  void prerollLocked(std::unique_lock<std::mutex>& lock, OffsetStart& offset, PipelineProgress& progress);
  void markPlayingLocked();
  void awaitFirstSegmentLocked(std::unique_lock<std::mutex>& lock, PipelineProgress& progress,
                               std::chrono::steady_clock::time_point began);
  // Releases the lock: the duration's retry sleeps.
  StartResult startResult(std::unique_lock<std::mutex>& lock, bool audioOnly);
  // After a wait without the lock: a stop during it ends the start.
  void throwIfStoppedLocked();
  [[noreturn]] void failLocked(GStreamerHLSErrorCode code, std::string message, bool releasePipeline);

  const std::string sessionID_;
  const std::string filePath_;
  const double startOffset_;
  const std::int32_t outputWidth_;
  const std::int32_t outputHeight_;
  const bool isAudioOnly_;
  const std::int32_t videoBitrate_;
  const std::filesystem::path outputFolder_;
  std::shared_ptr<const GStreamerMetadataExtractor> prober_;
  AppLogger logger_;

  mutable std::mutex mutex_;
  GStreamerHLSState state_;                // guarded
  gst::ElementPtr pipeline_;               // guarded
  std::shared_ptr<PipelineBusWatch> watch_;  // guarded
  Format format_;                          // guarded
  bool isRunning_ = false;                 // guarded
  std::atomic<bool> stopRequested_{false};  // a start under way gives up
  std::optional<double> cachedDuration_;   // guarded
};

}  // namespace marquelle
