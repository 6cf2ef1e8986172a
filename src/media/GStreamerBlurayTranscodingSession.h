#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "logging/AppLogger.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/PipelinePlanner.h"
#include "media/PlaybackSession.h"

namespace marquelle {

// Everything a disc transcoding is made with.
struct BlurayTranscodingOptions {
  std::string sessionID;
  std::string discPath;             // absolute path of the disc folder
  std::uint32_t titleIndex = 0;     // in the list of titles of 120 s or more
  std::int32_t videoTrackIndex = 0;  // passed on; the demultiplexer links streams by media type
  std::int32_t audioTrackIndex = 0;
  std::int32_t subtitleTrackIndex = -1;
  int codecPreference = 0;          // CodecPreference
  std::int64_t targetBitrate = 0;   // bit/s; below 1 for the default
  double startOffset = 0;           // seconds; 0 or less: the beginning of the title
  std::int64_t outputWidth = 1920;  // asked for: sent with even sides (sentPictureSize)
  std::int64_t outputHeight = 1080;
  double quality = 0.5;
  // The chosen video stream's picture size as the disc labels it (1920 x 1080 for "1080p"); 0 when
  // unknown. Larger pictures get more decoder and converter threads.
  std::int64_t sourceWidth = 0;
  std::int64_t sourceHeight = 0;
  // Encoder, decoder and converter threads, as a pushed session's; without them, counts for one
  // session on this machine.
  std::optional<CodecThreadCounts> threads;
  double titleDurationSeconds = 0;  // kept for the callers
  int sourceAudioChannels = 2;      // sets the downmix gain
  std::string selectedAudioCodecName;  // disc codec name of the chosen audio stream; may be empty
  std::string videoCodecName;          // disc codec name of the chosen video stream
  std::uint16_t videoPID = 0;
  std::uint16_t audioPID = 0;
};

// Plays one title of a Blu-ray disc folder to one client: a GStreamerTranscodingSession whose
// pipeline starts with an app source taking the title's M2TS stream (192-byte packets), and a
// feeding task that reads the title through BlurayDiscReader and pushes it there (with a
// timestamp pre-scan on a resumed start). Everything the client receives comes from the wrapped
// session.
//
// Ownership: held by std::shared_ptr; the feeding task holds the session while it runs.
// Concurrency: the fields are fixed at construction but `feedingDone_`, which `mutex_` guards;
// the feeding task runs on a thread of its own, reads the disc on the reader's thread and pushes
// from its own thread (a push may block while the app source is full). stop() never waits for
// the task: it raises `cancelled_`, which the task looks at after every read and push.
class GStreamerBlurayTranscodingSession : public PlaybackSession,
                                          public std::enable_shared_from_this<GStreamerBlurayTranscodingSession> {
 public:
  explicit GStreamerBlurayTranscodingSession(BlurayTranscodingOptions options);
  ~GStreamerBlurayTranscodingSession() override;
  GStreamerBlurayTranscodingSession(const GStreamerBlurayTranscodingSession&) = delete;
  GStreamerBlurayTranscodingSession& operator=(const GStreamerBlurayTranscodingSession&) = delete;

  // Starts the wrapped session (blocking: call from a blocking pool), then the feeding task.
  // Throws TranscodingSessionError when the wrapped session cannot start; nothing is fed then.
  TranscodingStreams start();
  // Cancels the feeding task without waiting for it and stops the wrapped session in the
  // background. Never throws.
  std::shared_future<void> stop();
  // The same, waiting until the transcoder is released and the feeding task has ended.
  void stopAndWait() override;

  const std::string& sessionID() const override { return options_.sessionID; }

  // ---- As a playback session: the wrapped session's streams, state and end ----
  PlaybackKind kind() const override { return PlaybackKind::bdmv; }
  PlaybackStarted startPlayback() override;
  // Never blocks: cancels the feeding and makes a start under way give up.
  void requestStop() override;
  // The wrapped session's state and the title's position reached: where the wrapped session
  // started on the title plus the last video frame it handed out.
  PlaybackProgress progress() override;
  std::optional<StreamEndOverride> takeStreamEndOverride() override;
  const BlurayTranscodingOptions& options() const { return options_; }
  const std::shared_ptr<GStreamerTranscodingSession>& wrappedSession() const { return wrappedSession_; }

  // The pipeline description for these options (public for tests). Carries no path: the disc's
  // bytes arrive through the app source "src".
  static std::string buildPipelineDescription(const BlurayTranscodingOptions& options,
                                              const PlannerEnvironment& environment);
  // The size the pictures are sent at: the size asked for, each side even (an encoder refuses odd
  // ones), as an HLS start's.
  static ScaledDimensions sentPictureSize(const BlurayTranscodingOptions& options);
  // The thread counts the chain runs with: the options' (a pushed session's), doubled for the
  // decoder and converter where the disc's pictures are larger than 1080p.
  static CodecThreadCounts threadCounts(const BlurayTranscodingOptions& options);
  // The output codec (CODEC_PREFERENCE_HEVC only when asked for, H.264 otherwise) and bitrate.
  static int outputCodecPreference(int requested);
  static std::uint64_t encoderBitrateKbps(std::int64_t targetBitrate);

 private:
  void startFeedingLoop();

  const BlurayTranscodingOptions options_;
  const AppLogger logger_;
  std::shared_ptr<GStreamerTranscodingSession> wrappedSession_;
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::optional<std::shared_future<void>> feedingDone_;  // guarded
};

}  // namespace marquelle
