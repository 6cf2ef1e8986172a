// The session's audio pull loop: an AudioPullLoop whose host hands chunks to the session's outputs
// and asks the start-up alignment what to hold back until the video has started.
#include "media/AudioPullLoop.h"
#include "media/GStreamerTranscodingSession.h"

namespace marquelle {

// Every call comes with mutex_ held.
class GStreamerTranscodingSession::AudioLoopHost final : public AudioPullLoop::Host {
 public:
  explicit AudioLoopHost(GStreamerTranscodingSession& session) : s_(session) {}

  // The audio runs to its own end of stream: the video reaching its end first must not cut off
  // the rest of the audio. A stop or a failure ends it early.
  bool keepGoing() override {
    return !s_.cancelRequested_.load() && s_.state_.value == GStreamerTranscodingState::Case::transcoding;
  }
  void sleep(std::unique_lock<std::mutex>& lock, double seconds) override { s_.interruptibleSleep(lock, seconds); }
  AudioPullLoop::Gate gate(GstSample* sample) override { return s_.alignment_.audioGate(sample); }
  double alignmentCut(double rawPTS, double timelinePTS, double duration, GstSample* sample) override {
    return s_.alignment_.audioCutForAlignment(rawPTS, timelinePTS, duration, sample);
  }
  std::optional<AudioPullLoop::TimePoint> pacingAnchor() override { return s_.alignment_.pacingAnchor(); }
  std::optional<YieldResult> deliver(AudioSampleData message) override {
    return s_.outputs_.deliverAudio(std::move(message));
  }

  void endOfStream() override {
    // Without a video branch the audio's end is the session's end.
    if (!s_.videoAppSink_) {
      if (std::optional<std::string> early = s_.endedEarlyLocked(s_.outputs_.lastAudioPTS())) {
        s_.failExternallyLocked(*early, STREAM_ERROR_FFMPEG_FAILED);
      }
    }
  }

 private:
  GStreamerTranscodingSession& s_;
};

void GStreamerTranscodingSession::pullAudioSamplesLoop(gst::ElementPtr sink) {
  std::unique_lock lock(mutex_);
  const bool hasSink = sink != nullptr;
  AudioPullLoop::Options options;
  options.sink = std::move(sink);
  options.logger = logger_;
  options.clock = clock_;
  options.delivery = AudioPullLoop::Delivery::chunks;
  options.burstSeconds = startupTransportBoostDurationSeconds_;
  options.frameCountTimeline = mediaCompatibilityProfile_ == MediaCompatibilityProfile::legacyAviMpeg4LayerAudio;
  options.gatedByVideo = videoAppSink_ != nullptr;
  options.codecName = audioCodec_;
  options.profileName = std::string(rawValue(mediaCompatibilityProfile_));
  options.containerName = sourceContainerFormat_;
  AudioPullLoop loop(std::move(options));
  AudioLoopHost host(*this);
  loop.run(host, lock);
  // The loop leaves the stream open only when it had no sink to read.
  if (hasSink) outputs_.finishAudio();
}

}  // namespace marquelle
