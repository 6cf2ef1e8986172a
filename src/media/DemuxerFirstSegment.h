#pragma once

#include <gst/gst.h>

namespace marquelle {

// Keeps the first segment of every stream a Matroska demuxer gives after its start or a flush.
//
// The demuxer begins its first segment at the first block's time and sends it again with an
// earlier start once an earlier block of another track turns up, so the pictures and sound it
// already sent and the ones after have running times of two different segments. In an
// ffmpeg-made file with AAC the pictures begin 21 ms in (after the AAC priming, which has the
// block at 0): the first picture ran at 0 and the second at 63 ms, and the sound kept its priming.
// With the first segment kept, every buffer of every stream runs from the earliest time the
// demuxer began with: the pictures evenly, and the sound from the same instant as the first
// picture (a decoder clips what lies before its segment, here the priming). A pushed session mends
// the same fault by the first picture's time at its encoder (EncoderInputStart.h); the sessions'
// comments say why the two differ.
//
// Only such moves are held back (a segment that differs from the one before it in its start
// alone, starting earlier, with no flush between): a seek's segment and any other change pass.
// Concurrency: the probes run on the demuxer's streaming threads and the seeking thread; each pad's
// state has its own mutex and lives as long as its probe.
void keepFirstSegments(GstElement* demuxer);

}  // namespace marquelle
