#include <fmt/format.h>

#include <cmath>

#include "media/GStreamerTranscodingSession.h"
#include "media/VideoPullLoop.h"

namespace marquelle {

// What the video pull loop needs of the session: its streams and sequence numbers, and the
// start-up gates and anchors that tie the audio to the video. Every call comes with mutex_ held.
class GStreamerTranscodingSession::VideoLoopHost final : public VideoPullLoop::Host {
 public:
  explicit VideoLoopHost(GStreamerTranscodingSession& session) : s_(session) {}

  bool keepGoing() override { return s_.isRunning_ && !s_.cancelRequested_.load(); }
  void sleep(std::unique_lock<std::mutex>& lock, double seconds) override { s_.interruptibleSleep(lock, seconds); }
  double duration() override { return s_.queryDurationLocked(); }
  double position() override { return s_.queryPositionLocked(); }
  std::string stateSummary() override { return s_.pipelineStateSummaryLocked(); }

  void announce(const StreamInitialization& initialization) override {
    s_.streamInit_ = initialization;
    if (s_.initContinuation_) s_.initContinuation_->yield(initialization);
    s_.hasSentInitialStreamInitialization_ = true;
  }

  bool dropAtStartup(double pts, FrameType frameType) override;
  void frameAdmitted(double pts, GstSample* sample, GstBuffer* buffer) override;

  void pacingStarted(VideoPullLoop::TimePoint wallAnchor, std::optional<double> segmentStreamTime) override {
    s_.startupVideoWallClockAnchor_ = wallAnchor;
    if (segmentStreamTime) s_.startupVideoSegmentStreamTimeSecs_ = segmentStreamTime;
  }

  std::optional<YieldResult> deliver(VideoFrameData frame) override {
    const double pts = frame.presentation_timestamp();
    frame.set_sequence_number(s_.videoSequenceNumber_);
    std::optional<YieldResult> result;
    if (s_.videoFrameContinuation_) result = s_.videoFrameContinuation_->yield(std::move(frame));
    s_.lastEmittedVideoPTS_ = pts;
    s_.videoSequenceNumber_ += 1;
    return result;
  }

  void fellBehind(const RealtimeProgressMonitor::Shortfall& shortfall, double normalizedPTS,
                  std::uint64_t framesDelivered) override {
    s_.failForRealtimeShortfallLocked(shortfall, normalizedPTS, framesDelivered);
    if (s_.videoFrameContinuation_) s_.videoFrameContinuation_->finish();
    if (s_.audioSampleContinuation_) s_.audioSampleContinuation_->finish();
    if (s_.errorContinuation_) s_.errorContinuation_->finish();
  }

  void endOfStream(std::uint64_t) override {
    // The further of the two streams counts: audio may run on past the last picture.
    if (std::optional<std::string> early =
            s_.endedEarlyLocked(std::max(s_.lastEmittedVideoPTS_, s_.lastEmittedAudioPTS_))) {
      // A source cut short or gone is a failure, not the film's end: the client is told why.
      s_.failExternallyLocked(*early, STREAM_ERROR_FFMPEG_FAILED);
      return;
    }
    s_.isRunning_ = false;
    if (s_.videoFrameContinuation_) s_.videoFrameContinuation_->finish();
  }

 private:
  GStreamerTranscodingSession& s_;
  std::uint64_t startupDroppedFrameCount_ = 0;  // frames both start-up gates dropped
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
  if (hasSink && videoFrameContinuation_) videoFrameContinuation_->finish();
}

double GStreamerTranscodingSession::mediaOffset(double pts) const {
  const double origin = timelineOriginPositionSeconds_;
  const double d = pts - origin;
  if (origin > 1 && d >= -1 && d < 600) return std::max(d, 0.0);
  if (pts > 100000) return pts - std::floor(pts / 3600000.0) * 3600000.0;
  return pts;
}

bool GStreamerTranscodingSession::VideoLoopHost::dropAtStartup(double pts, FrameType frameType) {
  if (s_.startupVideoRelativeOffset_) return false;
  const AppLogger& logger = s_.logger_;
  if (frameType != FRAME_TYPE_KEYFRAME) {
    startupDroppedFrameCount_ += 1;
    if (startupDroppedFrameCount_ == 1 || startupDroppedFrameCount_ % 30 == 0) {
      logger.warning(
          fmt::format("Dropping startup video while waiting for keyframe (dropped {} frame(s), rawPTS={:.3f}s)",
                      startupDroppedFrameCount_, pts));
    }
    return true;
  }
  if (!s_.bdmvPreIDRVideoGapSeconds_) return false;
  if (!s_.bdmvFirstVideoRawPTS_) s_.bdmvFirstVideoRawPTS_ = pts;
  const double target = *s_.bdmvFirstVideoRawPTS_ + *s_.bdmvPreIDRVideoGapSeconds_;
  if (pts < target) {
    startupDroppedFrameCount_ += 1;
    if (startupDroppedFrameCount_ == 1 || startupDroppedFrameCount_ % 30 == 0) {
      logger.info(fmt::format("Dropping pre-IDR video frame (dropped {}, PTS={:.3f}s, target={:.3f}s)",
                              startupDroppedFrameCount_, pts, target));
    }
    return true;
  }
  if (startupDroppedFrameCount_ > 0) {
    logger.info(fmt::format("Pre-IDR video gate passed: dropped {} corrupt frame(s), first clean PTS={:.3f}s",
                            startupDroppedFrameCount_, pts));
  }
  return false;
}

void GStreamerTranscodingSession::VideoLoopHost::frameAdmitted(double pts, GstSample* sample, GstBuffer* buffer) {
  const double origin = s_.timelineOriginPositionSeconds_;
  if (pts >= 0) {
    const double absolute = origin + s_.mediaOffset(pts);
    if (!s_.startupVideoFrontierAbsolutePTS_ || *s_.startupVideoFrontierAbsolutePTS_ < absolute) {
      s_.startupVideoFrontierAbsolutePTS_ = absolute;
    }
  }
  if (s_.startupVideoRelativeOffset_) return;

  // The first frame shown anchors where the audio has to start.
  const bool feedsAppSrc = s_.pipelineOverride_ && s_.pipelineOverride_->includesAppSrc;
  double relative = 0;
  std::string method = "epoch";
  const GstSegment* segment = gst_sample_get_segment(sample);
  guint64 streamTime = GST_CLOCK_TIME_NONE;
  if (segment != nullptr && GST_BUFFER_PTS_IS_VALID(buffer) && segment->format == GST_FORMAT_TIME) {
    streamTime = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
  }
  if (streamTime != GST_CLOCK_TIME_NONE) {
    relative = static_cast<double>(streamTime) / 1e9;
    method = "segment";
    if (!feedsAppSrc) relative = std::max(relative - origin, 0.0);
  } else {
    relative = s_.mediaOffset(pts);
  }
  s_.startupVideoRelativeOffset_ = relative;
  s_.startupVideoAbsoluteAnchorPTS_ = origin + relative;
  s_.logger_.info(
      fmt::format("Startup video anchor: rawPTS={:.3f}s, relative={:.3f}s, absolute={:.3f}s, method={}, "
                  "appsrc={}",
                  pts, relative, origin + relative, method, feedsAppSrc ? "true" : "false"));
  if (startupDroppedFrameCount_ > 0) {
    s_.logger_.info(
        fmt::format("Startup keyframe acquired after dropping {} leading delta frame(s)", startupDroppedFrameCount_));
  }
}

}  // namespace marquelle
