#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace marquelle {

// How far into its media a demuxer got: the end (presentation time plus duration, in stream time)
// of the furthest buffer any of its output pads pushed, whatever the stream (pictures, sound, text)
// and whether or not anything downstream takes it; and where its media began: the earliest
// presentation time (stream time) of any buffer it pushed.
//
// A session compares its own end with the container's duration to tell a natural end from a file
// cut short. The pictures and sound may end well before the container does (a text track whose
// last cue runs on past them); the demuxer still reads and pushes that cue, so its reach shows the
// file was read to its end.
//
// Watches the pads the demuxer has when made and every pad it adds later, by buffer probes that keep
// the shared figure alive themselves: the object may go before or after the pipeline. Given a bin
// that picks its demuxer itself (decodebin), it watches the bin's pads and the demuxer's.
// Concurrency: the probes run on the demuxer's streaming threads; furthestSeconds() may be read from
// any thread.
class DemuxerReach {
 public:
  explicit DemuxerReach(GstElement* demuxer);

  // Stream time in seconds of the furthest end any output reached; none before the first buffer.
  std::optional<double> furthestSeconds() const;
  // Stream time in seconds of the earliest buffer any output pushed; none before the first buffer.
  // Read before a seek, once every stream has begun, it is where the file's own time begins: MPEG
  // transport and program streams count their stream time from a system clock that starts well
  // before the first picture and sound, as players count from the first of them.
  std::optional<double> earliestSeconds() const;
  // Stream time in seconds where the first of its streams ends, as their segments tell (an MP4's
  // demuxer stops each stream's segment at that stream's own end); none while no segment told an
  // end (most containers' segments run open).
  std::optional<double> soonestEndSeconds() const;

 private:
  struct Shared {
    std::atomic<std::uint64_t> furthestNanoseconds{0};
    std::atomic<std::uint64_t> earliestNanoseconds{UINT64_MAX};
    std::atomic<std::uint64_t> soonestEndNanoseconds{UINT64_MAX};
    std::atomic<bool> any{false};
  };
  static void watchPads(GstElement* demuxer, const std::shared_ptr<Shared>& shared);
  static void watchPad(GstPad* pad, const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
};

// Where a start counts a file of `lengthSeconds` as ended, in seconds from its start as players
// count: its length, or where the first of its streams ends when they all end within
// kStreamsEndTogetherSeconds of each other (an MP4 whose pictures run a frame past its sound): a
// start after that has nothing left of one of its streams to play.
inline constexpr double kStreamsEndTogetherSeconds = 1.0;
double endForStarts(double lengthSeconds, const DemuxerReach& reach);

}  // namespace marquelle
