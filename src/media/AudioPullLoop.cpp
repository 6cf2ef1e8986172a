/*
 * Pulls decoded audio from an app sink and turns it into client messages, all on the thread that
 * calls run(). A sample passes the host's gate, has its caps and bytes read by the
 * AudioBufferReader, is cut or padded to the start point, waits for its pacing time and then goes
 * out, either joined by the AudioChunker or directly. Both ways meet in deliverMessage(). The
 * order matters: caps before bytes, timeline before pacing, and pacing before the first PTS is
 * read back. The shared sampleCount_ numbers the log lines and limits how many are written.
 */
#include "media/AudioPullLoop.h"

#include <gst/app/gstappsink.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace marquelle {
namespace {

// A pull gives up after this long so that keepGoing() is asked again even when the sink has
// nothing to give.
constexpr GstClockTime kPullTimeout = 100 * GST_MSECOND;

// Nanoseconds to seconds, so 1,500,000,000 becomes 1.5. A buffer without a timestamp gives -1,
// which is why later steps test for values of at least 0 before they shift or normalize a time.
double rawTimestamp(GstBuffer* buffer) {
  return GST_BUFFER_PTS_IS_VALID(buffer) ? static_cast<double>(GST_BUFFER_PTS(buffer)) / 1e9 : -1.0;
}

// NaN needs its own test: std::max(NaN, 0.0) compares false and would hand the NaN back.
double startupBurst(double seconds) { return std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0); }

}  // namespace

// The later members are built from options_, not from the parameter, which has been moved from by
// then. This relies on the class declaring options_ first and burstSeconds_ before pacer_.
AudioPullLoop::AudioPullLoop(Options options)
    : options_(std::move(options)),
      burstSeconds_(startupBurst(options_.burstSeconds)),
      reader_(options_.logger, options_.frameCountTimeline),
      pacer_(burstSeconds_, options_.clock) {}

void AudioPullLoop::logStartup() const {
  const AppLogger& logger = options_.logger;
  const bool chunks = options_.delivery == Delivery::chunks;
  if (options_.frameCountTimeline) {
    logger.info(fmt::format("Audio timeline mode selected at startup: frame-count ({}, {}, {})", options_.profileName,
                            options_.containerName, options_.codecName));
  }
  logger.info("Starting audio sample pull loop with software pacing");
  if (chunks) {
    logger.info(fmt::format("Audio packet coalescing enabled: targetDuration={:.3f}s, maxPayload={}KB, "
                            "continuityTolerance={:.3f}s, profile={}",
                            chunker_.targetSeconds(), chunker_.maxBytes() / 1024, chunker_.continuityTolerance(),
                            options_.profileName));
  }
  if (burstSeconds_ > 0) {
    logger.info(fmt::format("Audio startup boost phase enabled: duration={:.3f}s", burstSeconds_));
  }
  if (options_.gatedByVideo) {
    logger.info("Audio startup gate enabled: dropping audio until first video keyframe is established");
  }
}

