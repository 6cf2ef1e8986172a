/*
 * Turns raw decoder buffers into samples with a known format and a steady time, then joins them
 * into larger chunks. The AudioBufferReader learns the format from the caps, copies and repairs
 * the bytes, and picks each buffer's time from its own stamp or from the running frame count. The
 * AudioChunker takes those payloads and times and closes a chunk on a gap, a size limit or a
 * target duration. Both carry state from one buffer to the next, so buffers must come in stream
 * order, with observeCaps() called before the bytes are read.
 */
#include "media/AudioPullLoopParts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/GstHandles.h"

namespace marquelle {
namespace {
// Seconds, or -1 for a buffer without a timestamp; timelinePTS() treats a negative value as
// missing.
double rawTimestamp(GstBuffer* buffer) {
  return GST_BUFFER_PTS_IS_VALID(buffer) ? static_cast<double>(GST_BUFFER_PTS(buffer)) / 1e9 : -1.0;
}
}  // namespace

// ---- AudioBufferReader ------------------------------------------------------------------------------

AudioBufferReader::AudioBufferReader(AppLogger logger, bool frameCountTimeline)
    : logger_(std::move(logger)), mode_(frameCountTimeline ? TimelineMode::frameCount : TimelineMode::pts) {}

// Works in two parts. The caps text is compared for every sample to report changes and switch
// muting, while the format fields are filled once, from the first caps seen.
void AudioBufferReader::observeCaps(GstSample* sample, std::uint64_t sampleIndex, std::string_view codecName) {
  GstCaps* caps = gst_sample_get_caps(sample);
  if (caps == nullptr) return;
  const std::string text = gst::capsText(caps);
  // Comparing the text means the mask search below runs only when the caps differ from the last
  // ones.
  if (!text.empty() && text != lastCaps_) {
    if (!lastCaps_.empty()) {
      capsChangeLines_.spend(logger_, [&] {
        logger_.warning(fmt::format("CAPS CHANGED at sample #{}! Old: {}, New: {}", sampleIndex, lastCaps_, text));
      });
    }
    lastCaps_ = text;
    const bool invalid = text.find("channel-mask=(bitmask)0x0000000000000000") != std::string::npos;
    if (invalid != muted_) {
      muted_ = invalid;
      logger_.info(invalid ? "Audio channel mask INVALID (muting)" : "Audio channel mask VALID (unmuting)");
    }
  }
  if (formatRead_) return;
  formatRead_ = true;
  logger_.info(fmt::format("Audio caps (full): {}", text));
  logger_.info(fmt::format("  Codec in use: {}", codecName));
  // With no structure to read, the defaults stay: 4 bytes a sample, 2 channels and 48,000 Hz.
  if (gst_caps_get_size(caps) == 0) return;
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  if (const gchar* format = gst_structure_get_string(structure, "format")) {
    const std::string_view f(format);
    logger_.info(fmt::format("Audio format from caps: {}", f));
    // Only the start of the name is compared, so the byte order that follows, as in F32LE, does
    // not matter here.
    if (f.rfind("F32", 0) == 0) {
      bytesPerSample_ = 4;
    } else if (f.rfind("S16", 0) == 0) {
      bytesPerSample_ = 2;
    } else {
      logger_.warning(fmt::format("Unknown audio format: {}, assuming F32LE (4 bytes)", f));
    }
  }
  int value = 0;
  if (gst_structure_get_int(structure, "channels", &value)) {
    channels_ = value;
    logger_.info(fmt::format("Audio channels from caps: {}", value));
  }
  if (gst_structure_get_int(structure, "rate", &value)) {
    // Kept at 1 or more because frame counts are divided by the rate to get durations.
    sampleRate_ = std::max(value, 1);
    logger_.info(fmt::format("Audio sample rate from caps: {}", value));
  }
  if (const gchar* layout = gst_structure_get_string(structure, "layout")) {
    logger_.info(fmt::format("Audio layout from caps: {}", layout));
  }
  // Two-byte samples in 2 channels give 4 bytes a frame, four-byte samples in 6 channels give 24.
  // With 0 channels the result is 0, and frames() then reports no frames.
  bytesPerFrame_ = bytesPerSample_ * channels_;
  logger_.info(fmt::format("Audio format: {} bytes/sample × {} channels = {} bytes/frame at {} Hz", bytesPerSample_,
                           channels_, bytesPerFrame_, sampleRate_));
}

std::optional<std::string> AudioBufferReader::sanitizedPayload(GstBuffer* buffer) {
  const std::uint64_t sampleIndex = buffersRead_++;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    unmappedLines_.spend(logger_, [&] { logger_.warning("Failed to map audio buffer for reading"); });
    return std::nullopt;
  }
  const gsize bufferSize = gst_buffer_get_size(buffer);
  if (sampleIndex <= 2) {
    logger_.debug(fmt::format("Audio buffer #{}: size={}, mapped={}, flags=0x{:x}", sampleIndex, bufferSize, map.size,
                              static_cast<unsigned>(GST_BUFFER_FLAGS(buffer))));
    if (gst_buffer_n_memory(buffer) > 1) {
      logger_.warning(fmt::format("Buffer has {} memory blocks (expected 1)", gst_buffer_n_memory(buffer)));
    }
    logger_.debug(fmt::format("Buffer data verification: gst_buffer_get_size={}, map.size={}, match={}", bufferSize,
                              map.size, bufferSize == map.size));
  }
  // An empty buffer may map to a null pointer: it is an empty payload.
  std::string payload = map.data != nullptr ? std::string(reinterpret_cast<const char*>(map.data), map.size) : std::string();
  // The bytes have been copied, so the buffer can be unmapped before they are changed; the
  // decoder's own memory stays as it was.
  gst_buffer_unmap(buffer, &map);
  if (sampleIndex <= 2) {
    logger_.debug(fmt::format("Data object: count={}, matchesMapped={}", payload.size(), payload.size() == map.size));
  }
  if (muted_) {
    // The length is kept, so a muted buffer still counts the same frames and the timeline moves on
    // as usual.
    std::fill(payload.begin(), payload.end(), '\0');
    return payload;
  }
  const std::size_t samples = payload.size() / 4;
  for (std::size_t i = 0; i < samples; ++i) {
    float value;
    // Copied through a local float because the string's bytes carry no promise of float alignment.
    std::memcpy(&value, payload.data() + i * 4, 4);
    // std::clamp would return a NaN unchanged, as its comparisons are all false, so NaN is
    // replaced first.
    const float repaired = std::isnan(value) ? 0.0f : std::clamp(value, -1.0f, 1.0f);
    if (repaired != value || std::isnan(value)) std::memcpy(payload.data() + i * 4, &repaired, 4);
  }
  return payload;
}

