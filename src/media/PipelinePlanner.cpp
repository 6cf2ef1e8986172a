#include "media/PipelinePlanner.h"

#include <gst/gst.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "logging/LogText.h"
#include "media/FallbackChannelPositions.h"
#include "marquelle.pb.h"

namespace marquelle {
namespace {

constexpr const char* kBranchQueue = "queue max-size-time=5000000000 max-size-buffers=0 max-size-bytes=0";
constexpr const char* kAudioOutputCaps = "audio/x-raw,format=F32LE,channels=2,rate=48000,layout=interleaved";
// Decoded pictures wait here for the conversion, scaling and encoding after them.
constexpr const char* kDecodedQueue = "! queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 ";

std::string lowercase(std::string value) {
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value;
}

// Demuxers for container media types that the kind table leaves to "auto"; pads of these are
// not named by per-kind track number, so branches link by caps.
const char* demuxerForAutoContainer(const std::string& mediaType) {
  if (mediaType == "video/x-ms-asf") return "asfdemux";
  if (mediaType == "video/x-flv") return "flvdemux";
  if (mediaType == "video/quicktime" || mediaType == "video/x-3gp") return "qtdemux";
  if (mediaType == "application/ogg" || mediaType == "video/ogg" || mediaType == "audio/ogg") return "oggdemux";
  return nullptr;
}

bool registryHas(std::string_view name) {
  if (!gst_is_initialized()) return false;
  GstElementFactory* factory = gst_element_factory_find(std::string(name).c_str());
  if (factory == nullptr) return false;
  gst_object_unref(factory);
  return true;
}

std::pair<std::uint64_t, std::uint64_t> registryBitrateRange(std::string_view factoryName) {
  static std::mutex cacheMutex;
  static std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> cache;
  std::lock_guard lock(cacheMutex);
  if (auto hit = cache.find(factoryName); hit != cache.end()) return hit->second;
  std::pair<std::uint64_t, std::uint64_t> range{1, std::numeric_limits<std::uint32_t>::max()};
  if (GstElementFactory* factory = gst_element_factory_find(std::string(factoryName).c_str())) {
    if (GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory))) {
      const GType type = gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded));
      if (type != G_TYPE_INVALID) {
        auto* klass = static_cast<GObjectClass*>(g_type_class_ref(type));
        if (GParamSpec* spec = g_object_class_find_property(klass, "bitrate")) {
          if (G_IS_PARAM_SPEC_UINT(spec)) {
            range = {G_PARAM_SPEC_UINT(spec)->minimum, G_PARAM_SPEC_UINT(spec)->maximum};
          } else if (G_IS_PARAM_SPEC_INT(spec)) {
            range = {static_cast<std::uint64_t>(std::max(0, G_PARAM_SPEC_INT(spec)->minimum)),
                     static_cast<std::uint64_t>(std::max(0, G_PARAM_SPEC_INT(spec)->maximum))};
          }
        }
        g_type_class_unref(klass);
      }
      gst_object_unref(loaded);
    }
    gst_object_unref(factory);
  }
  cache.emplace(std::string(factoryName), range);
  return range;
}

void note(std::vector<LogNote>* notes, AppLogger::Level level, std::string text) {
  if (notes != nullptr) notes->push_back({level, std::move(text)});
}
void info(std::vector<LogNote>* notes, std::string text) { note(notes, AppLogger::Level::info, std::move(text)); }
void warning(std::vector<LogNote>* notes, std::string text) { note(notes, AppLogger::Level::warning, std::move(text)); }

// Names of the demuxers chosen for "auto" containers, as their lines name them.
const char* demuxerLabel(std::string_view demuxer) {
  if (demuxer == "asfdemux") return "ASF";
  if (demuxer == "flvdemux") return "FLV";
  if (demuxer == "qtdemux") return "QuickTime";
  if (demuxer == "oggdemux") return "Ogg";
  return "container";
}

// A libav video decoder with a fixed number of threads.
std::string libavVideoDecoder(const char* name, int threads) { return fmt::format("{} max-threads={}", name, threads); }

// The first element of a chain ("h264parse ! avdec_h264 max-threads=2") that the machine lacks;
// empty when it has them all.
std::string firstMissingElement(const std::string& chain, const PlannerEnvironment& environment) {
  std::size_t begin = 0;
  while (begin < chain.size()) {
    std::size_t end = chain.find(" ! ", begin);
    if (end == std::string::npos) end = chain.size();
    const std::string part = chain.substr(begin, end - begin);
    const std::string factory = part.substr(0, part.find(' '));
    if (!factory.empty() && !environment.hasElement(factory)) return factory;
    begin = end + 3;
  }
  return {};
}

std::string chosenVideoDecoder(const std::string& videoCodec, const PlannerEnvironment& environment,
                               std::vector<LogNote>* notes);

// The decoder's picture size (storage pixels), turned as the pictures are shown: the size that
// reaches the encoder when nothing is scaled.
std::pair<std::int64_t, std::int64_t> storedSizeAsShown(const DetectedMediaFormat& format) {
  const std::int64_t width = format.storageWidth > 0 ? format.storageWidth : format.width;
  const std::int64_t height = format.storageHeight > 0 ? format.storageHeight : format.height;
  if (planner::turnsAQuarter(format.orientation)) return {height, width};
  return {width, height};
}

}  // namespace

CodecThreadCounts codecThreadCountsFor(unsigned cores) {
  const unsigned share = std::max(1u, cores) / 2;
  CodecThreadCounts counts;
  counts.encoder = static_cast<int>(std::clamp(share, 2u, 4u));
  counts.decoder = static_cast<int>(std::clamp(share / 2, 1u, 2u));
  counts.converter = counts.decoder;
  return counts;
}

CodecThreadCounts threadCountsForPicture(CodecThreadCounts counts, std::int64_t width, std::int64_t height) {
  constexpr std::int64_t k1080pPixels = 1920 * 1088;
  if (width > 0 && height > 0 && width * height > k1080pPixels) {
    counts.decoder *= 2;
    counts.converter *= 2;
  }
  return counts;
}

CodecThreadCounts threadCountsForSource(CodecThreadCounts counts, const DetectedMediaFormat& format) {
  const CodecThreadCounts forPicture = threadCountsForPicture(counts, format.width, format.height);
  if (forPicture.decoder != counts.decoder) return forPicture;
  if (format.bitDepth > 8 || planner::isIntraOnlyCodec(format.videoCodec)) {
    counts.decoder *= 2;
    counts.converter *= 2;
  }
  return counts;
}

PlannerEnvironment PlannerEnvironment::registry() {
  return {registryHas, registryBitrateRange};
}

