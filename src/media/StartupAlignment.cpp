/*
 * Finds the time at which the first picture is shown and trims the first sound to start there.
 * Video frames pass dropVideoAtStartup and then videoFrameAdmitted, whose first call sets the
 * video anchor; until then audioGate holds the sound back. The first audio buffer let through
 * makes audioCutForAlignment fix a target through establishAudioTarget, and buffers are dropped,
 * cut or preceded by silence against that target until one reaches it. After that the audio is
 * left alone. begin must run before each start, because both sides share the anchors and flags it
 * clears.
 */
#include "media/StartupAlignment.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace marquelle {

namespace {

// Converts a buffer's PTS from nanoseconds to seconds; a null buffer or one without a PTS gives no
// time, which is different from time 0.
std::optional<double> bufferTime(GstBuffer* buffer) {
  if (buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return std::nullopt;
  return static_cast<double>(GST_BUFFER_PTS(buffer)) / 1e9;
}

}  // namespace

// An empty clock is replaced because calling an empty std::function throws. The clock serves only
// the delays written to the log, so it does not affect where the audio is cut.
StartupAlignment::StartupAlignment(AppLogger logger, MediaClock clock, double requestedStartOffset, bool feedsAppSrc)
    : logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : steadyMediaClock()),
      requestedStartOffset_(requestedStartOffset),
      feedsAppSrc_(feedsAppSrc) {}

// Leaves preIDRVideoGap_ and streamDomainOffset_ as they are: the disc feeding may set them before
// the start, and clearing them here would lose them.
void StartupAlignment::begin(double origin, bool gatesAudio) {
  origin_ = origin;
  gatesAudio_ = gatesAudio;
  firstVideoRawPTS_.reset();
  videoRelativeOffset_.reset();
  videoAbsoluteAnchorPTS_.reset();
  videoFrontierAbsolutePTS_.reset();
  videoWallClockAnchor_.reset();
  videoSegmentStreamTime_.reset();
  videoAnchorStreamTime_.reset();
  videoInputStart_.reset();
  videoDroppedAtStartup_ = 0;
  audioObservedOriginPTS_.reset();
  audioAlignmentResolved_ = false;
  audioTargetPTS_.reset();
  audioDroppedForAlignment_ = 0;
  audioDroppedForVideoKeyframe_ = 0;
  audioStalledForVideoFrontier_ = 0;
  videoEnded_ = false;
}

void StartupAlignment::setPreIDRVideoGap(double seconds) {
  preIDRVideoGap_ = seconds;
  logger_.info(fmt::format("BDMV pre-IDR video gap set to {:.3f}s", seconds));
}

void StartupAlignment::setStreamDomainOffset(double seconds) {
  streamDomainOffset_ = seconds;
  logger_.info(fmt::format("BDMV stream domain offset set to {:.6f}s (first video PES - first audio PES)", seconds));
}

// With origin 600, a PTS of 605 gives 5, and 599.5 gives 0 because a step of up to one second back
// is clamped. Outside that window a PTS up to 100000 is returned unchanged, and a larger one keeps
// its remainder: 3600005 gives 5. An origin of 1 or less skips the first rule, so small times are
// then taken as offsets already.
double StartupAlignment::mediaOffset(double pts) const {
  const double d = pts - origin_;
  if (origin_ > 1 && d >= -1 && d < 600) return std::max(d, 0.0);
  if (pts > 100000) return pts - std::floor(pts / 3600000.0) * 3600000.0;
  return pts;
}

// ---- Video -------------------------------------------------------------------------------------------

