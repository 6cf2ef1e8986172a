#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>

namespace marquelle {

// Gives the frames of a FLAC stream whose first frame is shorter than the rest the times their
// samples have, where GStreamer's FLAC parser (flacparse) puts them.
//
// A FLAC stream of fixed-size blocks numbers its frames, and a frame's first sample is its number
// times the block size. ffmpeg's encoder, fed by a filter graph, writes a first frame of 1,024
// samples and every later one of 4,608 under the same numbering (its decoder plays the samples back
// to back: the first frame's 1,024, then the rest). GStreamer 1.22's parser takes the first frame's
// size for every frame's, so it stamps frame n at n x 1,024 samples: the sound then lasts a fraction
// of its length in every chain that goes by the stamps, and a seek by time lands in the wrong place
// or past the end. The samples of frame n >= 1 begin at first + (n - 1) x block, where `first` is
// frame 0's size and `block` the size of the frames after it.
//
// Watches the FLAC parsers of `pipeline`, those it holds now and those added to it or its bins
// later (decodebin), by a probe on each one's source pad: once frames 0 and 1 have shown a short
// first frame, each frame is stamped by its number, segments are told in the samples' time, and a
// seek asked in the samples' time is asked of the parser in its own. Streams whose frames are all of
// one size (and streams of variable-size blocks, which carry sample numbers) pass untouched.
//
// It also watches libav's FLAC decoders (avdec_flac), whose input it places to the sample from
// frame 0's time (frame n at first + (n - 1) x block samples after it) where a container stamped the
// frames to the millisecond (Matroska): a decoder cuts a seek's first frame at the asked instant by
// the frame's time, and with a time half a millisecond off the sound begins that far into a wave, a
// step the AAC encoder spreads into the frame before it (heard as sound before a start's first
// picture). A frame more than a millisecond from its place keeps its time.
//
// Concurrency: a parser probe's state is shared by the streaming thread and the thread that seeks,
// under a lock; a decoder probe's is touched on its pad's streaming thread only. Each lives as long
// as its probe.
void mendFlacFrameTimes(GstElement* pipeline);

namespace flac {

// What a FLAC frame header tells: whether its blocks are of fixed size (then `number` is the frame's
// number, else its first sample's), the number, and the frame's length in samples.
struct FrameHeader {
  bool fixedBlocks = true;
  std::uint64_t number = 0;
  std::uint32_t samples = 0;
};
std::optional<FrameHeader> frameHeaderOf(const guint8* data, gsize size);

// The two times of a stream whose frame 0 holds `first` samples and every later frame `block`:
// the parser's (frame n at n x first) and the samples' (frame n at first + (n - 1) x block), both
// in samples, each within a frame proportionally.
double samplesTimeOf(double parserSamples, double first, double block);
double parserTimeOf(double samples, double first, double block);

}  // namespace flac

}  // namespace marquelle