namespace planner {

std::string demuxerFor(const std::string& containerFormat, const std::string& containerMediaType,
                       const PlannerEnvironment& environment, std::vector<LogNote>* notes) {
  if (containerFormat == "matroska") {
    info(notes, "Using Matroska demuxer (matroskademux)");
    return "matroskademux";
  }
  if (containerFormat == "mpeg-ps") {
    info(notes, "Using MPEG Program Stream demuxer (mpegpsdemux)");
    return "mpegpsdemux";
  }
  if (containerFormat == "mpeg-ts") {
    if (environment.hasElement("tsdemux")) {
      info(notes, "Using MPEG Transport Stream demuxer (tsdemux)");
      return "tsdemux";
    }
    if (environment.hasElement("mpegtsdemux")) {
      info(notes, "Using MPEG Transport Stream demuxer (mpegtsdemux)");
      return "mpegtsdemux";
    }
    note(notes, AppLogger::Level::error, "No MPEG Transport Stream demuxer available (tried tsdemux, mpegtsdemux)");
    return "tsdemux";
  }
  if (containerFormat == "mp4") {
    info(notes, "Using MP4 demuxer (qtdemux)");
    return "qtdemux";
  }
  if (containerFormat == "avi") {
    info(notes, "Using AVI demuxer (avidemux)");
    return "avidemux";
  }
  // decodebin as a demuxer hands out decoded streams on pads the branches cannot name; where the
  // container is known, its own demuxer keeps the decoder choice of this planner.
  if (const char* demuxer = demuxerForAutoContainer(containerMediaType); demuxer && environment.hasElement(demuxer)) {
    info(notes, fmt::format("Using {} demuxer ({})", demuxerLabel(demuxer), demuxer));
    return demuxer;
  }
  if (containerFormat == "auto") {
    info(notes, "Using automatic demuxer (decodebin)");
  } else {
    warning(notes, "Unknown container '" + containerFormat + "', using automatic demuxer (decodebin)");
  }
  return "decodebin";
}

bool isIntraOnlyCodec(const std::string& videoCodec) {
  const std::string codec = lowercase(videoCodec);
  return codec == "prores" || codec == "dnxhd";
}

std::string videoDecoderFor(const std::string& videoCodec, const PlannerEnvironment& environment,
                            std::vector<LogNote>* notes) {
  std::string chain = chosenVideoDecoder(videoCodec, environment, notes);
  if (const std::string missing = firstMissingElement(chain, environment); !missing.empty()) {
    warning(notes, fmt::format("{} not available, falling back to decodebin", missing));
    chain = "decodebin";
  }
  return chain;
}

}  // namespace planner

namespace {

std::string chosenVideoDecoder(const std::string& videoCodec, const PlannerEnvironment& environment,
                               std::vector<LogNote>* notes) {
  const std::string codec = lowercase(videoCodec);
  // Software decoders stand in for the platform's hardware decoder.
  if (codec == "h264") {
    info(notes, "Using H.264 software decoder (h264parse ! avdec_h264)");
    return "h264parse ! avdec_h264";
  }
  if (codec == "hevc" || codec == "h265") {
    info(notes, "Using HEVC/H.265 software decoder (h265parse ! avdec_h265)");
    return "h265parse ! avdec_h265";
  }
  if (codec == "mpeg1" || codec == "mpeg2" || codec == "mpeg") {
    if (environment.hasElement("avdec_mpeg2video")) {
      info(notes, "Using MPEG-1/2 video decoder (mpegvideoparse ! avdec_mpeg2video)");
      return "mpegvideoparse ! avdec_mpeg2video";
    }
    warning(notes, "avdec_mpeg2video not available, falling back to decodebin");
    return "decodebin";
  }
  if (codec == "vc1" || codec == "wmv3" || codec == "wmv") {
    info(notes, "Using VC-1/WMV video decoder (decodebin - automatic)");
    return "decodebin";
  }
  if (codec == "mpeg4") {
    info(notes, "Using MPEG-4 video decoder (mpeg4videoparse ! avdec_mpeg4)");
    return "mpeg4videoparse ! avdec_mpeg4";
  }
  // Flash-era codecs, Microsoft's MPEG-4 (DivX 3 among them) and ProRes, each with its one libav
  // decoder and no parser.
  static constexpr std::pair<const char*, const char*> kLibavOnly[] = {
      {"flv1", "avdec_flv"},           {"vp6f", "avdec_vp6f"},           {"vp6a", "avdec_vp6a"},
      {"h263", "avdec_h263"},          {"msmpeg4v3", "avdec_msmpeg4"},   {"msmpeg4v2", "avdec_msmpeg4v2"},
      {"msmpeg4v1", "avdec_msmpeg4v1"}, {"prores", "avdec_prores"}};
  for (const auto& [name, element] : kLibavOnly) {
    if (codec != name) continue;
    if (environment.hasElement(element)) {
      std::string label(name);
      for (char& c : label) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      info(notes, fmt::format("Using {} video decoder ({})", label, element));
      return element;
    }
    warning(notes, fmt::format("{} not available, falling back to decodebin", element));
    return "decodebin";
  }
  if (codec == "vp8") {
    info(notes, "Using VP8 video decoder (vp8dec)");
    return "vp8dec";
  }
  if (codec == "vp9") {
    info(notes, "Using VP9 video decoder (vp9dec)");
    return "vp9dec";
  }
  if (codec == "av1") {
    if (environment.hasElement("dav1ddec")) {
      info(notes, "Using AV1 video decoder (dav1ddec - dav1d)");
      return "dav1ddec";
    }
    if (environment.hasElement("av1dec")) {
      info(notes, "Using AV1 video decoder (av1dec - libaom)");
      return "av1dec";
    }
    warning(notes, "No dedicated AV1 decoder found (tried dav1ddec, av1dec), falling back to decodebin");
    return "decodebin";
  }
  if (codec == "theora") {
    info(notes, "Using Theora video decoder (theoradec)");
    return "theoradec";
  }
  warning(notes, "Unknown video codec '" + logClientText(videoCodec, 64) + "', using automatic decoder (decodebin)");
  return "decodebin";
}

}  // namespace