// Each turn of the loop handles one sample, either the one held back earlier or a fresh pull. The
// ways out are a stop from the host, the end of the stream and a missing sink; the first two pass
// through the final flush, so audio already joined is still handed over.
void AudioPullLoop::run(Host& host, std::unique_lock<std::mutex>& lock) {
  const AppLogger& logger = options_.logger;
  GstElement* sink = options_.sink.get();
  if (sink == nullptr) {
    logger.error("No audio appsink available");
    return;
  }
  const bool chunks = options_.delivery == Delivery::chunks;
  // Remembered once, because owns_lock() turns false while the loop has released the mutex and
  // could not tell whether to take it again.
  const bool locked = lock.owns_lock();
  logStartup();

  while (host.keepGoing()) {
    // A held-back sample goes first and replaces the pull, so later samples wait in the sink and
    // the order is kept.
    gst::SamplePtr sample = std::move(deferredStartupSample_);
    if (!sample) {
      // The blocking pull runs without the lock, so the session's other operations go on meanwhile.
      if (locked) lock.unlock();
      const auto pullStarted = std::chrono::steady_clock::now();
      sample.reset(gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kPullTimeout));
      const std::chrono::duration<double> pullDuration = std::chrono::steady_clock::now() - pullStarted;
      // A null sample means either a timeout or the end of the stream; only the sink can tell
      // which.
      const bool endOfStream = !sample && gst_app_sink_is_eos(GST_APP_SINK(sink));
      if (locked) lock.lock();
      trackPullTiming(pullDuration.count());
      // The stop may have come while the mutex was free, so the host is asked again before the new
      // sample is used.
      if (!host.keepGoing()) break;
      if (!sample) {
        if (endOfStream) {
          logger.info(fmt::format("End of audio stream reached after {} samples", sampleCount_));
          // Flushed before the host hears of the end, so the last chunk is delivered first. The
          // flush after the loop then finds nothing left.
          flushPending(host, "eos");
          host.endOfStream();
          break;
        }
        // The pause also runs without the mutex, as the pull does, so an idle sink does not block
        // the session.
        if (options_.emptyPullPauseSeconds > 0) {
          if (locked) lock.unlock();
          std::this_thread::sleep_for(std::chrono::duration<double>(options_.emptyPullPauseSeconds));
          if (locked) lock.lock();
        }
        continue;
      }
    }
    // The continue statements in this switch go to the next turn of the while loop; only pass
    // reaches the code below.
    switch (host.gate(sample.get())) {
      case Gate::drop: continue;
      case Gate::hold:
        // The sample is kept whole and shown to the gate again after about a millisecond.
        deferredStartupSample_ = std::move(sample);
        host.sleep(lock, kFrontierStallSeconds);
        continue;
      case Gate::pass: break;
    }
    // Must run before the payload is read, since the caps decide the frame size, the sample rate
    // and whether the audio is muted.
    reader_.observeCaps(sample.get(), sampleCount_, options_.codecName);
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    if (buffer == nullptr) {
      noBufferLines_.spend(logger, [&] { logger.warning("Audio sample has no buffer"); });
      continue;
    }
    std::optional<std::string> payload = reader_.sanitizedPayload(buffer);  // logs a failed map
    if (!payload) continue;
    std::int64_t frames = reader_.frames(payload->size());
    // A chunk of no frames carries nothing; a buffer is passed on as it came.
    if (chunks && frames == 0) continue;
    double expectedDuration = static_cast<double>(frames) / reader_.sampleRate();
    double raw = rawTimestamp(buffer);
    // Chunks need a continuous timeline, so the reader may replace the buffer's own time. Single
    // buffers keep theirs, -1 included.
    double timeline = chunks ? reader_.timelinePTS(buffer, expectedDuration, sampleCount_) : raw;
    if (const double cut = host.alignmentCut(raw, timeline, expectedDuration, sample.get()); cut < 0 && frames > 0) {
      // The sound starts after the point audio starts at: silence fills the time between.
      const auto padFrames = static_cast<std::int64_t>(std::llround(-cut * reader_.sampleRate()));
      // The test for frames above 0 keeps this division valid. For example, a cut of -0.01 s at
      // 48,000 Hz gives 480 frames, and with 8 bytes a frame 3,840 zero bytes go in front.
      const std::size_t frameBytes = payload->size() / static_cast<std::size_t>(frames);
      payload->insert(0, static_cast<std::size_t>(padFrames) * frameBytes, '\0');
      // Taken from the rounded frame count rather than from the cut, so the time moves by exactly
      // the silence inserted.
      const double shift = static_cast<double>(padFrames) / reader_.sampleRate();
      frames += padFrames;
      expectedDuration = static_cast<double>(frames) / reader_.sampleRate();
      timeline -= shift;
      if (raw >= 0) raw = std::max(0.0, raw - shift);
    } else if (cut > 0) {
      // The sound before the point audio starts at goes, to the sample: a decoder's buffer can be
      // a tenth of a second long (FLAC), and kept whole it would start that much before the picture.
      const auto cutFrames =
          static_cast<std::int64_t>(std::llround(std::min(cut * reader_.sampleRate(), static_cast<double>(frames))));
      // The cut was limited to the buffer's length before rounding, so an infinite one ends here
      // and drops the buffer. With 1,024 frames at 48,000 Hz, a cut of 0.02 s removes 960 and
      // keeps 64.
      if (cutFrames >= frames) continue;
      // A cut of less than half a frame rounds to 0 and leaves the buffer as it is.
      if (cutFrames > 0) {
        const std::size_t frameBytes = payload->size() / static_cast<std::size_t>(frames);
        payload->erase(0, static_cast<std::size_t>(cutFrames) * frameBytes);
        const double shift = static_cast<double>(cutFrames) / reader_.sampleRate();
        frames -= cutFrames;
        expectedDuration = static_cast<double>(frames) / reader_.sampleRate();
        timeline += shift;
        // A missing timestamp stays -1; shifting it could make it look like a real time.
        if (raw >= 0) raw += shift;
      }
    }
    if (chunks && sampleCount_ <= 9) {
      logger.debug(
          fmt::format("Audio buffer #{}: raw PTS={:.6f}s, timeline={:.6f}s, frames={}, expected={:.6f}s, mode={}",
                      sampleCount_, raw, timeline, frames, expectedDuration,
                      reader_.timelineMode() == AudioBufferReader::TimelineMode::pts ? "pts" : "frame-count"));
    } else if (!chunks && sampleCount_ < 5) {
      logger.debug(fmt::format("Audio buffer #{}: PTS={:.6f}s, frames={}, expectedDuration={:.6f}s", sampleCount_, raw,
                               frames, expectedDuration));
    }
    // Read now because the buffer belongs to the sample, which is released just below.
    const std::optional<double> bufferDuration =
        GST_BUFFER_DURATION_IS_VALID(buffer) ? std::optional(static_cast<double>(GST_BUFFER_DURATION(buffer)) / 1e9)
                                             : std::nullopt;
    // The payload is a copy: the sample goes back before a pacing wait.
    sample.reset();

    // Has to come before the normalized time is worked out, because pacer_.firstPTS() is read only
    // after the pacer has seen this buffer.
    const double wait = computePacingWait(host, timeline);
    if (wait > 0) {
      host.sleep(lock, wait);
      if (!chunks && !host.keepGoing()) break;
    }
    // Times are sent relative to the first paced one: 12.5 s with a first PTS of 12.0 s goes out
    // as 0.5 s. A negative time is passed on unchanged.
    const double normalized = timeline >= 0 ? timeline - pacer_.firstPTS() : timeline;
    if (chunks) {
      if (sampleCount_ < 5 || sampleCount_ % 100 == 0) {
        const std::optional<TimePoint> start = pacer_.startTime();
        const double sinceStart = start ? std::chrono::duration<double>(options_.clock() - *start).count() : 0.0;
        logger.info(fmt::format("Audio timing #{}: normalizedPTS={:.3f}s, sincePacingStart={:.3f}s, "
                                "timelinePTS={:.3f}s, firstPTS={:.3f}s, bufferDuration={}",
                                sampleCount_, normalized, sinceStart, timeline, pacer_.firstPTS(),
                                bufferDuration ? fmt::format("{:.6f}s", *bufferDuration) : std::string("n/a")));
      }
      // The flush count is the divisor in the averages below, so nothing is logged until a chunk
      // has gone out.
      if ((sampleCount_ < 5 || sampleCount_ % 100 == 0) && coalescedAudioFlushCount_ > 0) {
        logger.info(fmt::format("Audio coalescing stats: inputBuffers={}, emittedPackets={}, mergeRatio={:.1f}:1, "
                                "avgDuration={:.3f}s, avgBytes={}",
                                coalescedInputBufferCount_, coalescedAudioFlushCount_,
                                static_cast<double>(coalescedInputBufferCount_) /
                                    static_cast<double>(coalescedAudioFlushCount_),
                                coalescedTotalDurationEmitted_ / static_cast<double>(coalescedAudioFlushCount_),
                                coalescedTotalBytesEmitted_ / coalescedAudioFlushCount_));
      }
      sampleCount_ += 1;
      // One buffer can complete two chunks, the one before a gap and its own. They are sent in the
      // order they were closed.
      for (AudioChunker::Chunk& chunk : chunker_.add(std::move(*payload), normalized, frames, reader_.sampleRate())) {
        emitChunk(host, std::move(chunk));
      }
      coalescedInputBufferCount_ += 1;
    } else {
      if (sampleCount_ < 5 || sampleCount_ % 500 == 0) {
        const double elapsed =
            pacer_.startTime() ? std::chrono::duration<double>(options_.clock() - pacer_.firstWallTime()).count() : 0.0;
        logger.info(fmt::format("Audio timing #{}: normalizedPTS={:.3f}s, elapsed={:.3f}s", sampleCount_, normalized,
                                elapsed));
      }
      sampleCount_ += 1;
      deliverMessage(host, std::move(*payload), normalized, static_cast<std::int32_t>(frames));
    }
  }
  // A sample still held back is discarded, since the gate never passed it, while audio waiting in
  // the chunker is sent.
  deferredStartupSample_.reset();
  flushPending(host, "loop_end");
  logger.info("Audio sample pull loop ended");
}

