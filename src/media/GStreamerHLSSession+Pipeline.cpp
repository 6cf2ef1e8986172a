#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "media/GStreamerHLSSession.h"
#include "media/MediaCodecNames.h"
#include "media/PipelinePlanner.h"

namespace marquelle {

namespace {

// Any rate and layout the decoder gives: converted (down-mixed) and resampled to what the AAC
// encoder is given, channels without positions given the usual ones first (the planner's step),
// and made continuous before the encoder, which stamps by the samples it is given (the planner's
// gap step, as in the pushed sessions).
std::string rawAudio(const PlannerEnvironment& environment) {
  return planner::channelPositionsStep(environment) + "audioconvert ! audioresample ! " + planner::kSoundGapsStep +
         " ! audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! ";
}

// The queue of a stream as the demuxer gives it, bounded by time alone: a count of buffers would
// hold a fraction of a second of some streams (TrueHD comes in 1,200 frames a second, so the
// default 200 buffers fill in a sixth of a second), and a full queue on one branch keeps the
// demuxer from reaching the other branch's data, so the pipeline never prerolls.
const char* const kStreamQueue = "queue max-size-buffers=0 max-size-bytes=0 max-size-time=5000000000";

// Shortest decimal with at least one fractional digit: 1.8, 2.5, 3.0.
std::string gainText(double gain) {
  std::string text = fmt::format("{}", gain);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Named so that the session can reach its input (see PreSeekHold). Left and right are coded
// apart: the encoder's mid/side coding (its default) folded sound of one side into both.
const char* const kAudioEncoder = "avenc_aac name=audioencoder aac-ms=false ! aacparse";

void say(const AppLogger* logger, const std::string& line) {
  if (logger) logger->info(line);
}

}  // namespace

std::string GStreamerHLSSession::parseAudioCodecFromCaps(std::string_view caps) {
  static const std::map<std::string, std::string, std::less<>> kCodecs = {
      {"audio/x-aac", "aac"},    {"audio/x-ac3", "ac3"},       {"audio/x-eac3", "eac3"},
      {"audio/x-dts", "dts"},    {"audio/x-true-hd", "truehd"}, {"audio/x-flac", "flac"},
      {"audio/x-vorbis", "vorbis"}, {"audio/x-opus", "opus"}};
  const std::string type = mediaTypeOfCaps(caps);
  if (auto found = kCodecs.find(type); found != kCodecs.end()) return found->second;
  auto has = [&](std::string_view a, std::string_view b) {
    return caps.find(a) != std::string_view::npos || caps.find(b) != std::string_view::npos;
  };
  if (type == "audio/mpeg") {
    if (has("mpegversion=(int)4", "mpegversion=4")) return "aac";
    if (has("mpegversion=(int)1", "mpegversion=1")) {
      if (has("layer=(int)3", "layer=3")) return "mp3";
      if (has("layer=(int)2", "layer=2")) return "mp2";
      return "mp3";
    }
    return "aac";
  }
  std::string lower(type);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("dts") != std::string::npos) return "dts";
  return "";  // unknown: the caller logs and takes "aac"
}

std::string GStreamerHLSSession::containerFormatFor(std::string_view containerCaps, std::string_view path) {
  auto has = [&](std::string_view part) { return containerCaps.find(part) != std::string_view::npos; };
  if (has("video/x-matroska") || has("video/x-webm")) return "matroska";
  if (has("video/mpegts")) return "mpeg-ts";
  if (has("video/quicktime")) return "mp4";
  const std::string extension = fileExtension(path);
  if (extension == "mkv" || extension == "webm" || extension == "mka") return "matroska";
  if (extension == "ts" || extension == "m2ts" || extension == "mts") return "mpeg-ts";
  if (extension == "mp4" || extension == "m4v" || extension == "mov") return "mp4";
  return "auto";
}

double GStreamerHLSSession::downmixGain(int channels) {
  if (channels < 3) return 1.0;
  if (channels <= 4) return 1.8;
  if (channels <= 6) return 2.5;
  return 3.0;
}

// File and output locations are not part of the text: the elements are named ("source",
// "hlssink") and their locations set as properties after parsing, so no file name can change what
// the description means.
std::string GStreamerHLSSession::buildPipelineString(const Format& format, bool isAudioOnly, std::int32_t width,
                                                     std::int32_t height, const AppLogger* logger,
                                                     const PlannerEnvironment& environment) {
  const std::string raw = rawAudio(environment);
  // A client's odd width or height is taken as the even size below it, and neither side goes
  // beyond the source's.
  const ScaledDimensions sent = planner::hlsPictureSize(width, height, format.pictureWidth, format.pictureHeight);
  const double gain = downmixGain(format.sourceAudioChannels);
  say(logger, fmt::format("Audio downmix gain: {}ch \u2192 2ch, amplification={} (+{:.1f} dB)",
                          format.sourceAudioChannels, gainText(gain), 20 * std::log10(gain)));
  const std::string volume = gain > 1 ? "volume volume=" + gainText(gain) + " ! " : "";

  std::string codec = format.audioCodec;
  for (char& c : codec) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string decoder = "decodebin";
  if (codec == "dts" || codec == "dts-hd" || codec == "dtshd") {
    decoder = "dcaparse ! avdec_dca";
    say(logger, "Using explicit DTS audio decoder (dcaparse ! avdec_dca)");
  } else if (codec == "truehd" || codec == "true-hd") {
    decoder = "avdec_truehd";
    say(logger, "Using explicit TrueHD audio decoder (avdec_truehd)");
  } else if (codec == "ac3") {
    say(logger, "Using decodebin for AC-3 audio");
  } else if (codec == "eac3") {
    say(logger, "Using decodebin for E-AC-3 audio");
  } else if (codec == "aac") {
    decoder = "aacparse ! avdec_aac";
    say(logger, "Using explicit AAC audio decoder (aacparse ! avdec_aac)");
  } else if (codec == "mp3") {
    decoder = "mpegaudioparse ! avdec_mp3";
    say(logger, "Using explicit MP3 audio decoder (mpegaudioparse ! avdec_mp3)");
  } else if (codec == "flac") {
    // libav's decoder straight from the demuxer, as in the pushed sessions: behind GStreamer's FLAC
    // parser, which takes the first frame's length for every frame's, a file whose first frame is
    // short (ffmpeg's) would begin with a cut first sound, or every stamp a frame early, and HLS
    // segments carry the stamps as they are.
    decoder = "avdec_flac";
    say(logger, "Using explicit FLAC audio decoder (avdec_flac)");
  } else if (codec == "vorbis") {
    say(logger, "Using decodebin for Vorbis audio");
  } else if (codec == "opus") {
    // libopus's own decoder: libav's takes no more than two channels.
    decoder = "opusparse ! opusdec";
    say(logger, "Using explicit Opus audio decoder (opusparse ! opusdec)");
  } else {
    say(logger, "Using decodebin for unknown audio codec: " + format.audioCodec);
  }
  const std::string audioChain = decoder + " ! " + raw + volume + kAudioEncoder;

  std::string demuxer = "decodebin";
  if (format.containerFormat == "matroska") demuxer = "matroskademux";
  if (format.containerFormat == "mp4") demuxer = "qtdemux";
  say(logger, fmt::format("Using demuxer: {} (container: {})", demuxer, format.containerFormat));

  const std::string sink = "hlssink2 name=hlssink max-files=0 playlist-length=10000 target-duration=2";
  // H.264 4:2:0 at 400 kbit/s; hlssink2 asks the encoder for a keyframe at every segment start.
  // clocksync holds each picture until its time on the pipeline clock less the lead, so the first
  // segments come as fast as the machine makes them and the rest at the speed of playback.
  // Interlaced pictures are deinterlaced and turned ones set upright first, so that the borders
  // go round the picture as it is shown; pictures that need neither get no element for it.
  std::string correction = planner::pictureCorrectionFor(format.interlaced, format.orientation, 1);
  if (!correction.empty()) correction = correction.substr(2) + "! ";  // the chain starts here
  if (format.interlaced) say(logger, "Deinterlacing the interlaced video");
  if (!format.orientation.empty()) say(logger, "Turning the pictures upright (" + format.orientation + ")");
  // A picture of odd size sent at its even size loses its last column or row, as pushed: scaled
  // to it, it would shrink by a pixel and gain a black border to keep its shape.
  std::string crop = planner::oddEdgeCrop(format.pictureWidth, format.pictureHeight, sent.width, sent.height);
  if (!crop.empty()) {
    crop += "! ";
    say(logger, fmt::format("Odd picture size {}x{}: its last column or row is cut off for {}x{}",
                            format.pictureWidth, format.pictureHeight, sent.width, sent.height));
  }
  const std::string video = correction + crop + fmt::format(
      "videoconvert ! videoscale add-borders=true ! "
      "video/x-raw,format=I420,width={},height={},pixel-aspect-ratio=1/1 ! "
      "x264enc name=videoencoder bitrate=400 tune=zerolatency speed-preset=ultrafast key-int-max=120 ! h264parse ! "
      "clocksync ts-offset=-{} ! ",
      sent.width, sent.height, static_cast<std::int64_t>(kFastStartLeadSeconds) * 1'000'000'000);
  const std::string source = "filesrc name=source";
  const std::string encodeAudio = volume + kAudioEncoder;
  // Each branch takes only its own kind of stream from the demuxer.
  if (isAudioOnly || !format.hasVideo) {
    // Every AAC frame begins a segment as it is: the sink asks for no keyframe, a request that only
    // a video encoder answers and that would go up the sound's chain to the demuxer unanswered.
    const std::string soundSink = sink + " send-keyframe-requests=false";
    if (demuxer == "decodebin") {
      return source + " ! decodebin name=demux demux. ! audio/x-raw ! " + kStreamQueue + " ! " + raw +
             encodeAudio + " ! " + soundSink;
    }
    return source + " ! " + demuxer + " name=demux demux.audio_0 ! " + kStreamQueue + " ! " + audioChain + " ! " +
           soundSink;
  }
  // Decoded pictures keep the queue's own bounds (a few pictures' worth of bytes).
  if (demuxer == "decodebin") {
    std::string description = source + " ! decodebin name=demux demux. ! video/x-raw ! queue ! " + video + sink;
    if (format.hasAudio) {
      description += " demux. ! audio/x-raw ! " + std::string(kStreamQueue) + " ! " + raw + encodeAudio +
                     " ! hlssink.audio";
    }
    return description;
  }
  std::string description =
      source + " ! " + demuxer + " name=demux demux.video_0 ! " + kStreamQueue + " ! decodebin ! " + video + sink;
  if (format.hasAudio) description += " demux.audio_0 ! " + std::string(kStreamQueue) + " ! " + audioChain + " ! hlssink.audio";
  return description;
}

}  // namespace marquelle
