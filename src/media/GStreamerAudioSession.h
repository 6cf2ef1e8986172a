#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "logging/AppLogger.h"
#include "marquelle.pb.h"
#include "media/BoundedStream.h"
#include "media/GstHandles.h"
#include "media/PipelineFailureNote.h"
#include "media/PipelinePlanner.h"
#include "media/PlaybackSession.h"
#include "media/ProgressWait.h"
#include "media/RealtimeProgressMonitor.h"
#include "platform/Error.h"

namespace marquelle {

class PipelineProgress;

// A session's life state; two states are equal when their cases (and failure texts) are.
struct GStreamerAudioState {
  enum class Case { starting, playing, stopped, failed };
  Case value = Case::starting;
  std::string message;  // the failure text, only for `failed`

  static GStreamerAudioState failed(std::string text) { return {Case::failed, std::move(text)}; }
  bool operator==(const GStreamerAudioState&) const = default;
};

// Failures of GStreamerAudioSession::start(); numericCode() gives the integer code (1 to 8).
enum class AudioSessionErrorCode {
  alreadyStarted,  // 1
  notInitialized,  // 2
  pipelineCreate,  // 3, message: the parser's message or "Unknown error"
  missingAppSink,  // 4
  pausedFailed,    // 5
  pausedWaitFailed,  // 6
  playingFailed,   // 7
  stoppedWhileStarting,  // 8: a stop (or quit) came while the start was still under way
};
std::string_view fixedText(AudioSessionErrorCode code);
int numericCode(AudioSessionErrorCode code);
inline constexpr std::string_view kAudioSessionErrorDomain = "GStreamerAudioSession";
using AudioSessionError = Error<AudioSessionErrorCode>;

// The two streams a started audio session produces.
struct AudioSessionStreams {
  std::shared_ptr<BoundedStream<StreamInitialization>> initialization;  // newest 2 kept
  std::shared_ptr<BoundedStream<AudioSampleData>> samples;              // newest 200 kept
};

// Plays one audio file to one client as raw PCM: 32-bit little-endian float, 44,100 Hz, two
// interleaved channels. The file is decoded into an app sink that holds at most two buffers; the
// session's own pull thread runs an AudioPullLoop that takes the buffers and releases each no
// earlier than its presentation time after the first one (wall-clock pacing), so decoding runs
// only as far ahead as delivery.
// Timestamps sent start at 0 for the first buffer, also after a start offset.
//
// Ownership: held by std::shared_ptr (bus watch and stream termination handlers hold it weakly).
// stopAndWait() releases everything; the destructor releases whatever a missing stop left.
// Concurrency: `mutex_` guards every mutable member marked "guarded". start() blocks (the preroll,
// for as long as the pipeline makes progress: startWaits(); the duration retry 200 ms): call it
// from a blocking pool. The pull thread pulls from
// the app sink without the lock and takes it for the bookkeeping of each buffer; pacing waits on
// `wake_`, so stop ends them at once. Stream yields and finishes happen outside the lock (the
// termination handlers take it). Bus messages arrive on the media engine's bus thread and only
// log.
class GStreamerAudioSession : public PlaybackSession, public std::enable_shared_from_this<GStreamerAudioSession> {
 public:
  static constexpr int kSampleRate = 44100;
  static constexpr int kChannels = 2;
  static constexpr int kBytesPerFrame = 8;
  static constexpr std::size_t kInitializationBuffer = 2;
  static constexpr std::size_t kSampleBuffer = 200;

  // `lengthSeconds`: the file's length as its metadata gives it (0 when unknown), which the
  // StreamInitialization and the start answer give whatever the offset.
  GStreamerAudioSession(std::string sessionID, std::string filePath, double startOffset, double lengthSeconds = 0,
                        MediaClock clock = steadyMediaClock());
  ~GStreamerAudioSession() override;
  GStreamerAudioSession(const GStreamerAudioSession&) = delete;
  GStreamerAudioSession& operator=(const GStreamerAudioSession&) = delete;

  // How long the start waits for the preroll of a pipeline that makes no progress (a hang), and at
  // most in all; set before start().
  void setStartWaits(ProgressLimits limits) { startWaits_ = std::move(limits); }

  // Builds, prerolls, seeks (when the offset is positive), puts the StreamInitialization into its
  // stream, sets PLAYING and starts the pull thread. Throws AudioSessionError.
  AudioSessionStreams start();
  // Ends the pull thread, releases the pipeline and finishes both streams. Blocks until the pull
  // thread has ended; never throws; a second call only logs.
  void stop();
  void stopAndWait() override { stop(); }