// Empty pulls are timed as well, so the average can include full timeouts while the sink is still
// starting up.
void AudioPullLoop::trackPullTiming(double seconds) {
  // Only the first hundred buffers: enough to see a slow start, no line per buffer afterwards.
  if (sampleCount_ > 99) return;
  totalPullSeconds_ += seconds;
  pullCount_ += 1;
  if (pullCount_ % 10 == 0) {
    options_.logger.debug(fmt::format("Audio pull timing: last={:.3f}ms, avg={:.3f}ms, count={}", seconds * 1000.0,
                                      totalPullSeconds_ / static_cast<double>(pullCount_) * 1000.0, pullCount_));
  }
}

// Asks the pacer how long this buffer has to wait and logs two turning points, the start of pacing
// and the end of the burst. The waiting is left to run(), which holds the lock that Host::sleep()
// needs. The anchor is requested anew for each buffer, so one the host gains later reaches the
// pacer too.
double AudioPullLoop::computePacingWait(Host& host, double pts) {
  const bool chunks = options_.delivery == Delivery::chunks;
  const std::optional<TimePoint> anchor = host.pacingAnchor();
  const MediaPacer::Decision decision = pacer_.pace(pts, anchor);
  if (decision.event == MediaPacer::Event::started) {
    if (chunks) {
      options_.logger.info(fmt::format("Audio pacing initialized at PTS={:.3f}s (codec={})", pts, options_.codecName));
    } else {
      options_.logger.info(fmt::format("Audio pacing initialized at PTS={:.3f}s", pts));
    }
  } else if (decision.event == MediaPacer::Event::burstEnded) {
    options_.logger.info(fmt::format("Audio startup boost phase completed at relativePTS={:.3f}s after emitting {} "
                                     "sample(s) without pacing waits (sharedAnchor={})",
                                     decision.relativeSeconds, pacer_.itemsInBurst(),
                                     anchor ? "videoWallClock" : "fallback"));
  }
  return decision.waitSeconds;
}

