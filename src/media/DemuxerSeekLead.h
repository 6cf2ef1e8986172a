#pragma once

#include <gst/gst.h>

#include <optional>
#include <string_view>

namespace marquelle {

class DemuxerReach;

// How much earlier than the instant a start is to land at a demuxer is asked to seek. A program
// stream demuxer finds a position by the system clock of the pack headers, which muxers run ahead
// of the pictures' and sound's own times (ffmpeg's VOB and DVD muxers by half a second, DVD
// authoring tools by up to a second), and its streams begin at the first key frame after the byte it
// found: asked for an instant, it lands up to a second or two after it. Asked this much earlier, it
// lands before the instant, and its segments are then made to begin at the instant
// (startDemuxedSegmentsAt). Other demuxers find a position by the times of the streams themselves:
// none. By the container as the probe names it.
inline constexpr double kProgramStreamSeekLeadSeconds = 3.0;
inline double seekLeadSeconds(std::string_view containerFormat) {
  return containerFormat == "mpeg-ps" ? kProgramStreamSeekLeadSeconds : 0.0;
}

// Makes the first segment each output of the demuxer sends after the next flush (the seek's) begin
// no earlier than `startAt` (nanoseconds of stream time), as an accurate seek's segments begin: the decoders then
// decode from the key frame the demuxer landed on and give nothing before the instant, and every
// element after them counts running time from it. `demuxer` is the demuxer or a bin that picked one
// (decodebin), where the first demuxer inside is meant; nothing happens when there is none. Call it
// before the seek.
void startDemuxedSegmentsAt(GstElement* demuxer, gint64 startAt);

// An offset (seconds from the file's start, as players count it) in the demuxer's stream time: moved
// by where its streams began (DemuxerReach::earliestSeconds), which is not yet known before its
// first buffer (then, and for an earlier one, the offset stands as it is).
double offsetInDemuxerStreamTime(double offsetSeconds, const DemuxerReach& reach);

// An accurate seek to `startSeconds` of stream time asked `leadSeconds` earlier (seekLeadSeconds):
// `startAt`, the instant in nanoseconds, and `position`, what the seek asks for (the instant less the
// lead, no earlier than 0).
struct LeadSeek {
  gint64 startAt = 0;
  gint64 position = 0;
};

// Sends `seek` (taken) once to the demuxer named "demux" in `pipeline`: a demuxer handles it itself;
// a bin that picked its demuxer (decodebin) would pass an upstream event out through each of its
// source pads, and a demuxer that does not know the copies for one seek seeks once for each, so it
// goes in through one of them, up to the demuxer inside. To the pipeline when it has no such
// element. Whether the seek was taken.
bool sendSeekToDemuxer(GstElement* pipeline, GstEvent* seek);

// Readies `pipeline` for that seek: with a lead, the demuxer named "demux" in it has its segments
// begin at the instant (startDemuxedSegmentsAt). None, and nothing readied, for an instant that is
// not a finite number or does not fit (exactSeekPosition). Call it before the seek.
std::optional<LeadSeek> armSeekLead(GstElement* pipeline, double leadSeconds, double startSeconds);

}  // namespace marquelle