// Picks between the buffer's own time and a projection, which is the last time plus the last
// duration. After 1.000 s with 0.020 s of audio the projection is 1.020 s. Once the mode is
// frameCount, nothing here sets it back.
double AudioBufferReader::timelinePTS(GstBuffer* buffer, double expectedDuration, std::uint64_t sampleIndex) {
  const double raw = rawTimestamp(buffer);
  // The very first buffer has nothing to project from, so it starts at its own stamp, or at 0
  // without one.
  const double projection = lastTimeline_ ? *lastTimeline_ + lastFrameDuration_ : std::max(raw, 0.0);
  double timeline = projection;
  if (raw >= 0) {
    timeline = raw;
    if (mode_ == TimelineMode::frameCount) {
      timeline = projection;
    } else if (lastRaw_) {
      const double delta = raw - *lastRaw_;
      // The step between two stamps spans the earlier buffer, so that one's duration is the
      // measure.
      const double expected = lastFrameDuration_ > 0 ? lastFrameDuration_ : expectedDuration;
      const double tolerance = std::max(0.5 * expected, 0.01);
      // At 1,024 frames and 48,000 Hz about 0.0213 s is expected, with a tolerance of about 0.0107
      // s, so a step of 0.040 s switches the mode. The separate backward test matters for short
      // buffers: with 0.005 s expected, a step of -0.003 s would still lie within the 0.01 s
      // minimum tolerance.
      if (delta < -0.001 || std::abs(delta - expected) > tolerance) {
        mode_ = TimelineMode::frameCount;
        logger_.warning(fmt::format("Audio timestamp instability at buffer #{} (rawDelta={:.3f}s, expected={:.3f}s, "
                                    "tolerance={:.3f}s); switching to frame-count timeline",
                                    sampleIndex, delta, expected, tolerance));
        timeline = projection;
      }
    }
    lastRaw_ = raw;
  } else if (mode_ != TimelineMode::frameCount) {
    mode_ = TimelineMode::frameCount;
    logger_.warning(fmt::format("Audio buffer #{}: missing PTS, switching to frame-count timeline", sampleIndex));
  }
  // The full duration is stored even if the caller trims the buffer afterwards, so the next
  // projection still starts at its true end.
  lastTimeline_ = timeline;
  lastFrameDuration_ = expectedDuration;
  return timeline;
}

