// The audio-only session's pull loop: takes decoded buffers from the app sink and releases them at
// the pace of playback.
#include <gst/app/gstappsink.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "media/AudioPullLoopParts.h"
#include "media/GStreamerAudioSession.h"
#include "media/MediaPacer.h"
#include "media/StreamYieldCounter.h"

namespace marquelle {

void GStreamerAudioSession::interruptibleSleep(std::unique_lock<std::mutex>& lock, double seconds) {
  const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  wake_.wait_for(lock, duration, [&] { return stopping_ || !isRunning_; });
}

void GStreamerAudioSession::pullAudioSamplesLoop() {
  gst::ElementPtr sink;
  {
    std::lock_guard lock(mutex_);
    sink = gst::retain(audioAppSink_.get());
  }
  if (!sink) {
    logger_.error("No audio appsink available");
    return;
  }
  logger_.info("Starting audio sample pull loop with software pacing");
  // No start-up burst: the first timed buffer anchors media time to the wall clock.
  MediaPacer pacer(0, clock_);
  // Reads the output format for the log, and hands out each buffer's samples made safe to send
  // (NaN zeroed, clamped to [-1, 1]).
  AudioBufferReader reader(logger_, false);
  StreamYieldCounter yields("Audio", "sample");
  std::uint64_t delivered = 0;
  bool reachedEnd = false;

  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!isRunning_ || stopping_) break;
    }
    gst::SamplePtr sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 100 * GST_MSECOND));
    if (!sample) {
      if (gst_app_sink_is_eos(GST_APP_SINK(sink.get()))) {
        logger_.info(fmt::format("End of audio stream reached after {} samples", delivered));
        reachedEnd = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    if (buffer == nullptr) {
      logger_.warning("Audio sample has no buffer");
      continue;
    }
    reader.observeCaps(sample.get(), delivered, "decodebin");
    std::optional<std::string> payload = reader.sanitizedPayload(buffer, delivered);  // logs a failed map
    if (!payload) continue;
    std::string bytes = std::move(*payload);
    const double pts = GST_BUFFER_PTS_IS_VALID(buffer) ? static_cast<double>(GST_BUFFER_PTS(buffer)) / 1'000'000'000.0 : -1;
    const auto frames = static_cast<std::int32_t>(bytes.size() / kBytesPerFrame);
    sample.reset();
    if (delivered < 5) {
      logger_.debug(fmt::format("Audio buffer #{}: PTS={:.6f}s, frames={}, expectedDuration={:.6f}s", delivered, pts,
                                frames, frames / static_cast<double>(kSampleRate)));
    }

    double normalized = -1;
    if (pts >= 0) {
      const MediaPacer::Decision decision = pacer.pace(pts);
      if (decision.event == MediaPacer::Event::started) {
        logger_.info(fmt::format("Audio pacing initialized at PTS={:.3f}s", pts));
      }
      normalized = decision.relativeSeconds;
      if (decision.waitSeconds > 0) {
        std::unique_lock lock(mutex_);
        interruptibleSleep(lock, decision.waitSeconds);
        if (!isRunning_ || stopping_) break;
      }
    }
    if (delivered < 5 || delivered % 500 == 0) {
      const double elapsed =
          pacer.startTime() ? std::chrono::duration<double>(clock_() - pacer.firstWallTime()).count() : 0.0;
      logger_.info(fmt::format("Audio timing #{}: normalizedPTS={:.3f}s, elapsed={:.3f}s", delivered, normalized, elapsed));
    }

    std::shared_ptr<BoundedStream<AudioSampleData>> stream;
    AudioSampleData message;
    {
      std::lock_guard lock(mutex_);
      stream = audioSampleContinuation_;
      message.set_sequence_number(audioSequenceNumber_);
      audioSequenceNumber_ += 1;
    }
    delivered += 1;
    if (stream) {
      message.set_audio_data(std::move(bytes));
      message.set_presentation_timestamp(normalized);
      message.set_sample_count(frames);
      // A full stream drops its oldest sample; the counter logs drops now and then.
      if (std::optional<StreamYieldCounter::Line> line = yields.record(stream->yield(std::move(message)), normalized)) {
        logger_.log(line->level, line->text, std::source_location::current());
      }
    }
  }

  std::shared_ptr<BoundedStream<AudioSampleData>> stream;
  {
    std::lock_guard lock(mutex_);
    if (reachedEnd) isRunning_ = false;
    stream = audioSampleContinuation_;
  }
  logger_.info("Audio sample pull loop ended");
  // Last: finishing runs the stream's termination handler, which may release the session.
  if (stream) stream->finish();
}

}  // namespace marquelle