  // ---- As a playback session ----
  PlaybackKind kind() const override { return PlaybackKind::audio; }
  // The initialization and sample streams, and the file's length (queryDuration()).
  PlaybackStarted startPlayback() override;
  // Never blocks: a start under way fails at its next wait; the pull loop ends at its next buffer.
  void requestStop() override;
  // "active" and the pipeline's position.
  PlaybackProgress progress() override { return {"active", queryPosition()}; }

  // The file's length in seconds: the one the session was made with, else the pipeline's, read
  // before the start's seek (an MP3's estimate moves with the position) and kept once positive; 0
  // when neither tells.
  double queryDuration();
  // The pipeline's position in seconds; 0 without a pipeline or when it cannot tell.
  double queryPosition();

  const std::string& sessionID() const override { return sessionID_; }
  const std::string& filePath() const { return filePath_; }
  GStreamerAudioState state() const;
  bool isRunning() const;

  // The launch text of every audio session. It names the file source "filesource" and carries no
  // path: the location is set as a property. Decoded sound takes the planner's channel-position
  // step as `environment` has it.
  static std::string pipelineDescription(const PlannerEnvironment& environment = PlannerEnvironment::registry());

 private:
  struct BusWatchContext;
  class LoopHost;
  // The steps of start(), in their order, each with mutex_ held.
  void checkStartableLocked() const;
  void buildPipelineLocked();
  void takeAppSinkLocked();
  AudioSessionStreams openStreamsLocked();
  // Clears `field` when `stream` ends, unless it holds another stream by then.
  template <typename T>
  void forgetWhenEnded(BoundedStream<T>& stream, std::shared_ptr<BoundedStream<T>> GStreamerAudioSession::*field);
  // Asks for PAUSED and says how long the preroll may take.
  void askForPausedLocked(const PipelineProgress& progress);
  void awaitPrerollLocked(const PipelineProgress& progress);
  // Waits on `lock` for the duration's retry.
  double fileLengthLocked(std::unique_lock<std::mutex>& lock);
  void seekToOffsetLocked();
  void sendInitializationLocked(double duration);
  // Sets PLAYING and starts the pull thread.
  void playLocked();
  [[noreturn]] void failStart(AudioSessionErrorCode code, const std::string& message, bool cleanup);
  void cleanupLocked();
  void installBusWatchLocked();
  double queryDurationLocked();
  void pullAudioSamplesLoop();
  // Sleeps up to `seconds` unless the session stops; requires `lock` on mutex_.
  void interruptibleSleep(std::unique_lock<std::mutex>& lock, double seconds);
  void finishStreams();
  static gboolean busTrampoline(GstBus* bus, GstMessage* message, gpointer userData);

  const std::string sessionID_;
  const std::string filePath_;
  const double startOffset_;
  const MediaClock clock_;
  const AppLogger logger_;
  ProgressLimits startWaits_ = ProgressLimits::hangAfter(std::chrono::seconds(10));  // set before start()

  mutable std::mutex mutex_;
  std::mutex stopMutex_;          // serialises whole stops
  std::condition_variable wake_;  // pacing and retry sleeps end early on stop

  GStreamerAudioState state_;           // guarded
  gst::ElementPtr pipeline_;            // guarded
  gst::ElementPtr audioAppSink_;        // guarded
  gst::BusPtr bus_;                     // guarded
  unsigned busWatchID_ = 0;             // guarded
  GSource* busWatchSource_ = nullptr;   // guarded
  // The pipeline's first failure, noted by the bus as it is posted (its own lock).
  const std::shared_ptr<PipelineFailureNote> failure_ = std::make_shared<PipelineFailureNote>();
  std::uint64_t audioSequenceNumber_ = 0;  // guarded
  std::shared_ptr<BoundedStream<AudioSampleData>> audioSampleContinuation_;  // guarded
  std::shared_ptr<BoundedStream<StreamInitialization>> initContinuation_;    // guarded
  bool isRunning_ = false;              // guarded
  bool stopping_ = false;               // guarded: ends sleeps
  std::atomic<bool> stopRequested_{false};  // a start under way gives up
  std::thread audioPullThread_;         // guarded (moved out by stop)
  std::optional<double> cachedDuration_;  // guarded
};

}  // namespace marquelle
