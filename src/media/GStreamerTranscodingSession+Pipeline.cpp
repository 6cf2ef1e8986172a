#include <gst/pbutils/pbutils.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>

#include "media/GStreamerTranscodingSession.h"

namespace marquelle {
namespace {

constexpr GstClockTime kDiscovererTimeout = 10 * GST_SECOND;
constexpr const char* kBranchQueue = "queue max-size-time=5000000000 max-size-buffers=0 max-size-bytes=0";
constexpr const char* kAudioOutputCaps = "audio/x-raw,format=F32LE,channels=2,rate=48000,layout=interleaved";

std::string lowercase(std::string value) {
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The caps' media type: the text up to the first comma or space.
std::string mediaTypeOf(const std::string& caps) {
  const auto end = caps.find_first_of(", ");
  return end == std::string::npos ? caps : caps.substr(0, end);
}

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
using DiscovererPtr = std::unique_ptr<GstDiscoverer, GObjectUnref>;
using DiscovererInfoPtr = std::unique_ptr<GstDiscovererInfo, GObjectUnref>;
struct StreamListFree {
  void operator()(GList* list) const { gst_discoverer_stream_info_list_free(list); }
};
using StreamListPtr = std::unique_ptr<GList, StreamListFree>;

// Caps of a stream info as an owned handle (nullptr when it has none).
gst::CapsPtr streamCaps(GstDiscovererStreamInfo* info) {
  return gst::CapsPtr(info != nullptr ? gst_discoverer_stream_info_get_caps(info) : nullptr);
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

std::string videoCapsFilter(const std::string& codec) {
  const std::string c = lowercase(codec);
  if (c == "h264") return "video/x-h264";
  if (c == "h265" || c == "hevc") return "video/x-h265";
  if (c == "mpeg1" || c == "mpeg2") return "video/mpeg,mpegversion=(int){1,2}";
  if (c == "mpeg4") return "video/mpeg,mpegversion=(int)4;video/x-divx;video/x-xvid;video/x-msmpeg";
  if (c == "vc1" || c == "wmv3" || c == "wmv") return "video/x-vc1;video/x-wmv";
  if (c == "vp8") return "video/x-vp8";
  if (c == "vp9") return "video/x-vp9";
  if (c == "av1") return "video/x-av1";
  return "video/x-h264;video/x-h265;video/mpeg;video/x-vc1;video/x-wmv;video/x-vp8;video/x-vp9;video/x-av1;"
         "video/x-divx;video/x-xvid;video/x-msmpeg;video/x-theora;video/x-flash-video;video/x-h263";
}

std::string audioCapsFilter(const std::string& codec) {
  const std::string c = lowercase(codec);
  if (c == "ac3") return "audio/x-ac3";
  if (c == "eac3") return "audio/x-eac3";
  if (c == "dts" || c == "dts-hd" || c == "dtshd") return "audio/x-dts";
  if (c == "truehd" || c == "true-hd") return "audio/x-true-hd";
  if (c == "aac") return "audio/mpeg,mpegversion=(int){2,4}";
  if (c == "mp3") return "audio/mpeg,mpegversion=(int)1,layer=(int)3";
  if (c == "mp2") return "audio/mpeg,mpegversion=(int)1,layer=(int)2";
  if (c == "mp1") return "audio/mpeg,mpegversion=(int)1,layer=(int)1";
  if (c == "opus") return "audio/x-opus";
  if (c == "vorbis") return "audio/x-vorbis";
  if (c == "flac") return "audio/x-flac";
  return "audio/x-ac3;audio/x-eac3;audio/x-dts;audio/x-true-hd;audio/x-private1-lpcm;audio/x-lpcm;audio/mpeg;"
         "audio/x-opus;audio/x-vorbis;audio/x-flac;audio/x-wma;audio/x-adpcm;audio/x-alaw;audio/x-mulaw;"
         "audio/x-raw;audio/x-speex;audio/x-nellymoser;audio/AMR;audio/AMR-WB";
}

}  // namespace

// ---- Probing ---------------------------------------------------------------------------------

DetectedMediaFormat GStreamerTranscodingSession::detectMediaFormat() {
  DetectedMediaFormat format;
  std::error_code ec;
  const std::string absolute = std::filesystem::absolute(filePath_, ec).string();
  gst::CharPtr uri(gst_filename_to_uri(absolute.c_str(), nullptr));

  GError* rawError = nullptr;
  DiscovererPtr discoverer(gst_discoverer_new(kDiscovererTimeout, &rawError));
  gst::ErrorPtr error(rawError);
  if (!discoverer) {
    logger_.warning("Failed to create discoverer for media detection");
    return format;
  }
  rawError = nullptr;
  DiscovererInfoPtr info(uri ? gst_discoverer_discover_uri(discoverer.get(), uri.get(), &rawError) : nullptr);
  error.reset(rawError);
  if (!info || gst_discoverer_info_get_result(info.get()) == GST_DISCOVERER_URI_INVALID ||
      gst_discoverer_info_get_result(info.get()) == GST_DISCOVERER_ERROR ||
      gst_discoverer_info_get_result(info.get()) == GST_DISCOVERER_TIMEOUT) {
    // A result that carries an error is no discovery either: its stream lists are empty.
    logger_.warning("Failed to discover URI for media detection");
    return format;
  }

  std::string containerCaps;
  if (GstDiscovererStreamInfo* top = gst_discoverer_info_get_stream_info(info.get())) {
    gst::CapsPtr caps = streamCaps(top);
    containerCaps = gst::capsText(caps.get());
    if (caps && gst_caps_get_size(caps.get()) > 0) {
      format.containerMediaType = gst_structure_get_name(gst_caps_get_structure(caps.get(), 0));
    }
    gst_discoverer_stream_info_unref(top);
  }
  format.containerFormat = detectContainerFormat(containerCaps);
  logger_.info("═══ MEDIA FORMAT DETECTION ═══");
  logger_.info(fmt::format("File: {}", filePath_));
  logger_.info(fmt::format("Container format: {}", format.containerFormat));

  StreamListPtr videoStreams(gst_discoverer_info_get_video_streams(info.get()));
  format.videoStreamCount = static_cast<int>(g_list_length(videoStreams.get()));
  GList* videoEntry = videoTrackIndex_ >= 0 ? g_list_nth(videoStreams.get(), static_cast<guint>(videoTrackIndex_)) : nullptr;
  if (videoEntry != nullptr) {
    gst::CapsPtr caps = streamCaps(static_cast<GstDiscovererStreamInfo*>(videoEntry->data));
    if (caps) {
      const std::string text = gst::capsText(caps.get());
      if (!text.empty()) {
        logger_.info(fmt::format("Video track {} caps: {}", videoTrackIndex_, text));
        format.videoCodec = parseVideoCodecFromCaps(text);
        logger_.info(fmt::format("Detected video codec: {}", format.videoCodec));
        if (contains(text, "divx_packed=(boolean)true") || contains(text, "divx_packed=true") ||
            contains(text, "packed=true")) {
          logger_.warning("Detected packed MPEG-4 bitstream (packed B-frames)");
          format.hasPackedBFrames = true;
        }
        for (const char* marker : {"bt2100", "bt2020", "main-10", "bit-depth-luma=(uint)10", "mastering-display-info",
                                   "content-light-level"}) {
          if (contains(text, marker)) {
            logger_.info("Detected HDR source characteristics; enabling minimal color-conversion path");
            format.isHDR = true;
            break;
          }
        }
      }
      if (gst_caps_get_size(caps.get()) > 0) {
        const GstStructure* structure = gst_caps_get_structure(caps.get(), 0);
        int width = 1920;
        int height = 1080;
        if (!gst_structure_get_int(structure, "width", &width)) width = 1920;
        if (!gst_structure_get_int(structure, "height", &height)) height = 1080;
        int num = 0;
        int den = 0;
        if (gst_structure_get_fraction(structure, "framerate", &num, &den) && den >= 1) {
          const double rate = static_cast<double>(num) / den;
          format.frameRate = (std::isfinite(rate) && rate > 0) ? rate : 30.0;
        }
        int parN = 0;
        int parD = 0;
        if (gst_structure_get_fraction(structure, "pixel-aspect-ratio", &parN, &parD)) {
          if (parD >= 1 && parN != parD) {
            const double ratio = static_cast<double>(parN) / parD;
            logger_.info(fmt::format("Detected video dimensions: {}x{} (storage)", width, height));
            const double corrected = std::round(ratio * width);
            // A pathological ratio cannot overflow the width; an odd width goes down to even.
            const auto clampedWidth = static_cast<std::int64_t>(std::clamp(corrected, 0.0, 65536.0));
            width = static_cast<int>(clampedWidth - clampedWidth % 2);
            logger_.info(fmt::format("Pixel aspect ratio: {}:{} (PAR={:.4f})", parN, parD, ratio));
            logger_.info(fmt::format("Corrected dimensions: {}x{} (display, square pixels)", width, height));
          } else {
            logger_.info(fmt::format("Detected video dimensions: {}x{} (square pixels)", width, height));
          }
        } else {
          logger_.info(
              fmt::format("Detected video dimensions: {}x{} (PAR not specified, assuming square pixels)", width, height));
        }
        format.width = width;
        format.height = height;
      }
    }
    logger_.info(fmt::format("Detected video frame rate: {:.3f} fps", format.frameRate));
  }

  StreamListPtr audioStreams(gst_discoverer_info_get_audio_streams(info.get()));
  GList* audioEntry = audioTrackIndex_ >= 0 ? g_list_nth(audioStreams.get(), static_cast<guint>(audioTrackIndex_)) : nullptr;
  if (audioEntry != nullptr) {
    gst::CapsPtr caps = streamCaps(static_cast<GstDiscovererStreamInfo*>(audioEntry->data));
    if (caps) {
      const std::string text = gst::capsText(caps.get());
      logger_.info(fmt::format("Audio track {} caps: {}", audioTrackIndex_, text));
      format.audioCodec = parseAudioCodecFromCaps(text);
      logger_.info(fmt::format("Detected audio codec: {}", format.audioCodec));
      int channels = 2;
      if (gst_caps_get_size(caps.get()) == 0 ||
          !gst_structure_get_int(gst_caps_get_structure(caps.get(), 0), "channels", &channels)) {
        channels = 2;
      }
      format.audioChannels = channels;
      logger_.info(fmt::format("Audio channels: {}", channels));
    }
  }
  logger_.info("═══ DETECTION COMPLETE ═══");
  return format;
}

std::string GStreamerTranscodingSession::detectContainerFormat(const std::string& containerCaps) const {
  if (!containerCaps.empty()) {
    logger_.info(fmt::format("Container caps: {}", containerCaps));
    if (contains(containerCaps, "video/x-matroska") || contains(containerCaps, "video/x-webm")) return "matroska";
    if (contains(containerCaps, "video/mpeg") && contains(containerCaps, "systemstream=true")) return "mpeg-ps";
    if (contains(containerCaps, "video/mpegts")) return "mpeg-ts";
    if (contains(containerCaps, "application/x-id3") || contains(containerCaps, "application/x-apetag")) return "auto";
  }
  std::string extension = lowercase(std::filesystem::path(filePath_).extension().string());
  if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  logger_.info(fmt::format("Container detection fallback - file extension: .{}", extension));
  if (extension == "mkv" || extension == "webm" || extension == "mka") return "matroska";
  if (extension == "mpg" || extension == "mpeg" || extension == "vob" || extension == "m2p") return "mpeg-ps";
  if (extension == "ts" || extension == "m2ts" || extension == "mts") return "mpeg-ts";
  if (extension == "mp4" || extension == "m4v" || extension == "mov") return "mp4";
  if (extension == "avi") return "avi";
  return "auto";
}

std::string GStreamerTranscodingSession::parseVideoCodecFromCaps(const std::string& caps) const {
  static const std::map<std::string, std::string, std::less<>> kTable{
      {"video/x-h264", "h264"},   {"video/x-h265", "hevc"}, {"video/x-divx", "mpeg4"}, {"video/x-xvid", "mpeg4"},
      {"video/x-msmpeg", "mpeg4"}, {"video/x-vp8", "vp8"},   {"video/x-vp9", "vp9"},    {"video/x-av1", "av1"},
      {"video/x-theora", "theora"}, {"video/x-raw", "raw"},  {"video/x-vc1", "vc1"},    {"video/x-wmv", "wmv3"}};
  const std::string mediaType = mediaTypeOf(caps);
  if (auto hit = kTable.find(mediaType); hit != kTable.end()) return hit->second;
  if (mediaType == "video/mpeg") {
    if (contains(caps, "mpegversion=(int)4") || contains(caps, "mpegversion=4")) return "mpeg4";
    if (contains(caps, "mpegversion=(int)2") || contains(caps, "mpegversion=2")) return "mpeg2";
    if (contains(caps, "mpegversion=(int)1") || contains(caps, "mpegversion=1")) return "mpeg1";
    logger_.warning("MPEG video version not specified in caps, defaulting to mpeg2");
    return "mpeg2";
  }
  logger_.warning(fmt::format("Unknown video codec in caps: {}", caps));
  return "h264";
}

std::string GStreamerTranscodingSession::parseAudioCodecFromCaps(const std::string& caps) const {
  static const std::map<std::string, std::string, std::less<>> kTable{
      {"audio/x-aac", "aac"},       {"audio/x-ac3", "ac3"},       {"audio/x-eac3", "eac3"}, {"audio/x-dts", "dts"},
      {"audio/x-true-hd", "truehd"}, {"audio/x-flac", "flac"},     {"audio/x-vorbis", "vorbis"},
      {"audio/x-opus", "opus"},     {"audio/x-wav", "wav"},       {"audio/x-raw", "pcm"}};
  const std::string mediaType = mediaTypeOf(caps);
  if (auto hit = kTable.find(mediaType); hit != kTable.end()) return hit->second;
  if (mediaType == "audio/mpeg") {
    if (contains(caps, "mpegversion=(int)4") || contains(caps, "mpegversion=4")) return "aac";
    if (contains(caps, "mpegversion=(int)1") || contains(caps, "mpegversion=1")) {
      if (contains(caps, "layer=(int)3") || contains(caps, "layer=3")) return "mp3";
      if (contains(caps, "layer=(int)2") || contains(caps, "layer=2")) return "mp2";
      if (contains(caps, "layer=(int)1") || contains(caps, "layer=1")) return "mp1";
      return "mp3";
    }
    return "aac";
  }
  const auto slash = mediaType.rfind('/');
  const std::string subtype = lowercase(slash == std::string::npos ? mediaType : mediaType.substr(slash + 1));
  if (contains(subtype, "dts")) return "dts";
  if (contains(mediaType, "/x-")) return mediaType.substr(mediaType.rfind('-') + 1);
  return slash == std::string::npos ? mediaType : mediaType.substr(slash + 1);
}

// ---- Description builders ----------------------------------------------------------------------

std::string GStreamerTranscodingSession::buildDemuxer(const std::string& containerFormat,
                                                      const std::string& containerMediaType) const {
  if (containerFormat == "matroska") {
    logger_.info("Using Matroska demuxer (matroskademux)");
    return "matroskademux";
  }
  if (containerFormat == "mpeg-ps") {
    logger_.info("Using MPEG Program Stream demuxer (mpegpsdemux)");
    return "mpegpsdemux";
  }
  if (containerFormat == "mpeg-ts") {
    if (gst::factoryExists("tsdemux")) {
      logger_.info("Using MPEG Transport Stream demuxer (tsdemux)");
      return "tsdemux";
    }
    if (gst::factoryExists("mpegtsdemux")) {
      logger_.info("Using MPEG Transport Stream demuxer (mpegtsdemux)");
      return "mpegtsdemux";
    }
    logger_.error("No MPEG Transport Stream demuxer available (tried tsdemux, mpegtsdemux)");
    return "tsdemux";
  }
  if (containerFormat == "mp4") {
    logger_.info("Using MP4 demuxer (qtdemux)");
    return "qtdemux";
  }
  if (containerFormat == "avi") {
    logger_.info("Using AVI demuxer (avidemux)");
    return "avidemux";
  }
  if (containerFormat == "auto") {
    // decodebin as a demuxer hands out decoded streams on pads the branches cannot name; where
    // the container is known, its own demuxer keeps the decoder choice of this builder.
    if (const char* demuxer = demuxerForAutoContainer(containerMediaType); demuxer && gst::factoryExists(demuxer)) {
      logger_.info(fmt::format("Using {} for container {}", demuxer, containerMediaType));
      return demuxer;
    }
    logger_.info("Using automatic demuxer (decodebin)");
    return "decodebin";
  }
  logger_.warning(fmt::format("Unknown container '{}', using automatic demuxer (decodebin)", containerFormat));
  return "decodebin";
}

std::string GStreamerTranscodingSession::buildVideoDecoderPipeline(const std::string& videoCodec) const {
  const std::string codec = lowercase(videoCodec);
  // Software decoders stand in for the platform's hardware decoder.
  if (codec == "h264") {
    logger_.info("Using H.264 decoder (h264parse ! avdec_h264)");
    return "h264parse ! avdec_h264";
  }
  if (codec == "hevc" || codec == "h265") {
    logger_.info("Using HEVC/H.265 decoder (h265parse ! avdec_h265)");
    return "h265parse ! avdec_h265";
  }
  if (codec == "mpeg1" || codec == "mpeg2") {
    if (gst::factoryExists("avdec_mpeg2video")) {
      logger_.info("Using MPEG-1/2 video decoder (mpegvideoparse ! avdec_mpeg2video)");
      return "mpegvideoparse ! avdec_mpeg2video";
    }
    logger_.warning("avdec_mpeg2video not available, falling back to decodebin");
    return "decodebin";
  }
  if (codec == "vc1" || codec == "wmv3" || codec == "wmv") {
    logger_.info("Using VC-1/WMV video decoder (decodebin - automatic)");
    return "decodebin";
  }
  if (codec == "mpeg4") {
    logger_.info("Using MPEG-4 video decoder (mpeg4videoparse ! avdec_mpeg4)");
    return "mpeg4videoparse ! avdec_mpeg4";
  }
  if (codec == "vp8") {
    logger_.info("Using VP8 video decoder (vp8dec)");
    return "vp8dec";
  }
  if (codec == "vp9") {
    logger_.info("Using VP9 video decoder (vp9dec)");
    return "vp9dec";
  }
  if (codec == "av1") {
    if (gst::factoryExists("dav1ddec")) {
      logger_.info("Using AV1 video decoder (dav1ddec - dav1d)");
      return "dav1ddec";
    }
    if (gst::factoryExists("av1dec")) {
      logger_.info("Using AV1 video decoder (av1dec - libaom)");
      return "av1dec";
    }
    logger_.warning("No dedicated AV1 decoder found (tried dav1ddec, av1dec), falling back to decodebin");
    return "decodebin";
  }
  if (codec == "theora") {
    logger_.info("Using Theora video decoder (theoradec)");
    return "theoradec";
  }
  logger_.warning(fmt::format("Unknown video codec '{}', using automatic decoder (decodebin)", videoCodec));
  return "decodebin";
}

GStreamerTranscodingSession::ScaledDimensions GStreamerTranscodingSession::calculateScaledDimensions(
    std::int64_t sourceWidth, std::int64_t sourceHeight, std::int64_t maxWidth, std::int64_t maxHeight) const {
  const bool needsScaling = maxWidth < sourceWidth || maxHeight < sourceHeight;
  // A source or limit without a height has no aspect ratio to keep: pass it through rather than
  // dividing by zero.
  if (!needsScaling || sourceHeight <= 0 || sourceWidth <= 0 || maxWidth <= 0 || maxHeight <= 0) {
    logger_.info(fmt::format("No scaling needed: source {}x{} fits within {}x{}", sourceWidth, sourceHeight, maxWidth,
                             maxHeight));
    return {sourceWidth, sourceHeight, false};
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
  width -= width % 2;
  height -= height % 2;
  // A picture of zero rows or columns cannot be encoded; keep the smallest even size.
  width = std::max<std::int64_t>(width, 2);
  height = std::max<std::int64_t>(height, 2);
  logger_.info(fmt::format("Scaling required: {}x{} → {}x{} (maintaining aspect ratio)", sourceWidth, sourceHeight,
                           width, height));
  return {width, height, true};
}

std::string GStreamerTranscodingSession::buildAudioPipelineSegment(const std::string& audioCodec,
                                                                   MediaCompatibilityProfile profile,
                                                                   int sourceChannels) const {
  std::string gain = "1.0";
  double gainValue = 1.0;
  if (sourceChannels >= 7) {
    gain = "3.0", gainValue = 3.0;
  } else if (sourceChannels >= 5) {
    gain = "2.5", gainValue = 2.5;
  } else if (sourceChannels >= 3) {
    gain = "1.8", gainValue = 1.8;
  }
  const std::string volume = "volume volume=" + gain;
  logger_.info(fmt::format("Audio downmix gain: {}ch → 2ch, volume={} (+{:.1f} dB)", sourceChannels, gain,
                           20.0 * std::log10(gainValue)));

  const std::string codec = lowercase(audioCodec);
  const bool legacy = profile == MediaCompatibilityProfile::legacyAviMpeg4LayerAudio;
  std::string decoder;
  bool automatic = false;
  bool rateRepair = false;
  if (codec == "truehd" || codec == "true-hd") {
    decoder = "avdec_truehd";
    logger_.info("Using TrueHD audio pipeline (avdec_truehd)");
  } else if (codec == "dts" || codec == "dts-hd" || codec == "dtshd") {
    decoder = "dcaparse ! avdec_dca";
    logger_.info("Using DTS/DTS-HD audio pipeline (dcaparse ! avdec_dca)");
  } else if (codec == "ac3") {
    preferLibavDolbyDecodersIfAvailable(true);
    automatic = true;
    logger_.info("Using AC-3 audio pipeline (decodebin with DD+-preferred libav ranks, no DC blocker)");
  } else if (codec == "eac3") {
    preferLibavDolbyDecodersIfAvailable(true);
    automatic = true;
    logger_.info("Using E-AC-3 audio pipeline (decodebin with DD+-preferred libav ranks, no DC blocker)");
  } else if (codec == "aac") {
    decoder = "aacparse ! avdec_aac";
    logger_.info("Using AAC audio pipeline (aacparse ! avdec_aac)");
  } else if (codec == "mp3" && !legacy) {
    decoder = "mpegaudioparse ! avdec_mp3";
    logger_.info("Using MP3 audio pipeline (mpegaudioparse ! avdec_mp3)");
  } else if (codec == "mp3") {
    automatic = rateRepair = true;
    logger_.info("Using legacy AVI MPEG-audio compatibility pipeline (decodebin + audiorate, no DC blocker)");
  } else if (codec == "mp2" && !legacy) {
    decoder = "mpegaudioparse ! avdec_mp2float";
    logger_.info("Using MP2 audio pipeline (mpegaudioparse ! avdec_mp2float)");
  } else if (codec == "mp2") {
    automatic = rateRepair = true;
    logger_.info("Using legacy AVI MPEG-audio compatibility pipeline for MP2 (decodebin + audiorate, no DC blocker)");
  } else if (codec == "mp1" && !legacy) {
    decoder = "mpegaudioparse ! avdec_mp1float";
    logger_.info("Using MP1 audio pipeline (mpegaudioparse ! avdec_mp1float)");
  } else if (codec == "mp1") {
    automatic = rateRepair = true;
    logger_.info("Using legacy AVI MPEG-audio compatibility pipeline for MP1 (decodebin + audiorate, no DC blocker)");
  } else if (codec == "opus") {
    decoder = "opusparse ! opusdec";
    logger_.info("Using Opus audio pipeline (opusparse ! opusdec)");
  } else if (codec == "vorbis") {
    decoder = "vorbisparse ! vorbisdec";
    logger_.info("Using Vorbis audio pipeline (vorbisparse ! vorbisdec)");
  } else if (codec == "flac") {
    decoder = "flacparse ! flacdec";
    logger_.info("Using FLAC audio pipeline (flacparse ! flacdec)");
  } else if (codec == "pcm" || codec == "wav") {
    decoder = "identity";
    logger_.info("Using PCM audio pipeline (identity - already uncompressed)");
  } else {
    decoder = "decodebin";
    logger_.warning(fmt::format("Unknown audio codec '{}', attempting generic decode with decodebin", audioCodec));
  }
  if (automatic) {
    return std::string("decodebin ! audioconvert") + (rateRepair ? " ! audiorate skip-to-first=true" : "") +
           " ! audioresample ! " + volume + " ! " + kAudioOutputCaps;
  }
  return decoder + " ! audioconvert ! audiowsinclimit mode=high-pass cutoff=20 length=501 ! audioresample ! " + volume +
         " ! " + kAudioOutputCaps;
}

void GStreamerTranscodingSession::preferLibavDolbyDecodersIfAvailable(bool preferEac3) const {
  const bool hasAc3 = gst::factoryExists("avdec_ac3");
  const bool hasEac3 = gst::factoryExists("avdec_eac3");
  if (!hasAc3 && !hasEac3) {
    logger_.warning("libav Dolby decoders unavailable (avdec_ac3=false, avdec_eac3=false); keeping default decoder ranks");
    return;
  }
  if (hasEac3) setDecoderRank("avdec_eac3", preferEac3 ? 1024 : 896);
  if (hasAc3) setDecoderRank("avdec_ac3", preferEac3 ? 896 : 1024);
  if (gst::factoryExists("a52dec")) setDecoderRank("a52dec", 0);
}

bool GStreamerTranscodingSession::setDecoderRank(const std::string& factoryName, unsigned rank) const {
  GstElementFactory* factory = gst_element_factory_find(factoryName.c_str());
  if (factory == nullptr) return false;
  const unsigned old = gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory));
  if (old != rank) {
    gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(factory), rank);
    logger_.info(fmt::format("Adjusted decoder rank: {} {} → {}", factoryName, old, rank));
  }
  gst_object_unref(factory);
  return true;
}

std::string GStreamerTranscodingSession::selectAudioDecoderElement(const std::string& audioCodec) {
  const std::string codec = lowercase(audioCodec);
  if (contains(codec, "dts")) {
    if (!gst::factoryExists("avdec_dca")) return "decodebin";
    return gst::factoryExists("dcaparse") ? "dcaparse ! avdec_dca" : "avdec_dca";
  }
  if (contains(codec, "truehd") || contains(codec, "true-hd")) {
    return gst::factoryExists("avdec_truehd") ? "avdec_truehd" : "decodebin";
  }
  return "decodebin";
}

std::pair<std::uint64_t, std::uint64_t> GStreamerTranscodingSession::encoderBitrateRange(const std::string& factoryName) {
  static std::mutex cacheMutex;
  static std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> cache;
  std::lock_guard lock(cacheMutex);
  if (auto hit = cache.find(factoryName); hit != cache.end()) return hit->second;
  std::pair<std::uint64_t, std::uint64_t> range{1, std::numeric_limits<std::uint32_t>::max()};
  if (GstElementFactory* factory = gst_element_factory_find(factoryName.c_str())) {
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
  cache[factoryName] = range;
  return range;
}

PipelineDescription GStreamerTranscodingSession::buildPipelineString() {
  return buildPipelineString(detectMediaFormat());
}

PipelineDescription GStreamerTranscodingSession::buildPipelineString(const DetectedMediaFormat& format) {
  const std::string demuxer = buildDemuxer(format.containerFormat, format.containerMediaType);
  const bool demuxerDecodes = demuxer == "decodebin";
  std::string decoder = buildVideoDecoderPipeline(format.videoCodec);
  const bool hasVideoBranch =
      videoTrackIndex_ >= 0 && (!format.videoStreamCount || videoTrackIndex_ < *format.videoStreamCount);

  // Output codec. Without a preference the output is H.264; HEVC only when asked for, and only
  // from sources whose decoder is the stand-in for the hardware decoder (H.264/HEVC): every
  // other decoder leaves frames in plain memory, where HEVC encoding is far slower.
  {
    std::lock_guard lock(mutex_);
    if (codecPreference_ == CODEC_PREFERENCE_UNSPECIFIED) {
      logger_.info("No codec preference: encoding H.264");
      codecPreference_ = CODEC_PREFERENCE_H264;
    } else if (codecPreference_ == CODEC_PREFERENCE_HEVC && decoder != "h264parse ! avdec_h264" &&
               decoder != "h265parse ! avdec_h265") {
      logger_.info(fmt::format("Overriding HEVC → H.264: decoder '{}' outputs CPU memory. "
                               "HEVC encoding from CPU memory is ~13x slower than H.264.",
                               decoder));
      codecPreference_ = CODEC_PREFERENCE_H264;
    }
  }
  const bool hevcOutput = codecPreference() == CODEC_PREFERENCE_HEVC;

  const MediaCompatibilityProfile profile = selectMediaCompatibilityProfile(
      format.containerFormat, format.videoCodec, format.audioCodec, format.hasPackedBFrames);
  if (profile != MediaCompatibilityProfile::standard) {
    logger_.info(fmt::format(
        "Selected media compatibility profile: {} (container={}, video={}, audio={}, packedBFrames={})",
        rawValue(profile), format.containerFormat, format.videoCodec, format.audioCodec,
        format.hasPackedBFrames ? "true" : "false"));
  }
  std::string audioChain = buildAudioPipelineSegment(format.audioCodec, profile, format.audioChannels);

  // Bitrate in kbit/s, clamped to what the encoder accepts; the clamped value is the one used.
  const std::string encoderFactory = hevcOutput ? "x265enc" : "x264enc";
  const std::uint64_t requestedKbps = targetBitrate_ > 0 ? static_cast<std::uint64_t>(targetBitrate_ / 1000) : 2000;
  const auto [minimumKbps, maximumKbps] = encoderBitrateRange(encoderFactory);
  const std::uint64_t bitrateKbps = std::clamp(requestedKbps, minimumKbps, maximumKbps);
  if (bitrateKbps != requestedKbps) {
    logger_.info(fmt::format("Encoder bitrate {} kbps clamped to {} kbps ({} range {}-{})", requestedKbps, bitrateKbps,
                             encoderFactory, minimumKbps, maximumKbps));
  }
  {
    std::lock_guard lock(mutex_);
    videoEncoderFactory_ = encoderFactory;
  }

  const int interval = keyframeInterval(format.frameRate);
  const double rate = (std::isfinite(format.frameRate) && format.frameRate > 0) ? format.frameRate : 30.0;
  logger_.info(fmt::format("Encoder keyframe interval set to {} frames (source fps={:.3f}, GOP={:.2f}s)", interval,
                           format.frameRate, interval / std::max(rate, 0.001)));

  // Software encoders in place of the hardware ones: no B-frames and no look-ahead
  // (zerolatency), a keyframe every `interval` frames, planar 8-bit 4:2:0 input.
  const std::string encoder =
      hevcOutput ? fmt::format("videoconvert ! video/x-raw,format=I420 ! x265enc name=videoencoder bitrate={} "
                               "tune=zerolatency speed-preset=ultrafast key-int-max={}",
                               bitrateKbps, interval)
                 : fmt::format("videoconvert ! video/x-raw,format=I420 ! x264enc name=videoencoder bitrate={} "
                               "tune=zerolatency speed-preset=veryfast bframes=0 key-int-max={}",
                               bitrateKbps, interval);
  const std::string parser = hevcOutput ? "h265parse config-interval=-1" : "h264parse config-interval=-1";
  const std::string outputCaps = hevcOutput ? "video/x-h265,stream-format=byte-stream,alignment=au"
                                            : "video/x-h264,stream-format=byte-stream,alignment=au";

  const ScaledDimensions scaled = calculateScaledDimensions(format.width, format.height, outputWidth_, outputHeight_);
  std::string processing;
  std::string overlay;
  std::string burnIn;
  if (subtitleTrackIndex_ >= 0) {
    processing = fmt::format(
        "! videoconvert ! videoscale ! video/x-raw,width={},height={},pixel-aspect-ratio=1/1,colorimetry=bt709",
        scaled.width, scaled.height);
    overlay = "! subtitleoverlay name=overlay";
    burnIn = fmt::format(" \\\n\t\t\tdemux.subtitle_{} ! queue max-size-time=5000000000 ! overlay.subtitle_sink",
                         subtitleTrackIndex_);
    logger_.info("Video processing: videoconvert + videoscale + subtitleoverlay (bitmap burn-in)");
  } else if (scaled.needsScaling && format.isHDR) {
    processing = fmt::format("! videoconvert ! videoscale ! video/x-raw,width={},height={},pixel-aspect-ratio=1/1",
                             scaled.width, scaled.height);
    logger_.info("Video processing: videoconvert + videoscale (HDR minimal color-conversion path)");
  } else if (scaled.needsScaling) {
    processing = fmt::format(
        "! videoconvert ! videoscale ! video/x-raw,width={},height={},pixel-aspect-ratio=1/1,colorimetry=bt709",
        scaled.width, scaled.height);
    logger_.info("Video processing: videoconvert + videoscale (scaling)");
  } else {
    processing = "! capssetter caps=\"video/x-raw,colorimetry=bt709\"";
    logger_.info("Video processing: capssetter only (no scaling needed, hardware passthrough)");
  }

  std::string textSinks;
  for (const std::int32_t index : textSubtitleTrackIndices_) {
    textSinks += fmt::format(
        " demux.subtitle_{} ! queue max-size-time=5000000000 max-size-buffers=0 max-size-bytes=0 leaky=downstream ! "
        "appsink name=subtitlesink_{} emit-signals=false sync=false drop=true max-buffers=64",
        index, index);
  }
  if (!textSubtitleTrackIndices_.empty()) {
    logger_.info(fmt::format("Text subtitle extraction: {} track(s) → client-side rendering",
                             textSubtitleTrackIndices_.size()));
  }
  const std::string videoSinkProperties = profile == MediaCompatibilityProfile::legacyAviMpeg4LayerAudio
                                              ? "emit-signals=false sync=false max-buffers=64"
                                              : "emit-signals=false sync=false max-buffers=2";

  // Branch heads. Matroska, MP4 and AVI demuxers name their pads by per-kind track number. The
  // others (transport and program streams, demuxers chosen for "auto" containers, decodebin)
  // name them by stream id or in order of appearance, so those branches link by caps: the caps
  // sit on the link itself, so a pad only joins the branch of its own kind.
  const bool linksByCaps = !(demuxer == "matroskademux" || demuxer == "qtdemux" || demuxer == "avidemux");
  std::string videoHead;
  std::string audioHead;
  if (!linksByCaps) {
    videoHead = fmt::format("demux.video_{} ! {} !", videoTrackIndex_, kBranchQueue);
    audioHead = fmt::format("demux.audio_{} ! {} !", audioTrackIndex_, kBranchQueue);
  } else {
    const std::string videoFilter = demuxerDecodes ? "video/x-raw" : videoCapsFilter(format.videoCodec);
    const std::string audioFilter = demuxerDecodes ? "audio/x-raw" : audioCapsFilter(format.audioCodec);
    // Link caps go unquoted: the launch parser takes caps on a link only in that form.
    videoHead = fmt::format("demux. ! {} ! {} !", videoFilter, kBranchQueue);
    audioHead = fmt::format("demux. ! {} ! {} !", audioFilter, kBranchQueue);
    if (demuxerDecodes) {
      // decodebin has decoded already.
      decoder = "identity";
      audioChain = "identity ! audioconvert ! audioresample ! " + audioChain.substr(audioChain.find("volume volume="));
    }
    if (videoTrackIndex_ > 0 || audioTrackIndex_ > 0) {
      logger_.warning(fmt::format("{} requested indexed tracks (video={}, audio={}); falling back to first matching "
                                  "streams due to {} pad naming",
                                  format.containerFormat == "mpeg-ts" ? "MPEG-TS" : format.containerFormat,
                                  videoTrackIndex_, audioTrackIndex_, demuxer));
    }
    if (subtitleTrackIndex_ >= 0) {
      logger_.warning("MPEG-TS subtitle index selection is unavailable with auto-pad linking; using first matching "
                      "subtitle stream");
      burnIn = " \\\n\t\t\tdemux. ! queue max-size-time=5000000000 ! capsfilter "
               "caps=\"subpicture/x-pgs;subpicture/x-dvb;subpicture/x-dvd\" ! overlay.subtitle_sink";
    }
    if (!textSubtitleTrackIndices_.empty()) {
      logger_.warning(fmt::format("MPEG-TS text subtitle extraction not supported; ignoring {} text track(s)",
                                  textSubtitleTrackIndices_.size()));
      textSinks.clear();
    }
  }

  std::string description = "filesrc name=filesource ! " + demuxer + " name=demux ";
  if (hasVideoBranch) {
    description += videoHead + " " + decoder + " " + processing + " " + overlay + " ! " + encoder + " ! " + parser +
                   " ! " + outputCaps + " ! appsink name=videosink " + videoSinkProperties;
  } else {
    logger_.info(fmt::format("No video branch: video track {} not present (video streams: {})", videoTrackIndex_,
                             format.videoStreamCount ? std::to_string(*format.videoStreamCount) : "unknown"));
    burnIn.clear();
  }
  description += " " + audioHead + " " + audioChain +
                 " ! appsink name=audiosink emit-signals=false sync=false drop=false max-buffers=512" + burnIn +
                 textSinks;

  logger_.info("═══ PIPELINE SUMMARY ═══");
  logger_.info(fmt::format("Container: {} → {}", format.containerFormat, demuxer));
  if (linksByCaps) {
    logger_.info(subtitleTrackIndex_ >= 0
                     ? "Track Selection: MPEG-TS auto-pad linking (first matching video/audio/subtitle, burned-in)"
                     : "Track Selection: MPEG-TS auto-pad linking (first matching video/audio, no subtitles)");
  } else {
    std::string selection = fmt::format("Track Selection: video_{}, audio_{}, ", videoTrackIndex_, audioTrackIndex_);
    selection += subtitleTrackIndex_ >= 0 ? fmt::format("subtitle_{} (burned-in)", subtitleTrackIndex_)
                                          : std::string("no burn-in subtitles");
    if (!textSubtitleTrackIndices_.empty()) {
      selection += fmt::format(", text tracks {} (client-side)", fmt::join(textSubtitleTrackIndices_, ","));
    }
    logger_.info(selection);
  }
  logger_.info(fmt::format("Video: {} → {}", format.videoCodec, decoder));
  logger_.info(fmt::format("Video Dimensions: {}x{} → {}x{} (square pixels){}", format.width, format.height,
                           scaled.width, scaled.height, scaled.needsScaling ? " (scaled)" : ""));
  logger_.info(fmt::format("Audio: {} ({}ch) → Pipeline: {}", format.audioCodec, format.audioChannels, audioChain));
  logger_.info(fmt::format("Output: {} encoder, bitrate={}kbps, quality=0.5 → {}", hevcOutput ? "HEVC" : "H.264",
                           bitrateKbps, outputCaps));
  logger_.info("═══════════════════════");

  PipelineDescription result;
  result.pipelineString = std::move(description);
  result.detectedAudioCodec = format.audioCodec;
  result.detectedContainer = format.containerFormat;
  result.detectedVideoCodec = format.videoCodec;
  result.sourceFrameRate = format.frameRate;
  result.hasPackedBFrames = format.hasPackedBFrames;
  result.compatibilityProfile = profile;
  result.hasVideoBranch = hasVideoBranch;
  (void)quality_;  // kept for the status screen; the encoder quality is fixed
  return result;
}

}  // namespace marquelle
