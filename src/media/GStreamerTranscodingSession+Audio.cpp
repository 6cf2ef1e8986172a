#include <gst/app/gstappsink.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "media/GStreamerTranscodingSession.h"

namespace marquelle {

// Working state of one run of the audio pull loop.
struct GStreamerTranscodingSession::AudioPullLoopState {
  bool preferFrameCountTimeline = false;
  bool shouldGateAudioUntilVideoKeyframe = false;
  bool usesExternalAppSrcTimeline = false;
  double startupBoostDurationSeconds = 0;
  double startupAudioVideoLeadTolerance = 0.1;
  double startupAudioFrontierStallSeconds = 0.001;

  std::optional<AudioBufferReader> reader;
  AudioChunker chunker;
  std::uint64_t sampleCount = 0;
  bool startupAudioAlignmentResolved = false;
  std::optional<double> startupAudioAlignmentBaseTargetPTS;
  std::uint64_t startupAudioDroppedForAlignment = 0;
  std::uint64_t startupAudioDroppedForVideoKeyframe = 0;
  std::uint64_t startupAudioStalledForVideoFrontier = 0;
  std::uint64_t coalescedAudioFlushCount = 0;
  std::uint64_t coalescedInputBufferCount = 0;
  std::uint64_t coalescedTotalBytesEmitted = 0;
  double coalescedTotalDurationEmitted = 0;
  gst::SamplePtr deferredStartupAudioSample;
  StreamYieldCounter yields{"Audio", "sample"};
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

void GStreamerTranscodingSession::emitAudioChunk(AudioPullLoopState& state, AudioChunker::Chunk chunk) {
  state.coalescedAudioFlushCount += 1;
  if (chunk.reason != "duration_target" || state.coalescedAudioFlushCount <= 5 || state.coalescedAudioFlushCount % 100 == 0) {
    logger_.debug(fmt::format("Flushing coalesced audio chunk #{}: reason={}, span={:.3f}s, bytes={}, frames={}",
                              state.coalescedAudioFlushCount, chunk.reason, chunk.seconds, chunk.payload.size(),
                              chunk.frames));
  }
  state.coalescedTotalBytesEmitted += chunk.payload.size();
  state.coalescedTotalDurationEmitted += chunk.seconds;
  emitAudioSample(state, std::move(chunk.payload), chunk.pts, chunk.frames);
}

void GStreamerTranscodingSession::flushPendingAudioSample(AudioPullLoopState& state, std::string_view reason) {
  if (std::optional<AudioChunker::Chunk> chunk = state.chunker.flush(reason)) emitAudioChunk(state, std::move(*chunk));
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
    if (auto line = state.yields.record(result, normalizedPTS)) {
      logger_.log(line->level, line->text, std::source_location::current());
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
  state.reader.emplace(logger_, state.preferFrameCountTimeline);

  if (state.preferFrameCountTimeline) {
    logger_.info(fmt::format("Audio timeline mode selected at startup: frame-count ({}, {}, {})",
                             rawValue(mediaCompatibilityProfile_), sourceContainerFormat_, audioCodec_));
  }
  logger_.info("Starting audio sample pull loop with software pacing");
  logger_.info(fmt::format("Audio packet coalescing enabled: targetDuration={:.3f}s, maxPayload={}KB, "
                           "continuityTolerance={:.3f}s, profile={}",
                           state.chunker.targetSeconds(), state.chunker.maxBytes() / 1024,
                           state.chunker.continuityTolerance(), rawValue(mediaCompatibilityProfile_)));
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
    AudioBufferReader& reader = *state.reader;
    reader.observeCaps(sample.get(), state.sampleCount, audioCodec_);
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    if (buffer == nullptr) {
      logger_.warning("Audio sample has no buffer");
      continue;
    }
    std::optional<std::string> payload = reader.sanitizedPayload(buffer, state.sampleCount);
    if (!payload) continue;
    // A format of zero bytes per frame carries no frames.
    const std::int64_t frames = reader.frames(payload->size());
    if (frames == 0) continue;
    const double expectedDuration = static_cast<double>(frames) / reader.sampleRate();
    const double timeline = reader.timelinePTS(buffer, expectedDuration, state.sampleCount);
    if (const double raw = rawTimestamp(buffer); raw >= 0 && !state.startupAudioAlignmentResolved &&
                                                 (!startupAudioObservedOriginPTS_ || raw < *startupAudioObservedOriginPTS_)) {
      startupAudioObservedOriginPTS_ = raw;
    }
    if (resolveStartupAudioAlignment(state, timeline, expectedDuration, sample.get())) continue;
    if (state.sampleCount <= 9) {
      logger_.debug(fmt::format("Audio buffer #{}: raw PTS={:.6f}s, timeline={:.6f}s, frames={}, expected={:.6f}s, mode={}",
                                state.sampleCount, rawTimestamp(buffer), timeline, frames, expectedDuration,
                                reader.timelineMode() == AudioBufferReader::TimelineMode::pts ? "pts" : "frame-count"));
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
    for (AudioChunker::Chunk& chunk : state.chunker.add(std::move(*payload), normalized, frames, reader.sampleRate())) {
      emitAudioChunk(state, std::move(chunk));
    }
    state.coalescedInputBufferCount += 1;
  }
  state.deferredStartupAudioSample.reset();
  flushPendingAudioSample(state, "loop_end");
  if (audioSampleContinuation_) audioSampleContinuation_->finish();
  logger_.info("Audio sample pull loop ended");
}

}  // namespace marquelle
