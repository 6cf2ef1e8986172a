#include <gst/app/gstappsink.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "media/GStreamerTranscodingSession.h"

namespace marquelle {

// Working state of one run of the audio pull loop.
struct GStreamerTranscodingSession::AudioPullLoopState {
  enum class TimelineMode { pts, frameCount };

  bool preferFrameCountTimeline = false;
  bool shouldGateAudioUntilVideoKeyframe = false;
  bool usesExternalAppSrcTimeline = false;
  double startupBoostDurationSeconds = 0;
  double startupAudioVideoLeadTolerance = 0.1;
  double startupAudioFrontierStallSeconds = 0.001;
  double coalescedAudioTargetDuration = 0.2;
  double coalescedAudioContinuityTolerance = 0.003;
  std::size_t coalescedAudioMaxPayloadBytes = 98'304;

  bool audioFormatQueried = false;
  std::int64_t bytesPerSample = 4;
  std::int64_t channels = 2;
  std::int64_t bytesPerFrame = 8;
  double sampleRateHz = 48'000.0;
  std::string lastCapsString;
  bool audioChannelMaskInvalid = false;
  std::uint64_t sampleCount = 0;
  TimelineMode audioTimelineMode = TimelineMode::pts;
  std::optional<double> audioLastTimelinePTS;
  std::optional<double> audioLastRawPTS;
  double audioLastFrameDuration = 0;
  bool startupAudioAlignmentResolved = false;
  std::optional<double> startupAudioAlignmentBaseTargetPTS;
  std::uint64_t startupAudioDroppedForAlignment = 0;
  std::uint64_t startupAudioDroppedForVideoKeyframe = 0;
  std::uint64_t startupAudioStalledForVideoFrontier = 0;
  std::string pendingAudioPayload;
  std::optional<double> pendingAudioStartPTS;
  std::optional<double> pendingAudioEndPTS;
  std::int32_t pendingAudioFrameCount = 0;
  std::uint64_t coalescedAudioFlushCount = 0;
  std::uint64_t coalescedInputBufferCount = 0;
  std::uint64_t coalescedTotalBytesEmitted = 0;
  double coalescedTotalDurationEmitted = 0;
  gst::SamplePtr deferredStartupAudioSample;
  std::uint64_t streamYieldEnqueuedCount = 0;
  std::uint64_t streamYieldDroppedCount = 0;
  std::uint64_t streamYieldTerminatedCount = 0;
  std::size_t streamYieldMaxQueueDepth = 0;
  std::optional<MediaPacer> pacer;
};

namespace {

constexpr GstClockTime kPullTimeout = 100 * GST_MSECOND;

double rawTimestamp(GstBuffer* buffer) {
  return GST_BUFFER_PTS_IS_VALID(buffer) ? static_cast<double>(GST_BUFFER_PTS(buffer)) / 1e9 : -1.0;
}

}  // namespace

// ---- Gate and alignment ------------------------------------------------------------------------

GStreamerTranscodingSession::AudioGateResult GStreamerTranscodingSession::evaluateAudioGate(AudioPullLoopState& state,
                                                                                          GstSample* sample) {
  if (!state.shouldGateAudioUntilVideoKeyframe || startupVideoRelativeOffset_) return AudioGateResult::pass;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  const std::optional<double> p =
      buffer != nullptr && GST_BUFFER_PTS_IS_VALID(buffer) ? std::optional<double>(rawTimestamp(buffer)) : std::nullopt;
  const auto& frontier = startupVideoFrontierAbsolutePTS_;
  auto hold = [&](bool frontierKnown) {
    state.startupAudioStalledForVideoFrontier += 1;
    const auto count = state.startupAudioStalledForVideoFrontier;
    if (count == 1 || count % 100 == 0) {
      const std::string pts = p ? fmt::format("{:.3f}", *p) : "n/a";
      if (frontierKnown) {
        logger_.warning(fmt::format("Holding startup audio waiting for video frontier (stalls={}, audioPTS={}, "
                                    "frontier={:.3f}, tolerance={:.3f})",
                                    count, pts, *frontier, state.startupAudioVideoLeadTolerance));
      } else {
        logger_.warning(
            fmt::format("Holding startup audio waiting for first video frontier (stalls={}, audioPTS={})", count, pts));
      }
    }
    return AudioGateResult::hold;
  };
  auto drop = [&] {
    state.startupAudioDroppedForVideoKeyframe += 1;
    const auto count = state.startupAudioDroppedForVideoKeyframe;
    if (count == 1 || count % 100 == 0) {
      logger_.warning(fmt::format("Dropping startup audio while waiting for video keyframe (dropped={})", count));
    }
    return AudioGateResult::drop;
  };
  if (p) {
    if (!state.startupAudioAlignmentResolved &&
        (!startupAudioObservedOriginPTS_ || *p < *startupAudioObservedOriginPTS_)) {
      startupAudioObservedOriginPTS_ = *p;
    }
    if (!frontier) return hold(false);
    if (*p > *frontier + state.startupAudioVideoLeadTolerance) return hold(true);
    return drop();
  }
  return frontier ? drop() : hold(false);
}

void GStreamerTranscodingSession::establishAlignmentTarget(AudioPullLoopState& state, GstSample* sample) {
  const double origin = timelineOriginPositionSeconds_;
  const auto& r = startupVideoRelativeOffset_;
  const auto& a = startupVideoAbsoluteAnchorPTS_;
  const auto& q = startupAudioObservedOriginPTS_;
  const double d = bdmvStreamDomainOffsetSeconds_.value_or(0.0);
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
  if (state.usesExternalAppSrcTimeline && startupVideoSegmentStreamTimeSecs_) {
    const GstSegment* segment = gst_sample_get_segment(sample);
    if (segment != nullptr) {
      target = *startupVideoSegmentStreamTimeSecs_ + static_cast<double>(segment->start) / 1e9 -
               static_cast<double>(segment->time) / 1e9;
      fromObservedOrigin = q && r;
    } else if (q && r) {
      target = *r + *q + d;
      fromObservedOrigin = true;
      logger_.warning(fmt::format("BDMV segment-direct alignment unavailable, using fallback: target={:.3f}s", *target));
    }
  }
  if (!target) {
    state.startupAudioAlignmentResolved = true;
    logger_.warning("Audio startup alignment disabled: video startup anchor unavailable");
    return;
  }
  state.startupAudioAlignmentBaseTargetPTS = target;
  if (fromObservedOrigin && q && r) {
    logger_.info(fmt::format("Audio startup alignment base target established from observed origin {:.3f}s "
                             "(relative={:.3f}s, domainOffset={:.3f}s, target={:.3f}s, absolute={:.3f}s, "
                             "originVsRequested={:.3f}s)",
                             *q, *r, d, *target, origin - *q + *target, *q - startOffset_));
  } else {
    logger_.info(fmt::format("Audio startup alignment base target established at media PTS={:.3f}s {}", *target,
                             fallback));
  }
}

bool GStreamerTranscodingSession::resolveStartupAudioAlignment(AudioPullLoopState& state, double t, double d,
                                                               GstSample* sample) {
  if (state.startupAudioAlignmentResolved) return false;
  if (!state.startupAudioAlignmentBaseTargetPTS) {
    establishAlignmentTarget(state, sample);
    if (!state.startupAudioAlignmentBaseTargetPTS) return false;
  }
  const double target = *state.startupAudioAlignmentBaseTargetPTS;
  const double wallDelay = startupVideoWallClockAnchor_
                               ? std::chrono::duration<double>(clock_() -
                                                               *startupVideoWallClockAnchor_)
                                     .count()
                               : 0.0;
  if (t + d >= target) {
    const double residual = t - target;
    if (std::abs(residual) > 0.05) {
      logger_.warning(fmt::format("Startup A/V alignment locked with residual delta={:.3f}s (audioPTS={:.3f}s, "
                                  "target={:.3f}s, wallDelaySinceVideoStart={:.3f}s)",
                                  residual, t, target, wallDelay));
    } else {
      logger_.info(fmt::format("Startup A/V alignment locked with residual delta={:.3f}s (wallDelaySinceVideoStart={:.3f}s)",
                               residual, wallDelay));
    }
    const double origin = timelineOriginPositionSeconds_;
    const double videoAnchor = startupVideoAbsoluteAnchorPTS_.value_or(target);
    const double audioAbsolute = startupAudioObservedOriginPTS_ ? origin - *startupAudioObservedOriginPTS_ + t : t;
    logger_.info(fmt::format("Startup anchor summary: videoAnchorPTS={:.3f}s, audioPTS={:.3f}s, audioAbsolute={:.3f}s, "
                             "deltaPTS={:.3f}s, deltaAbsolute={:.3f}s",
                             videoAnchor, t, audioAbsolute, t - videoAnchor, audioAbsolute - videoAnchor));
    logger_.info(fmt::format("Startup drop diagnostics: droppedForVideoKeyframe={}, droppedForAlignment={}, "
                             "stalledForVideoFrontier={}",
                             state.startupAudioDroppedForVideoKeyframe, state.startupAudioDroppedForAlignment,
                             state.startupAudioStalledForVideoFrontier));
    if (startupAudioObservedOriginPTS_) {
      logger_.info(fmt::format("Startup origin diagnostics: requestedStartOffset={:.3f}s, observedOrigin={:.3f}s, "
                               "difference={:.3f}s, videoRelative={:.3f}s",
                               startOffset_, *startupAudioObservedOriginPTS_, *startupAudioObservedOriginPTS_ - startOffset_,
                               startupVideoRelativeOffset_.value_or(0.0)));
    }
    state.startupAudioAlignmentResolved = true;
    return false;
  }
  state.startupAudioDroppedForAlignment += 1;
  const auto count = state.startupAudioDroppedForAlignment;
  if (count == 1 || count % 50 == 0) {
    logger_.warning(fmt::format("Dropping startup audio for A/V alignment (dropped={}, range={:.3f}-{:.3f}s, "
                                "target={:.3f}s, wallDelaySinceVideoStart={:.3f}s)",
                                count, t, t + d, target, wallDelay));
  }
  return true;
}

// ---- Buffer preparation ----------------------------------------------------------------------------

void GStreamerTranscodingSession::detectAudioCapsChanges(AudioPullLoopState& state, GstSample* sample) {
  GstCaps* caps = gst_sample_get_caps(sample);
  if (caps == nullptr) return;
  const std::string text = gst::capsText(caps);
  if (text.empty() || text == state.lastCapsString) return;
  if (!state.lastCapsString.empty()) {
    logger_.warning(fmt::format("CAPS CHANGED at sample #{}! Old: {}, New: {}", state.sampleCount, state.lastCapsString,
                                text));
  }
  state.lastCapsString = text;
  const bool invalid = text.find("channel-mask=(bitmask)0x0000000000000000") != std::string::npos;
  if (invalid != state.audioChannelMaskInvalid) {
    state.audioChannelMaskInvalid = invalid;
    logger_.info(invalid ? "Audio channel mask INVALID (muting)" : "Audio channel mask VALID (unmuting)");
  }
}

void GStreamerTranscodingSession::queryAudioFormatIfNeeded(AudioPullLoopState& state, GstSample* sample) {
  if (state.audioFormatQueried) return;
  state.audioFormatQueried = true;
  GstCaps* caps = gst_sample_get_caps(sample);
  if (caps == nullptr) return;
  logger_.info(fmt::format("Audio caps (full): {}", gst::capsText(caps)));
  logger_.info(fmt::format("  Codec in use: {}", audioCodec_));
  if (gst_caps_get_size(caps) == 0) return;
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  if (const gchar* format = gst_structure_get_string(structure, "format")) {
    const std::string_view f(format);
    logger_.info(fmt::format("Audio format from caps: {}", f));
    if (f.rfind("F32", 0) == 0) {
      state.bytesPerSample = 4;
    } else if (f.rfind("S16", 0) == 0) {
      state.bytesPerSample = 2;
    } else {
      logger_.warning(fmt::format("Unknown audio format: {}, assuming F32LE (4 bytes)", f));
    }
  }
  int value = 0;
  if (gst_structure_get_int(structure, "channels", &value)) {
    state.channels = value;
    logger_.info(fmt::format("Audio channels from caps: {}", value));
  }
  if (gst_structure_get_int(structure, "rate", &value)) {
    state.sampleRateHz = std::max(value, 1);
    logger_.info(fmt::format("Audio sample rate from caps: {}", value));
  }
  if (const gchar* layout = gst_structure_get_string(structure, "layout")) {
    logger_.info(fmt::format("Audio layout from caps: {}", layout));
  }
  state.bytesPerFrame = state.bytesPerSample * state.channels;
  logger_.info(fmt::format("Audio format: {} bytes/sample × {} channels = {} bytes/frame", state.bytesPerSample,
                           state.channels, state.bytesPerFrame));
}

std::optional<std::string> GStreamerTranscodingSession::mapAndSanitizeAudioBuffer(AudioPullLoopState& state,
                                                                                  GstBuffer* buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    logger_.warning("Failed to map audio buffer for reading");
    return std::nullopt;
  }
  if (state.sampleCount <= 2 && gst_buffer_n_memory(buffer) > 1) {
    logger_.warning(fmt::format("Buffer has {} memory blocks (expected 1)", gst_buffer_n_memory(buffer)));
  }
  // An empty buffer may map to a null pointer: it is an empty payload.
  std::string payload = map.data != nullptr ? std::string(reinterpret_cast<const char*>(map.data), map.size) : std::string();
  gst_buffer_unmap(buffer, &map);
  if (state.audioChannelMaskInvalid) {
    std::fill(payload.begin(), payload.end(), '\0');
    return payload;
  }
  const std::size_t samples = payload.size() / 4;
  for (std::size_t i = 0; i < samples; ++i) {
    float value;
    std::memcpy(&value, payload.data() + i * 4, 4);
    const float repaired = std::isnan(value) ? 0.0f : std::clamp(value, -1.0f, 1.0f);
    if (repaired != value || std::isnan(value)) std::memcpy(payload.data() + i * 4, &repaired, 4);
  }
  return payload;
}

