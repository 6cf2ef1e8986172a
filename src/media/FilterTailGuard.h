#pragma once

#include <gst/gst.h>

namespace marquelle {

// The 20 Hz high-pass filter of the audio chains (audiowsinclimit) convolves by FFT, and when it
// empties itself it writes only one channel's share of its last samples: the rest of that last
// buffer is whatever the allocator handed out (GStreamer 1.22), heard as full-scale noise or read
// as NaN. It empties itself at the end of the stream, before audio that does not follow on from
// what came before (a discontinuity, the first buffer after a seek) and when the format changes.
//
// guardFilterTails() watches every such filter in `pipeline` and keeps that buffer from going
// downstream:
//  - at the end of the stream, silence is sent in ahead of the end so the real last samples come
//    out as ordinary output, and the output is cut to exactly as many frames as went in;
//  - before a discontinuity or a format change, the filter's last buffer is dropped (after a seek
//    it belongs to the old position; otherwise a few milliseconds at a place the stream breaks).
// It mirrors the filter's own bookkeeping (start time and frames since it last emptied) to know
// which buffer is which. Returns how many filters it watches.
//
// Concurrency: each filter's state has its own mutex, taken by the probes on the filter's pads
// (its streaming thread) and never held while data is pushed.
int guardFilterTails(GstElement* pipeline);

}  // namespace marquelle
