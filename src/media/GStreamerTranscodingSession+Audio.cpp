#include <fmt/format.h>

#include <cmath>

#include "media/AudioPullLoop.h"
#include "media/GStreamerTranscodingSession.h"

namespace marquelle {

// What the audio pull loop needs of the session: its audio stream and sequence numbers, the
// start-up gate that holds audio until the video has its first keyframe, and the alignment that
// makes the first audio start where the first video starts. Every call comes with mutex_ held.
class GStreamerTranscodingSession::AudioLoopHost final : public AudioPullLoop::Host {
 public:
  explicit AudioLoopHost(GStreamerTranscodingSession& session)
      : s_(session),
        shouldGateAudioUntilVideoKeyframe_(session.videoAppSink_ != nullptr),
        usesExternalAppSrcTimeline_(session.pipelineOverride_ && session.pipelineOverride_->includesAppSrc) {}

  bool gatesAudio() const { return shouldGateAudioUntilVideoKeyframe_; }

  // The audio runs to its own end of stream: the video reaching its end first must not cut off
  // the rest of the audio. A stop or a failure ends it early.
  bool keepGoing() override {
    return !s_.cancelRequested_.load() && s_.state_.value == GStreamerTranscodingState::Case::transcoding;
  }
  void sleep(std::unique_lock<std::mutex>& lock, double seconds) override { s_.interruptibleSleep(lock, seconds); }
  AudioPullLoop::Gate gate(GstSample* sample) override;
  bool dropForAlignment(double rawPTS, double timelinePTS, double expectedDuration, GstSample* sample) override;
  std::optional<AudioPullLoop::TimePoint> pacingAnchor() override { return s_.startupVideoWallClockAnchor_; }

  std::optional<YieldResult> deliver(AudioSampleData message) override {
    const double pts = message.presentation_timestamp();
    std::optional<YieldResult> result;
    if (s_.audioSampleContinuation_) {
      message.set_sequence_number(s_.audioSequenceNumber_);
      result = s_.audioSampleContinuation_->yield(std::move(message));
    }
    s_.lastEmittedAudioPTS_ = pts;
    s_.audioSequenceNumber_ += 1;
    return result;
  }

  void endOfStream() override {
    // Without a video branch the audio's end is the session's end.
    if (!s_.videoAppSink_) {
      if (std::optional<std::string> early = s_.endedEarlyLocked(s_.lastEmittedAudioPTS_)) {
        s_.failExternallyLocked(*early, STREAM_ERROR_FFMPEG_FAILED);
      }
    }
  }

 private:
  void establishAlignmentTarget(GstSample* sample);