bool StartupAlignment::dropVideoAtStartup(double pts, FrameType frameType) {
  // Once a frame has been anchored the gate stays open, so delta frames and later keyframes all
  // pass until the next begin.
  if (videoRelativeOffset_) return false;
  if (frameType != FRAME_TYPE_KEYFRAME) {
    videoDroppedAtStartup_ += 1;
    if (videoDroppedAtStartup_ == 1 || videoDroppedAtStartup_ % 30 == 0) {
      logger_.warning(
          fmt::format("Dropping startup video while waiting for keyframe (dropped {} frame(s), rawPTS={:.3f}s)",
                      videoDroppedAtStartup_, pts));
    }
    return true;
  }
  // Without a gap the first keyframe passes at once. With one, the target counts from the first
  // keyframe seen: a first keyframe at 10.0 s and a gap of 1.5 s give 11.5 s, so a keyframe at
  // 11.0 s is dropped and one at 12.0 s passes. Delta frames are still dropped after the target,
  // because they returned above.
  if (!preIDRVideoGap_) return false;
  if (!firstVideoRawPTS_) firstVideoRawPTS_ = pts;
  const double target = *firstVideoRawPTS_ + *preIDRVideoGap_;
  if (pts < target) {
    videoDroppedAtStartup_ += 1;
    if (videoDroppedAtStartup_ == 1 || videoDroppedAtStartup_ % 30 == 0) {
      logger_.info(fmt::format("Dropping pre-IDR video frame (dropped {}, PTS={:.3f}s, target={:.3f}s)",
                               videoDroppedAtStartup_, pts, target));
    }
    return true;
  }
  if (videoDroppedAtStartup_ > 0) {
    logger_.info(fmt::format("Pre-IDR video gate passed: dropped {} corrupt frame(s), first clean PTS={:.3f}s",
                             videoDroppedAtStartup_, pts));
  }
  return false;
}

void StartupAlignment::videoFrameAdmitted(double pts, GstSample* sample, GstBuffer* buffer) {
  // Runs for each admitted frame, not just the first. The frontier only moves forward, so a frame
  // with an earlier PTS than one before it leaves it in place, and a negative PTS does not count.
  if (pts >= 0) {
    const double absolute = origin_ + mediaOffset(pts);
    if (!videoFrontierAbsolutePTS_ || *videoFrontierAbsolutePTS_ < absolute) videoFrontierAbsolutePTS_ = absolute;
  }
  if (videoRelativeOffset_) return;

  // The first frame shown anchors where the audio has to start.
  double relative = 0;
  std::string method = "epoch";
  const GstSegment* segment = sample != nullptr ? gst_sample_get_segment(sample) : nullptr;
  guint64 streamTime = GST_CLOCK_TIME_NONE;
  // Stream time is defined only for a valid PTS in a time-format segment, and the conversion gives
  // GST_CLOCK_TIME_NONE for a position outside the segment. In each of those cases the offset
  // comes from mediaOffset instead.
  if (segment != nullptr && buffer != nullptr && GST_BUFFER_PTS_IS_VALID(buffer) && segment->format == GST_FORMAT_TIME) {
    streamTime = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
  }
  if (streamTime != GST_CLOCK_TIME_NONE) {
    relative = static_cast<double>(streamTime) / 1e9;
    // Stored before the origin is subtracted, because establishAudioTarget needs the plain stream
    // time. With origin 600 and stream time 605, this keeps 605 while relative becomes 5 and the
    // absolute anchor 605. A session fed through an app source keeps the stream time as its
    // relative offset.
    videoAnchorStreamTime_ = relative;
    method = "segment";
    if (!feedsAppSrc_) relative = std::max(relative - origin_, 0.0);
  } else {
    relative = mediaOffset(pts);
  }
  // Setting this is what starts the session's video: dropVideoAtStartup stops dropping, audioGate
  // passes sound, and videoStarted becomes true.
  videoRelativeOffset_ = relative;
  videoAbsoluteAnchorPTS_ = origin_ + relative;
  logger_.info(fmt::format(
      "Startup video anchor: rawPTS={:.3f}s, relative={:.3f}s, absolute={:.3f}s, method={}, appsrc={}", pts, relative,
      origin_ + relative, method, feedsAppSrc_ ? "true" : "false"));
  if (videoDroppedAtStartup_ > 0) {
    logger_.info(
        fmt::format("Startup keyframe acquired after dropping {} leading delta frame(s)", videoDroppedAtStartup_));
  }
}

void StartupAlignment::setVideoInputStart(double seconds) {
  // The first value given in a start wins, so later pictures cannot move the point where the sound
  // begins.
  if (feedsAppSrc_ || videoInputStart_) return;
  videoInputStart_ = seconds;
}

