#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logging/AppLogger.h"
#include "media/GstHandles.h"
#include "media/PlaybackSession.h"
#include "platform/Error.h"

namespace marquelle {

class GStreamerMetadataExtractor;

enum class GStreamerHLSErrorCode {
  alreadyStarted = 1,
  notInitialized = 2,
  pipelineCreation = 3,
  pausedFailed = 4,
  pausedWaitFailed = 5,
  playingFailed = 6,
  outputFolder = 7,
  pipelineError = 8,  // the pipeline failed before it wrote its first playlist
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
// HLS root (HLSOutputRoot), written by hlssink2. Video is scaled with black borders to the output
// size and encoded to H.264 at 400 kbit/s in real time (x264, keyframes on the sink's request at
// every segment boundary, so segments really are 2 s); audio becomes 48 kHz stereo float, gets a
// gain for down-mixed surround and is encoded to AAC. An audio-only source has no video branch.
//
// Life: start() once (blocking: the probe, the preroll and the playlist wait, up to about 35 s);
// stopAndWait() releases the pipeline and deletes the folder; a second stop only logs.
// Concurrency: one mutex, `mutex_`, guards every field; start() holds it except while it waits
// for the playlist, so a stop that arrives then ends the wait at once.
class GStreamerHLSSession : public PlaybackSession {
 public:
  struct Format {
    std::string containerFormat = "auto";
    std::string audioCodec = "aac";
    int sourceAudioChannels = 2;
  };
  struct StartResult {
    std::filesystem::path outputFolder;
    double durationSeconds = 0;
  };

  GStreamerHLSSession(std::string sessionID, std::string filePath, double startOffset, std::int32_t outputWidth,
                      std::int32_t outputHeight, bool isAudioOnly, std::int32_t videoBitrate,
                      std::shared_ptr<const GStreamerMetadataExtractor> prober);
  ~GStreamerHLSSession() override;

  const std::string& sessionID() const override { return sessionID_; }
  void stopAndWait() override { stop(); }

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
  static std::string buildPipelineString(const Format& format, bool isAudioOnly, std::int32_t width,
                                         std::int32_t height, const AppLogger* logger = nullptr);

  // How long start() waits for the playlist: polls every 100 ms, at most this many.
  static constexpr int kPlaylistPolls = 150;

 private:
  Format detectMediaFormat();
  void cleanupLocked();
  // Logs every waiting bus message; returns the text of the first error among them.
  std::optional<std::string> drainBusLocked();
  std::optional<std::string> logBusMessage(GstMessage* message);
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
  std::condition_variable stopped_;
  GStreamerHLSState state_;                // guarded
  gst::ElementPtr pipeline_;               // guarded
  gst::BusPtr bus_;                        // guarded
  Format format_;                          // guarded
  bool isRunning_ = false;                 // guarded
  std::optional<double> cachedDuration_;   // guarded
};

}  // namespace marquelle