  GStreamerTranscodingSession& s_;
  const bool shouldGateAudioUntilVideoKeyframe_;
  const bool usesExternalAppSrcTimeline_;
  static constexpr double kStartupAudioVideoLeadTolerance = 0.1;
  bool startupAudioAlignmentResolved_ = false;
  std::optional<double> startupAudioAlignmentBaseTargetPTS_;
  std::uint64_t startupAudioDroppedForAlignment_ = 0;
  std::uint64_t startupAudioDroppedForVideoKeyframe_ = 0;
  std::uint64_t startupAudioStalledForVideoFrontier_ = 0;
};

namespace {

double rawTimestamp(GstBuffer* buffer) {
  return GST_BUFFER_PTS_IS_VALID(buffer) ? static_cast<double>(GST_BUFFER_PTS(buffer)) / 1e9 : -1.0;
}

}  // namespace

// ---- Gate and alignment ------------------------------------------------------------------------

AudioPullLoop::Gate GStreamerTranscodingSession::AudioLoopHost::gate(GstSample* sample) {
  if (!shouldGateAudioUntilVideoKeyframe_ || s_.startupVideoRelativeOffset_) return AudioPullLoop::Gate::pass;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  const std::optional<double> p =
      buffer != nullptr && GST_BUFFER_PTS_IS_VALID(buffer) ? std::optional<double>(rawTimestamp(buffer)) : std::nullopt;
  const auto& frontier = s_.startupVideoFrontierAbsolutePTS_;
  auto hold = [&](bool frontierKnown) {
    startupAudioStalledForVideoFrontier_ += 1;
    const auto count = startupAudioStalledForVideoFrontier_;
    if (count == 1 || count % 100 == 0) {
      const std::string pts = p ? fmt::format("{:.3f}", *p) : "n/a";
      if (frontierKnown) {
        s_.logger_.warning(
            fmt::format("Holding startup audio waiting for video frontier (stalls={}, audioPTS={}, "
                        "frontier={:.3f}, tolerance={:.3f})",
                        count, pts, *frontier, kStartupAudioVideoLeadTolerance));
      } else {
        s_.logger_.warning(
            fmt::format("Holding startup audio waiting for first video frontier (stalls={}, audioPTS={})", count, pts));
      }
    }
    return AudioPullLoop::Gate::hold;
  };
  auto drop = [&] {
    startupAudioDroppedForVideoKeyframe_ += 1;
    const auto count = startupAudioDroppedForVideoKeyframe_;
    if (count == 1 || count % 100 == 0) {
      s_.logger_.warning(fmt::format("Dropping startup audio while waiting for video keyframe (dropped={})", count));
    }
    return AudioPullLoop::Gate::drop;
  };
  if (p) {
    if (!startupAudioAlignmentResolved_ &&
        (!s_.startupAudioObservedOriginPTS_ || *p < *s_.startupAudioObservedOriginPTS_)) {
      s_.startupAudioObservedOriginPTS_ = *p;
    }
    if (!frontier) return hold(false);
    if (*p > *frontier + kStartupAudioVideoLeadTolerance) return hold(true);
    return drop();
  }
  return frontier ? drop() : hold(false);
}

void GStreamerTranscodingSession::AudioLoopHost::establishAlignmentTarget(GstSample* sample) {
  const double origin = s_.timelineOriginPositionSeconds_;
  const auto& r = s_.startupVideoRelativeOffset_;
  const auto& a = s_.startupVideoAbsoluteAnchorPTS_;
  const auto& q = s_.startupAudioObservedOriginPTS_;
  const double d = s_.bdmvStreamDomainOffsetSeconds_.value_or(0.0);
  std::optional<double> target;
  bool fromObservedOrigin = false;
  std::string fallback;
  if (r && q && std::abs(*q - origin) <= 0.25) {
    target = *q + *r;
    fromObservedOrigin = true;
  } else if (r) {
    if (a) {
      target = *a;
      fallback = "(fallback: startup absolute anchor)";
    } else {
      target = origin + *r;
      fallback = "(fallback from requested start offset + relative video PTS)";
    }
  } else if (a) {
    target = *a;
    fallback = "(fallback: startup absolute anchor)";
  }
  if (usesExternalAppSrcTimeline_ && s_.startupVideoSegmentStreamTimeSecs_) {
    const GstSegment* segment = gst_sample_get_segment(sample);
    if (segment != nullptr) {
      target = *s_.startupVideoSegmentStreamTimeSecs_ + static_cast<double>(segment->start) / 1e9 -
               static_cast<double>(segment->time) / 1e9;
      fromObservedOrigin = q && r;
    } else if (q && r) {
      target = *r + *q + d;
      fromObservedOrigin = true;
      s_.logger_.warning(
          fmt::format("BDMV segment-direct alignment unavailable, using fallback: target={:.3f}s", *target));
    }
  }
  if (!target) {
    startupAudioAlignmentResolved_ = true;
    s_.logger_.warning("Audio startup alignment disabled: video startup anchor unavailable");
    return;
  }
  startupAudioAlignmentBaseTargetPTS_ = target;
  if (fromObservedOrigin && q && r) {
    s_.logger_.info(
        fmt::format("Audio startup alignment base target established from observed origin {:.3f}s "
                    "(relative={:.3f}s, domainOffset={:.3f}s, target={:.3f}s, absolute={:.3f}s, "
                    "originVsRequested={:.3f}s)",
                    *q, *r, d, *target, origin - *q + *target, *q - s_.startOffset_));
  } else {
    s_.logger_.info(
        fmt::format("Audio startup alignment base target established at media PTS={:.3f}s {}", *target, fallback));
  }
}

bool GStreamerTranscodingSession::AudioLoopHost::dropForAlignment(double rawPTS, double t, double d,
                                                                  GstSample* sample) {
  if (rawPTS >= 0 && !startupAudioAlignmentResolved_ &&
      (!s_.startupAudioObservedOriginPTS_ || rawPTS < *s_.startupAudioObservedOriginPTS_)) {
    s_.startupAudioObservedOriginPTS_ = rawPTS;
  }
  if (startupAudioAlignmentResolved_) return false;
  if (!startupAudioAlignmentBaseTargetPTS_) {
    establishAlignmentTarget(sample);
    if (!startupAudioAlignmentBaseTargetPTS_) return false;
  }
  const double target = *startupAudioAlignmentBaseTargetPTS_;
  const double wallDelay = s_.startupVideoWallClockAnchor_
                               ? std::chrono::duration<double>(s_.clock_() - *s_.startupVideoWallClockAnchor_).count()
                               : 0.0;
  if (t + d >= target) {
    const double residual = t - target;
    if (std::abs(residual) > 0.05) {
      s_.logger_.warning(
          fmt::format("Startup A/V alignment locked with residual delta={:.3f}s (audioPTS={:.3f}s, "
                      "target={:.3f}s, wallDelaySinceVideoStart={:.3f}s)",
                      residual, t, target, wallDelay));
    } else {
      s_.logger_.info(
          fmt::format("Startup A/V alignment locked with residual delta={:.3f}s (wallDelaySinceVideoStart={:.3f}s)",
                      residual, wallDelay));
    }
    const double origin = s_.timelineOriginPositionSeconds_;
    const double videoAnchor = s_.startupVideoAbsoluteAnchorPTS_.value_or(target);
    const double audioAbsolute =
        s_.startupAudioObservedOriginPTS_ ? origin - *s_.startupAudioObservedOriginPTS_ + t : t;
    s_.logger_.info(
        fmt::format("Startup anchor summary: videoAnchorPTS={:.3f}s, audioPTS={:.3f}s, audioAbsolute={:.3f}s, "
                    "deltaPTS={:.3f}s, deltaAbsolute={:.3f}s",
                    videoAnchor, t, audioAbsolute, t - videoAnchor, audioAbsolute - videoAnchor));
    s_.logger_.info(fmt::format(
        "Startup drop diagnostics: droppedForVideoKeyframe={}, droppedForAlignment={}, "
        "stalledForVideoFrontier={}",
        startupAudioDroppedForVideoKeyframe_, startupAudioDroppedForAlignment_, startupAudioStalledForVideoFrontier_));
    if (s_.startupAudioObservedOriginPTS_) {
      s_.logger_.info(fmt::format(
          "Startup origin diagnostics: requestedStartOffset={:.3f}s, observedOrigin={:.3f}s, "
          "difference={:.3f}s, videoRelative={:.3f}s",
          s_.startOffset_, *s_.startupAudioObservedOriginPTS_, *s_.startupAudioObservedOriginPTS_ - s_.startOffset_,
          s_.startupVideoRelativeOffset_.value_or(0.0)));
    }
    startupAudioAlignmentResolved_ = true;
    return false;
  }
  startupAudioDroppedForAlignment_ += 1;
  const auto count = startupAudioDroppedForAlignment_;
  if (count == 1 || count % 50 == 0) {
    s_.logger_.warning(
        fmt::format("Dropping startup audio for A/V alignment (dropped={}, range={:.3f}-{:.3f}s, "
                    "target={:.3f}s, wallDelaySinceVideoStart={:.3f}s)",
                    count, t, t + d, target, wallDelay));
  }
  return true;
}

// ---- The loop ---------------------------------------------------------------------------------------------

void GStreamerTranscodingSession::pullAudioSamplesLoop(gst::ElementPtr sink) {
  std::unique_lock lock(mutex_);
  const bool hasSink = sink != nullptr;
  AudioLoopHost host(*this);
  AudioPullLoop::Options options;
  options.sink = std::move(sink);
  options.logger = logger_;
  options.clock = clock_;
  options.delivery = AudioPullLoop::Delivery::chunks;
  options.burstSeconds = startupTransportBoostDurationSeconds_;
  options.frameCountTimeline = mediaCompatibilityProfile_ == MediaCompatibilityProfile::legacyAviMpeg4LayerAudio;
  options.gatedByVideo = host.gatesAudio();
  options.codecName = audioCodec_;
  options.profileName = std::string(rawValue(mediaCompatibilityProfile_));
  options.containerName = sourceContainerFormat_;
  AudioPullLoop loop(std::move(options));
  loop.run(host, lock);
  // The loop leaves the stream open only when it had no sink to read.
  if (hasSink && audioSampleContinuation_) audioSampleContinuation_->finish();
}

}  // namespace marquelle
