#pragma once

#include <gst/gst.h>

namespace marquelle {

// Gives each MPEG-1/2 picture that reaches a decoder without a presentation time the time it is
// shown at, so the pictures come out at rising times, as the file shows them.
//
// A program or transport stream stamps a packet, not a picture: a picture that begins inside a
// packet (small pictures share one) has no presentation time of its own, only the decoding time
// the parser counts on. The decoders guess one from its neighbours and get it wrong where
// B-pictures change the order (GStreamer 1.22's libav decoder stamped two pictures of a DVD-like
// file with times of later ones, and so sent one twice and one out of order; libmpeg2's does the
// same elsewhere). A picture's header gives its place in the shown order of its group (the
// temporal reference), so its presentation time is its decoding time moved by its place in the
// shown order less its place in the decoding order, plus the stream's constant delay between the
// two, in pictures: that delay is learnt from the last picture that had both times (1 with
// B-pictures, 0 without). Pictures with a time of their own keep it; none is given before the
// delay is known.
//
// Watches the decoders of `pipeline` (libav's MPEG-1/2 video decoders and libmpeg2's), those it
// holds now and those added to it or its bins later (decodebin), by a probe on each one's sink pad.
// Concurrency: each probe's state is touched only on its pad's streaming thread (buffers and
// flushes) and lives as long as the probe.
void fillMpegPictureTimes(GstElement* pipeline);

}  // namespace marquelle
