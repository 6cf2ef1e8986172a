#pragma once

#include <gst/gst.h>

#include <memory>
#include <mutex>
#include <optional>

namespace marquelle {

// Where the pictures an encoder encodes begin, in the time of the buffers that reach it: the time
// of the first picture it keeps after the latest flush (a picture that begins before the encoder's
// segment is clipped to the segment's start, one that lies wholly before it is dropped). The sound
// of a Matroska file is decoded from the same demuxer, and its tracks have no offsets of their own,
// so its buffers carry times of the same clock. A segment's stream time cannot stand in for it
// there: the demuxer begins the first segment at the first block's time (as time 0) and moves that
// start back once an earlier block of another track turns up, after the first picture went out
// (an ffmpeg-made file with AAC: the pictures begin 21 ms in, after the AAC priming, so the first
// picture's stream time was 0 and the sound's 21 ms). The HLS session mends that fault where it is
// made instead (DemuxerFirstSegment.h); the sessions' comments say why the two differ.
//
// Concurrency: the probe runs on the encoder's streaming thread; one mutex guards the time (the
// probe keeps the shared state alive until the pad drops it).
class EncoderInputStart {
 public:
  // Watches the encoder's sink pad (none: nothing is watched and no time is ever known).
  explicit EncoderInputStart(GstPad* encoderInput);
  ~EncoderInputStart();
  EncoderInputStart(const EncoderInputStart&) = delete;
  EncoderInputStart& operator=(const EncoderInputStart&) = delete;

  // Seconds; none until a picture was kept after the latest flush.
  std::optional<double> seconds() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::optional<GstClockTime> first;  // guarded
  };
  static GstPadProbeReturn onData(GstPad* pad, GstPadProbeInfo* info, gpointer data);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  GstPad* pad_ = nullptr;  // one reference while watched
  gulong probe_ = 0;
};

}  // namespace marquelle
