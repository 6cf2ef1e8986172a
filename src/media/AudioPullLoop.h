#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logging/AppLogger.h"
#include "logging/LogBudget.h"
#include "marquelle.pb.h"
#include "media/AudioPullLoopParts.h"
#include "media/BoundedStream.h"
#include "media/GstHandles.h"
#include "media/MediaPacer.h"
#include "media/StreamYieldCounter.h"

namespace marquelle {

// Takes decoded interleaved PCM out of an app sink and hands it on as the client's audio messages,
// paced to real time: it reads the format, makes the samples safe to send, puts the buffers on a
// timeline, lets its host hold audio back at the start, paces delivery after an optional start-up
// burst and delivers either chunks of about 0.2 s or every buffer as it came. A part every session
// kind with an audio stream runs (video transcoding and Blu-ray through it, audio-only).
//
// The loop owns its working state (format reader, chunker, pacer, counters, a held-back sample);
// what belongs to the session (the stream and its sequence numbers, the start-up gate and the
// alignment with video, what the end of the stream means) it reaches through its Host.
//
// Concurrency: run() blocks its thread until the host says stop or the sink ends. When `lock` owns
// a mutex the loop holds it while it handles a sample and releases it while it waits for the sink
// (at most 100 ms a pull); every Host call is then made with the lock held and Host::sleep() must
// give it up while it waits. A lock without a mutex is left alone: the host's calls lock what they
// need themselves. The object is used by one thread.
class AudioPullLoop {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // How buffers reach the stream.
  enum class Delivery {
    // Joined into chunks of about 0.2 s on one continuous timeline; a pacing sleep cut short still
    // delivers its buffer.
    chunks,
    // One message per buffer, stamped with the buffer's own time (-1 without one); a pacing sleep
    // cut short by a stop ends the loop without delivering.
    buffers,
  };

  // The start-up gate's answer for a sample: deliver it, drop it, or keep it and ask again shortly.
  enum class Gate { pass, drop, hold };

  struct Options {
    gst::ElementPtr sink;  // the app sink of decoded PCM; none: the loop only logs and returns
    AppLogger logger{"AudioPullLoop"};
    MediaClock clock = steadyMediaClock();
    Delivery delivery = Delivery::chunks;
    // Media seconds sent without pacing waits at the start (negative or NaN: none).
    double burstSeconds = 0;
    // Start on the frame-count timeline (sources whose timestamps are known to jitter).
    bool frameCountTimeline = false;
    // The host holds audio back until the video starts (named in the start-up lines).
    bool gatedByVideo = false;
    // Named in the log lines: the decoder in use, and (chunks) the source's profile and container.
    std::string codecName;
    std::string profileName;
    std::string containerName;
    // Pause after a pull that found nothing, before the next one (seconds; 0 for none).
    double emptyPullPauseSeconds = 0;
  };

  // What the loop needs of its session.
  class Host {
   public:
    virtual ~Host() = default;
    // Asked before every pull and after it: false ends the loop.
    virtual bool keepGoing() = 0;
    // Waits up to `seconds` unless the session stops, releasing `lock` (when it owns one) meanwhile.
    virtual void sleep(std::unique_lock<std::mutex>& lock, double seconds) = 0;
    // Start-up gate, asked for every sample before it is read.
    virtual Gate gate(GstSample*) { return Gate::pass; }
    // Start-up alignment: how much of a buffer's head (raw time or -1, its time on the timeline,
    // its duration; seconds) lies before the point audio has to start at and is cut off. 0 keeps
    // it whole; its whole duration (or infinity) drops it; a negative value is silence to put before
    // a buffer that starts after that point.
    virtual double alignmentCut(double, double, double, GstSample*) { return 0; }
    // The wall time the burst's end is measured from, when the session has one.
    virtual std::optional<TimePoint> pacingAnchor() { return std::nullopt; }
    // Hands a message to the audio stream, filling in its sequence number; the stream's answer, or
    // none when the session has no open stream.
    virtual std::optional<YieldResult> deliver(AudioSampleData message) = 0;
    // The sink reached its end (what was pending is delivered already). The loop ends.
    virtual void endOfStream() = 0;
  };

  explicit AudioPullLoop(Options options);

  // Runs the loop; `lock` is held on entry and on return when it owns a mutex.
  void run(Host& host, std::unique_lock<std::mutex>& lock);

  // Buffers that reached delivery, and what became of the messages.
  std::uint64_t buffersDelivered() const { return sampleCount_; }
  const StreamYieldCounter& yields() const { return yields_; }

 private:
  double computePacingWait(Host& host, double pts);
  void trackPullTiming(double seconds);
  void emitChunk(Host& host, AudioChunker::Chunk chunk);
  void flushPending(Host& host, std::string_view reason);
  void deliverMessage(Host& host, std::string data, double normalizedPTS, std::int32_t frameCount);
  void logStartup() const;

  Options options_;
  const double burstSeconds_;
  AudioBufferReader reader_;
  AudioChunker chunker_;
  MediaPacer pacer_;
  StreamYieldCounter yields_{"Audio", "sample"};
  std::uint64_t sampleCount_ = 0;
  // Time spent in the first hundred pulls, for the pull-timing line.
  double totalPullSeconds_ = 0;
  std::uint64_t pullCount_ = 0;
  std::uint64_t coalescedAudioFlushCount_ = 0;
  std::uint64_t coalescedInputBufferCount_ = 0;
  std::uint64_t coalescedTotalBytesEmitted_ = 0;
  double coalescedTotalDurationEmitted_ = 0;
  gst::SamplePtr deferredStartupSample_;
  static constexpr double kFrontierStallSeconds = 0.001;
  // A sample without a buffer can come with every pull of a damaged stream: within the reader's
  // per-buffer budget.
  LogBudget noBufferLines_{kPerBufferLines, options_.clock};
};

}  // namespace marquelle
