#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/AppLogger.h"
#include "media/DemuxerReach.h"
#include "media/GStreamerTranscodingTypes.h"
#include "media/MediaPacer.h"
#include "media/PipelineFailureNote.h"
#include "media/GstHandles.h"
#include "media/PlaybackSession.h"
#include "media/SessionOutputs.h"
#include "media/StartupAlignment.h"
#include "media/TranscodingSessionOptions.h"
#include "media/UntimedStreamStart.h"

namespace marquelle {

class EncoderInputStart;

// One real-time transcoding of a media file (or of data fed into an app source) into the five
// streams a playback pushes to its client: stream initialization, length-prefixed H.264/HEVC
// frames, 48 kHz stereo F32 PCM, text subtitles and stream errors.
//
// The session holds the pipeline, its state and its loops; what the loops do is made of parts
// other session kinds share. The pipeline comes from the planner (PipelinePlanner.h) fed by the
// start's one probe (TranscodingSessionOptions::probedFormat); the pull threads run VideoPullLoop,
// AudioPullLoop and SubtitlePullLoop (themselves made of the pacer, the buffer reader, the chunker
// and the real-time monitor); the streams, their sequence numbers and last times are SessionOutputs;
// how the first pictures and sound line up is StartupAlignment. The session itself decides what an
// end of stream, a pipeline error or a fall behind real time means.
//
// Ownership: always held by std::shared_ptr (the bus watch and the background stop hold it
// weakly). A started session is stopped with stop() before it is dropped; the destructor still
// releases whatever a forgotten stop() left.
//
// Concurrency: `mutex_` guards every mutable member (marked "guarded"), the parts included. start()
// holds it for its whole run (the preroll wait blocks up to 10 s, or until a stop is requested: call
// start() from a blocking pool, never from an I/O thread). Each pull loop runs on a thread of its
// own that the session owns; a loop pulls from its app sink without the lock and takes the lock to
// handle what it pulled, so stop(), bitrate changes and snapshots interleave between samples. Bus
// messages arrive on the media engine's bus thread, which only logs and hands errors to the
// blocking pool. Stream consumers' ready handlers run under `mutex_` and must not call back into
// the session.
class GStreamerTranscodingSession : public PlaybackSession,
                                    public std::enable_shared_from_this<GStreamerTranscodingSession> {
 public:
  // Text subtitle tracks extracted at most (each takes a pipeline branch and a pull thread).
  static constexpr std::size_t kMaxTextSubtitleTracks = 32;

  explicit GStreamerTranscodingSession(TranscodingSessionOptions options);
  ~GStreamerTranscodingSession() override;
  GStreamerTranscodingSession(const GStreamerTranscodingSession&) = delete;
  GStreamerTranscodingSession& operator=(const GStreamerTranscodingSession&) = delete;

  // ---- Control -------------------------------------------------------------------------------
  // Builds and launches the pipeline and starts the pull loops. Blocks (probe up to 10 s, preroll
  // up to 10 s; a stop requested meanwhile ends it at once). Throws TranscodingSessionError.
  TranscodingStreams start();
  // Stops asynchronously on the media engine's blocking pool; never blocks the caller. The
  // future becomes ready when everything is released. Idempotent.
  std::shared_future<void> stop();
  // The same stop, run on the calling thread (which must not be one of the session's own).
  void stopAndWait() override;

  // ---- As a playback session ------------------------------------------------------------------
  PlaybackKind kind() const override { return PlaybackKind::video; }
  PlaybackStarted startPlayback() override;
  // Never blocks: a start under way fails with stoppedWhileStarting at its next wait; the pull
  // loops end at their next sample.
  void requestStop() override;
  // The state's text and the pipeline's position.
  PlaybackProgress progress() override;
  std::uint64_t producedVideoFrames() const override { return videoSequenceNumber(); }
  std::uint64_t producedAudioMessages() const override { return audioSequenceNumber(); }
  TranscodingSessionSnapshot snapshot();
  double queryDuration();
  // New encoder bitrate in kbit/s, clamped to the encoder's range; the applied value is logged.
  void setEncoderBitrate(std::uint64_t kilobitsPerSecond);
  std::string pipelineStateSummary();

  // ---- Runtime -------------------------------------------------------------------------------
  void setBDMVStreamDomainOffset(double seconds);
  void setBDMVPreIDRVideoGap(double seconds);
  // The first audio and video PES times a disc pre-scan found (seconds), kept for diagnostics.
  void setBDMVPreScanPTS(double audioSeconds, std::optional<double> firstVideoSeconds);
  std::optional<double> bdmvPreScanAudioPTSSeconds() const;
  std::optional<double> bdmvPreScanFirstVideoPTSSeconds() const;
  // Copies the chunk into a new buffer and pushes it into the app source; blocks the calling
  // (feeder) thread while the source's queue is full. Returns the GstFlowReturn.
  std::int32_t pushDataToAppSrc(std::string_view chunk, double ptsSeconds);
  void signalAppSrcEndOfStream();
  void failExternally(const std::string& message, StreamErrorCode errorCode);
  void handlePipelineBusError(const std::string& sourceName, const std::string& errorText,
                              const std::string& debugText);
  // Reads and clears the end-of-stream override (the playback handler sends it once).
  std::optional<StreamEndOverride> takeStreamEndOverride() override;

  // ---- Read-only views -----------------------------------------------------------------------
  const std::string& sessionID() const override { return sessionID_; }
  const std::string& filePath() const { return filePath_; }
  std::int32_t videoTrackIndex() const { return videoTrackIndex_; }
  GStreamerTranscodingState state() const;
  int codecPreference() const;
  bool isRunning() const;
  std::optional<StreamEndOverride> streamEndOverride() const;
  MediaCompatibilityProfile mediaCompatibilityProfile() const;
  std::string sourceContainerFormat() const;
  std::string sourceVideoCodec() const;
  std::string audioCodec() const;
  double timelineOriginPositionSeconds() const;
  // Timestamp (seconds from the timeline origin) of the last video frame handed to the client.
  double lastEmittedVideoPTS() const;
  std::optional<StreamInitialization> streamInitialization() const;
  // Counts of video frames and audio buffers produced so far (the next sequence numbers); the
  // playback push loop compares them with what it has sent.
  std::uint64_t videoSequenceNumber() const;
  std::uint64_t audioSequenceNumber() const;

  // ---- Probing and planning ---------------------------------------------------------------
  // The session's own probe, for starts that hand it none (defaults when the probe fails).
  DetectedMediaFormat detectMediaFormat();
  // The pipeline for a probed format (the planner's, with this session's request).
  PipelinePlan planFor(const DetectedMediaFormat& format) const;
  // Writes the lines a probe or a plan explains itself with, in their order and at their levels.
  void logNotes(const std::vector<LogNote>& notes) const;
  PipelineRequest pipelineRequest() const;
  // Plain text of one subtitle event: ASS/SSA event fields, entities and markup removed.
  static std::string cleanSubtitleText(const std::string& text);

  // Video stream size for a source frame rate (see start()).
  struct VideoBufferSizing {
    double frameRate = 30;
    std::size_t extra = 0;
    std::size_t computed = 0;
    std::size_t limit = 0;
  };
  static VideoBufferSizing videoBufferSizing(double sourceFrameRate);

  static std::string stateName(GstState state);
  static std::string stateChangeReturnName(GstStateChangeReturn result);

 private:
  struct BusWatchContext;

  // ---- Control (require mutex_) ----
  void cleanupLocked();
  void startPullTasksLocked();
  double queryDurationLocked();
  // The length the start answer and the StreamInitialization give: the file's as its metadata
  // gives it (lengthSeconds_), else the pipeline's.
  double fileLengthLocked();
  double queryPositionLocked();
  // None while the pipeline cannot tell its position.
  std::optional<double> tryQueryPositionLocked();
  std::string pipelineStateSummaryLocked();
  [[noreturn]] void failStart(std::unique_lock<std::mutex>& lock, TranscodingSessionErrorCode code,
                              const std::string& message, const std::string& stateText, bool cleanup);

  // ---- The steps of start(), in their order (require mutex_; a step that fails throws) ----
  // Refuses a second start and a start before the media engine is ready.
  void claimStartLocked();
  // The pipeline to build: the caller's override, or the plan for the probed file (probed and
  // planned without the lock).
  PipelineDescription describePipeline(std::unique_lock<std::mutex>& lock);
  // Takes on what the description says of the source; the video stream's size for its frame rate.
  VideoBufferSizing adoptDescriptionLocked(const PipelineDescription& description);
  // Parses the pipeline, gives the file source its path and watches the bus.
  void buildPipelineLocked(std::unique_lock<std::mutex>& lock, const std::string& pipelineString);
  void watchForUntimedStreamLocked(GstElement* demuxer);
  // The app sinks, the encoder and the app source the session works through.
  void findElementsLocked(std::unique_lock<std::mutex>& lock);
  TranscodingStreams openStreamsLocked(const VideoBufferSizing& sizing);
  // PAUSED, waited for; fails with the reason a pipeline does not preroll.
  void prerollLocked(std::unique_lock<std::mutex>& lock);
  // How the wait for PAUSED ended.
  struct PausedWait {
    bool withAppSrc = false;
    GstStateChangeReturn result = GST_STATE_CHANGE_ASYNC;
    GstState current = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    // Why a wait without an app source ended unfinished: a hang, or the ceiling reached.
    std::string hang;
    bool stillBeforePaused() const { return result == GST_STATE_CHANGE_ASYNC && current < GST_STATE_PAUSED; }
    bool prerolled() const { return result != GST_STATE_CHANGE_FAILURE && !stillBeforePaused(); }
  };
  // The steps of the preroll: the change to PAUSED (whose own failure fails the start) and its wait,
  // one for a pipeline the session feeds (a short warm-up: it prerolls once fed) and one for a
  // file, which follows the pipeline's progress; then the reasons a pipeline that did not preroll
  // fails; a fed one goes on unprerolled.
  void failIfPausedChangeFailedLocked(std::unique_lock<std::mutex>& lock, GstStateChangeReturn changed);
  PausedWait pauseFedPipelineLocked(std::unique_lock<std::mutex>& lock);
  PausedWait pauseWhileProgressingLocked(std::unique_lock<std::mutex>& lock);
  void failIfNotPrerolledLocked(std::unique_lock<std::mutex>& lock, const PausedWait& paused);
  void continueUnprerolledFedPipelineLocked(const PausedWait& paused);
  // The start offset lies at or past the end of the file (its duration known).
  bool startsAtOrPastTheEndLocked();
  // Nothing to play: the pipeline is released and every stream ends at once, as at the end of a
  // film (the duration stays known for the answer).
  void endBeforePlayingLocked();
  // The start offset in the demuxer's stream time.
  double startStreamTimeLocked() const;
  // Seeks to the start offset (`target` in stream time); whether a seek was made.
  bool seekToStartLocked(double target);
  // The source position the stream's time 0 stands for.
  double timelineOriginLocked(std::unique_lock<std::mutex>& lock, bool seeked, double target);
  // PLAYING, the timeline begun at `origin`, and the pull loops started.
  void playFromLocked(std::unique_lock<std::mutex>& lock, double origin);
  // The pipeline is fed by an app source (a disc), not read from the file.
  bool feedsAppSrc() const;
  void installBusWatchLocked();
  void removeBusWatchLocked();

  // ---- Runtime (require mutex_) ----
  void failExternallyLocked(const std::string& message, StreamErrorCode errorCode);
  // At the end of the stream: why it ended before the end of the source (the file shrank or
  // vanished, or an indexed container's data stopped well short of its duration); nothing for a
  // natural end. The pictures and sound may end before the container does (a text track running on
  // past them): what counts is how far the demuxer read, over every stream it has.
  // `lastDeliveredPTS` is the last delivered media time relative to the session's start.
  std::optional<std::string> endedEarlyLocked(double lastDeliveredPTS);
  // The real-time rule found the session behind: fail it with the rule's text (once).
  void failForRealtimeShortfallLocked(const RealtimeProgressMonitor::Shortfall& shortfall, double normalizedPTS,
                                      std::uint64_t sampleCount);
  // What the pipeline found missing (a decoder for a stream), as the bus reported it, and its first
  // failure; read by a failing start, and the failure by the preroll's wait. Its own mutexes: the
  // bus reports from streaming threads while start() holds mutex_, and the bus's handler holds
  // these alone, never the session.
  struct MissingElements {
    std::mutex mutex;
    std::vector<std::string> items;  // guarded by mutex
    PipelineFailureNote failure;
  };
  std::string missingElementsText();
  // Takes note of what is missing as the message is posted (the watch sees it later, and a start
  // may fail in between); passes every message on to the watch.
  static GstBusSyncReply busSyncHandler(GstBus* bus, GstMessage* message, gpointer userData);
  static gboolean busTrampoline(GstBus* bus, GstMessage* message, gpointer userData);
  static void busCallback(const BusWatchContext& context, GstMessage* message);

  // ---- Pull loops: one thread each, running VideoPullLoop, AudioPullLoop and SubtitlePullLoop ----
  class VideoLoopHost;
  class AudioLoopHost;
  void pullVideoSamplesLoop(gst::ElementPtr sink);
  void pullAudioSamplesLoop(gst::ElementPtr sink);
  void pullSubtitleEventsLoop(std::int32_t trackIndex, gst::ElementPtr sink);
  bool outputIsHevc() const;

  // Sleeps up to `seconds` unless the session is stopping; requires `lock` on mutex_.
  void interruptibleSleep(std::unique_lock<std::mutex>& lock, double seconds);

  // Fixed at construction.
  const std::string sessionID_;
  const std::string filePath_;
  const std::int32_t videoTrackIndex_;
  const std::int32_t audioTrackIndex_;
  const std::int32_t subtitleTrackIndex_;
  const std::vector<std::int32_t> textSubtitleTrackIndices_;
  const std::int64_t targetBitrate_;
  const double startOffset_;
  const double lengthSeconds_;
  const std::int64_t outputWidth_;
  const std::int64_t outputHeight_;
  const double quality_;
  const std::optional<PipelineOverride> pipelineOverride_;
  const std::optional<DetectedMediaFormat> probedFormat_;
  const CodecThreadCounts threads_;
  const MediaClock clock_;
  const ProgressLimits startWaits_;
  const AppLogger logger_;

  mutable std::mutex mutex_;
  std::mutex stopMutex_;                 // serialises whole stops
  const std::shared_ptr<MissingElements> missingElements_ = std::make_shared<MissingElements>();
  std::condition_variable wake_;         // pacing sleeps end early on stop

  GStreamerTranscodingState state_;      // guarded
  bool startCalled_ = false;             // guarded: start() runs at most once
  int codecPreference_;                  // guarded
  gst::ElementPtr pipeline_;             // guarded
  gst::ElementPtr videoAppSink_;         // guarded
  gst::ElementPtr audioAppSink_;         // guarded
  gst::ElementPtr appSrc_;               // guarded
  gst::ElementPtr videoEncoderElement_;  // guarded
  std::unique_ptr<EncoderInputStart> videoInputStart_;  // guarded
  std::string videoEncoderFactory_;      // guarded
  std::map<std::int32_t, gst::ElementPtr> subtitleAppSinks_;  // guarded
  gst::BusPtr bus_;                      // guarded
  unsigned busWatchID_ = 0;              // guarded
  GSource* busWatchSource_ = nullptr;    // guarded

  SessionOutputs outputs_;               // guarded
  StartupAlignment alignment_;           // guarded

  bool isRunning_ = false;               // guarded
  std::atomic<bool> cancelRequested_{false};
  std::atomic<bool> stopRequested_{false};  // requestStop() or a stop: a start under way gives up
  std::thread videoThread_;              // guarded (moved out by stop)
  std::thread audioThread_;              // guarded
  std::vector<std::thread> subtitleThreads_;  // guarded

  std::string audioCodec_;               // guarded
  std::string sourceContainerFormat_;    // guarded
  std::string sourceVideoCodec_;         // guarded
  bool sourceUsesPackedBFrames_ = false; // guarded
  MediaCompatibilityProfile mediaCompatibilityProfile_ = MediaCompatibilityProfile::standard;  // guarded
  bool hasVideoBranch_ = true;           // guarded
  bool hasAudioBranch_ = true;           // guarded

  std::optional<double> cachedDuration_; // guarded
  std::optional<StreamEndOverride> streamEndOverride_;  // guarded
  bool realtimeFailureTriggered_ = false;             // guarded
  std::optional<std::uintmax_t> sourceSizeAtStart_;    // guarded: file size when the pipeline was built
  std::optional<DemuxerReach> demuxerReach_;          // guarded: how far the demuxer's outputs got
  // For a start at an offset of a program stream: whether it carries no times to seek by.
  std::unique_ptr<UntimedStreamStart> untimedStart_;  // guarded
  double startupTransportBoostDurationSeconds_ = 0;   // guarded
  // The first audio and video PES times of a disc's pre-scan, kept for diagnostics.
  std::optional<double> bdmvPreScanAudioPTSSeconds_;       // guarded
  std::optional<double> bdmvPreScanFirstVideoPTSSeconds_;  // guarded
};

}  // namespace marquelle