double GStreamerTranscodingSession::resolveAudioTimelinePTS(AudioPullLoopState& state, GstBuffer* buffer,
                                                            double expectedDuration) {
  using Mode = AudioPullLoopState::TimelineMode;
  const double raw = rawTimestamp(buffer);
  const double projection = state.audioLastTimelinePTS ? *state.audioLastTimelinePTS + state.audioLastFrameDuration
                                                       : std::max(raw, 0.0);
  if (raw >= 0) {
    double timeline = raw;
    if (state.audioTimelineMode == Mode::frameCount) {
      timeline = projection;
    } else if (state.audioLastRawPTS) {
      const double delta = raw - *state.audioLastRawPTS;
      const double expected = state.audioLastFrameDuration > 0 ? state.audioLastFrameDuration : expectedDuration;
      const double tolerance = std::max(0.5 * expected, 0.01);
      if (delta < -0.001 || std::abs(delta - expected) > tolerance) {
        state.audioTimelineMode = Mode::frameCount;
        logger_.warning(fmt::format("Audio timestamp instability at buffer #{} (rawDelta={:.3f}s, expected={:.3f}s, "
                                    "tolerance={:.3f}s); switching to frame-count timeline",
                                    state.sampleCount, delta, expected, tolerance));
        timeline = projection;
      }
    }
    state.audioLastRawPTS = raw;
    state.audioLastTimelinePTS = timeline;
    state.audioLastFrameDuration = expectedDuration;
    if (!state.startupAudioAlignmentResolved &&
        (!startupAudioObservedOriginPTS_ || raw < *startupAudioObservedOriginPTS_)) {
      startupAudioObservedOriginPTS_ = raw;
    }
    return timeline;
  }
  if (state.audioTimelineMode != Mode::frameCount) {
    state.audioTimelineMode = Mode::frameCount;
    logger_.warning(fmt::format("Audio buffer #{}: missing PTS, switching to frame-count timeline", state.sampleCount));
  }
  state.audioLastTimelinePTS = projection;
  state.audioLastFrameDuration = expectedDuration;
  return projection;
}