void AudioPullLoop::emitChunk(Host& host, AudioChunker::Chunk chunk) {
  coalescedAudioFlushCount_ += 1;
  // Reaching the target duration is the ordinary case, logged for the first five chunks and then
  // every hundredth. A chunk closed for another reason, such as a gap, is logged each time.
  if (chunk.reason != "duration_target" || coalescedAudioFlushCount_ <= 5 || coalescedAudioFlushCount_ % 100 == 0) {
    options_.logger.debug(
        fmt::format("Flushing coalesced audio chunk #{}: reason={}, span={:.3f}s, bytes={}, frames={}",
                    coalescedAudioFlushCount_, chunk.reason, chunk.seconds, chunk.payload.size(), chunk.frames));
  }
  // The totals are updated before the payload is moved out in the call below.
  coalescedTotalBytesEmitted_ += chunk.payload.size();
  coalescedTotalDurationEmitted_ += chunk.seconds;
  deliverMessage(host, std::move(chunk.payload), chunk.pts, chunk.frames);
}

// Does nothing when the chunker is empty, which is the case throughout in buffers mode, as only
// chunks mode adds to it.
void AudioPullLoop::flushPending(Host& host, std::string_view reason) {
  if (std::optional<AudioChunker::Chunk> chunk = chunker_.flush(reason)) emitChunk(host, std::move(*chunk));
}

void AudioPullLoop::deliverMessage(Host& host, std::string data, double normalizedPTS, std::int32_t frameCount) {
  AudioSampleData message;
  message.set_audio_data(std::move(data));
  message.set_presentation_timestamp(normalizedPTS);
  message.set_sample_count(frameCount);
  // Without an answer nothing is recorded, so yields_ covers only messages a stream responded to,
  // while sampleCount_ has already counted the buffer.
  if (std::optional<YieldResult> result = host.deliver(std::move(message))) {
    if (auto line = yields_.record(*result, normalizedPTS)) {
      options_.logger.log(line->level, line->text, std::source_location::current());
    }
  }
}

}  // namespace marquelle
