#pragma once

#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <optional>

namespace marquelle {

// How far into its media a demuxer got: the end (presentation time plus duration, in stream time)
// of the furthest buffer any of its output pads pushed, whatever the stream (pictures, sound, text)
// and whether or not anything downstream takes it.
//
// A session compares its own end with the container's duration to tell a natural end from a file
// cut short. The pictures and sound may end well before the container does (a text track whose
// last cue runs on past them); the demuxer still reads and pushes that cue, so its reach shows the
// file was read to its end.
//
// Watches the pads the demuxer has when made and every pad it adds later, by buffer probes that keep
// the shared figure alive themselves: the object may go before or after the pipeline.
// Concurrency: the probes run on the demuxer's streaming threads; furthestSeconds() may be read from
// any thread.
class DemuxerReach {
 public:
  explicit DemuxerReach(GstElement* demuxer);

  // Stream time in seconds of the furthest end any output reached; none before the first buffer.
  std::optional<double> furthestSeconds() const;

 private:
  struct Shared {
    std::atomic<std::uint64_t> furthestNanoseconds{0};
    std::atomic<bool> any{false};
  };
  static void watchPad(GstPad* pad, const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace marquelle
