#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace marquelle {

// Watches every FLAC parser (flacparse) and libav FLAC decoder (avdec_flac) the process makes from
// now on, in any pipeline or bin: the sessions' chains, those decodebin builds and the
// discoverer's. Call once, after GStreamer is initialised; later calls do nothing.
//
// What reaches a decoder: frames only. Demuxers and the parser hand the decoder the stream's
// headers in-band ("fLaC", STREAMINFO, and the parser a comment block of its own without the
// header flag), which the decoder already has from its caps. libav takes each for a broken frame
// (an ERROR line and a decoding-error warning for every one), and GStreamer's decoder base keeps
// one that is not flagged as a header in its queue of input frames waiting for output: every later
// frame's output is then stamped with the time of the frame before it, so the second frame lies
// over the first (and is dropped downstream) and all the sound comes one frame early.
//
// Where frames lie: a FLAC stream of fixed-size blocks numbers its frames, and a frame's first
// sample is its number times the block size. ffmpeg's encoder, fed by a filter graph, writes a
// first frame of 1,024 samples and every later one of 4,608 under the same numbering (its decoder
// plays the samples back to back). GStreamer 1.22's parser takes the first frame's size for every
// frame's, so it stamps frame n at n x 1,024 samples. The frames a parser gives are stamped where
// their samples lie (FramePlacer); where frame 0 is short and the parser reads the file's bytes
// itself (a FLAC file), its segments are told in the samples' time and seeks asked in that time
// translated to its own (a demuxer that feeds it, as Matroska's, makes segments and answers seeks in
// its own times, which are the samples'); and, whatever the stream, a frame whose number
// does not follow the one before it (a number that leaps ahead or runs back) is placed by the samples
// before it, and the frames after it go on from there, where the parser would stamp them by their
// numbers: hours ahead, where every sink waits for them, or behind, where they are dropped.
//
// The frames entering a decoder are placed to the sample from frame 0's time the same way where a
// container stamped them to the millisecond (Matroska): a decoder cuts a seek's first frame at the
// asked instant by the frame's time, and with a time half a millisecond off the sound begins that
// far into a wave, a step the AAC encoder spreads into the frame before it. A frame more than a
// millisecond from its place keeps the container's time, and the next is placed by its number.
//
// Concurrency: the watch is a hook run on whichever thread adds an element to a bin; it only adds
// probes. A parser probe's state is shared by the streaming thread and the thread that seeks, under
// a lock; a decoder probe's is touched on its pad's streaming thread only. Each lives as long as its
// probe.
void watchFlacStreams();

namespace flac {

// What a FLAC frame header tells: whether its blocks are of fixed size (then `number` is the frame's
// number, else its first sample's), the number, and the frame's length in samples.
struct FrameHeader {
  bool fixedBlocks = true;
  std::uint64_t number = 0;
  std::uint32_t samples = 0;
};
std::optional<FrameHeader> frameHeaderOf(const guint8* data, gsize size);

// Whether a buffer handed to a decoder is one of the stream's headers rather than a frame: the
// "fLaC" marker (or Ogg's 0x7F "FLAC" mapping header) or one metadata block (STREAMINFO, a comment,
// padding, a seek table, a picture).
bool isStreamHeader(const guint8* data, gsize size);

// Whether a line of GStreamer's debug output is the FLAC parser's complaint about a stream whose
// frames are placed here: GStreamer 1.22's parser warns "Block size is not constant" for every
// frame after a short frame 0 (tens of lines a second, a song's whole length), though such a stream
// is sound and plays whole. Its other complaints (a damaged frame, lost sync) are not this one.
bool isComplaintAboutPlacedFrames(std::string_view category, std::string_view text);

// The two times of a stream whose frame 0 holds `first` samples and every later frame `block`:
// the parser's (frame n at n x first) and the samples' (frame n at first + (n - 1) x block), both
// in samples, each within a frame proportionally.
double samplesTimeOf(double parserSamples, double first, double block);
double parserTimeOf(double samples, double first, double block);

// Where the frames of a stream of fixed-size blocks begin, in samples from frame 0's first: frame 0
// at 0, frame n >= 1 at first + (n - 1) x block, where `first` is frame 0's length and `block` that
// of the frames after it. Frames are given in stream order and play back to back, as a decoder plays
// them: the first (after a start, or after restart(): a new segment, a seek) is placed by its number,
// each later one at the end of the one before, which is its number's place while the numbers follow;
// a frame whose number does not follow (it leaps ahead, runs back or repeats, or frames were lost)
// is placed by the samples before it, and so are those after it. Not thread-safe: its user guards it.
class FramePlacer {
 public:
  // The largest block the stream header gives: the later frames' length until frame 1 tells it.
  void setLargestBlock(std::uint32_t samples);
  void restart() { previous_.reset(); }
  // The frame's place; none when its number is all there is to go by and frame 0's length or the
  // later frames' is not known yet.
  std::optional<std::uint64_t> place(const FrameHeader& header);
  // Whether the frame placed last lies elsewhere than its number says (a break before it).
  bool lastOffItsNumber() const { return offItsNumber_; }
  std::uint32_t first() const { return first_; }
  std::uint32_t block() const { return block_; }

 private:
  std::optional<std::uint64_t> byNumber(std::uint64_t number) const;

  std::uint32_t first_ = 0;
  std::uint32_t block_ = 0;
  bool blockFromFrame_ = false;  // block_ came from frame 1, not the stream header
  struct Placed {
    std::uint64_t number = 0;
    std::uint64_t end = 0;  // the sample after its last
  };
  std::optional<Placed> previous_;
  bool offItsNumber_ = false;
};

}  // namespace flac

}  // namespace marquelle