namespace planner {

std::string videoCapsFilterFor(const std::string& videoCodec) {
  const std::string c = lowercase(videoCodec);
  if (c == "h264") return "video/x-h264";
  if (c == "h265" || c == "hevc") return "video/x-h265";
  if (c == "mpeg1" || c == "mpeg2" || c == "mpeg") return "video/mpeg,mpegversion=(int){1,2}";
  if (c == "mpeg4") return "video/mpeg,mpegversion=(int)4;video/x-divx,divxversion=(int){4,5};video/x-xvid";
  if (c == "msmpeg4v3") return "video/x-divx,divxversion=(int)3;video/x-msmpeg,msmpegversion=(int)43";
  if (c == "msmpeg4v2") return "video/x-msmpeg,msmpegversion=(int)42";
  if (c == "msmpeg4v1") return "video/x-msmpeg,msmpegversion=(int)41";
  if (c == "vc1" || c == "wmv3" || c == "wmv") return "video/x-vc1;video/x-wmv";
  if (c == "flv1") return "video/x-flash-video";
  if (c == "vp6f") return "video/x-vp6-flash";
  if (c == "vp6a") return "video/x-vp6-alpha";
  if (c == "h263") return "video/x-h263";
  if (c == "prores") return "video/x-prores";
  if (c == "vp8") return "video/x-vp8";
  if (c == "vp9") return "video/x-vp9";
  if (c == "av1") return "video/x-av1";
  return "video/x-h264;video/x-h265;video/mpeg;video/x-vc1;video/x-wmv;video/x-vp8;video/x-vp9;video/x-av1;"
         "video/x-divx;video/x-xvid;video/x-msmpeg;video/x-theora;video/x-flash-video;video/x-vp6-flash;"
         "video/x-vp6-alpha;video/x-h263";
}

std::string audioCapsFilterFor(const std::string& audioCodec) {
  const std::string c = lowercase(audioCodec);
  // A demuxer names a Dolby or DTS stream as its container declares it, not as the stream is: a
  // program stream's (a DVD's) AC-3 and DTS are private streams ("audio/x-private1-ac3"), and a
  // transport stream in 192-byte packets (AVCHD, Blu-ray) announces AC-3 as E-AC-3. The parser
  // behind the link finds out which it is, so the branch takes every name of the family.
  if (c == "ac3" || c == "eac3") return "audio/x-ac3;audio/x-eac3;audio/x-private1-ac3";
  if (c == "dts" || c == "dts-hd" || c == "dtshd") return "audio/x-dts;audio/x-private1-dts";
  if (c == "truehd" || c == "true-hd") return "audio/x-true-hd";
  if (c == "aac") return "audio/mpeg,mpegversion=(int){2,4}";
  if (c == "mp3") return "audio/mpeg,mpegversion=(int)1,layer=(int)3";
  if (c == "mp2") return "audio/mpeg,mpegversion=(int)1,layer=(int)2";
  if (c == "mp1") return "audio/mpeg,mpegversion=(int)1,layer=(int)1";
  if (c == "opus") return "audio/x-opus";
  if (c == "vorbis") return "audio/x-vorbis";
  if (c == "flac") return "audio/x-flac";
  return "audio/x-ac3;audio/x-eac3;audio/x-private1-ac3;audio/x-dts;audio/x-private1-dts;audio/x-true-hd;"
         "audio/x-private1-lpcm;audio/x-lpcm;audio/mpeg;"
         "audio/x-opus;audio/x-vorbis;audio/x-flac;audio/x-wma;audio/x-adpcm;audio/x-alaw;audio/x-mulaw;"
         "audio/x-raw;audio/x-speex;audio/x-nellymoser;audio/AMR;audio/AMR-WB";
}

std::int64_t evenPictureSide(std::int64_t pixels) { return std::max<std::int64_t>(pixels - pixels % 2, 2); }

std::string oddEdgeCrop(std::int64_t width, std::int64_t height, std::int64_t sentWidth, std::int64_t sentHeight) {
  const auto cut = [](std::int64_t side, std::int64_t sent) { return side % 2 == 1 && sent == side - 1 ? 1 : 0; };
  const int right = cut(width, sentWidth);
  const int bottom = cut(height, sentHeight);
  if (right == 0 && bottom == 0) return {};
  return fmt::format("videocrop right={} bottom={} ", right, bottom);
}

ScaledDimensions askedPictureSize(std::int64_t width, std::int64_t height) {
  return {evenPictureSide(width), evenPictureSide(height), true};
}

ScaledDimensions hlsPictureSize(std::int64_t width, std::int64_t height, std::int64_t sourceWidth,
                                std::int64_t sourceHeight) {
  const auto held = [](std::int64_t asked, std::int64_t source) { return source > 0 ? std::min(asked, source) : asked; };
  return askedPictureSize(held(width, sourceWidth), held(height, sourceHeight));
}

std::string scalingStep(std::int64_t width, std::int64_t height, int converterThreads) {
  // Decoding runs on a thread of its own, apart from conversion and encoding: a queue of two
  // pictures between them (a 4K 10-bit picture is 25 MB) lets the next picture decode while this
  // one is converted and scaled. A picture is first converted to 8-bit 4:2:0 at its own size and
  // then scaled: scaling 10-bit and 4:4:4 pictures is the converter's slow path (a 4K 10-bit film
  // for a 1080p client: 11.1 fps this way against 9.5 the other way round).
  const int threads = std::max(1, converterThreads);
  return fmt::format(
      "{}! videoconvert n-threads={} ! video/x-raw,format=I420,colorimetry=bt709 ! videoscale n-threads={} ! "
      "video/x-raw,width={},height={},pixel-aspect-ratio=1/1",
      kDecodedQueue, threads, threads, width, height);
}

ScaledDimensions scaledDimensions(std::int64_t sourceWidth, std::int64_t sourceHeight, std::int64_t maxWidth,
                                  std::int64_t maxHeight) {
  const bool needsScaling = maxWidth < sourceWidth || maxHeight < sourceHeight;
  // A source or limit without a height has no aspect ratio to keep: pass it through rather than
  // dividing by zero.
  if (!needsScaling || sourceHeight <= 0 || sourceWidth <= 0 || maxWidth <= 0 || maxHeight <= 0) {
    // One that needs no scaling reaches the encoder at its even size; a side not known stays so.
    const auto even = [](std::int64_t size) { return size > 0 ? evenPictureSide(size) : size; };
    return {even(sourceWidth), even(sourceHeight), false};
  }
  const double aspect = static_cast<double>(sourceWidth) / static_cast<double>(sourceHeight);
  const double heightForMaxWidth = static_cast<double>(maxWidth) / aspect;
  std::int64_t width = 0;
  std::int64_t height = 0;
  if (heightForMaxWidth <= static_cast<double>(maxHeight)) {
    width = maxWidth;
    height = static_cast<std::int64_t>(std::round(heightForMaxWidth));
  } else {
    width = static_cast<std::int64_t>(std::round(aspect * static_cast<double>(maxHeight)));
    height = maxHeight;
  }
  // A picture of zero rows or columns cannot be encoded either: at least the smallest even size.
  return {evenPictureSide(width), evenPictureSide(height), true};
}

std::string videoDirectionFor(const std::string& orientation) {
  if (orientation == "rotate-90") return "90r";
  if (orientation == "rotate-180") return "180";
  if (orientation == "rotate-270") return "90l";
  if (orientation == "flip-rotate-0") return "horiz";
  if (orientation == "flip-rotate-90") return "ul-lr";
  if (orientation == "flip-rotate-180") return "vert";
  if (orientation == "flip-rotate-270") return "ur-ll";
  return {};
}

bool turnsAQuarter(const std::string& orientation) {
  const std::string direction = videoDirectionFor(orientation);
  return direction == "90r" || direction == "90l" || direction == "ul-lr" || direction == "ur-ll";
}

std::string pictureCorrectionFor(bool interlaced, const std::string& orientation, int converterThreads) {
  std::string correction;
  // One picture out for each picture in (the source's frame rate), motion-adaptive; pictures a
  // mixed stream marks progressive pass untouched. The deinterlacer takes 8-bit pictures only,
  // so others are converted first (the converter passes 8-bit ones through).
  if (interlaced) {
    correction += fmt::format("! videoconvert n-threads={} ! deinterlace mode=auto fields=top ",
                              std::max(1, converterThreads));
  }
  // The turn takes 4:2:0, 4:2:2 and 4:4:4 pictures of 8 to 12 bits but not every layout a decoder
  // gives (8-bit 4:2:2 among them): those are converted first.
  if (const std::string direction = videoDirectionFor(orientation); !direction.empty()) {
    correction += fmt::format("! videoconvert n-threads={} ! videoflip video-direction={} ",
                              std::max(1, converterThreads), direction);
  }
  return correction;
}

std::string channelPositionsStep(const PlannerEnvironment& environment) {
  // The converter mixes only positioned channels down to stereo ("not-negotiated" otherwise).
  return environment.hasElement(kFallbackChannelPositionsElement)
             ? std::string(kFallbackChannelPositionsElement) + " ! "
             : std::string();
}

std::string audioChainFor(const std::string& audioCodec, MediaCompatibilityProfile profile, int sourceChannels,
                          const PlannerEnvironment& environment, std::vector<LogNote>* notes) {
  std::string gain = "1.0";
  double gainValue = 1.0;
  if (sourceChannels >= 7) {
    gain = "3.0";
    gainValue = 3.0;
  } else if (sourceChannels >= 5) {
    gain = "2.5";
    gainValue = 2.5;
  } else if (sourceChannels >= 3) {
    gain = "1.8";
    gainValue = 1.8;
  }
  info(notes, fmt::format("Audio downmix gain: {}ch → 2ch, volume={} (+{:.1f} dB)", sourceChannels, gain,
                          20.0 * std::log10(gainValue)));
  const std::string volume = "volume volume=" + gain;
  const std::string codec = lowercase(audioCodec);
  const bool legacy = profile == MediaCompatibilityProfile::legacyAviMpeg4LayerAudio;
  const bool layerAudio = codec == "mp3" || codec == "mp2" || codec == "mp1";
  std::string decoder;
  bool automatic = false;
  bool rateRepair = false;
  if (codec == "truehd" || codec == "true-hd") {
    decoder = "avdec_truehd";
    info(notes, "Using TrueHD audio pipeline (avdec_truehd)");
  } else if (codec == "dts" || codec == "dts-hd" || codec == "dtshd") {
    decoder = "dcaparse ! avdec_dca";
    info(notes, "Using DTS/DTS-HD audio pipeline (dcaparse ! avdec_dca)");
  } else if (codec == "ac3" || codec == "eac3") {
    automatic = true;  // libav's Dolby decoders are preferred by rank, set once at start-up
    info(notes, fmt::format("Using {} audio pipeline (decodebin with DD+-preferred libav ranks, no DC blocker)",
                            codec == "ac3" ? "AC-3" : "E-AC-3"));
  } else if (codec == "aac") {
    decoder = "aacparse ! avdec_aac";
    info(notes, "Using AAC audio pipeline (aacparse ! avdec_aac)");
  } else if (layerAudio && legacy) {
    automatic = rateRepair = true;
    info(notes, codec == "mp3" ? std::string("Using legacy AVI MPEG-audio compatibility pipeline (decodebin + audiorate, "
                                             "no DC blocker)")
                               : fmt::format("Using legacy AVI MPEG-audio compatibility pipeline for {} (decodebin + "
                                             "audiorate, no DC blocker)",
                                             codec == "mp2" ? "MP2" : "MP1"));
  } else if (codec == "mp3") {
    decoder = "mpegaudioparse ! avdec_mp3";
    info(notes, "Using MP3 audio pipeline (mpegaudioparse ! avdec_mp3)");
  } else if (codec == "mp2") {
    decoder = "mpegaudioparse ! avdec_mp2float";
    info(notes, "Using MP2 audio pipeline (mpegaudioparse ! avdec_mp2float)");
  } else if (codec == "mp1") {
    decoder = "mpegaudioparse ! avdec_mp1float";
    info(notes, "Using MP1 audio pipeline (mpegaudioparse ! avdec_mp1float)");
  } else if (codec == "opus") {
    decoder = "opusparse ! opusdec";
    info(notes, "Using Opus audio pipeline (opusparse ! opusdec)");
  } else if (codec == "vorbis") {
    // No parser: it holds packets that carry no granule position (Matroska's, WebM's) until the
    // stream ends, while the picture branch's queue fills and the pipeline never prerolls. The
    // decoder takes the packets as any demuxer gives them. Such packets are stamped by the muxer,
    // some several milliseconds off where their samples fall; the decoder stamps its output from
    // its own sample count while they stay within 40 ms of it, for every break in the times makes
    // the DC blocker empty itself and lose its last buffer (half the sound of such a file).
    decoder = "vorbisdec tolerance=40000000";
    info(notes, "Using Vorbis audio pipeline (vorbisdec tolerance=40000000)");
  } else if (codec == "flac") {
    // libav's decoder straight from the demuxer, which hands out whole frames with their times.
    // GStreamer's FLAC parser takes the first frame's length for every frame's; ffmpeg's encoder
    // often writes a short first frame (1,024 samples, then 4,608), and behind the parser libFLAC's
    // decoder then adds 75 ms of sound after it and libav's stamps every buffer a frame early.
    decoder = "avdec_flac";
    info(notes, "Using FLAC audio pipeline (avdec_flac)");
  } else if (codec == "pcm" || codec == "wav") {
    decoder = "identity";
    info(notes, "Using PCM audio pipeline (identity - already uncompressed)");
  } else {
    decoder = "decodebin";
    warning(notes, "Unknown audio codec '" + logClientText(audioCodec, 64) +
                       "', attempting generic decode with decodebin");
  }
  if (const std::string missing = automatic ? std::string() : firstMissingElement(decoder, environment);
      !missing.empty()) {
    warning(notes, fmt::format("{} not available, falling back to decodebin", missing));
    decoder = "decodebin";
  }
  const std::string positions = channelPositionsStep(environment);
  if (automatic) {
    return "decodebin ! " + positions + "audioconvert" + (rateRepair ? " ! audiorate skip-to-first=true" : "") +
           " ! audioresample ! " + volume + " ! " + kAudioOutputCaps;
  }
  return decodedSoundChain(decoder, sourceChannels, environment);
}

std::string decodedSoundChain(const std::string& decoder, int sourceChannels, const PlannerEnvironment& environment) {
  // Resampled before the DC blocker: behind it (buffers of other lengths than the decoder's), the
  // resampler turned 44.1 kHz into 0.03 % fewer samples than their times span, so sound played
  // sample after sample fell behind its stamps (2.5 ms in 8 s). Then made continuous (kSoundGapsStep):
  // the DC blocker drops sound where its input's times jump. Resampled as floats: nothing after the
  // resampler names a format until the DC blocker's conversion, so it would filter a decoder's
  // 16-bit samples with integer taps, which do not sum to one exactly (GStreamer warns of it).
  return decoder + " ! " + channelPositionsStep(environment) + "audioconvert ! audio/x-raw,format=F32LE ! " +
         "audioresample ! " + kSoundGapsStep + " ! " + kDcBlockerStep + " ! " + downmixVolumeFor(sourceChannels) +
         " ! " + kAudioOutputCaps;
}

std::string selectAudioDecoderElement(const std::string& audioCodec, const PlannerEnvironment& environment) {
  const std::string codec = lowercase(audioCodec);
  if (codec.find("dts") != std::string::npos) {
    if (!environment.hasElement("avdec_dca")) return "decodebin";
    return environment.hasElement("dcaparse") ? "dcaparse ! avdec_dca" : "avdec_dca";
  }
  if (codec.find("truehd") != std::string::npos || codec.find("true-hd") != std::string::npos) {
    return environment.hasElement("avdec_truehd") ? "avdec_truehd" : "decodebin";
  }
  return "decodebin";
}

std::string downmixVolumeFor(int sourceChannels) {
  if (sourceChannels >= 7) return "volume volume=3.0";
  if (sourceChannels >= 5) return "volume volume=2.5";
  if (sourceChannels >= 3) return "volume volume=1.8";
  return "volume volume=1.0";
}

std::string videoEncoderFor(bool hevcOutput, std::uint64_t bitrateKbps, int interval, int encoderThreads,
                            int converterThreads, bool encoderThread) {
  // Software encoders in place of the hardware ones: no B-frames and no look-ahead
  // (zerolatency), a keyframe every `interval` frames, planar 8-bit 4:2:0 input.
  // x265 takes its thread count as its worker pool's size, in its own option text.
  const int converter = std::max(1, converterThreads);
  const std::string queue = encoderThread ? "queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 ! " : "";
  return hevcOutput ? fmt::format("videoconvert n-threads={} ! video/x-raw,format=I420 ! {}x265enc name=videoencoder "
                                  "bitrate={} tune=zerolatency speed-preset=ultrafast key-int-max={} "
                                  "option-string=pools={}",
                                  converter, queue, bitrateKbps, interval, encoderThreads)
                    : fmt::format("videoconvert n-threads={} ! video/x-raw,format=I420 ! {}x264enc name=videoencoder "
                                  "bitrate={} tune=zerolatency speed-preset=veryfast bframes=0 key-int-max={} "
                                  "threads={}",
                                  converter, queue, bitrateKbps, interval, encoderThreads);
}

MediaCompatibilityProfile compatibilityProfileFor(const std::string& containerFormat, const std::string& videoCodec,
                                                  const std::string& audioCodec) {
  const std::string audio = lowercase(audioCodec);
  const std::string video = lowercase(videoCodec);
  // DivX 3 files are AVI with MP3 as much as DivX 5 ones.
  const bool mpeg4Family = video == "mpeg4" || video.starts_with("msmpeg4");
  if (lowercase(containerFormat) == "avi" && mpeg4Family &&
      (audio == "mp3" || audio == "mp2" || audio == "mp1")) {
    return MediaCompatibilityProfile::legacyAviMpeg4LayerAudio;
  }
  return MediaCompatibilityProfile::standard;
}

std::string withDecoderThreads(std::string decoder, int threads) {
  for (const char* name : {"avdec_h264", "avdec_h265", "avdec_mpeg2video", "avdec_mpeg4", "avdec_prores"}) {
    const std::string element(name);
    const auto at = decoder.find(element);
    if (at != std::string::npos && (at + element.size() == decoder.size() || decoder[at + element.size()] == ' ')) {
      decoder.replace(at, element.size(), libavVideoDecoder(name, threads));
      break;
    }
  }
  return decoder;
}

int keyframeInterval(double sourceFrameRate) {
  const double rate = (std::isfinite(sourceFrameRate) && sourceFrameRate > 0) ? sourceFrameRate : 30.0;
  const double interval = std::round(rate * 3.5);  // std::round rounds halves away from zero
  return static_cast<int>(std::clamp(interval, 1.0, 600.0));
}

}  // namespace planner

