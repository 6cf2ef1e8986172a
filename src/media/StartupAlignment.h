#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "logging/AppLogger.h"
#include "marquelle.pb.h"
#include "media/AudioPullLoop.h"
#include "media/MediaPacer.h"

namespace marquelle {

// How a transcoding session's first pictures and first sound line up. The video pull loop asks it
// which frames to drop at the start (everything before the first keyframe, and on a Blu-ray title
// the damaged lead-in before its first clean keyframe) and tells it where the first frame shown
// lies; the audio pull loop then asks it which sound to hold back or drop so that audio starts where
// the video starts. Pure rules over the times it is told, with its own counters and throttled log
// lines; no GStreamer state is read but the sample segments handed in.
//
// Concurrency: none of its own; its owner (the session) calls it under its lock, from both pull
// loops and from the disc feeding's setters.
class StartupAlignment {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  StartupAlignment(AppLogger logger, MediaClock clock, double requestedStartOffset, bool feedsAppSrc);

  // A new start: forget every anchor of an earlier one. `origin` is the media position the session
  // starts at; `gatesAudio` holds the audio back until the video's first keyframe (a session with a
  // video branch).
  void begin(double origin, bool gatesAudio);
  double origin() const { return origin_; }

  // ---- Disc titles (set by the disc feeding, before or while the loops run) ----
  // The time from the first video PES to the first clean keyframe: frames inside it are dropped.
  void setPreIDRVideoGap(double seconds);
  // First video PES minus first audio PES: the audio's timeline offset.
  void setStreamDomainOffset(double seconds);

  // ---- Video ----
  // True drops a frame (raw PTS in seconds) that must not be shown at the start.
  bool dropVideoAtStartup(double pts, FrameType frameType);
  // A frame passed the gates: it moves the frontier, and the first one anchors where audio starts.
  void videoFrameAdmitted(double pts, GstSample* sample, GstBuffer* buffer);
  // Where the first picture shown began at the encoder's input, in the time of the buffers the
  // demuxer gave (EncoderInputStart): the sound of a file starts at that time of its own buffers.
  // Ignored for a session fed through an app source.
  void setVideoInputStart(double seconds);
  // Pacing started with the first frame: its wall time, and its stream time when its segment tells.
  void videoPacingStarted(TimePoint wallAnchor, std::optional<double> segmentStreamTime);
  bool videoStarted() const { return videoRelativeOffset_.has_value(); }
  // The video reached its end: sound that waits for a first picture waits no longer (a start after
  // the last picture of a file whose sound runs on plays the sound alone).
  void videoEnded();

  // ---- Audio ----
  // Asked for every sample before it is read, until the video has started.
  AudioPullLoop::Gate audioGate(GstSample* sample);
  // How much of a buffer's head (raw time or -1, time on the timeline, duration; seconds) lies
  // before the point audio has to start at: infinity for a buffer that ends before it, the part
  // before it for the buffer that reaches it, 0 once the audio has started. Negative when the
  // first buffer starts after that point: the silence (at most kMaxAudioLeadIn) to put before it.
  double audioCutForAlignment(double rawPTS, double timelinePTS, double duration, GstSample* sample);
  static constexpr double kMaxAudioLeadIn = 1.0;
  // The wall time the audio's burst end is measured from: the video's pacing start.
  std::optional<TimePoint> pacingAnchor() const { return videoWallClockAnchor_; }

  // The media offset of a PTS from the session's origin: a small step from the origin after a
  // seek, else the PTS itself (very large PTS values, as transport streams carry, folded).
  double mediaOffset(double pts) const;

 private:
  void establishAudioTarget(GstSample* sample);

  const AppLogger logger_;
  const MediaClock clock_;
  const double requestedStartOffset_;
  const bool feedsAppSrc_;
  static constexpr double kAudioLeadTolerance = 0.1;

  double origin_ = 0;
  bool gatesAudio_ = false;
  std::optional<double> preIDRVideoGap_;
  std::optional<double> streamDomainOffset_;
  std::optional<double> firstVideoRawPTS_;  // first keyframe seen while the disc's gap applies

  std::optional<double> videoRelativeOffset_;       // first shown frame, from the origin
  std::optional<double> videoAbsoluteAnchorPTS_;    // origin + that
  std::optional<double> videoFrontierAbsolutePTS_;  // furthest admitted frame
  std::optional<TimePoint> videoWallClockAnchor_;
  std::optional<double> videoSegmentStreamTime_;
  std::optional<double> videoAnchorStreamTime_;  // stream time of the first shown frame, when its segment tells
  std::optional<double> videoInputStart_;        // buffer time of the first shown frame at the encoder's input
  std::uint64_t videoDroppedAtStartup_ = 0;

  std::optional<double> audioObservedOriginPTS_;  // earliest audio time seen before alignment
  bool audioAlignmentResolved_ = false;
  std::optional<double> audioTargetPTS_;
  std::uint64_t audioDroppedForAlignment_ = 0;
  std::uint64_t audioDroppedForVideoKeyframe_ = 0;
  std::uint64_t audioStalledForVideoFrontier_ = 0;
  bool videoEnded_ = false;
};

}  // namespace marquelle
