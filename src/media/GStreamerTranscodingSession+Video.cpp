#include <gst/app/gstappsink.h>

#include <fmt/format.h>

#include <cmath>

#include "media/GStreamerTranscodingSession.h"
#include "media/StreamInitializationBuilder.h"

namespace marquelle {

// Bookkeeping of one run of the video pull loop.
struct GStreamerTranscodingSession::VideoPullLoopState {
  bool hasSentInitialStreamInitialization = false;
  std::uint64_t parameterSetWaitCount = 0;
  std::uint64_t sampleCount = 0;
  std::uint64_t startupDroppedFrameCount = 0;
  std::uint64_t nilPullCount = 0;
  int nilPullLogInterval = 50;
  StreamYieldCounter yields{"Video", "frame"};
  double startupBoostDurationSeconds = 0;
  std::optional<MediaPacer> pacer;
  std::optional<RealtimeProgressMonitor> realtime;
  std::optional<StreamInitializationBuilder> initialization;
};

namespace {

constexpr GstClockTime kPullTimeout = 100 * GST_MSECOND;

double secondsBetween(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace

bool GStreamerTranscodingSession::outputIsHevc() const {
  return codecPreference_ == CODEC_PREFERENCE_UNSPECIFIED || codecPreference_ == CODEC_PREFERENCE_HEVC;
}

nal::CodecTag GStreamerTranscodingSession::outputCodecTag() const {
  if (!streamInit_) return nal::CodecTag::hevc();
  const int value = streamInit_->selected_video_codec();
  return {value, VideoCodec_IsValid(value)};
}

void GStreamerTranscodingSession::pullVideoSamplesLoop(gst::ElementPtr sink) {
  std::unique_lock lock(mutex_);
  if (!sink) {
    logger_.error("No video appsink available — aborting video pull loop");
    return;
  }
  VideoPullLoopState state;
  state.hasSentInitialStreamInitialization = hasSentInitialStreamInitialization_;
  state.startupBoostDurationSeconds = std::max(startupTransportBoostDurationSeconds_, 0.0);
  state.pacer.emplace(state.startupBoostDurationSeconds, clock_);
  state.realtime.emplace(state.startupBoostDurationSeconds, clock_);
  logger_.info("Starting video sample pull loop with software pacing");
  if (state.startupBoostDurationSeconds > 0) {
    logger_.info(fmt::format("Video startup boost phase enabled: duration={:.3f}s", state.startupBoostDurationSeconds));
  }

  while (isRunning_ && !cancelRequested_.load()) {
    // The blocking pull runs on this thread of the session without the lock.
    lock.unlock();
    gst::SamplePtr sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), kPullTimeout));
    lock.lock();
    if (!isRunning_ || cancelRequested_.load()) break;
    if (!sample) {
      if (handleNilVideoPull(state, sink.get())) break;
      continue;
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    if (buffer == nullptr) {
      logger_.warning("Video sample has no buffer");
      continue;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      logger_.warning("Failed to map video buffer for reading");
      continue;
    }
    std::string data(reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);

    if (!ensureStreamInitialization(state, sample.get())) continue;
    const std::optional<double> pts = resolveVideoPTS(buffer);
    if (!pts) continue;
    if (state.sampleCount <= 4) {
      logger_.debug(fmt::format("Video buffer #{}: raw PTS={:.6f}s", state.sampleCount, *pts));
    }
    const nal::CodecTag codec = outputCodecTag();
    std::string avcc = nal::convertAnnexBToLengthPrefixed(nal::bytes(data), codec, true);
    const FrameType frameType = nal::isKeyframe(nal::bytes(avcc), codec) ? FRAME_TYPE_KEYFRAME : FRAME_TYPE_DELTA;
    if (evaluateVideoStartupGates(state, *pts, frameType)) continue;

    if (*pts >= 0) {
      const double absolute = timelineOriginPositionSeconds_ + mediaOffset(*pts);
      if (!startupVideoFrontierAbsolutePTS_ || *startupVideoFrontierAbsolutePTS_ < absolute) {
        startupVideoFrontierAbsolutePTS_ = absolute;
      }
    }
    if (!startupVideoRelativeOffset_) establishVideoStartupAnchor(state, *pts, sample.get(), buffer);
    const double wait = computeVideoPacingWait(state, *pts, sample.get(), buffer);
    if (wait > 0) interruptibleSleep(lock, wait);

    state.sampleCount += 1;
    const double normalizedPTS = *pts >= 0 ? *pts - state.pacer->firstPTS() : *pts;
    const std::optional<MediaPacer::TimePoint> pacedFrom = state.pacer->startTime();
    const double elapsed = pacedFrom ? secondsBetween(*pacedFrom, clock_()) : 0;
    if (realtimeFailureTriggered_ || judgeRealtimeProgressLocked(*state.realtime, normalizedPTS, state.sampleCount)) {
      if (videoFrameContinuation_) videoFrameContinuation_->finish();
      if (audioSampleContinuation_) audioSampleContinuation_->finish();
      if (errorContinuation_) errorContinuation_->finish();
      break;
    }
    emitVideoFrame(state, std::move(avcc), frameType, normalizedPTS, *pts, elapsed);
  }
  if (videoFrameContinuation_) videoFrameContinuation_->finish();
  logger_.info("Video sample pull loop ended");
}

bool GStreamerTranscodingSession::handleNilVideoPull(VideoPullLoopState& state, GstElement* appSink) {
  if (gst_app_sink_is_eos(GST_APP_SINK(appSink))) {
    logger_.info(fmt::format("End of video stream reached after {} samples", state.sampleCount));
    // The further of the two streams counts: audio may run on past the last picture.
    if (std::optional<std::string> early = endedEarlyLocked(std::max(lastEmittedVideoPTS_, lastEmittedAudioPTS_))) {
      // A source cut short or gone is a failure, not the film's end: the client is told why.
      failExternallyLocked(*early, STREAM_ERROR_FFMPEG_FAILED);
      return true;
    }
    isRunning_ = false;
    if (videoFrameContinuation_) videoFrameContinuation_->finish();
    return true;
  }
  state.nilPullCount += 1;
  if (state.nilPullCount == 1 || state.nilPullCount % static_cast<std::uint64_t>(state.nilPullLogInterval) == 0) {
    logger_.warning(fmt::format("Video appsink: {} nil pulls (~{:.1f}s), {} samples received so far, position={:.3f}s, {}",
                                state.nilPullCount, static_cast<double>(state.nilPullCount) * 0.1, state.sampleCount,
                                queryPositionLocked(), pipelineStateSummaryLocked()));
  }
  return false;
}

bool GStreamerTranscodingSession::ensureStreamInitialization(VideoPullLoopState& state, GstSample* sample) {
  if (state.hasSentInitialStreamInitialization) return true;
  if (extractInitializationParameters(state, sample) && streamInit_) {
    logger_.info("Sending stream initialization parameters");
    if (initContinuation_) initContinuation_->yield(*streamInit_);
    hasSentInitialStreamInitialization_ = true;
    state.hasSentInitialStreamInitialization = true;
    return true;
  }
  state.parameterSetWaitCount += 1;
  if (state.parameterSetWaitCount == 1 || state.parameterSetWaitCount % 30 == 0) {
    logger_.warning(fmt::format("Waiting for video parameter sets before stream initialization (codec preference {}, "
                                "skipped {} frame(s))",
                                codecPreference_, state.parameterSetWaitCount));
  }
  return false;
}

bool GStreamerTranscodingSession::extractInitializationParameters(VideoPullLoopState& state, GstSample* sample) {
  if (gst_sample_get_caps(sample) == nullptr) {
    logger_.warning("Could not get caps from video sample");
    return false;
  }
  if (!state.initialization || state.initialization->hevc() != outputIsHevc()) {
    state.initialization.emplace(outputIsHevc());
  }
  std::optional<StreamInitialization> init = state.initialization->offer(sample, queryDurationLocked());
  if (!init) return false;
  const bool hevc = init->selected_video_codec() == VIDEO_CODEC_HEVC;
  if (hevc) {
    logger_.info(fmt::format("Extracted VPS ({} bytes), SPS ({} bytes) and PPS ({} bytes)", init->vps_nal().size(),
                             init->sps_nal().size(), init->pps_nal().size()));
  } else {
    logger_.info(fmt::format("Extracted SPS ({} bytes) and PPS ({} bytes)", init->sps_nal().size(),
                             init->pps_nal().size()));
  }
  logger_.info(fmt::format("Stream initialization prepared: {}, {}x{}, PCM Float32 48kHz stereo", hevc ? "HEVC" : "H.264",
                           init->width(), init->height()));
  streamInit_ = std::move(init);
  return true;
}

std::optional<double> GStreamerTranscodingSession::resolveVideoPTS(GstBuffer* buffer) {
  if (GST_BUFFER_PTS_IS_VALID(buffer)) {
    const double pts = static_cast<double>(GST_BUFFER_PTS(buffer)) / 1e9;
    if (videoLastValidPTS_ > 0 && !videoExpectedFrameDuration_) {
      const double delta = pts - videoLastValidPTS_;
      if (delta > 0 && delta < 0.5) {
        videoExpectedFrameDuration_ = delta;
        logger_.info(fmt::format("Calculated video frame duration: {:.6f}s ({:.2f} fps)", delta, 1.0 / delta));
      }
    }
    videoLastValidPTS_ = pts;
    return pts;
  }
  if (videoExpectedFrameDuration_ && videoLastValidPTS_ > 0) return videoLastValidPTS_ + *videoExpectedFrameDuration_;
  return std::nullopt;
}

double GStreamerTranscodingSession::mediaOffset(double pts) const {
  const double origin = timelineOriginPositionSeconds_;
  const double d = pts - origin;
  if (origin > 1 && d >= -1 && d < 600) return std::max(d, 0.0);
  if (pts > 100000) return pts - std::floor(pts / 3600000.0) * 3600000.0;
  return pts;
}

bool GStreamerTranscodingSession::evaluateVideoStartupGates(VideoPullLoopState& state, double pts, FrameType frameType) {
  if (startupVideoRelativeOffset_) return false;
  if (frameType != FRAME_TYPE_KEYFRAME) {
    state.startupDroppedFrameCount += 1;
    if (state.startupDroppedFrameCount == 1 || state.startupDroppedFrameCount % 30 == 0) {
      logger_.warning(fmt::format("Dropping startup video while waiting for keyframe (dropped {} frame(s), rawPTS={:.3f}s)",
                                  state.startupDroppedFrameCount, pts));
    }
    return true;
  }
  if (!bdmvPreIDRVideoGapSeconds_) return false;
  if (!bdmvFirstVideoRawPTS_) bdmvFirstVideoRawPTS_ = pts;
  const double target = *bdmvFirstVideoRawPTS_ + *bdmvPreIDRVideoGapSeconds_;
  if (pts < target) {
    state.startupDroppedFrameCount += 1;
    if (state.startupDroppedFrameCount == 1 || state.startupDroppedFrameCount % 30 == 0) {
      logger_.info(fmt::format("Dropping pre-IDR video frame (dropped {}, PTS={:.3f}s, target={:.3f}s)",
                               state.startupDroppedFrameCount, pts, target));
    }
    return true;
  }
  if (state.startupDroppedFrameCount > 0) {
    logger_.info(fmt::format("Pre-IDR video gate passed: dropped {} corrupt frame(s), first clean PTS={:.3f}s",
                             state.startupDroppedFrameCount, pts));
  }
  return false;
}

void GStreamerTranscodingSession::establishVideoStartupAnchor(VideoPullLoopState& state, double pts, GstSample* sample,
                                                              GstBuffer* buffer) {
  const bool feedsAppSrc = pipelineOverride_ && pipelineOverride_->includesAppSrc;
  const double origin = timelineOriginPositionSeconds_;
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
    relative = mediaOffset(pts);
  }
  startupVideoRelativeOffset_ = relative;
  startupVideoAbsoluteAnchorPTS_ = origin + relative;
  logger_.info(fmt::format("Startup video anchor: rawPTS={:.3f}s, relative={:.3f}s, absolute={:.3f}s, method={}, "
                           "appsrc={}",
                           pts, relative, origin + relative, method, feedsAppSrc ? "true" : "false"));
  if (state.startupDroppedFrameCount > 0) {
    logger_.info(fmt::format("Startup keyframe acquired after dropping {} leading delta frame(s)",
                             state.startupDroppedFrameCount));
  }
}