// ---- Pacing, coalescing and emission ---------------------------------------------------------------

double GStreamerTranscodingSession::computeAudioPacingWait(AudioPullLoopState& state, double t) {
  const MediaPacer::Decision decision = state.pacer->pace(t, startupVideoWallClockAnchor_);
  if (decision.event == MediaPacer::Event::started) {
    logger_.info(fmt::format("Audio pacing initialized at PTS={:.3f}s (codec={})", t, audioCodec_));
  } else if (decision.event == MediaPacer::Event::burstEnded) {
    logger_.info(fmt::format("Audio startup boost phase completed at relativePTS={:.3f}s after emitting {} sample(s) "
                             "without pacing waits (sharedAnchor={})",
                             decision.relativeSeconds, state.pacer->itemsInBurst(),
                             startupVideoWallClockAnchor_ ? "videoWallClock" : "fallback"));
  }
  return decision.waitSeconds;
}

void GStreamerTranscodingSession::coalesceAudio(AudioPullLoopState& state, std::string payload, double normalized,
                                                std::int64_t frames) {
  const double duration = frames > 0 ? static_cast<double>(frames) / state.sampleRateHz : 0.0;
  if (state.pendingAudioEndPTS &&
      std::abs(normalized - *state.pendingAudioEndPTS) > state.coalescedAudioContinuityTolerance) {
    flushPendingAudioSample(state, "pts_discontinuity");
  }
  if (!state.pendingAudioStartPTS) state.pendingAudioStartPTS = normalized;
  state.pendingAudioPayload += payload;
  state.pendingAudioFrameCount += static_cast<std::int32_t>(frames);
  state.pendingAudioEndPTS = normalized + duration;
  state.coalescedInputBufferCount += 1;
  const double span = std::max(*state.pendingAudioEndPTS - *state.pendingAudioStartPTS, 0.0);
  const bool payloadLimit = state.pendingAudioPayload.size() >= state.coalescedAudioMaxPayloadBytes;
  if (span >= state.coalescedAudioTargetDuration || payloadLimit) {
    flushPendingAudioSample(state, payloadLimit ? "payload_limit" : "duration_target");
  }
}

