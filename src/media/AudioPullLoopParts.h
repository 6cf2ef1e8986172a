#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/AppLogger.h"
#include "logging/LogBudget.h"

namespace marquelle {

// The parts of an audio pull loop that do not depend on what the session does with video: reading
// a decoded buffer's format, making its samples safe to send, giving it a steady timeline, and
// joining buffers into chunks for the wire. Every session kind with an audio pull loop (video
// transcoding, audio-only, Blu-ray) uses them. None is thread-safe: one pull loop owns each.

// Format, sanitising and timeline of decoded interleaved audio buffers.
class AudioBufferReader {
 public:
  enum class TimelineMode { pts, frameCount };

  // `frameCountTimeline`: count frames from the first timestamp rather than trust the buffers'
  // own (sources whose timestamps are known to jitter).
  AudioBufferReader(AppLogger logger, bool frameCountTimeline);

  // Reads the sample format from the first sample's caps and notices later caps changes (an
  // all-zero channel mask mutes the audio until a valid one comes).
  void observeCaps(GstSample* sample, std::uint64_t sampleIndex, std::string_view codecName);
  // The buffer's bytes with NaN samples zeroed and the rest clamped to [-1, 1] (F32); all zeros
  // while muted. None when the buffer cannot be mapped. The first few buffers it reads are
  // described in the log, whatever becomes of them after (a damaged stream's sound is cut buffer
  // after buffer while the pictures wait for a key frame).
  std::optional<std::string> sanitizedPayload(GstBuffer* buffer);
  // Whole frames in `bytes` (0 for a format without frames).
  std::int64_t frames(std::size_t bytes) const { return bytesPerFrame_ > 0 ? static_cast<std::int64_t>(bytes) / bytesPerFrame_ : 0; }
  // The buffer's time on a steady timeline: its own timestamp while those advance as its frames
  // do; from the first jump, missing or backward stamp on, the previous time plus the previous
  // buffer's duration.
  double timelinePTS(GstBuffer* buffer, double expectedDuration, std::uint64_t sampleIndex);

  double sampleRate() const { return sampleRate_; }
  std::int64_t bytesPerFrame() const { return bytesPerFrame_; }
  TimelineMode timelineMode() const { return mode_; }

 private:
  const AppLogger logger_;
  TimelineMode mode_;
  bool formatRead_ = false;
  std::int64_t bytesPerSample_ = 4;
  std::int64_t channels_ = 2;
  std::int64_t bytesPerFrame_ = 8;
  double sampleRate_ = 48'000.0;
  std::string lastCaps_;
  bool muted_ = false;
  std::optional<double> lastTimeline_;
  std::optional<double> lastRaw_;
  double lastFrameDuration_ = 0;
  std::uint64_t buffersRead_ = 0;
  // Lines that can come with any buffer of a damaged stream, each kind within a budget of its own.
  LogBudget unmappedLines_{kPerBufferLines};
  LogBudget capsChangeLines_{kPerBufferLines};
};

// Joins consecutive audio buffers into chunks of at least `targetSeconds` (or `maxBytes`), so the
// wire carries a few messages a second rather than one per decoder buffer. A gap or overlap in
// the timeline beyond `continuityTolerance` closes the chunk before it.
class AudioChunker {
 public:
  struct Chunk {
    std::string payload;
    double pts = 0;
    std::int32_t frames = 0;
    double seconds = 0;
    std::string_view reason;  // "duration_target", "payload_limit", "pts_discontinuity", or the flush's
  };

  explicit AudioChunker(double targetSeconds = 0.2, std::size_t maxBytes = 98'304, double continuityTolerance = 0.003);

  // Adds a buffer of `frames` frames at `pts`; returns the chunks it completed (none, one or two).
  std::vector<Chunk> add(std::string payload, double pts, std::int64_t frames, double sampleRate);
  // The chunk in progress, if any, closed for `reason`.
  std::optional<Chunk> flush(std::string_view reason);

  double targetSeconds() const { return targetSeconds_; }
  std::size_t maxBytes() const { return maxBytes_; }
  double continuityTolerance() const { return continuityTolerance_; }

 private:
  const double targetSeconds_;
  const std::size_t maxBytes_;
  const double continuityTolerance_;
  std::string payload_;
  std::optional<double> start_;
  std::optional<double> end_;
  std::int32_t frames_ = 0;
};

}  // namespace marquelle
