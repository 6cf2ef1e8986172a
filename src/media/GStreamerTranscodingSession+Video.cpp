// The session's video pull loop: a VideoPullLoop whose host hands frames to the session's outputs,
// asks the start-up alignment which frames to drop, and decides what the video's end means.
#include "media/EncoderInputStart.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/VideoPullLoop.h"

namespace marquelle {

// Every call comes with mutex_ held.
class GStreamerTranscodingSession::VideoLoopHost final : public VideoPullLoop::Host {
 public:
  explicit VideoLoopHost(GStreamerTranscodingSession& session) : s_(session) {}

  bool keepGoing() override { return s_.isRunning_ && !s_.cancelRequested_.load(); }
  void sleep(std::unique_lock<std::mutex>& lock, double seconds) override { s_.interruptibleSleep(lock, seconds); }
  double duration() override { return s_.fileLengthLocked(); }
  double position() override { return s_.queryPositionLocked(); }
  std::string stateSummary() override { return s_.pipelineStateSummaryLocked(); }
  void announce(const StreamInitialization& initialization) override {
    if (s_.audioAppSink_) {
      s_.outputs_.announce(initialization);
      return;
    }
    // A film without sound: the initialization says there is no audio.
    StreamInitialization silent = initialization;
    silent.set_selected_audio_codec(AUDIO_CODEC_UNSPECIFIED);
    silent.set_sample_rate(0);
    silent.set_channel_count(0);
    silent.set_bits_per_sample(0);
    s_.outputs_.announce(silent);
  }
  bool dropAtStartup(double pts, FrameType frameType) override {
    return s_.alignment_.dropVideoAtStartup(pts, frameType);
  }
  void frameAdmitted(double pts, GstSample* sample, GstBuffer* buffer) override {
    if (!s_.alignment_.videoStarted() && s_.videoInputStart_) {
      if (const std::optional<double> start = s_.videoInputStart_->seconds()) s_.alignment_.setVideoInputStart(*start);
    }
    s_.alignment_.videoFrameAdmitted(pts, sample, buffer);
  }
  void pacingStarted(VideoPullLoop::TimePoint wallAnchor, std::optional<double> segmentStreamTime) override {
    s_.alignment_.videoPacingStarted(wallAnchor, segmentStreamTime);
  }
  std::optional<YieldResult> deliver(VideoFrameData frame) override { return s_.outputs_.deliverVideo(std::move(frame)); }

  void fellBehind(const RealtimeProgressMonitor::Shortfall& shortfall, double normalizedPTS,
                  std::uint64_t framesDelivered) override {
    s_.failForRealtimeShortfallLocked(shortfall, normalizedPTS, framesDelivered);
    s_.outputs_.finishAfterFallingBehind();
  }

  void endOfStream(std::uint64_t) override {
    s_.alignment_.videoEnded();
    // The further of the two streams counts: audio may run on past the last picture.
    const SessionOutputs& outputs = s_.outputs_;
    if (std::optional<std::string> early = s_.endedEarlyLocked(std::max(outputs.lastVideoPTS(), outputs.lastAudioPTS()))) {
      // A source cut short or gone is a failure, not the film's end: the client is told why.
      s_.failExternallyLocked(*early, STREAM_ERROR_FFMPEG_FAILED);
      return;
    }
    s_.isRunning_ = false;
    s_.outputs_.finishVideo();
  }

 private:
  GStreamerTranscodingSession& s_;
};

bool GStreamerTranscodingSession::outputIsHevc() const {
  // The planner (or a prepared pipeline's builder) has settled the preference to HEVC or H.264.
  return codecPreference_ == CODEC_PREFERENCE_HEVC;
}

void GStreamerTranscodingSession::pullVideoSamplesLoop(gst::ElementPtr sink) {
  std::unique_lock lock(mutex_);
  const bool hasSink = sink != nullptr;
  VideoPullLoop::Options options;
  options.sink = std::move(sink);
  options.logger = logger_;
  options.clock = clock_;
  options.burstSeconds = startupTransportBoostDurationSeconds_;
  options.hevcOutput = outputIsHevc();
  options.codecPreference = codecPreference_;
  VideoPullLoop loop(std::move(options));
  VideoLoopHost host(*this);
  loop.run(host, lock);
  if (hasSink) outputs_.finishVideo();
}

}  // namespace marquelle
