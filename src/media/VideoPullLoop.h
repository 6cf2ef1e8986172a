#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "logging/AppLogger.h"
#include "logging/LogBudget.h"
#include "marquelle.pb.h"
#include "media/BoundedStream.h"
#include "media/GstHandles.h"
#include "media/MediaPacer.h"
#include "media/NalUnits.h"
#include "media/RealtimeProgressMonitor.h"
#include "media/StreamInitializationBuilder.h"
#include "media/StreamYieldCounter.h"

namespace marquelle {

// Takes encoded pictures (H.264 or HEVC access units in Annex-B form) out of an app sink and turns
// them into the frames a client plays: it announces the stream once with its parameter sets,
// rewrites every access unit with length prefixes (parameter sets left out), tells keyframes from
// delta frames, lets its host drop what must not be shown at the start, paces delivery to real time
// after a start-up burst and judges whether the source keeps up with real time. A part every session
// kind that sends encoded video runs (video transcoding, and Blu-ray through it).
//
// The loop owns its working state (counters, the pacer, the real-time monitor, the parameter-set
// collector, the timestamp repair); what belongs to the session (its streams, the sequence numbers,
// the start-up gates and the anchors audio is aligned with, the end-of-stream and failure rules)
// it reaches through its Host.
//
// Concurrency: run() blocks its thread until the host says stop, the sink ends or the source falls
// behind real time. It holds the caller's `lock` while it handles a sample and releases it while it
// waits for the sink (at most 100 ms a pull), so the session's other operations interleave between
// samples; every Host call is made with the lock held, and Host::sleep() must give it up while it
// waits. The object is used by one thread.
class VideoPullLoop {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Options {
    gst::ElementPtr sink;  // the app sink of encoded pictures; none: the loop only logs and returns
    AppLogger logger{"VideoPullLoop"};
    MediaClock clock = steadyMediaClock();
    // Media seconds sent without pacing waits at the start (negative or NaN: none).
    double burstSeconds = 0;
    // The encoder's output: HEVC, else H.264.
    bool hevcOutput = true;
    // The session's codec preference, named in the line logged while parameter sets are missing.
    int codecPreference = 0;
  };

  // What the loop needs of its session.
  class Host {
   public:
    virtual ~Host() = default;
    // Asked before every pull and after it: false ends the loop.
    virtual bool keepGoing() = 0;
    // Waits up to `seconds` unless the session stops, releasing `lock` meanwhile.
    virtual void sleep(std::unique_lock<std::mutex>& lock, double seconds) = 0;
    // The file's length in seconds for the stream initialization (0 when unknown).
    virtual double duration() = 0;
    // Pipeline position in seconds and a one-line summary of element states, for the line logged
    // while the sink stays empty.
    virtual double position() = 0;
    virtual std::string stateSummary() = 0;
    // The parameter sets are complete: announce the stream (once per run).
    virtual void announce(const StreamInitialization& initialization) = 0;
    // Start-up gates: true drops a frame (raw PTS in seconds) before it is paced.
    virtual bool dropAtStartup(double pts, FrameType frameType) = 0;
    // A frame passed the gates (raw PTS, its sample and buffer): record the start-up anchors.
    virtual void frameAdmitted(double pts, GstSample* sample, GstBuffer* buffer) = 0;
    // Pacing started with the frame at `pts`: `wallAnchor` is when it went out, `segmentStreamTime`
    // its stream time from its segment when that converts.
    virtual void pacingStarted(TimePoint wallAnchor, std::optional<double> segmentStreamTime) = 0;
    // Hands a frame to the video stream, filling in its sequence number; the stream's answer, or none
    // when the session has no open stream.
    virtual std::optional<YieldResult> deliver(VideoFrameData frame) = 0;
    // The source fell behind real time: fail the session and end its streams. The loop ends.
    virtual void fellBehind(const RealtimeProgressMonitor::Shortfall& shortfall, double normalizedPTS,
                            std::uint64_t framesDelivered) = 0;
    // The sink reached its end: end the session's video as a natural end or a failure. The loop ends.
    virtual void endOfStream(std::uint64_t framesDelivered) = 0;
  };

  explicit VideoPullLoop(Options options);

  // Runs the loop; `lock` is held on entry and on return.
  void run(Host& host, std::unique_lock<std::mutex>& lock);

  // What one run did, for the host and tests.
  std::uint64_t framesDelivered() const { return sampleCount_; }
  const StreamYieldCounter& yields() const { return yields_; }

  // A buffer's presentation time in seconds. A buffer without one gets the last time seen plus the
  // frame duration learned from the first two timestamps (the same estimate for every buffer of a
  // run without timestamps); none when neither is known.
  std::optional<double> resolvePTS(GstBuffer* buffer);

 private:
  // True when the loop must end after an empty pull.
  bool handleEmptyPull(Host& host, GstElement* sink);
  // True when the frame may go on (the stream is announced).
  bool ensureStreamInitialization(Host& host, GstSample* sample);
  double computePacingWait(Host& host, double pts, GstSample* sample, GstBuffer* buffer);
  void emitFrame(Host& host, std::string avccData, FrameType frameType, double normalizedPTS, double pts,
                 double elapsed);
  nal::CodecTag codecTag() const;

  Options options_;
  const double burstSeconds_;
  std::uint64_t parameterSetWaitCount_ = 0;
  std::uint64_t sampleCount_ = 0;
  std::uint64_t nilPullCount_ = 0;
  static constexpr std::uint64_t kNilPullLogInterval = 50;
  StreamYieldCounter yields_{"Video", "frame"};
  MediaPacer pacer_;
  RealtimeProgressMonitor realtime_;
  StreamInitializationBuilder initialization_;
  std::optional<int> announcedCodec_;  // VideoCodec of the announced stream
  double lastValidPTS_ = 0;
  std::optional<double> expectedFrameDuration_;
  // Lines that can come with any picture of a damaged stream (or one that never brings its
  // parameter sets), each kind within a budget of its own on the loop's clock, as the sound
  // reader's are.
  LogBudget noBufferLines_{kPerBufferLines, options_.clock};
  LogBudget unmappedLines_{kPerBufferLines, options_.clock};
  LogBudget noCapsLines_{kPerBufferLines, options_.clock};
  LogBudget parameterSetLines_{kPerBufferLines, options_.clock};
};

}  // namespace marquelle
