#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media/GStreamerTranscodingTypes.h"

namespace marquelle {

// The kinds of playback session a client can run.
enum class PlaybackKind { video, audio, bdmv, hls };

// How a kind reads in log lines: "video", "audio", "bdmv", "hls" (the transition lines' media_type
// and the registry's clean-up lines).
constexpr std::string_view mediaTypeName(PlaybackKind kind) {
  switch (kind) {
    case PlaybackKind::video: return "video";
    case PlaybackKind::audio: return "audio";
    case PlaybackKind::bdmv: return "bdmv";
    case PlaybackKind::hls: return "hls";
  }
  return "video";
}

// What a started session hands its playback: the streams the push loop forwards to the client, and
// the length of the whole file as its metadata gives it, whatever the offset (when the metadata
// tells none, the pipeline's before any seek; 0 when neither does). Its StreamInitialization gives
// the same.
struct PlaybackStarted {
  // Any member may be empty: the kind produces no such stream. All empty: nothing is pushed (the
  // client fetches the session's output itself, as with HLS).
  TranscodingStreams streams;
  double durationSeconds = 0;
  // The session found no picture to play (an audio file, or a file without video): its answer
  // gives no picture size.
  bool audioOnly = false;
  // The size its pictures are sent at, where only the session can tell (HLS holds the asked size
  // to the source's); 0: the answer's own stands.
  std::int64_t pictureWidth = 0;
  std::int64_t pictureHeight = 0;
};

// Where a session had got when it is stopped: its state's text and, for kinds that can tell, the
// media position reached.
struct PlaybackProgress {
  std::string state;
  std::optional<double> positionSeconds;
};

// What the session registry and the playback handlers need of every kind of playback session
// (video transcoding, audio only, Blu-ray, HLS). One start path, one push loop and one stop serve
// every kind through it; a new kind adds its session, not another copy of those.
//
// Blocking calls (startPlayback, stopAndWait, progress) run on a blocking pool, never on an I/O
// thread. requestStop() never blocks and may be called from any thread, also while a start is
// under way.
class PlaybackSession {
 public:
  virtual ~PlaybackSession() = default;

  virtual const std::string& sessionID() const = 0;
  virtual PlaybackKind kind() const = 0;

  // Starts the session (blocks for its probe, preroll or first output). Throws the kind's error.
  virtual PlaybackStarted startPlayback() = 0;
  // A start under way gives up at its next wait (with its kind's error); a running session stops
  // producing. Release still needs stopAndWait().
  virtual void requestStop() = 0;
  // Ends the session's work and releases everything it holds; idempotent.
  virtual void stopAndWait() = 0;
  virtual PlaybackProgress progress() = 0;

  // The end the client is told of when the session ended early (read and cleared); none for a
  // natural end.
  virtual std::optional<StreamEndOverride> takeStreamEndOverride() { return std::nullopt; }
  // Video frames and audio messages produced so far (the next sequence numbers), which the push
  // loop's send statistics measure its lag against; 0 for kinds that keep no count.
  virtual std::uint64_t producedVideoFrames() const { return 0; }
  virtual std::uint64_t producedAudioMessages() const { return 0; }
};

}  // namespace marquelle