void StartupAlignment::videoPacingStarted(TimePoint wallAnchor, std::optional<double> segmentStreamTime) {
  videoWallClockAnchor_ = wallAnchor;
  // A missing stream time leaves the stored one untouched. The value is used only for a session
  // fed through an app source.
  if (segmentStreamTime) videoSegmentStreamTime_ = segmentStreamTime;
}

void StartupAlignment::videoEnded() {
  if (videoEnded_) return;
  // From here audioGate passes sound even without a picture. If no video time was ever recorded,
  // establishAudioTarget finds no target and switches the alignment off, so the sound plays uncut.
  videoEnded_ = true;
  if (gatesAudio_ && !videoRelativeOffset_) {
    logger_.info(fmt::format("Video ended before its first picture (sound held back {} time(s)): the sound plays alone",
                             audioStalledForVideoFrontier_));
  }
}

// ---- Audio -------------------------------------------------------------------------------------------

AudioPullLoop::Gate StartupAlignment::audioGate(GstSample* sample) {
  // Nothing is held in a session without a video branch, after the first picture is anchored, or
  // once the video has ended. The last case matters because sound waiting for a picture that never
  // comes would otherwise be held forever.
  if (!gatesAudio_ || videoRelativeOffset_ || videoEnded_) return AudioPullLoop::Gate::pass;
  const std::optional<double> p = bufferTime(sample != nullptr ? gst_sample_get_buffer(sample) : nullptr);
  const auto& frontier = videoFrontierAbsolutePTS_;
  auto hold = [&](bool frontierKnown) {
    audioStalledForVideoFrontier_ += 1;
    const auto count = audioStalledForVideoFrontier_;
    // Written once: the count goes into the start-up diagnostics when the sound starts. Sound that
    // comes before the first picture is held on every start with pictures: no fault, so no warning.
    if (count == 1) {
      const std::string pts = p ? fmt::format("{:.3f}", *p) : "n/a";
      if (frontierKnown) {
        logger_.info(
            fmt::format("Holding startup audio waiting for video frontier (stalls={}, audioPTS={}, "
                        "frontier={:.3f}, tolerance={:.3f})",
                        count, pts, *frontier, kAudioLeadTolerance));
      } else {
        logger_.info(
            fmt::format("Holding startup audio waiting for first video frontier (stalls={}, audioPTS={})", count, pts));
      }
    }
    return AudioPullLoop::Gate::hold;
  };
  auto drop = [&] {
    audioDroppedForVideoKeyframe_ += 1;
    const auto count = audioDroppedForVideoKeyframe_;
    if (count == 1 || count % 100 == 0) {
      logger_.warning(fmt::format("Dropping startup audio while waiting for video keyframe (dropped={})", count));
    }
    return AudioPullLoop::Gate::drop;
  };
  if (p) {
    // Held sound still tells where the audio begins. Keeping the smallest time means that asking
    // about the same sample again changes nothing, and establishAudioTarget can use it as the
    // observed origin.
    if (!audioAlignmentResolved_ && (!audioObservedOriginPTS_ || *p < *audioObservedOriginPTS_)) {
      audioObservedOriginPTS_ = *p;
    }
    if (!frontier) return hold(false);
    if (*p > *frontier + kAudioLeadTolerance) return hold(true);
    return drop();
  }
  return frontier ? drop() : hold(false);
}