void GStreamerTranscodingSession::flushPendingAudioSample(AudioPullLoopState& state, std::string_view reason) {
  auto reset = [&] {
    state.pendingAudioPayload.clear();
    state.pendingAudioStartPTS.reset();
    state.pendingAudioEndPTS.reset();
    state.pendingAudioFrameCount = 0;
  };
  if (!state.pendingAudioStartPTS || state.pendingAudioPayload.empty()) {
    reset();
    return;
  }
  state.coalescedAudioFlushCount += 1;
  const double span = state.pendingAudioEndPTS ? std::max(*state.pendingAudioEndPTS - *state.pendingAudioStartPTS, 0.0) : 0.0;
  if (reason != "duration_target" || state.coalescedAudioFlushCount <= 5 || state.coalescedAudioFlushCount % 100 == 0) {
    logger_.debug(fmt::format("Flushing coalesced audio chunk #{}: reason={}, span={:.3f}s, bytes={}, frames={}",
                              state.coalescedAudioFlushCount, reason, span, state.pendingAudioPayload.size(),
                              state.pendingAudioFrameCount));
  }
  state.coalescedTotalBytesEmitted += state.pendingAudioPayload.size();
  state.coalescedTotalDurationEmitted += span;
  emitAudioSample(state, std::move(state.pendingAudioPayload), *state.pendingAudioStartPTS, state.pendingAudioFrameCount);
  reset();
}