// ---- AudioChunker -------------------------------------------------------------------------------------

AudioChunker::AudioChunker(double targetSeconds, std::size_t maxBytes, double continuityTolerance)
    : targetSeconds_(targetSeconds), maxBytes_(maxBytes), continuityTolerance_(continuityTolerance) {}

// With 1,024-frame buffers at 48,000 Hz, nine span 0.192 s and the tenth reaches 0.213 s, which
// closes a 0.2 s chunk. At 24 bytes a frame, the fourth buffer already reaches the 98,304-byte
// limit.
std::vector<AudioChunker::Chunk> AudioChunker::add(std::string payload, double pts, std::int64_t frames,
                                                   double sampleRate) {
  std::vector<Chunk> done;
  const double duration = frames > 0 && sampleRate > 0 ? static_cast<double>(frames) / sampleRate : 0.0;
  // Checked before the new buffer is appended, so the old chunk closes without it. With the
  // default tolerance and an end at 1.000 s, a buffer at 1.002 s is joined and one at 1.005 s
  // starts a new chunk.
  if (end_ && std::abs(pts - *end_) > continuityTolerance_) {
    if (auto chunk = flush("pts_discontinuity")) done.push_back(std::move(*chunk));
  }
  if (!start_) start_ = pts;
  payload_ += payload;
  frames_ += static_cast<std::int32_t>(frames);
  // Set from the newest buffer's own time, not by adding up durations, so small offsets within the
  // tolerance do not build up.
  end_ = pts + duration;
  const double span = std::max(*end_ - *start_, 0.0);
  const bool full = payload_.size() >= maxBytes_;
  if (span >= targetSeconds_ || full) {
    if (auto chunk = flush(full ? "payload_limit" : "duration_target")) done.push_back(std::move(*chunk));
  }
  return done;
}

std::optional<AudioChunker::Chunk> AudioChunker::flush(std::string_view reason) {
  std::optional<Chunk> chunk;
  if (start_ && !payload_.empty()) {
    // The chunk keeps only a view of the reason, so the text must outlive it; the calls in the
    // loop and in add() pass string literals.
    chunk = Chunk{std::move(payload_), *start_, frames_, end_ ? std::max(*end_ - *start_, 0.0) : 0.0, reason};
  }
  // The moved-from string has no guaranteed content, so it is cleared explicitly. Resetting the
  // end as well means the next buffer starts a chunk without a gap check.
  payload_.clear();
  start_.reset();
  end_.reset();
  frames_ = 0;
  return chunk;
}

}  // namespace marquelle