// Chooses the target from the most direct source available and returns at the first that settles
// it. The target is compared with the timeline time of audio buffers, so a video time has to be
// carried over to the audio's clock first. When it ends without a target, it marks the alignment
// as resolved.
void StartupAlignment::establishAudioTarget(GstSample* sample) {
  const auto& r = videoRelativeOffset_;
  const auto& a = videoAbsoluteAnchorPTS_;
  const auto& q = audioObservedOriginPTS_;
  const double d = streamDomainOffset_.value_or(0.0);
  std::optional<double> target;
  bool fromObservedOrigin = false;
  std::string fallback;
  // Where the session knows the first picture's buffer time (a Matroska file: its tracks share one
  // clock), the sound starts at that time of its own buffers. (Stream times need not agree there:
  // the demuxer may start the first segment at the first block and move that start back once an
  // earlier block of the other track turns up, so that the first picture's stream time is taken
  // from another origin than the sound's.)
  if (!feedsAppSrc_ && videoInputStart_) {
    audioTargetPTS_ = *videoInputStart_;
    logger_.info(fmt::format("Audio startup alignment base target established at media PTS={:.3f}s (the first "
                             "picture's time at the encoder's input)",
                             *audioTargetPTS_));
    return;
  }
  // Otherwise, where both segments tell, the audio starts at the time of its own stream that is the
  // first picture's stream time. The first audio after a seek need not begin where the picture does: a
  // demuxer hands out whole audio frames (a FLAC frame lasts a tenth of a second), which begin
  // before the picture or after it.
  const GstSegment* audioSegment = sample != nullptr ? gst_sample_get_segment(sample) : nullptr;
  // Solves stream time = buffer time - start + time for the buffer time. A picture at stream time
  // 5 with an audio segment of start 100 and time 3 gives 102. The plain formula holds only for
  // normal playback, hence the check on the rate.
  if (!feedsAppSrc_ && videoAnchorStreamTime_ && audioSegment != nullptr && audioSegment->format == GST_FORMAT_TIME &&
      audioSegment->rate == 1.0) {
    audioTargetPTS_ = *videoAnchorStreamTime_ + static_cast<double>(audioSegment->start) / 1e9 -
                      static_cast<double>(audioSegment->time) / 1e9;
    logger_.info(fmt::format("Audio startup alignment base target established at media PTS={:.3f}s (the first "
                             "picture's stream time {:.3f}s in the audio's segment)",
                             *audioTargetPTS_, *videoAnchorStreamTime_));
    return;
  }
  // An observed audio origin is used only if it lies within 0.25 s of the session's origin. With
  // origin 60, first audio at 60.1 and a picture offset of 2, the target is 62.1; with first audio
  // at 61 it is the absolute anchor, 62.
  if (r && q && std::abs(*q - origin_) <= 0.25) {
    target = *q + *r;
    fromObservedOrigin = true;
  } else if (r) {
    if (a) {
      target = *a;
      fallback = "(fallback: startup absolute anchor)";
    } else {
      target = origin_ + *r;
      fallback = "(fallback from requested start offset + relative video PTS)";
    }
  } else if (a) {
    target = *a;
    fallback = "(fallback: startup absolute anchor)";
  }
  // For an app source this replaces the target chosen above, since the audio's own segment gives
  // the more direct mapping. Without a segment the target is the sum of the picture offset, the
  // observed origin and the domain offset: 0.5, 10 and 0.2 give 10.7.
  if (feedsAppSrc_ && videoSegmentStreamTime_) {
    const GstSegment* segment = sample != nullptr ? gst_sample_get_segment(sample) : nullptr;
    if (segment != nullptr) {
      target = *videoSegmentStreamTime_ + static_cast<double>(segment->start) / 1e9 -
               static_cast<double>(segment->time) / 1e9;
      fromObservedOrigin = q && r;
    } else if (q && r) {
      target = *r + *q + d;
      fromObservedOrigin = true;
      logger_.warning(fmt::format("BDMV segment-direct alignment unavailable, using fallback: target={:.3f}s", *target));
    }
  }
  if (!target) {
    // Marking it resolved lets this buffer and all later ones through uncut, and keeps the search
    // and its warning from repeating for each buffer.
    audioAlignmentResolved_ = true;
    logger_.warning("Audio startup alignment disabled: video startup anchor unavailable");
    return;
  }
  audioTargetPTS_ = target;
  if (fromObservedOrigin && q && r) {
    logger_.info(
        fmt::format("Audio startup alignment base target established from observed origin {:.3f}s "
                    "(relative={:.3f}s, domainOffset={:.3f}s, target={:.3f}s, absolute={:.3f}s, "
                    "originVsRequested={:.3f}s)",
                    *q, *r, d, *target, origin_ - *q + *target, *q - requestedStartOffset_));
  } else {
    logger_.info(
        fmt::format("Audio startup alignment base target established at media PTS={:.3f}s {}", *target, fallback));
  }
}

