#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "marquelle.pb.h"
#include "media/BoundedStream.h"
#include "media/GStreamerTranscodingTypes.h"

namespace marquelle {

// The producer side of the five streams a transcoding session hands its playback: stream
// initialization, video frames, audio samples, subtitles and stream errors. It keeps their
// buffering, stamps frames and audio messages with their sequence numbers, remembers the last
// times delivered and the initialization announced, and ends the streams. A stream whose consumer
// went away is let go at the next delivery, so later items go nowhere.
//
// Concurrency: none of its own. Its owner calls it under the owner's lock; stream consumers'
// ready handlers run inside those calls and must not call back.
class SessionOutputs {
 public:
  static constexpr std::size_t kInitializationBuffer = 2;
  static constexpr std::size_t kAudioBuffer = 200;
  static constexpr std::size_t kErrorBuffer = 10;

  // Opens the five streams for a start: `videoLimit` frames kept (BoundedStream::kUnbounded for
  // all). Without text tracks the subtitle stream is finished at once. Delivery times and the
  // announcement start over; sequence numbers go on.
  TranscodingStreams open(std::size_t videoLimit, bool withSubtitles);

  // The stream initialization, once the video's parameter sets are known.
  void announce(const StreamInitialization& initialization);
  // Each stamps its item's sequence number (also when no stream takes it) and records its time;
  // the stream's answer, or none when the stream is gone.
  std::optional<YieldResult> deliverVideo(VideoFrameData frame);
  std::optional<YieldResult> deliverAudio(AudioSampleData message);
  void deliverSubtitle(SubtitleData cue);
  // Sends one StreamError (when the error stream is open) and ends every stream.
  void fail(StreamErrorCode code, const std::string& message);

  void finishVideo();
  void finishAudio();
  // After the source fell behind real time: the video, audio and error streams end.
  void finishAfterFallingBehind();
  void finishAll();

  std::uint64_t videoSequenceNumber() const { return videoSequenceNumber_; }
  std::uint64_t audioSequenceNumber() const { return audioSequenceNumber_; }
  // Media times (seconds from the session's start) of the last frame and audio delivered.
  double lastVideoPTS() const { return lastVideoPTS_; }
  double lastAudioPTS() const { return lastAudioPTS_; }
  const std::optional<StreamInitialization>& initialization() const { return initialization_; }
  bool announced() const { return announced_; }

 private:
  template <typename T>
  static std::shared_ptr<BoundedStream<T>>& live(std::shared_ptr<BoundedStream<T>>& stream);

  std::shared_ptr<BoundedStream<StreamInitialization>> initializationStream_;
  std::shared_ptr<BoundedStream<VideoFrameData>> videoStream_;
  std::shared_ptr<BoundedStream<AudioSampleData>> audioStream_;
  std::shared_ptr<BoundedStream<SubtitleData>> subtitleStream_;
  std::shared_ptr<BoundedStream<StreamError>> errorStream_;
  std::uint64_t videoSequenceNumber_ = 0;
  std::uint64_t audioSequenceNumber_ = 0;
  double lastVideoPTS_ = 0;
  double lastAudioPTS_ = 0;
  std::optional<StreamInitialization> initialization_;
  bool announced_ = false;
};

}  // namespace marquelle