void GStreamerTranscodingSession::emitAudioSample(AudioPullLoopState& state, std::string data, double normalizedPTS,
                                                  std::int32_t frameCount) {
  if (audioSampleContinuation_) {
    AudioSampleData message;
    message.set_audio_data(std::move(data));
    message.set_presentation_timestamp(normalizedPTS);
    message.set_sequence_number(audioSequenceNumber_);
    message.set_sample_count(frameCount);
    const YieldResult result = audioSampleContinuation_->yield(std::move(message));
    switch (result.outcome) {
      case YieldOutcome::enqueued:
        state.streamYieldEnqueuedCount += 1;
        state.streamYieldMaxQueueDepth = std::max(state.streamYieldMaxQueueDepth, result.remaining);
        if (state.streamYieldEnqueuedCount == 1 || state.streamYieldEnqueuedCount % 500 == 0) {
          logger_.debug(fmt::format("Audio stream enqueue metrics: enqueued={}, dropped={}, terminated={}, remaining={}, "
                                    "maxDepth={}",
                                    state.streamYieldEnqueuedCount, state.streamYieldDroppedCount,
                                    state.streamYieldTerminatedCount, result.remaining, state.streamYieldMaxQueueDepth));
        }
        break;
      case YieldOutcome::dropped:
        state.streamYieldDroppedCount += 1;
        if (state.streamYieldDroppedCount == 1 || state.streamYieldDroppedCount % 25 == 0) {
          logger_.warning(fmt::format("Audio stream continuation dropped sample(s): dropped={}, enqueued={}, "
                                      "terminated={}, pts={:.3f}s",
                                      state.streamYieldDroppedCount, state.streamYieldEnqueuedCount,
                                      state.streamYieldTerminatedCount, normalizedPTS));
        }
        break;
      case YieldOutcome::terminated:
        state.streamYieldTerminatedCount += 1;
        if (state.streamYieldTerminatedCount == 1 || state.streamYieldTerminatedCount % 10 == 0) {
          logger_.warning(fmt::format("Audio stream continuation terminated while yielding: terminated={}, enqueued={}, "
                                      "dropped={}",
                                      state.streamYieldTerminatedCount, state.streamYieldEnqueuedCount,
                                      state.streamYieldDroppedCount));
        }
        break;
    }
  }
  lastEmittedAudioPTS_ = normalizedPTS;
  audioSequenceNumber_ += 1;
}