double StartupAlignment::audioCutForAlignment(double rawPTS, double t, double duration, GstSample* sample) {
  // A raw time of -1 means the buffer had none and must not become the origin. The observed origin
  // is taken from raw times, while the cut below is worked out from the timeline time t.
  if (rawPTS >= 0 && !audioAlignmentResolved_ && (!audioObservedOriginPTS_ || rawPTS < *audioObservedOriginPTS_)) {
    audioObservedOriginPTS_ = rawPTS;
  }
  if (audioAlignmentResolved_) return 0;
  // The target is set once per start and then kept, so buffers that arrive later are measured
  // against the same point.
  if (!audioTargetPTS_) {
    establishAudioTarget(sample);
    if (!audioTargetPTS_) return 0;
  }
  const double target = *audioTargetPTS_;
  const double wallDelay =
      videoWallClockAnchor_ ? std::chrono::duration<double>(clock_() - *videoWallClockAnchor_).count() : 0.0;
  // With target 5.00, a 0.05 s buffer at 4.98 reaches it and returns 0.02 to cut. One at 5.30
  // returns -0.30, a request for silence, and one at 7.00 returns -1.0 because the lead-in is
  // capped. A buffer ending exactly at the target is cut by its whole length.
  if (t + duration >= target) {
    const double residual = t - target;
    // The size of the residual only decides between a warning and an info line; the cut returned
    // is the same either way.
    if (std::abs(residual) > 0.05) {
      logger_.warning(
          fmt::format("Startup A/V alignment locked with residual delta={:.3f}s (audioPTS={:.3f}s, "
                      "target={:.3f}s, wallDelaySinceVideoStart={:.3f}s)",
                      residual, t, target, wallDelay));
    } else {
      logger_.info(
          fmt::format("Startup A/V alignment locked with residual delta={:.3f}s (wallDelaySinceVideoStart={:.3f}s)",
                      residual, wallDelay));
    }
    const double videoAnchor = videoAbsoluteAnchorPTS_.value_or(target);
    // Shifts the audio time so that the observed origin falls on the session's origin, which makes
    // it comparable with the video anchor. With origin 600, observed origin 10 and t 12 this is
    // 602.
    const double audioAbsolute = audioObservedOriginPTS_ ? origin_ - *audioObservedOriginPTS_ + t : t;
    logger_.info(
        fmt::format("Startup anchor summary: videoAnchorPTS={:.3f}s, audioPTS={:.3f}s, audioAbsolute={:.3f}s, "
                    "deltaPTS={:.3f}s, deltaAbsolute={:.3f}s",
                    videoAnchor, t, audioAbsolute, t - videoAnchor, audioAbsolute - videoAnchor));
    logger_.info(fmt::format(
        "Startup drop diagnostics: droppedForVideoKeyframe={}, droppedForAlignment={}, stalledForVideoFrontier={}",
        audioDroppedForVideoKeyframe_, audioDroppedForAlignment_, audioStalledForVideoFrontier_));
    if (audioObservedOriginPTS_) {
      logger_.info(fmt::format(
          "Startup origin diagnostics: requestedStartOffset={:.3f}s, observedOrigin={:.3f}s, difference={:.3f}s, "
          "videoRelative={:.3f}s",
          requestedStartOffset_, *audioObservedOriginPTS_, *audioObservedOriginPTS_ - requestedStartOffset_,
          videoRelativeOffset_.value_or(0.0)));
    }
    // Has to be set with the first buffer that reaches the target. Otherwise the next buffer,
    // which starts after the target, would be given silence in front of it.
    audioAlignmentResolved_ = true;
    // The part of the buffer before the target is cut, or silence fills the time before a buffer
    // that starts after it: the sound starts where the picture does.
    return residual < 0 ? std::min(-residual, duration) : -std::min(residual, kMaxAudioLeadIn);
  }
  audioDroppedForAlignment_ += 1;
  const auto count = audioDroppedForAlignment_;
  if (count == 1 || count % 50 == 0) {
    logger_.warning(
        fmt::format("Dropping startup audio for A/V alignment (dropped={}, range={:.3f}-{:.3f}s, target={:.3f}s, "
                    "wallDelaySinceVideoStart={:.3f}s)",
                    count, t, t + duration, target, wallDelay));
  }
  // Infinity exceeds any duration, so the whole buffer counts as lying before the target. The
  // alignment stays unresolved and the next buffer is tested in turn.
  return std::numeric_limits<double>::infinity();
}

}  // namespace marquelle
