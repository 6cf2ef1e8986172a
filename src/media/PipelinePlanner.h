#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/GStreamerTranscodingTypes.h"

namespace marquelle {

// Thread counts a session's video encoder and decoder run with (never 0: "automatic" lets every
// session take every core, and many sessions then fight over them).
struct CodecThreadCounts {
  int encoder = 2;
  int decoder = 2;
  // Colour conversion and scaling of the decoded pictures (videoconvert, videoscale): single-threaded
  // they are the slowest step for 10-bit, 4:2:2 and 4:4:4 sources and for 4K pictures.
  int converter = 1;
};
// Counts for a session on a machine of `cores` cores. Every session gets the same, whenever it
// starts and however many run beside it: the system's scheduler then shares the cores out evenly
// among all running sessions as they come and go, where counts fixed from the sessions running at
// a start would leave the first sessions of a batch with twice the threads of the later ones.
CodecThreadCounts codecThreadCountsFor(unsigned cores);
// The counts for a source's pictures: pictures larger than 1080p (4K is four times the pixels) get
// twice the decoder and converter threads, so that one session of a 4K film keeps real time.
CodecThreadCounts threadCountsForPicture(CodecThreadCounts counts, std::int64_t width, std::int64_t height);
// The counts for a source by what its pictures cost to decode and convert: pictures larger than
// 1080p, of more than 8 bits, or of an intra-only codec (ProRes: every picture a large key frame,
// 10-bit 4:2:2 at the least) get twice the decoder and converter threads; each alone makes a
// picture cost about twice an 8-bit H.264 one of 1080p. The costs do not compound: a 4K 10-bit
// film gets twice the threads, as a 4K 8-bit one does.
CodecThreadCounts threadCountsForSource(CodecThreadCounts counts, const DetectedMediaFormat& format);

// What a client asked of a transcoding, as the planner needs it.
struct PipelineRequest {
  std::int32_t videoTrackIndex = 0;
  std::int32_t audioTrackIndex = 0;
  std::int32_t subtitleTrackIndex = -1;  // a bitmap track burned into the picture; -1 for none
  std::vector<std::int32_t> textSubtitleTrackIndices;  // text tracks handed to the client
  int codecPreference = 0;                              // CodecPreference
  std::int64_t targetBitrate = 0;                       // bit/s; 0 for the default
  std::int64_t outputWidth = 1920;
  std::int64_t outputHeight = 1080;
  CodecThreadCounts threads;
};

// What the planner may ask of the machine: which element factories exist and an encoder's
// bitrate range. The default reads GStreamer's registry; tests give a fixed one.
struct PlannerEnvironment {
  std::function<bool(std::string_view factory)> hasElement;
  std::function<std::pair<std::uint64_t, std::uint64_t>(std::string_view factory)> encoderBitrateRange;
  static PlannerEnvironment registry();
};

struct ScaledDimensions {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool needsScaling = false;
};

// A planned pipeline: its description, the choices made on the way and the lines that explain
// them (the session logs them; the planner itself writes nothing anywhere).
struct PipelinePlan {
  PipelineDescription description;
  int codecPreference = 0;           // the output codec actually produced
  std::string videoEncoderFactory;   // "x264enc" or "x265enc"
  std::uint64_t encoderBitrateKbps = 0;
  ScaledDimensions scaled;
  std::vector<LogNote> notes;  // in the order the choices were made, the summary last
};

// Probe result + request → pipeline. Pure: no GStreamer state is read or changed beyond what
// `environment` answers, element ranks included (those are chosen once at start-up).
PipelinePlan planPipeline(const DetectedMediaFormat& format, const PipelineRequest& request,
                          const PlannerEnvironment& environment = PlannerEnvironment::registry());

// The parts, for the session kinds that build their own descriptions. Those that take `notes`
// append the line that explains their choice when it is given.
namespace planner {
std::string demuxerFor(const std::string& containerFormat, const std::string& containerMediaType,
                       const PlannerEnvironment& environment, std::vector<LogNote>* notes = nullptr);
// Parser and decoder of a video codec ("decodebin" when there is no better choice).
std::string videoDecoderFor(const std::string& videoCodec, const PlannerEnvironment& environment,
                            std::vector<LogNote>* notes = nullptr);
// `decoder` with a fixed number of threads for the libav decoder in it that takes one (the others
// decode on one thread; "automatic" lets every session take every core).
std::string withDecoderThreads(std::string decoder, int threads);
// Codecs whose every picture is a key frame, coded at a high rate (ProRes, DNxHD).
bool isIntraOnlyCodec(const std::string& videoCodec);
// Caps that admit a codec's stream on a link (for demuxers whose pads carry no track number).
std::string videoCapsFilterFor(const std::string& videoCodec);
std::string audioCapsFilterFor(const std::string& audioCodec);
// 4:2:0 pictures have no odd side (x264 refuses to start on one): the side a picture of `pixels`
// is sent with, an odd one losing its last column or row, never less than 2. Pushed and HLS
// pictures alike, and what their start answers give.
std::int64_t evenPictureSide(std::int64_t pixels);
// The step ("videocrop right=1 bottom=0 ") by which a picture of `width` x `height` (square pixels as
// stored) loses its odd last column or row where it is sent one pixel short of it on that side:
// the rest of the picture stays as it is, not scaled by a pixel and given a black border to keep
// its shape. Empty where no side is cut so.
std::string oddEdgeCrop(std::int64_t width, std::int64_t height, std::int64_t sentWidth, std::int64_t sentHeight);
// The size pictures are sent at by a chain that scales them to the size a client asked for (HLS,
// disc): each side even (evenPictureSide). What those starts answer.
ScaledDimensions askedPictureSize(std::int64_t width, std::int64_t height);
// The same for HLS, whose pictures are never larger than the source's upright picture
// (`sourceWidth` x `sourceHeight`, a side of 0 when unknown): each asked side is held to the
// source's, so a wild size costs no more than the source (an encoder at 8K for a 720p film takes
// a minute to write its first segment) and the answer gives what is sent.
ScaledDimensions hlsPictureSize(std::int64_t width, std::int64_t height, std::int64_t sourceWidth,
                                std::int64_t sourceHeight);
// The step ("! queue ... ! videoscale ... ! video/x-raw,width=...") that scales decoded pictures to
// `width` x `height` with square pixels: behind a queue of two decoded pictures, each converted to
// 8-bit 4:2:0 at its own size and then scaled, both on `converterThreads` threads.
std::string scalingStep(std::int64_t width, std::int64_t height, int converterThreads);
ScaledDimensions scaledDimensions(std::int64_t sourceWidth, std::int64_t sourceHeight, std::int64_t maxWidth,
                                  std::int64_t maxHeight);
// videoflip's direction that shows pictures of an image-orientation tag ("rotate-90") upright;
// empty for upright pictures and tags it does not know.
std::string videoDirectionFor(const std::string& orientation);
// Whether the turn swaps width and height.
bool turnsAQuarter(const std::string& orientation);
// The elements ("! ... ") between a decoder and the rest of a video chain that deinterlace
// interlaced pictures and set turned ones upright; empty when the pictures need neither.
std::string pictureCorrectionFor(bool interlaced, const std::string& orientation, int converterThreads);
// The DC blocker, in every chain that sends decoded sound (pushed, audio-only). It filters in
// double precision: in single precision its last output at the end of the stream is now and then
// garbage, which the pull loop clamps to full-scale clicks.
inline constexpr const char* kDcBlockerStep =
    "audioconvert ! audio/x-raw,format=F64LE ! audiowsinclimit mode=high-pass cutoff=20 length=501 ! audioconvert";
// Sound whose times jump (a recorder that lost frames writes a gap into a QuickTime file's times)
// is made continuous as its times say, before anything that counts samples (pushed, HLS): silence
// fills a gap, an overlap is cut. Jitter within 40 ms is taken as the times' error, not the
// sound's, and the samples keep their count: times rounded to the millisecond, and the odd frame
// durations remuxers write (QuickTime files whose AAC frames of 1,024 samples are said to last
// 1,016 or 1,896).
inline constexpr const char* kSoundGapsStep = "audiorate tolerance=40000000 skip-to-first=true";
// The step ("fallbackchannelpositions ! ") that gives decoded sound whose channels carry no
// positions (AAC laid out by a program config element, a decoder that cannot name its channels)
// the usual positions for their count, so that the converter can mix it down; positioned sound
// passes untouched. Empty on a machine without the element. Every chain that converts decoded
// sound (pushed, HLS, audio-only) takes it from here.
std::string channelPositionsStep(const PlannerEnvironment& environment);
// Decoder, downmix gain and conversion to 48 kHz stereo F32.
std::string audioChainFor(const std::string& audioCodec, MediaCompatibilityProfile profile, int sourceChannels,
                          const PlannerEnvironment& environment, std::vector<LogNote>* notes = nullptr);
// What every chain that sends decoded sound does after `decoder`: channel positions where they are
// missing, resampling, gaps filled (kSoundGapsStep), the DC blocker, the downmix gain for
// `sourceChannels` and 48 kHz stereo F32.
std::string decodedSoundChain(const std::string& decoder, int sourceChannels, const PlannerEnvironment& environment);
// The decoder of a disc's DTS or TrueHD stream (the codec name matched in lower case by substring):
// libav's when the registry has it, "decodebin" otherwise and for every other codec.
std::string selectAudioDecoderElement(const std::string& audioCodec, const PlannerEnvironment& environment);
// The downmix volume element for a source channel count ("volume volume=1.0" ... "3.0").
std::string downmixVolumeFor(int sourceChannels);
MediaCompatibilityProfile compatibilityProfileFor(const std::string& containerFormat, const std::string& videoCodec,
                                                  const std::string& audioCodec);
// Encoder keyframe interval for a source frame rate.
int keyframeInterval(double sourceFrameRate);
// The software video encoder chain (conversion to I420 on `converterThreads` threads and the
// encoder named "videoencoder"), H.265 or H.264, at a bitrate in kbit/s already within the
// encoder's range. With `encoderThread` the encoder runs on a thread of its own, behind a queue of
// two pictures, apart from the conversion and scaling before it.
std::string videoEncoderFor(bool hevcOutput, std::uint64_t bitrateKbps, int interval, int encoderThreads,
                            int converterThreads = 1, bool encoderThread = false);
}  // namespace planner

}  // namespace marquelle