double GStreamerTranscodingSession::computeVideoPacingWait(VideoPullLoopState& state, double pts, GstSample* sample,
                                                           GstBuffer* buffer) {
  const MediaPacer::Decision decision = state.pacer->pace(pts, startupVideoWallClockAnchor_);
  if (decision.event == MediaPacer::Event::started) {
    startupVideoWallClockAnchor_ = state.pacer->firstWallTime();
    const double wall =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    logger_.info(fmt::format("Video pacing initialized at PTS={:.3f}s (wall={:.3f})", pts, wall));
    const GstSegment* segment = gst_sample_get_segment(sample);
    if (segment != nullptr && GST_BUFFER_PTS_IS_VALID(buffer) && segment->format == GST_FORMAT_TIME) {
      const guint64 streamTime = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
      if (streamTime != GST_CLOCK_TIME_NONE) startupVideoSegmentStreamTimeSecs_ = static_cast<double>(streamTime) / 1e9;
    }
  } else if (decision.event == MediaPacer::Event::burstEnded) {
    logger_.info(fmt::format("Video startup boost phase completed at relativePTS={:.3f}s after emitting {} frame(s) "
                             "without pacing waits (sharedAnchor=videoWallClock)",
                             decision.relativeSeconds, state.pacer->itemsInBurst()));
  }
  return decision.waitSeconds;
}

void GStreamerTranscodingSession::emitVideoFrame(VideoPullLoopState& state, std::string avccData, FrameType frameType,
                                                 double normalizedPTS, double presentationTimestamp, double elapsed) {
  VideoFrameData frame;
  frame.set_nal_unit_data(std::move(avccData));
  frame.set_frame_type(frameType);
  frame.set_presentation_timestamp(normalizedPTS);
  frame.set_sequence_number(videoSequenceNumber_);
  if (state.sampleCount == 1 || state.sampleCount % 100 == 0) {
    logger_.debug(fmt::format("Video frame #{}: normalizedPTS={:.3f}s, rawPTS={:.3f}s, firstPTS={:.3f}s, elapsed={:.3f}s",
                              state.sampleCount, normalizedPTS, presentationTimestamp, presentationTimestamp - normalizedPTS,
                              elapsed));
  }
  if (videoFrameContinuation_) {
    const YieldResult result = videoFrameContinuation_->yield(std::move(frame));
    if (auto line = state.yields.record(result, normalizedPTS)) {
      logger_.log(line->level, line->text, std::source_location::current());
    }
  }
  lastEmittedVideoPTS_ = normalizedPTS;
  videoSequenceNumber_ += 1;
}

}  // namespace marquelle