namespace {

// ---- The steps of a plan, in the order planPipeline takes them ---------------------------------

// Thread counts for what this source's pictures cost, none below one.
CodecThreadCounts threadsFor(const DetectedMediaFormat& format, const PipelineRequest& request) {
  const CodecThreadCounts counts = threadCountsForSource(request.threads, format);
  return {std::max(1, counts.encoder), std::max(1, counts.decoder), std::max(1, counts.converter)};
}

// Which branches the source can feed.
struct Branches {
  bool video = false;
  bool audio = false;
};
Branches branchesFor(const DetectedMediaFormat& format, const PipelineRequest& request) {
  Branches branches;
  branches.video = request.videoTrackIndex >= 0 &&
                   (!format.videoStreamCount || request.videoTrackIndex < *format.videoStreamCount);
  // A source the probe found no sound in (a screen recording) plays its pictures alone; a sound
  // branch would wait for a stream that never comes, and the pipeline would never preroll.
  branches.audio = !branches.video || !format.audioStreamCount || *format.audioStreamCount > 0;
  return branches;
}

// Output codec. Without a preference the output is H.264; HEVC only when asked for, and only
// from H.264/HEVC sources: other decoders leave frames where HEVC encoding is far slower.
int outputCodecFor(int requested, const std::string& decoder, std::vector<LogNote>* notes) {
  if (requested != CODEC_PREFERENCE_HEVC) {
    if (requested == CODEC_PREFERENCE_UNSPECIFIED) {
      info(notes, "No codec preference: encoding H.264 (software HEVC encoding is about 2x slower than H.264)");
    }
    return CODEC_PREFERENCE_H264;
  }
  if (decoder != "h264parse ! avdec_h264" && decoder != "h265parse ! avdec_h265") {
    info(notes, fmt::format("Overriding HEVC → H.264: decoder '{}' outputs CPU memory. HEVC encoding from CPU memory "
                            "is about 2x slower than H.264 (x265 vs x264).",
                            decoder));
    return CODEC_PREFERENCE_H264;
  }
  return CODEC_PREFERENCE_HEVC;
}


MediaCompatibilityProfile profileFor(const DetectedMediaFormat& format, std::vector<LogNote>* notes) {
  const MediaCompatibilityProfile profile =
      planner::compatibilityProfileFor(format.containerFormat, format.videoCodec, format.audioCodec);
  if (profile != MediaCompatibilityProfile::standard) {
    info(notes, format.hasPackedBFrames ? "Legacy AVI compatibility trigger: packed MPEG-4 B-frames detected"
                                        : "Legacy AVI compatibility trigger: AVI + MPEG-4 + MPEG layer audio");
    info(notes, fmt::format(
        "Selected media compatibility profile: {} (container={}, video={}, audio={}, packedBFrames={})", rawValue(profile),
        format.containerFormat, format.videoCodec, format.audioCodec, format.hasPackedBFrames ? "true" : "false"));
  }
  return profile;
}

// Whether the pictures are converted or scaled before they are encoded: scaled to the client's
// size (or for burned-in subtitles), or of more than 8 bits or an intra-only codec's 4:2:2, which
// the encoder's converter makes 8-bit 4:2:0. Such work and the encoder then run on threads of
// their own, with a queue of two pictures (of the client's size) between them, so the next
// picture is converted and scaled while this one is encoded: one after the other on one thread,
// a 1080p ProRes film for a 720p client fell below real time on a busy machine, where ffmpeg,
// which runs each step on threads of its own, kept it. Pictures that reach the encoder as they
// are decoded (8-bit 4:2:0 at the size asked) have nothing to overlap, and take no queue.
bool picturesWorkedOn(const DetectedMediaFormat& format, const PipelineRequest& request) {
  const bool quarterTurn = planner::turnsAQuarter(format.orientation);
  const ScaledDimensions scaled =
      planner::scaledDimensions(quarterTurn ? format.height : format.width, quarterTurn ? format.width : format.height,
                                request.outputWidth, request.outputHeight);
  return scaled.needsScaling || request.subtitleTrackIndex >= 0 || format.bitDepth > 8 ||
         planner::isIntraOnlyCodec(format.videoCodec);
}

// The encoder, its bitrate and what it hands the video sink.
struct EncoderStep {
  bool hevc = false;
  std::string factory;
  std::uint64_t bitrateKbps = 0;
  std::string chain;
  std::string parser;
  std::string outputCaps;
};
EncoderStep encoderFor(bool hevc, const DetectedMediaFormat& format, const PipelineRequest& request,
                       const CodecThreadCounts& threads, const PlannerEnvironment& environment,
                       std::vector<LogNote>* notes) {
  EncoderStep step;
  step.hevc = hevc;
  // Bitrate in kbit/s, clamped to what the encoder accepts; the clamped value is the one used.
  step.factory = hevc ? "x265enc" : "x264enc";
  const std::uint64_t requestedKbps =
      request.targetBitrate > 0 ? static_cast<std::uint64_t>(request.targetBitrate / 1000) : 2000;
  const auto [minimumKbps, maximumKbps] = environment.encoderBitrateRange(step.factory);
  step.bitrateKbps = std::clamp(requestedKbps, minimumKbps, std::max(minimumKbps, maximumKbps));
  if (step.bitrateKbps != requestedKbps) {
    info(notes, fmt::format("Encoder bitrate {} kbps clamped to {} kbps ({} range {}-{})", requestedKbps,
                            step.bitrateKbps, step.factory, minimumKbps, maximumKbps));
  }
  const int interval = planner::keyframeInterval(format.frameRate);
  const double intervalRate = (std::isfinite(format.frameRate) && format.frameRate > 0) ? format.frameRate : 30.0;
  info(notes, fmt::format("Encoder keyframe interval set to {} frames (source fps={:.3f}, GOP={:.2f}s)", interval,
                          intervalRate, interval / std::max(intervalRate, 0.001)));
  step.chain = planner::videoEncoderFor(hevc, step.bitrateKbps, interval, threads.encoder, threads.converter,
                                        picturesWorkedOn(format, request));
  step.parser = hevc ? "h265parse config-interval=-1" : "h264parse config-interval=-1";
  step.outputCaps = hevc ? "video/x-h265,stream-format=byte-stream,alignment=au"
                         : "video/x-h264,stream-format=byte-stream,alignment=au";
  return step;
}

// What happens to the decoded pictures before the encoder: set upright, deinterlaced, scaled,
// subtitles burned in.
struct PictureStep {
  std::int64_t shownWidth = 0;
  std::int64_t shownHeight = 0;
  ScaledDimensions scaled;
  std::string correction;
  std::string processing;
  std::string overlay;
  std::string burnIn;
};
PictureStep picturesFor(const DetectedMediaFormat& format, const PipelineRequest& request, int converterThreads,
                        std::vector<LogNote>* notes) {
  PictureStep step;
  // Sizes as shown: a picture turned a quarter is planned at its upright size.
  const bool quarterTurn = planner::turnsAQuarter(format.orientation);
  step.shownWidth = quarterTurn ? format.height : format.width;
  step.shownHeight = quarterTurn ? format.width : format.height;
  const ScaledDimensions scaled =
      planner::scaledDimensions(step.shownWidth, step.shownHeight, request.outputWidth, request.outputHeight);
  if (scaled.needsScaling) {
    info(notes, fmt::format("Scaling required: {}x{} → {}x{} (maintaining aspect ratio)", step.shownWidth,
                            step.shownHeight, scaled.width, scaled.height));
  } else {
    info(notes, fmt::format("No scaling needed: source {}x{} fits within {}x{}", step.shownWidth, step.shownHeight,
                            request.outputWidth, request.outputHeight));
  }
  step.scaled = scaled;
  // Interlaced pictures are woven into whole ones and turned pictures set upright, straight after
  // decoding; pictures that need neither get no element for it.
  step.correction = planner::pictureCorrectionFor(format.interlaced, format.orientation, converterThreads);
  if (format.interlaced) info(notes, "Video processing: deinterlacing (interlaced source)");
  if (!planner::videoDirectionFor(format.orientation).empty()) {
    info(notes, fmt::format("Video processing: turning the pictures upright ({})", format.orientation));
  }
  // Decoding runs on a thread of its own, apart from conversion and encoding, behind a queue of
  // two pictures (scalingStep).
  const std::string decodedQueue = kDecodedQueue;
  if (request.subtitleTrackIndex >= 0) {
    step.processing = fmt::format(
        "{}! videoconvert n-threads={} ! videoscale n-threads={} ! "
        "video/x-raw,width={},height={},pixel-aspect-ratio=1/1,colorimetry=bt709",
        decodedQueue, converterThreads, converterThreads, scaled.width, scaled.height);
    step.overlay = "! subtitleoverlay name=overlay";
    step.burnIn = fmt::format(" demux.subtitle_{} ! queue max-size-time=5000000000 ! overlay.subtitle_sink",
                              request.subtitleTrackIndex);
    info(notes, "Video processing: videoconvert + videoscale + subtitleoverlay (bitmap burn-in)");
  } else if (scaled.needsScaling && format.isHDR) {
    step.processing = fmt::format(
        "{}! videoconvert n-threads={} ! video/x-raw,format=I420 ! videoscale n-threads={} ! "
        "video/x-raw,width={},height={},pixel-aspect-ratio=1/1",
        decodedQueue, converterThreads, converterThreads, scaled.width, scaled.height);
    info(notes, "Video processing: videoconvert + videoscale (HDR minimal color-conversion path)");
  } else if (scaled.needsScaling) {
    step.processing = planner::scalingStep(scaled.width, scaled.height, converterThreads);
    info(notes, "Video processing: videoconvert + videoscale (scaling)");
  } else {
    // The encoder refuses an odd width or height (x264 fails to start): such a picture loses its
    // last column or row, which costs nothing where the size is even.
    std::string crop;
    const auto [storedWidth, storedHeight] = storedSizeAsShown(format);
    const std::int64_t sentWidth = planner::evenPictureSide(storedWidth);
    const std::int64_t sentHeight = planner::evenPictureSide(storedHeight);
    if (const std::string cut = planner::oddEdgeCrop(storedWidth, storedHeight, sentWidth, sentHeight); !cut.empty()) {
      crop = "! " + cut;
      info(notes, fmt::format("Video processing: odd size {}x{} cropped to {}x{} for the encoder", storedWidth,
                              storedHeight, sentWidth, sentHeight));
    }
    step.processing = decodedQueue + crop + "! capssetter caps=\"video/x-raw,colorimetry=bt709\"";
    info(notes, "Video processing: capssetter only (no scaling needed, straight to the encoder's conversion)");
  }
  return step;
}

// Text subtitle branches are sparse: a track's first cue may come minutes in. Their sinks never
// take part in preroll (async=false) and their queues drop rather than block, so video and audio
// flow from the start whatever the subtitles do.
std::string textSubtitleSinksFor(const PipelineRequest& request, std::vector<LogNote>* notes) {
  std::string sinks;
  for (const std::int32_t index : request.textSubtitleTrackIndices) {
    sinks += fmt::format(
        " demux.subtitle_{} ! queue max-size-time=5000000000 max-size-buffers=0 max-size-bytes=0 leaky=downstream ! "
        "appsink name=subtitlesink_{} emit-signals=false sync=false async=false drop=true max-buffers=64",
        index, index);
  }
  if (!request.textSubtitleTrackIndices.empty()) {
    info(notes, fmt::format("Text subtitle extraction: {} track(s) → client-side rendering",
                            request.textSubtitleTrackIndices.size()));
  }
  return sinks;
}

// The chains each branch runs, as far as the steps before linking have planned them.
struct Chains {
  std::string demuxer;
  std::string videoDecoder;
  std::string audio;
  std::string burnIn;
  std::string textSinks;
};

// How the branches take their streams from the demuxer.
struct Links {
  bool byCaps = false;
  std::string label;  // how the lines about caps-linked branches name the source
  std::string videoHead;
  std::string audioHead;
};

// Branch heads. Matroska, MP4 and AVI demuxers name their pads by per-kind track number. The
// others (transport and program streams, demuxers chosen for "auto" containers, decodebin) name
// them by stream id or in order of appearance, so those branches link by caps: the caps sit on
// the link itself, so a pad only joins the branch of its own kind. What such a demuxer cannot do
// (pick a track by number, hand out text tracks) changes the chains accordingly.
Links linkBranches(const DetectedMediaFormat& format, const PipelineRequest& request,
                   const PlannerEnvironment& environment, Chains& chains, std::vector<LogNote>* notes) {
  const std::string& demuxer = chains.demuxer;
  const bool demuxerDecodes = demuxer == "decodebin";
  Links links;
  links.byCaps = !(demuxer == "matroskademux" || demuxer == "qtdemux" || demuxer == "avidemux");
  const bool isTransportStream = format.containerFormat == "mpeg-ts";
  links.label = isTransportStream                     ? std::string("MPEG-TS")
                : format.containerFormat == "mpeg-ps" ? std::string("MPEG-PS")
                                                      : demuxer;
  if (!links.byCaps) {
    links.videoHead = fmt::format("demux.video_{} ! {} !", request.videoTrackIndex, kBranchQueue);
    links.audioHead = fmt::format("demux.audio_{} ! {} !", request.audioTrackIndex, kBranchQueue);
    return links;
  }
  const std::string videoFilter = demuxerDecodes ? "video/x-raw" : planner::videoCapsFilterFor(format.videoCodec);
  const std::string audioFilter = demuxerDecodes ? "audio/x-raw" : planner::audioCapsFilterFor(format.audioCodec);
  // Link caps go unquoted: the launch parser takes caps on a link only in that form.
  links.videoHead = fmt::format("demux. ! {} ! {} !", videoFilter, kBranchQueue);
  links.audioHead = fmt::format("demux. ! {} ! {} !", audioFilter, kBranchQueue);
  if (demuxerDecodes) {
    info(notes, "Automatic demuxer decodes: video and audio branches take its raw streams");
    chains.videoDecoder = "identity";  // decodebin has decoded already
    chains.audio = "identity ! " + planner::channelPositionsStep(environment) + "audioconvert ! audioresample ! " +
                   chains.audio.substr(chains.audio.find("volume volume="));
  }
  if (request.videoTrackIndex > 0 || request.audioTrackIndex > 0) {
    warning(notes, fmt::format("{} requested indexed tracks (video={}, audio={}); falling back to first matching "
                               "streams due to {} {}pad naming",
                               links.label, request.videoTrackIndex, request.audioTrackIndex, demuxer,
                               isTransportStream ? "PID-style " : ""));
  }
  if (request.subtitleTrackIndex >= 0) {
    warning(notes, links.label + " subtitle index selection is unavailable with auto-pad linking; using first "
                                 "matching subtitle stream");
    chains.burnIn = " demux. ! queue max-size-time=5000000000 ! capsfilter "
                    "caps=\"subpicture/x-pgs;subpicture/x-dvb;subpicture/x-dvd\" ! overlay.subtitle_sink";
  }
  if (!request.textSubtitleTrackIndices.empty()) {
    warning(notes, fmt::format("{} text subtitle extraction not supported; ignoring {} text track(s)", links.label,
                               request.textSubtitleTrackIndices.size()));
    chains.textSinks.clear();
  }
  return links;
}

// The launch text: the source and demuxer, then each branch the source feeds.
std::string describe(const DetectedMediaFormat& format, const PipelineRequest& request, const Branches& branches,
                     const Chains& chains, const Links& links, const PictureStep& pictures,
                     const EncoderStep& encoder, MediaCompatibilityProfile profile, std::vector<LogNote>* notes) {
  const std::string videoSinkProperties = profile == MediaCompatibilityProfile::legacyAviMpeg4LayerAudio
                                              ? "emit-signals=false sync=false max-buffers=64"
                                              : "emit-signals=false sync=false max-buffers=2";
  std::string description = "filesrc name=filesource ! " + chains.demuxer + " name=demux ";
  std::string burnIn = chains.burnIn;
  if (branches.video) {
    description += links.videoHead + " " + chains.videoDecoder + " " + pictures.correction + pictures.processing + " " +
                   pictures.overlay + " ! " + encoder.chain + " ! " + encoder.parser + " ! " + encoder.outputCaps +
                   " ! appsink name=videosink " + videoSinkProperties;
  } else {
    info(notes, fmt::format("No video branch: video track {} not present (video streams: {})", request.videoTrackIndex,
                            format.videoStreamCount ? std::to_string(*format.videoStreamCount) : "unknown"));
    burnIn.clear();
  }
  if (branches.audio) {
    description += " " + links.audioHead + " " + chains.audio +
                   " ! appsink name=audiosink emit-signals=false sync=false drop=false max-buffers=512";
  } else {
    info(notes, "No audio branch: the source has no audio track");
  }
  return description + burnIn + chains.textSinks;
}

// The lines that sum the plan up, last.
void noteSummary(const DetectedMediaFormat& format, const PipelineRequest& request, const Branches& branches,
                 const Chains& chains, const Links& links, const PictureStep& pictures, const EncoderStep& encoder,
                 const CodecThreadCounts& threads, std::vector<LogNote>* notes) {
  info(notes, "═══ PIPELINE SUMMARY ═══");
  info(notes, fmt::format("Container: {} → {}", format.containerFormat, chains.demuxer));
  std::string trackSelection;
  if (links.byCaps) {
    trackSelection = fmt::format("{} auto-pad linking (first matching {})", links.label,
                                 request.subtitleTrackIndex >= 0 ? "video/audio/subtitle, burned-in"
                                                                 : "video/audio, no subtitles");
  } else {
    trackSelection = fmt::format("video_{}, audio_{}, {}", request.videoTrackIndex, request.audioTrackIndex,
                                 request.subtitleTrackIndex >= 0
                                     ? fmt::format("subtitle_{} (burned-in)", request.subtitleTrackIndex)
                                     : std::string("no burn-in subtitles"));
    if (!request.textSubtitleTrackIndices.empty()) {
      trackSelection += fmt::format(", text tracks {} (client-side)", request.textSubtitleTrackIndices);
    }
  }
  info(notes, "Track Selection: " + trackSelection);
  info(notes, fmt::format("Video: {} → {}", format.videoCodec, branches.video ? chains.videoDecoder : "none"));
  const ScaledDimensions& scaled = pictures.scaled;
  info(notes, fmt::format("Video Dimensions: {}x{} → {}x{} (square pixels){}", pictures.shownWidth,
                          pictures.shownHeight, scaled.width, scaled.height,
                          scaled.needsScaling
                              ? fmt::format(" (scaled to fit {}x{})", request.outputWidth, request.outputHeight)
                              : ""));
  if (branches.audio) {
    info(notes, fmt::format("Audio: {} ({}ch) → Pipeline: {}", format.audioCodec, format.audioChannels, chains.audio));
  } else {
    info(notes, "Audio: none");
  }
  info(notes, fmt::format("Output: {} encoder, bitrate={}kbps, {} speed-preset={}, encoder threads={}, decoder "
                          "threads={} → {}",
                          encoder.hevc ? "HEVC" : "H.264", encoder.bitrateKbps, encoder.factory,
                          encoder.hevc ? "ultrafast" : "veryfast", threads.encoder, threads.decoder,
                          encoder.outputCaps));
  info(notes, "═══════════════════════════════");
}

}  // namespace

