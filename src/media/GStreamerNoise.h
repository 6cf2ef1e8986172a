#pragma once

#include <string_view>

#include <gst/gst.h>

namespace marquelle::gstreamer {

// Whether a line of GStreamer's debug output is one of the lines GStreamer 1.22 writes about a
// state that is normal for our pipelines or for a sound file, which no setting of ours avoids. Each
// is one exact line of one category at one level, so the same element's other lines (and the same
// words at another level) still reach the day log:
// - basesrc "pad not activated yet": a demuxer or type finder asks a file source, while the
//   pipeline goes to PAUSED, whether it can be read at random; the source starts and stops once to
//   find out before its pad is active, finds out, and warns on the way out that the pad was not
//   active. Every file a pipeline or a discovery opens writes it.
// - aggregator "Latency query failed": the transport stream muxer asks for its inputs' latency as
//   soon as it runs, before an encoder in front of it has its format; it asks again with the first
//   data (and the answer only matters to live pipelines, which ours are not).
// - gio_base_sink "ignored SEGMENT event in time format": the segment sink behind hlssink2 only
//   seeks on byte segments, and the transport stream muxer in front of it speaks time, at every
//   segment file.
// - audioencoder "Can't copy metadata because input buffer disappeared": at the end of a stream
//   libav's AAC encoder gives the frames it held back (its priming lead), after the base class has
//   handed on all the sound they came from; they have no metadata to copy, and lose none.
// - qtdemux "failed to find fragment defaults for stream N": the MP4 demuxer looks for fragment
//   defaults for every track it creates, fragmented file or not; a plain MP4 has none to find.
// - qtdemux "unknown QuickTime node type sgpd" and "… sbgp": the sample group boxes that ffmpeg
//   writes for AAC sound (its priming), which the demuxer skips as it should.
// - matroskareadcommon "Unknown CueTrackPositions subelement 0xf0 - ignoring": the cue's relative
//   position (Matroska 4), which ffmpeg writes in every cue point and the reader skips, finding its
//   blocks by the cluster position beside it.
// - default "Failed to typefind for caps: audio/x-dts", an error: the WAV parser asks whether a
//   PCM stream is DTS in disguise (as on some CDs), which a type finder answers for every WAV it
//   reads; an ordinary WAV is not.
// - aiffparse "Ignoring tag NAME" (and the AIFF and AIFF-C format's other chunks the parser does
//   not read: AUTH, "(c) ", ANNO, COMT, MARK, INST, MIDI, AESD, APPL, FVER): a song's name, author,
//   copyright and comment (ffmpeg writes its tags so) and the format's own chunks; its sound is
//   read all the same. Another chunk name still reaches the log.
bool isKnownNoise(std::string_view category, GstDebugLevel level, std::string_view text);

}  // namespace marquelle::gstreamer
