#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "marquelle.pb.h"
#include "media/GStreamerBlurayTranscodingSession.h"

namespace marquelle {
namespace {

constexpr std::string_view kBranchQueue = "queue max-size-buffers=200 max-size-time=5000000000";
constexpr std::uint64_t kDefaultBitrateKbps = 4000;
// A keyframe every three seconds of 24 fps disc video.
constexpr int kKeyframeInterval = 72;

// The pushed plan's parser and decoder for the disc's codec name ("h264", "hevc", "mpeg2", ...), on
// `threads` threads; decodebin for the codecs it leaves to decodebin (VC-1) and for names it
// does not know.
std::string videoDecoder(const std::string& codecName, int threads, const PlannerEnvironment& environment) {
  return planner::withDecoderThreads(planner::videoDecoderFor(codecName, environment), threads);
}

}  // namespace

int GStreamerBlurayTranscodingSession::outputCodecPreference(int requested) {
  // Software HEVC runs at about half the speed of H.264: HEVC only when the client asks for it.
  return requested == CODEC_PREFERENCE_HEVC ? CODEC_PREFERENCE_HEVC : CODEC_PREFERENCE_H264;
}

std::uint64_t GStreamerBlurayTranscodingSession::encoderBitrateKbps(std::int64_t targetBitrate) {
  return targetBitrate < 1 ? kDefaultBitrateKbps : static_cast<std::uint64_t>(targetBitrate / 1000);
}

ScaledDimensions GStreamerBlurayTranscodingSession::sentPictureSize(const BlurayTranscodingOptions& options) {
  return planner::askedPictureSize(options.outputWidth, options.outputHeight);
}

CodecThreadCounts GStreamerBlurayTranscodingSession::threadCounts(const BlurayTranscodingOptions& options) {
  const CodecThreadCounts counts =
      threadCountsForPicture(options.threads.value_or(codecThreadCountsFor(std::max(1u, std::thread::hardware_concurrency()))),
                             options.sourceWidth, options.sourceHeight);
  return {std::max(1, counts.encoder), std::max(1, counts.decoder), std::max(1, counts.converter)};
}

std::string GStreamerBlurayTranscodingSession::buildPipelineDescription(const BlurayTranscodingOptions& options,
                                                                        const PlannerEnvironment& environment) {
  const bool hevc = outputCodecPreference(options.codecPreference) == CODEC_PREFERENCE_HEVC;
  const std::string encoderFactory = hevc ? "x265enc" : "x264enc";
  const auto [minimumKbps, maximumKbps] = environment.encoderBitrateRange(encoderFactory);
  const std::uint64_t kbps =
      std::clamp(encoderBitrateKbps(options.targetBitrate), minimumKbps, std::max(minimumKbps, maximumKbps));
  const CodecThreadCounts threads = threadCounts(options);
  const ScaledDimensions sent = sentPictureSize(options);

  std::string audioCodec = options.selectedAudioCodecName;
  std::transform(audioCodec.begin(), audioCodec.end(), audioCodec.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (audioCodec.empty()) audioCodec = "ac3";

  std::string description =
      "appsrc name=src stream-type=0 format=2 is-live=false block=true "
      "caps=\"video/mpegts,systemstream=(boolean)true,packetsize=(int)192\" ! ";
  if (environment.hasElement("tsparse")) description += "tsparse ! ";
  // Streams reach the two branches by media type through the caps filters, not by PID. The
  // pictures are decoded, scaled and encoded as a pushed file's are (the planner's steps and
  // thread counts), at the size asked for with even sides.
  description += fmt::format(
      "tsdemux name=demux demux. ! {} ! capsfilter caps=\"video/x-h264;video/x-h265;video/mpeg;video/x-vc1;"
      "video/x-wmv\" ! {} {} ! {} ! {} ! {} ! appsink name=videosink emit-signals=false sync=false max-buffers=2",
      kBranchQueue, videoDecoder(options.videoCodecName, threads.decoder, environment),
      planner::scalingStep(sent.width, sent.height, threads.converter),
      planner::videoEncoderFor(hevc, kbps, kKeyframeInterval, threads.encoder, threads.converter, true),
      hevc ? "h265parse config-interval=-1" : "h264parse config-interval=-1",
      hevc ? "video/x-h265,stream-format=byte-stream,alignment=au" : "video/x-h264,stream-format=byte-stream,alignment=au");
  // The decoder is libav's for DTS and TrueHD when the registry has it, decodebin otherwise; a queue
  // after it lets decoding run apart from the conversion, which is the pushed plan's.
  description += fmt::format(
      " demux. ! {} ! capsfilter caps=\"audio/x-ac3;audio/x-eac3;audio/x-dts;audio/x-true-hd;audio/x-private1-lpcm;"
      "audio/x-lpcm;audio/mpeg\" ! {} ! "
      "appsink name=audiosink emit-signals=false sync=false drop=false max-buffers=512",
      kBranchQueue,
      planner::decodedSoundChain(planner::selectAudioDecoderElement(audioCodec, environment) + " ! " +
                                     std::string(kBranchQueue),
                                 options.sourceAudioChannels, environment));
  return description;
}

}  // namespace marquelle