PipelinePlan planPipeline(const DetectedMediaFormat& format, const PipelineRequest& request,
                          const PlannerEnvironment& environment) {
  PipelinePlan plan;
  std::vector<LogNote>* notes = &plan.notes;
  const CodecThreadCounts threads = threadsFor(format, request);

  Chains chains;
  chains.demuxer = planner::demuxerFor(format.containerFormat, format.containerMediaType, environment, notes);
  chains.videoDecoder = planner::videoDecoderFor(format.videoCodec, environment, notes);
  const Branches branches = branchesFor(format, request);

  plan.codecPreference = outputCodecFor(request.codecPreference, chains.videoDecoder, notes);
  chains.videoDecoder = planner::withDecoderThreads(chains.videoDecoder, threads.decoder);

  const MediaCompatibilityProfile profile = profileFor(format, notes);
  chains.audio = planner::audioChainFor(format.audioCodec, profile, format.audioChannels, environment, notes);

  const EncoderStep encoder =
      encoderFor(plan.codecPreference == CODEC_PREFERENCE_HEVC, format, request, threads, environment, notes);
  plan.videoEncoderFactory = encoder.factory;
  plan.encoderBitrateKbps = encoder.bitrateKbps;

  const PictureStep pictures = picturesFor(format, request, threads.converter, notes);
  plan.scaled = pictures.scaled;
  chains.burnIn = pictures.burnIn;
  chains.textSinks = textSubtitleSinksFor(request, notes);

  const Links links = linkBranches(format, request, environment, chains, notes);
  const std::string description =
      describe(format, request, branches, chains, links, pictures, encoder, profile, notes);
  noteSummary(format, request, branches, chains, links, pictures, encoder, threads, notes);

  PipelineDescription& result = plan.description;
  result.pipelineString = description;
  result.detectedAudioCodec = format.audioCodec;
  result.detectedContainer = format.containerFormat;
  result.detectedVideoCodec = format.videoCodec;
  result.sourceFrameRate = format.frameRate;
  result.hasPackedBFrames = format.hasPackedBFrames;
  result.compatibilityProfile = profile;
  result.hasVideoBranch = branches.video;
  result.hasAudioBranch = branches.audio;
  return plan;
}

}  // namespace marquelle