// ---- The loop ---------------------------------------------------------------------------------------------

void GStreamerTranscodingSession::pullAudioSamplesLoop(gst::ElementPtr sink) {
  std::unique_lock lock(mutex_);
  if (!sink) {
    logger_.error("No audio appsink available");
    return;
  }
  AudioPullLoopState state;
  state.preferFrameCountTimeline = mediaCompatibilityProfile_ == MediaCompatibilityProfile::legacyAviMpeg4LayerAudio;
  state.shouldGateAudioUntilVideoKeyframe = videoAppSink_ != nullptr;
  state.usesExternalAppSrcTimeline = pipelineOverride_ && pipelineOverride_->includesAppSrc;
  state.startupBoostDurationSeconds =
      std::isnan(startupTransportBoostDurationSeconds_) ? 0.0 : std::max(startupTransportBoostDurationSeconds_, 0.0);
  state.pacer.emplace(state.startupBoostDurationSeconds, clock_);
  state.audioTimelineMode = state.preferFrameCountTimeline ? AudioPullLoopState::TimelineMode::frameCount
                                                           : AudioPullLoopState::TimelineMode::pts;

  if (state.preferFrameCountTimeline) {
    logger_.info(fmt::format("Audio timeline mode selected at startup: frame-count ({}, {}, {})",
                             rawValue(mediaCompatibilityProfile_), sourceContainerFormat_, audioCodec_));
  }
  logger_.info("Starting audio sample pull loop with software pacing");
  logger_.info(fmt::format("Audio packet coalescing enabled: targetDuration={:.3f}s, maxPayload={}KB, "
                           "continuityTolerance={:.3f}s, profile={}",
                           state.coalescedAudioTargetDuration, state.coalescedAudioMaxPayloadBytes / 1024,
                           state.coalescedAudioContinuityTolerance, rawValue(mediaCompatibilityProfile_)));
  if (state.startupBoostDurationSeconds > 0) {
    logger_.info(fmt::format("Audio startup boost phase enabled: duration={:.3f}s", state.startupBoostDurationSeconds));
  }
  if (state.shouldGateAudioUntilVideoKeyframe) {
    logger_.info("Audio startup gate enabled: dropping audio until first video keyframe is established");
  }

  // The audio runs to its own end of stream: the video reaching its end first must not cut off
  // the rest of the audio. A stop or a failure ends it early.
  auto keepGoing = [&] {
    return !cancelRequested_.load() && state_.value == GStreamerTranscodingState::Case::transcoding;
  };
  while (keepGoing()) {
    gst::SamplePtr sample = std::move(state.deferredStartupAudioSample);
    if (!sample) {
      lock.unlock();
      sample.reset(gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), kPullTimeout));
      const bool endOfStream = !sample && gst_app_sink_is_eos(GST_APP_SINK(sink.get()));
      lock.lock();
      if (!keepGoing()) break;
      if (!sample) {
        if (endOfStream) {
          logger_.info(fmt::format("End of audio stream reached after {} samples", state.sampleCount));
          flushPendingAudioSample(state, "eos");
          // Without a video branch the audio's end is the session's end.
          if (!videoAppSink_) {
            if (std::optional<std::string> early = endedEarlyLocked(lastEmittedAudioPTS_)) {
              failExternallyLocked(*early, STREAM_ERROR_FFMPEG_FAILED);
            }
          }
          break;
        }
        continue;
      }
    }
    switch (evaluateAudioGate(state, sample.get())) {
      case AudioGateResult::drop: continue;
      case AudioGateResult::hold:
        state.deferredStartupAudioSample = std::move(sample);
        interruptibleSleep(lock, state.startupAudioFrontierStallSeconds);
        continue;
      case AudioGateResult::pass: break;
    }
    detectAudioCapsChanges(state, sample.get());
    queryAudioFormatIfNeeded(state, sample.get());
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    if (buffer == nullptr) {
      logger_.warning("Audio sample has no buffer");
      continue;
    }
    std::optional<std::string> payload = mapAndSanitizeAudioBuffer(state, buffer);
    if (!payload) continue;
    // A format of zero bytes per frame cannot be divided by: such a buffer carries no frames.
    if (state.bytesPerFrame <= 0) continue;
    const std::int64_t frames = static_cast<std::int64_t>(payload->size()) / state.bytesPerFrame;
    if (frames == 0) continue;
    const double expectedDuration = static_cast<double>(frames) / state.sampleRateHz;
    const double timeline = resolveAudioTimelinePTS(state, buffer, expectedDuration);
    if (resolveStartupAudioAlignment(state, timeline, expectedDuration, sample.get())) continue;
    if (state.sampleCount <= 9) {
      logger_.debug(fmt::format("Audio buffer #{}: raw PTS={:.6f}s, timeline={:.6f}s, frames={}, expected={:.6f}s, mode={}",
                                state.sampleCount, rawTimestamp(buffer), timeline, frames, expectedDuration,
                                state.audioTimelineMode == AudioPullLoopState::TimelineMode::pts ? "pts"
                                                                                                 : "frame-count"));
    }
    const double wait = computeAudioPacingWait(state, timeline);
    if (wait > 0) interruptibleSleep(lock, wait);
    const double normalized = timeline >= 0 ? timeline - state.pacer->firstPTS() : timeline;
    if ((state.sampleCount < 5 || state.sampleCount % 100 == 0) && state.coalescedAudioFlushCount > 0) {
      logger_.info(fmt::format("Audio coalescing stats: inputBuffers={}, emittedPackets={}, mergeRatio={:.1f}:1, "
                               "avgDuration={:.3f}s, avgBytes={}",
                               state.coalescedInputBufferCount, state.coalescedAudioFlushCount,
                               static_cast<double>(state.coalescedInputBufferCount) /
                                   static_cast<double>(state.coalescedAudioFlushCount),
                               state.coalescedTotalDurationEmitted / static_cast<double>(state.coalescedAudioFlushCount),
                               state.coalescedTotalBytesEmitted / state.coalescedAudioFlushCount));
    }
    state.sampleCount += 1;
    coalesceAudio(state, std::move(*payload), normalized, frames);
  }
  state.deferredStartupAudioSample.reset();
  flushPendingAudioSample(state, "loop_end");
  if (audioSampleContinuation_) audioSampleContinuation_->finish();
  logger_.info("Audio sample pull loop ended");
}

}  // namespace marquelle
