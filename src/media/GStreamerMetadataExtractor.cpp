#include "media/GStreamerMetadataExtractor.h"

#include <gst/pbutils/pbutils.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "logging/LogText.h"
#include "media/DiscoveryWatch.h"
#include "media/WorkLeftRunning.h"
#include "media/FileFactCache.h"
#include "media/GStreamerInitializer.h"
#include "media/GstHandles.h"
#include "media/MediaCodecNames.h"
#include "media/RawPadHold.h"

namespace marquelle {
namespace {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
using DiscovererPtr = std::unique_ptr<GstDiscoverer, GObjectUnref>;
using InfoPtr = std::unique_ptr<GstDiscovererInfo, GObjectUnref>;
struct StreamListFree {
  void operator()(GList* list) const { gst_discoverer_stream_info_list_free(list); }
};
using StreamListPtr = std::unique_ptr<GList, StreamListFree>;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::string lowercase(std::string value) {
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value;
}

std::string codecName(GstDiscovererStreamInfo* stream) {
  gst::CapsPtr caps(gst_discoverer_stream_info_get_caps(stream));
  if (!caps) return "unknown";
  const std::string text = gst::capsText(caps.get());
  return text.empty() ? "unknown" : GStreamerMetadataExtractor::codecNameFromCapsText(text);
}

std::int32_t clampToInt32(guint value) { return static_cast<std::int32_t>(std::min<guint>(value, INT32_MAX)); }

std::string optionalText(const std::optional<std::string>& value) { return value ? *value : "nil"; }
template <typename T>
std::string optionalNumber(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : "nil";
}

// A stream whose caps a parser changed (a program stream's "audio/x-private1-ac3" that ac3parse
// turns into "audio/x-ac3", a transport stream's AC-3 announced as E-AC-3) is a chain of two
// descriptions of one stream: the demuxer's, then the parser's. The discoverer lists both among
// the streams of their kind; only the last of a chain is the stream (with the parsed caps, the
// channel count of the decoded sound).
bool isListedAgainFurtherOn(GstDiscovererStreamInfo* stream) {
  GstDiscovererStreamInfo* next = gst_discoverer_stream_info_get_next(stream);
  if (next == nullptr) return false;
  const bool sameKind = G_OBJECT_TYPE(next) == G_OBJECT_TYPE(stream);
  gst_discoverer_stream_info_unref(next);
  return sameKind;
}

[[noreturn]] void failDiscovery(const std::string& message) {
  throw GStreamerMetadataError(GStreamerMetadataErrorCode::discoveryFailed, message);
}

// What a file holds is read from its container and parser caps: a video or image decoder would
// only turn a first picture into pixels nobody looks at, and costs tens of MiB per discovery (a
// 4K frame and a pool of reference pictures on every decoding thread). Offered one, decodebin is
// told to expose the stream as it is (the select result "expose", numbered 1). Audio decoders
// stay: they are small, and the decoded caps give the channel count some streams only state
// there.
gint exposeBeforeVideoDecoders(GstElement*, GstPad*, GstCaps*, GstElementFactory* factory, gpointer) {
  constexpr gint kTry = 0;
  constexpr gint kExpose = 1;
  const gchar* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
  if (klass == nullptr || std::strstr(klass, "Decoder") == nullptr) return kTry;
  return std::strstr(klass, "Video") != nullptr || std::strstr(klass, "Image") != nullptr ? kExpose : kTry;
}

// The discoverer's source is set up inside its uridecodebin, before any decoder is chosen; from
// then on the watch follows the discoverer's pipeline.
void onSourceSetUp(GstDiscoverer*, GstElement* source, gpointer data) {
  static_cast<DiscoveryWatch*>(data)->watch(source);
  gst::ElementPtr decodeBin(GST_ELEMENT(gst_element_get_parent(source)));
  if (!decodeBin) return;
  if (g_signal_lookup("autoplug-select", G_OBJECT_TYPE(decodeBin.get())) != 0) {
    g_signal_connect(decodeBin.get(), "autoplug-select", G_CALLBACK(exposeBeforeVideoDecoders), nullptr);
  }
  // Connected after the discoverer's own handler, which links the new pad.
  holdRawPadsUntilLinked(decodeBin.get());
}

// The preamble both operations share: checks, one synchronous discovery, the result code.
// The discoverer is released before returning; the info holds what was found.
InfoPtr discover(const std::string& path, const ProgressLimits& limits, const AppLogger& logger,
                 std::string_view what) {
  if (!GStreamerInitializer::shared().isInitialized()) {
    throw GStreamerMetadataError(GStreamerMetadataErrorCode::notInitialized, "");
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw GStreamerMetadataError(GStreamerMetadataErrorCode::fileNotFound, path);
  logger.info(fmt::format("{}{}", what, logClientText(path)));
  const std::string absolute = std::filesystem::absolute(path, ec).string();
  gst::CharPtr uri(gst_filename_to_uri(absolute.c_str(), nullptr));
  // A probe that reads slowly on a busy machine is late, not stuck: the watch ends only a
  // discovery that stops making progress (or reaches the ceiling).
  const auto watch = std::make_shared<DiscoveryWatch>(limits, logger);
  GError* rawError = nullptr;
  auto discoverer = std::make_shared<DiscovererPtr>(gst_discoverer_new(watch->discovererTimeout(), &rawError));
  gst::ErrorPtr error(rawError);
  if (!*discoverer) {
    failDiscovery(std::string("Failed to create discoverer: ") +
                  (error && error->message ? error->message : "Unknown error"));
  }
  g_signal_connect(discoverer->get(), "source-setup", G_CALLBACK(onSourceSetUp), watch.get());
  // What the discovery's own thread hands back; it holds the discoverer and the watch, so one left
  // running (its reads do not return) releases them itself.
  struct Found {
    InfoPtr info;
    gst::ErrorPtr error;
  };
  auto found = std::make_shared<Found>();
  auto target = std::make_shared<gst::CharPtr>(std::move(uri));
  const bool returned = DiscoveryWatch::run(watch, [watch, discoverer, found, target] {
    GError* raw = nullptr;
    found->info.reset(*target ? gst_discoverer_discover_uri(discoverer->get(), target->get(), &raw) : nullptr);
    found->error.reset(raw);
    watch->finish();
    discoverer->reset();
  });
  if (!returned) {
    logger.warning(lastWorkOutcome() == WorkOutcome::notBegun
                       ? "The discovery was not begun: every place for such work is held"
                       : "The discovery did not return after the watch ended it: it is left to end on its own");
    failDiscovery(std::string(kDiscoveryTimedOut));
  }
  InfoPtr info = std::move(found->info);
  error = std::move(found->error);
  if (!info) failDiscovery(std::string("Discovery failed: ") + (error && error->message ? error->message : "Unknown error"));
  const GstDiscovererResult result = gst_discoverer_info_get_result(info.get());
  // The watch's own error says why it ended the discovery; a time-out of the discoverer's own is
  // past the ceiling.
  if (watch->ended() && (result == GST_DISCOVERER_ERROR || result == GST_DISCOVERER_TIMEOUT)) {
    failDiscovery(std::string(kDiscoveryTimedOut));
  }
  switch (result) {
    case GST_DISCOVERER_OK: return info;
    case GST_DISCOVERER_URI_INVALID: failDiscovery("Invalid URI");
    case GST_DISCOVERER_ERROR: failDiscovery(error && error->message ? error->message : "Unknown error");
    case GST_DISCOVERER_TIMEOUT:
      logger.warning(fmt::format("The discoverer gave up on {}: not done after {}", logClientText(path),
                                 secondsText(limits.ceiling + limits.stall)));
      failDiscovery(std::string(kDiscoveryTimedOut));
    case GST_DISCOVERER_BUSY: failDiscovery("Discoverer is busy");
    case GST_DISCOVERER_MISSING_PLUGINS:
      logger.warning(fmt::format("Missing plugins for full discovery of: {}", logClientText(path)));
      return info;
  }
  failDiscovery(fmt::format("Unknown result: {}", static_cast<int>(result)));
}


// Parsed caps tell interlaced pictures by their interlace mode (MPEG-2: "mixed" when any picture
// may be interlaced) or, for H.264, by the coded picture structure ("field" for field and MBAFF
// coding, "frame" for progressive streams).
bool codedAsFields(const GstStructure& structure) {
  const gchar* mode = gst_structure_get_string(&structure, "interlace-mode");
  if (mode != nullptr && std::string_view(mode) != "progressive") return true;
  const gchar* coded = gst_structure_get_string(&structure, "coded-picture-structure");
  return coded != nullptr && std::string_view(coded) == "field";
}

// The stream's image-orientation tag (a phone's display matrix, read by the demuxer) when it is
// one of the seven turns and mirrors; "rotate-0" and anything unknown are upright.
std::string orientationOf(GstDiscovererStreamInfo* stream) {
  static constexpr std::string_view kTurns[] = {"rotate-90",      "rotate-180",      "rotate-270",
                                                "flip-rotate-0",  "flip-rotate-90",  "flip-rotate-180",
                                                "flip-rotate-270"};
  const GstTagList* tags = gst_discoverer_stream_info_get_tags(stream);
  gchar* value = nullptr;
  if (tags == nullptr || !gst_tag_list_get_string(tags, GST_TAG_IMAGE_ORIENTATION, &value) || value == nullptr) {
    return {};
  }
  gst::CharPtr owned(value);
  const std::string_view orientation(value);
  for (const std::string_view turn : kTurns) {
    if (orientation == turn) return std::string(turn);
  }
  return {};
}

// The facts a pipeline is planned from for one video stream: codec, display size, frame rate and
// the markers of HDR sources and packed MPEG-4 bitstreams.
ProbedVideoStream videoFacts(GstDiscovererStreamInfo* stream) {
  ProbedVideoStream facts;
  gst::CapsPtr caps(gst_discoverer_stream_info_get_caps(stream));
  if (!caps) {
    facts.codec = "unknown";
    return facts;
  }
  facts.capsText = gst::capsText(caps.get());
  facts.codec = facts.capsText.empty() ? "unknown" : codecNameFromCaps(facts.capsText);
  const std::string& text = facts.capsText;
  facts.hasPackedBFrames =
      contains(text, "divx_packed=(boolean)true") || contains(text, "divx_packed=true") || contains(text, "packed=true");
  for (const char* marker : {"bt2100", "bt2020", "main-10", "bit-depth-luma=(uint)10", "mastering-display-info",
                             "content-light-level"}) {
    if (contains(text, marker)) {
      facts.isHDR = true;
      break;
    }
  }
  if (gst_caps_get_size(caps.get()) == 0) return facts;
  facts.hasStructure = true;
  const GstStructure* structure = gst_caps_get_structure(caps.get(), 0);
  int width = 1920;
  int height = 1080;
  if (!gst_structure_get_int(structure, "width", &width)) width = 1920;
  if (!gst_structure_get_int(structure, "height", &height)) height = 1080;
  facts.storageWidth = width;
  facts.storageHeight = height;
  int num = 0;
  int den = 0;
  if (gst_structure_get_fraction(structure, "framerate", &num, &den) && den >= 1) {
    const double rate = static_cast<double>(num) / den;
    facts.frameRate = (std::isfinite(rate) && rate > 0) ? rate : 30.0;
  }
  int parN = 0;
  int parD = 0;
  const bool hasPar = gst_structure_get_fraction(structure, "pixel-aspect-ratio", &parN, &parD);
  if (hasPar) facts.pixelAspectRatio = std::make_pair(parN, parD);
  if (hasPar && parD >= 1 && parN != parD) {
    // A pathological ratio cannot overflow the width; an odd width goes down to even.
    const double corrected = std::round(static_cast<double>(parN) / parD * width);
    const auto clamped = static_cast<std::int64_t>(std::clamp(corrected, 0.0, 65536.0));
    width = static_cast<int>(clamped - clamped % 2);
  }
  facts.width = width;
  facts.height = height;
  facts.interlaced = codedAsFields(*structure);
  unsigned bitDepth = 0;
  if (gst_structure_get_uint(structure, "bit-depth-luma", &bitDepth) && bitDepth >= 8 && bitDepth <= 16) {
    facts.bitDepth = static_cast<int>(bitDepth);
  }
  facts.orientation = orientationOf(stream);
  return facts;
}

}  // namespace

namespace {

// Program streams shorter than this by the discoverer are played through for their length.
constexpr double kShortProgramStreamSeconds = 30.0;

// An MPEG program stream (what .mpg and .vob files hold): its top caps are a system stream of
// MPEG video.
bool isProgramStream(GstDiscovererInfo* info) {
  GstDiscovererStreamInfo* top = gst_discoverer_info_get_stream_info(info);
  if (top == nullptr) return false;
  gst::CapsPtr caps(gst_discoverer_stream_info_get_caps(top));
  gst_discoverer_stream_info_unref(top);
  if (!caps || gst_caps_get_size(caps.get()) == 0) return false;
  const GstStructure* structure = gst_caps_get_structure(caps.get(), 0);
  gboolean system = FALSE;
  return gst_structure_has_name(structure, "video/mpeg") &&
         gst_structure_get_boolean(structure, "systemstream", &system) && system;
}

// Video codec names the pipeline planner has a decoder choice for.
bool isKnownVideoCodec(const std::string& codec) {
  static const std::set<std::string, std::less<>> kKnown{"h264", "hevc",  "mpeg1", "mpeg2", "mpeg",  "mpeg4",
                                                         "vp8",  "vp9",   "av1",   "theora", "raw",  "vc1",
                                                         "wmv",  "wmv3",  "flv1",  "vp6f",  "vp6a", "h263",
                                                         "msmpeg4v3", "msmpeg4v2", "msmpeg4v1", "prores"};
  return kKnown.contains(codec);
}

// The lines one probe's facts are logged with, for the tracks a pipeline is planned from.
std::vector<LogNote> detectionNotes(const MediaProbeResult& probe, const DetectedMediaFormat& format,
                                    int videoTrackIndex, int audioTrackIndex) {
  using Level = AppLogger::Level;
  std::vector<LogNote> notes;
  auto info = [&notes](std::string text) { notes.push_back({Level::info, std::move(text)}); };
  auto warning = [&notes](std::string text) { notes.push_back({Level::warning, std::move(text)}); };
  const std::string& path = probe.metadata.path();
  if (!probe.containerCaps.empty()) info("Container caps: " + logClientText(probe.containerCaps));
  if (probe.containerFromExtension) {
    info("Container detection fallback - file extension: ." + logClientText(fileExtension(path), 64));
  }
  info("═══ MEDIA FORMAT DETECTION ═══");
  info("File: " + logClientText(path));
  info("Container format: " + format.containerFormat);

  const bool videoFound = videoTrackIndex >= 0 && static_cast<std::size_t>(videoTrackIndex) < probe.videoStreams.size();
  if (videoFound) {
    const ProbedVideoStream& video = probe.videoStreams[static_cast<std::size_t>(videoTrackIndex)];
    if (!video.capsText.empty()) {
      info(fmt::format("Video track {} caps: {}", videoTrackIndex, logClientText(video.capsText)));
      if (isUnversionedMpegVideo(video.capsText)) {
        warning("MPEG video version not specified in caps, defaulting to mpeg2");
      } else if (!isKnownVideoCodec(format.videoCodec)) {
        warning("Unknown video codec in caps: " + logClientText(video.capsText));
      }
      info("Detected video codec: " + logClientText(format.videoCodec, 64));
      if (video.hasPackedBFrames) warning("Detected packed MPEG-4 bitstream (packed B-frames)");
      if (video.isHDR) info("Detected HDR source characteristics; enabling minimal color-conversion path");
    }
    if (video.hasStructure) {
      const auto& par = video.pixelAspectRatio;
      if (par && par->second >= 1 && par->first != par->second) {
        info(fmt::format("Detected video dimensions: {}x{} (storage)", video.storageWidth, video.storageHeight));
        info(fmt::format("Pixel aspect ratio: {}:{} (PAR={:.4f})", par->first, par->second,
                         static_cast<double>(par->first) / par->second));
        info(fmt::format("Corrected dimensions: {}x{} (display, square pixels)", video.width, video.height));
      } else if (par) {
        info(fmt::format("Detected video dimensions: {}x{} (square pixels)", video.width, video.height));
      } else {
        info(fmt::format("Detected video dimensions: {}x{} (PAR not specified, assuming square pixels)", video.width,
                         video.height));
      }
      info(fmt::format("Detected video frame rate: {:.3f} fps", video.frameRate));
      if (!video.orientation.empty()) info("Detected picture orientation: " + video.orientation);
      if (video.interlaced) info("Detected interlaced video");
      if (video.bitDepth > 8) info(fmt::format("Detected {}-bit video", video.bitDepth));
    }
  }

  const bool audioFound = audioTrackIndex >= 0 && static_cast<std::size_t>(audioTrackIndex) < probe.audioStreams.size();
  if (audioFound) {
    const ProbedAudioStream& audio = probe.audioStreams[static_cast<std::size_t>(audioTrackIndex)];
    if (!audio.capsText.empty()) {
      info(fmt::format("Audio track {} caps: {}", audioTrackIndex, logClientText(audio.capsText)));
      info("Detected audio codec: " + logClientText(format.audioCodec, 64));
      info(fmt::format("Audio channels: {}", audio.channels));
    }
  }
  info("═══ DETECTION COMPLETE ═══");
  return notes;
}

}  // namespace

DetectedMediaFormat MediaProbeResult::formatFor(int videoTrackIndex, int audioTrackIndex) const {
  DetectedMediaFormat format;
  format.containerFormat = containerFormat.empty() ? format.containerFormat : containerFormat;
  format.containerMediaType = containerMediaType;
  format.videoStreamCount = static_cast<int>(videoStreams.size());
  format.audioStreamCount = static_cast<int>(audioStreams.size());
  if (videoTrackIndex >= 0 && static_cast<std::size_t>(videoTrackIndex) < videoStreams.size()) {
    const ProbedVideoStream& video = videoStreams[static_cast<std::size_t>(videoTrackIndex)];
    format.videoCodec = video.capsText.empty() ? video.codec : detectedVideoCodecName(video.capsText);
    format.width = video.width;
    format.height = video.height;
    format.storageWidth = video.storageWidth;
    format.storageHeight = video.storageHeight;
    format.orientation = video.orientation;
    format.interlaced = video.interlaced;
    format.frameRate = video.frameRate;
    format.isHDR = video.isHDR;
    format.hasPackedBFrames = video.hasPackedBFrames;
    format.bitDepth = video.bitDepth;
  }
  if (audioTrackIndex >= 0 && static_cast<std::size_t>(audioTrackIndex) < audioStreams.size()) {
    const ProbedAudioStream& audio = audioStreams[static_cast<std::size_t>(audioTrackIndex)];
    format.audioCodec = audio.capsText.empty() ? audio.codec : detectedAudioCodecName(audio.capsText);
    format.audioChannels = audio.channels;
  }
  format.notes = detectionNotes(*this, format, videoTrackIndex, audioTrackIndex);
  return format;
}

std::string_view fixedText(GStreamerMetadataErrorCode code) {
  switch (code) {
    case GStreamerMetadataErrorCode::fileNotFound: return "Media file not found: ";
    case GStreamerMetadataErrorCode::discoveryFailed: return "GStreamer discovery failed: ";
    case GStreamerMetadataErrorCode::notInitialized: return "GStreamer is not initialized";
  }
  return "";
}

GStreamerMetadataExtractor::GStreamerMetadataExtractor(std::chrono::nanoseconds discoveryTimeout)
    : GStreamerMetadataExtractor(
          ProgressLimits::hangAfter(std::chrono::duration_cast<std::chrono::milliseconds>(discoveryTimeout))) {}

GStreamerMetadataExtractor::GStreamerMetadataExtractor(ProgressLimits limits) : limits_(std::move(limits)) {}

std::string GStreamerMetadataExtractor::codecNameFromCapsText(const std::string& caps) {
  return codecNameFromCaps(caps);
}

FileMetadataResponse GStreamerMetadataExtractor::extractMetadata(const std::string& path) const {
  return probe(path).metadata;
}

MediaProbeResult GStreamerMetadataExtractor::probe(const std::string& path) const {
  bool discovered = false;
  MediaProbeResult result = FileFactCache::shared().probeOf(path, [&] {
    discovered = true;
    return discoverProbe(path);
  });
  if (!discovered) logger_.info("Metadata as found before for the unchanged file: " + logClientText(path));
  return result;
}

FileFactCache::Probed GStreamerMetadataExtractor::discoverProbe(const std::string& path) const {
  InfoPtr info = discover(path, limits_, logger_, "Extracting metadata using GStreamer for: ");
  std::error_code ec;
  FileFactCache::Probed probed;
  MediaProbeResult& result = probed.result;
  FileMetadataResponse& response = result.metadata;
  response.set_path(path);
  if (GstDiscovererStreamInfo* top = gst_discoverer_info_get_stream_info(info.get())) {
    gst::CapsPtr caps(gst_discoverer_stream_info_get_caps(top));
    result.containerCaps = gst::capsText(caps.get());
    if (caps && gst_caps_get_size(caps.get()) > 0) {
      result.containerMediaType = gst_structure_get_name(gst_caps_get_structure(caps.get(), 0));
    }
    gst_discoverer_stream_info_unref(top);
  }
  result.containerFromExtension = !containerFormatFromCaps(result.containerCaps);
  result.containerFormat = containerFormatFrom(result.containerCaps, path);
  StreamListPtr videos(gst_discoverer_info_get_video_streams(info.get()));
  int index = 0;
  for (GList* item = videos.get(); item != nullptr; item = item->next) {
    auto* stream = static_cast<GstDiscovererStreamInfo*>(item->data);
    if (isListedAgainFurtherOn(stream)) continue;
    auto* video = GST_DISCOVERER_VIDEO_INFO(stream);
    VideoTrackInfo* track = response.add_video_tracks();
    track->set_index(index++);
    track->set_width(clampToInt32(gst_discoverer_video_info_get_width(video)));
    track->set_height(clampToInt32(gst_discoverer_video_info_get_height(video)));
    track->set_codec(codecName(stream));
    track->set_bitrate(gst_discoverer_video_info_get_bitrate(video));
    const guint denominator = gst_discoverer_video_info_get_framerate_denom(video);
    track->set_frame_rate(denominator == 0 ? 0.0
                                           : static_cast<double>(gst_discoverer_video_info_get_framerate_num(video)) /
                                                 denominator);
    result.videoStreams.push_back(videoFacts(stream));
  }
  StreamListPtr audios(gst_discoverer_info_get_audio_streams(info.get()));
  index = 0;
  for (GList* item = audios.get(); item != nullptr; item = item->next) {
    auto* stream = static_cast<GstDiscovererStreamInfo*>(item->data);
    if (isListedAgainFurtherOn(stream)) continue;
    auto* audio = GST_DISCOVERER_AUDIO_INFO(stream);
    AudioTrackInfo* track = response.add_audio_tracks();
    track->set_index(index++);
    const gchar* language = gst_discoverer_audio_info_get_language(audio);
    track->set_language(language ? language : "");
    track->set_codec(codecName(stream));
    track->set_channel_count(clampToInt32(gst_discoverer_audio_info_get_channels(audio)));
    track->set_bitrate(gst_discoverer_audio_info_get_bitrate(audio));
    ProbedAudioStream facts;
    gst::CapsPtr caps(gst_discoverer_stream_info_get_caps(stream));
    facts.capsText = gst::capsText(caps.get());
    facts.codec = track->codec();
    facts.channels = std::max(1, track->channel_count());
    result.audioStreams.push_back(std::move(facts));
  }
  StreamListPtr subtitles(gst_discoverer_info_get_subtitle_streams(info.get()));
  index = 0;
  for (GList* item = subtitles.get(); item != nullptr; item = item->next) {
    auto* stream = static_cast<GstDiscovererStreamInfo*>(item->data);
    if (isListedAgainFurtherOn(stream)) continue;
    SubtitleTrackInfo* track = response.add_subtitle_tracks();
    track->set_index(index++);
    const gchar* language = gst_discoverer_subtitle_info_get_language(GST_DISCOVERER_SUBTITLE_INFO(stream));
    track->set_language(language ? language : "");
    track->set_format(codecName(stream));
    const std::string format = lowercase(track->format());
    track->set_is_text_format(format == "text" || format == "ass" || format == "ssa");
  }
  const Length length =
      lengthOf(path, info.get(), static_cast<double>(gst_discoverer_info_get_duration(info.get())) / 1e9);
  double duration = length.seconds;
  probed.keep = length.settled;
  // A program stream whose muxer stamped few pictures or none (a logo clip, a demo's short film)
  // tells the discoverer no length, or less than one picture's, or one its demuxer guessed from the
  // bitrate in its pack headers (0.3 s of a 0.8 s clip): such a file is as long as it plays. A
  // short program stream is therefore played through once (kept with the file, as counted frames
  // are); a long one's length is its times', which a guess would not come near.
  if (response.video_tracks_size() > 0) {
    const double rate = response.video_tracks(0).frame_rate();
    const double picture = std::isfinite(rate) && rate > 0 ? 1.0 / rate : 1.0 / 24;
    const bool guessed = isProgramStream(info.get()) && duration < kShortProgramStreamSeconds;
    if (!(duration >= picture) || guessed) {
      const std::optional<double> played =
          FileFactCache::shared().lengthOf(path, [&] { return playedLength(path); });
      if (!played) probed.keep = false;
      if (played && (*played > duration || (guessed && duration - *played > picture))) {
        logger_.info(fmt::format("The container tells {:.3f} s; the file plays {:.3f} s", duration, *played));
        duration = *played;
      }
    }
  }
  response.set_duration_seconds(duration);
  const auto size = std::filesystem::file_size(path, ec);
  response.set_file_size(ec ? 0 : static_cast<std::int64_t>(size));
  logger_.info(fmt::format("Extracted metadata: {} video, {} audio, {} subtitle tracks", response.video_tracks_size(),
                           response.audio_tracks_size(), response.subtitle_tracks_size()));
  return probed;
}

MusicTagResult GStreamerMetadataExtractor::extractMusicTags(const std::string& path) const {
  InfoPtr info = discover(path, limits_, logger_, "Extracting music tags for: ");
  MusicTagResult result;
  // The discoverer's figure may be missing (0, or none at all from a source it cannot measure):
  // a song it would only estimate still has its counted length.
  const GstClockTime discovered = gst_discoverer_info_get_duration(info.get());
  const Length length =
      lengthOf(path, info.get(), discovered == GST_CLOCK_TIME_NONE ? 0.0 : static_cast<double>(discovered) / 1e9);
  if (length.seconds > 0) result.durationSeconds = length.seconds;
  const GstTagList* tags = gst_discoverer_info_get_tags(info.get());
  if (tags == nullptr) {
    logger_.info(fmt::format("No tags found in: {}", logClientText(path)));
    return result;
  }
  auto text = [&](const char* tag) -> std::optional<std::string> {
    gchar* value = nullptr;
    if (!gst_tag_list_get_string(tags, tag, &value) || value == nullptr) return std::nullopt;
    gst::CharPtr owned(value);
    return std::string(value);
  };
  auto number = [&](const char* tag) -> std::optional<int> {
    guint value = 0;
    if (!gst_tag_list_get_uint(tags, tag, &value)) return std::nullopt;
    return static_cast<int>(std::min<guint>(value, INT_MAX));
  };
  auto image = [&](const char* tag) -> std::optional<std::string> {
    GstSample* sample = nullptr;
    if (!gst_tag_list_get_sample(tags, tag, &sample) || sample == nullptr) return std::nullopt;
    gst::SamplePtr owned(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return std::nullopt;
    std::string bytes(reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);
    return bytes;
  };
  result.artist = text(GST_TAG_ARTIST);
  result.album = text(GST_TAG_ALBUM);
  result.title = text(GST_TAG_TITLE);
  result.genre = text(GST_TAG_GENRE);
  result.trackNumber = number(GST_TAG_TRACK_NUMBER);
  result.discNumber = number(GST_TAG_ALBUM_VOLUME_NUMBER);
  result.embeddedArtData = image(GST_TAG_IMAGE);
  if (!result.embeddedArtData) result.embeddedArtData = image(GST_TAG_PREVIEW_IMAGE);
  logger_.info(fmt::format("Extracted music tags - artist: {}, album: {}, title: {}, track: {}, disc: {}, duration: {}s, "
                           "hasArt: {}",
                           optionalText(result.artist), optionalText(result.album), optionalText(result.title),
                           optionalNumber(result.trackNumber), optionalNumber(result.discNumber),
                           result.durationSeconds ? fmt::format("{:.1f}", *result.durationSeconds) : "nil",
                           result.embeddedArtData ? "true" : "false"));
  return result;
}

}  // namespace marquelle
