/*
 * Makes small media files for tests from a description of container, codecs, size, sample rate and
 * channels. When ffmpeg is available it gets an argument list built from the clip; otherwise the
 * clip becomes a GStreamer launch description. Both ways translate the same codec names into their
 * own encoders and throw SourceClipUnavailable for a combination they cannot make, which
 * sourceClipOrNone turns into an empty path. A separate film with one colour per key frame is made
 * by ffmpeg alone.
 */
#include "support/SourceClips.h"

#include <cmath>
#include <map>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "support/MediaFixtures.h"

namespace marquelle::testing {
namespace {

// Being noreturn, it can end the functions below that have no value to give for an unknown codec.
[[noreturn]] void cannotMake(const SourceClip& clip, std::string_view why) {
  throw SourceClipUnavailable(fmt::format("Clip {} cannot be made: {}", clip.name(), why));
}

std::string fileName(const SourceClip& clip) { return clip.name() + "." + clip.extension; }

std::vector<std::string> ffmpegArguments(const SourceClip& clip) {
  std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"};
  const std::string seconds = fmt::format("{}", clip.seconds);
  // The backslash before a comma inside an expression keeps ffmpeg from reading it as the end of a
  // filter. At t = 3.5, mod(t,2) is 1.5 and the black box is drawn; at t = 4.2 it is 0.2 and the
  // picture is white.
  if (!clip.videoCodec.empty()) {
    // Blinking: the box covers the picture in the odd seconds, frame-exact at whole frame rates.
    // The grain gives the pictures the weight of a film's: flat ones would be so small that a
    // muxer puts several key frames in one stretch of its index.
    const std::string video =
        clip.blinks ? fmt::format("color=c=white:size={}x{}:rate={}:duration={},"
                                  "drawbox=color=black:thickness=fill:enable='gte(mod(t\\,2)\\,1)',"
                                  "noise=alls=24:allf=t",
                                  clip.width, clip.height, clip.framesPerSecond, seconds)
                    : fmt::format("testsrc2=size={}x{}:rate={}:duration={}", clip.width, clip.height,
                                  clip.framesPerSecond, seconds);
    arguments.insert(arguments.end(), {"-f", "lavfi", "-i", video});
  }
  // Blinking: silent in the odd seconds, sample-exact.
  const std::string audio =
      clip.blinks ? fmt::format("aevalsrc=0.125*sin(2*PI*{}*t)*lt(mod(t\\,2)\\,1):sample_rate={}:duration={}",
                                kSourceClipToneHz, clip.sampleRate, seconds)
                  : fmt::format("sine=frequency={}:sample_rate={}:duration={}", kSourceClipToneHz, clip.sampleRate,
                                seconds);
  arguments.insert(arguments.end(), {"-f", "lavfi", "-i", audio});
  // "-g" is the largest distance between key frames in pictures, so the frame rate as its value
  // puts them at most a second apart.
  const std::string keyframes = std::to_string(clip.framesPerSecond);
  if (clip.videoCodec == "h264") {
    arguments.insert(arguments.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", keyframes, "-pix_fmt", "yuv420p"});
  } else if (clip.videoCodec == "h264-444") {
    // Same encoder with colour at full resolution, which takes H.264's High 4:4:4 profile.
    arguments.insert(arguments.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", keyframes, "-profile:v",
                                       "high444", "-pix_fmt", "yuv444p"});
  } else if (clip.videoCodec == "mpeg4") {
    arguments.insert(arguments.end(), {"-c:v", "mpeg4", "-g", keyframes, "-q:v", "5"});
  } else if (clip.videoCodec == "vp8") {
    arguments.insert(arguments.end(), {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-g", keyframes,
                                       "-b:v", "300k"});
  } else if (!clip.videoCodec.empty()) {
    // An empty codec means a clip with sound only and passes through without video options.
    cannotMake(clip, "unknown video codec");
  }
  // Opus and Vorbis go through their libraries; ffmpeg's own encoders for the two count as
  // experimental.
  static const std::map<std::string, std::string, std::less<>> kAudioEncoders = {
      {"aac", "aac"},       {"ac3", "ac3"},   {"eac3", "eac3"},         {"mp3", "libmp3lame"}, {"mp2", "mp2"},
      {"flac", "flac"},     {"opus", "libopus"}, {"vorbis", "libvorbis"}, {"pcm", "pcm_s16le"}};
  const auto encoder = kAudioEncoders.find(clip.audioCodec);
  if (encoder == kAudioEncoders.end()) cannotMake(clip, "unknown audio codec");
  // The sine is mono; ffmpeg spreads it over the standard layout of the channel count.
  arguments.insert(arguments.end(), {"-c:a", encoder->second, "-ac", std::to_string(clip.channels), "-ar",
                                     std::to_string(clip.sampleRate)});
  // ffmpeg applies options to the next file named, so the output has to follow all the codec
  // options.
  arguments.emplace_back(kProgramOutput);
  return arguments;
}

// Gives a piece of pipeline that ends in encoded video, for gstDescription to link to a muxer. A
// clip without video must not come here, as an empty codec throws.
std::string gstVideoChain(const SourceClip& clip) {
  const std::string source = videoTestSource(clip.seconds, clip.width, clip.height, clip.framesPerSecond);
  if (clip.videoCodec == "h264") return source + " ! " + h264Encoder(clip.framesPerSecond);
  if (clip.videoCodec == "h264-444") {
    // The caps after videoconvert force full-resolution colour, so the encoder receives 4:4:4
    // pictures.
    return source + " ! videoconvert ! video/x-raw,format=Y444 ! " + h264Encoder(clip.framesPerSecond);
  }
  if (clip.videoCodec == "mpeg4") return source + " ! avenc_mpeg4 ! mpeg4videoparse";
  // A deadline of 1 is the encoder's real-time mode, the counterpart of "-deadline realtime" for
  // ffmpeg.
  if (clip.videoCodec == "vp8") return source + " ! vp8enc deadline=1";
  cannotMake(clip, "unknown video codec");
}

// Each chain starts with audioconvert, so that the encoder can be given a sample format it takes.
std::string gstAudioChain(const SourceClip& clip) {
  const std::string source = audioTestSource(clip.seconds, clip.sampleRate, clip.channels) + " ! audioconvert ! ";
  const std::string& codec = clip.audioCodec;
  if (codec == "aac") return source + "avenc_aac ! aacparse";
  if (codec == "ac3") return source + "avenc_ac3 ! ac3parse";
  if (codec == "eac3") return source + "avenc_eac3 ! ac3parse";
  // At a constant bitrate, so that the duration read from the bitrate is right; held at the
  // input's rate, which the encoder would change at its default bitrate.
  if (codec == "mp3") {
    return source + fmt::format("lamemp3enc target=bitrate cbr=true bitrate=32 ! audio/mpeg,rate={} ! mpegaudioparse",
                                clip.sampleRate);
  }
  if (codec == "mp2") return source + "avenc_mp2 ! mpegaudioparse";
  if (codec == "flac") return source + "flacenc";
  // Opus takes only a few sample rates, 44100 not among them, so audioresample has to be able to
  // change the rate.
  if (codec == "opus") return source + "audioresample ! opusenc";
  if (codec == "vorbis") return source + "vorbisenc";
  // PCM needs no encoder; the caps just settle the samples on 16-bit little-endian, as ffmpeg's
  // pcm_s16le does.
  if (codec == "pcm") return source + "audio/x-raw,format=S16LE";
  cannotMake(clip, "unknown audio codec");
}

std::string gstDescription(const SourceClip& clip) {
  if (clip.blinks) cannotMake(clip, "only ffmpeg makes blinking clips");
  static const std::map<std::string, std::string, std::less<>> kMuxers = {
      {"mp4", "mp4mux"},       {"m4a", "mp4mux"}, {"mkv", "matroskamux"}, {"mka", "matroskamux"},
      {"webm", "webmmux"},     {"ts", "mpegtsmux"}, {"avi", "avimux"},    {"flv", "flvmux"},
      {"ogg", "oggmux"},       {"opus", "oggmux"}};
  // Refused before any pipeline is built, so the caller gets SourceClipUnavailable and not a
  // pipeline that fails to link.
  if (clip.audioCodec == "eac3" && (clip.extension == "mp4" || clip.extension == "ts")) {
    cannotMake(clip, "GStreamer's MP4 and transport-stream muxers take no E-AC-3");
  }
  const std::string audio = gstAudioChain(clip);
  // For an MKV with both streams the result reads "<video> ! mux.  <audio> ! mux.  matroskamux
  // name=mux". The name may be used before the muxer appears, because references are resolved once
  // the whole description is parsed.
  if (const auto muxer = kMuxers.find(clip.extension); muxer != kMuxers.end()) {
    std::string description;
    if (!clip.videoCodec.empty()) description = gstVideoChain(clip) + " ! mux.  ";
    return description + audio + " ! mux.  " + muxer->second + " name=mux";
  }
  if (!clip.videoCodec.empty()) cannotMake(clip, "a video stream needs a container");
  // These encoded streams are complete files without a container. Only the extension is checked
  // here, so the clip's audio codec must agree with it.
  if (clip.extension == "mp3" || clip.extension == "flac" || clip.extension == "ac3") return audio;
  // ADTS puts a header before every AAC frame, without which a bare stream could not be read back.
  if (clip.extension == "aac") return audio + " ! audio/mpeg,stream-format=adts";
  if (clip.extension == "wav") return audio + " ! wavenc";
  cannotMake(clip, "GStreamer has no maker for this container");
}

}  // namespace

// A 160x120 clip in MKV with "h264-444" and AAC at 48000 Hz in stereo is named
// "mkv_h264_444_aac_48000_2ch". Other sizes add a part such as "_320x240", and dashes become
// underscores. The clip's file name is built from this, so a new property that changes the content
// belongs in it too.
std::string SourceClip::name() const {
  std::string text = extension + "_" + (videoCodec.empty() ? std::string("audio") : videoCodec) + "_" + audioCodec +
                     "_" + std::to_string(sampleRate) + "_" + std::to_string(channels) + "ch";
  if (width != 160 || height != 120) text += fmt::format("_{}x{}", width, height);
  if (blinks) text += "_blink";
  for (char& c : text) {
    if (c == '-') c = '_';
  }
  return text;
}

// Eight seconds in four stretches of two: red, lime, blue and red again, since the colours repeat
// every 6 s. Each stretch opens with a key frame, so the colour after a seek tells which key frame
// was reached, apart from the two red ones.
std::filesystem::path keyFrameColourFilm(const std::string& extension) {
  if (!programAvailable("ffmpeg")) throw SourceClipUnavailable("The key-frame film is made by ffmpeg only");
  // Each colour covers the picture for its 2 s (the later box wins at a boundary). In Matroska
  // the grain gives the pictures a film's weight, so that each key frame opens a cluster of its
  // own as in films (MPEG-4's encoder would make key frames of grainy pictures all the time).
  std::string video =
      "color=c=black:size=320x240:rate=24:duration=8,"
      "drawbox=color=red:thickness=fill:enable='lt(mod(t\\,6)\\,2)',"
      "drawbox=color=lime:thickness=fill:enable='gte(mod(t\\,6)\\,2)*lt(mod(t\\,6)\\,4)',"
      "drawbox=color=blue:thickness=fill:enable='gte(mod(t\\,6)\\,4)'";
  if (extension != "avi") video += ",noise=alls=16:allf=t";
  std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y",
                                        "-f", "lavfi", "-i", video,
                                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=8"};
  if (extension == "avi") {
    // Allows up to two B-pictures in a row, so pictures may be stored in another order than they
    // are shown.
    arguments.insert(arguments.end(), {"-c:v", "mpeg4", "-q:v", "4", "-bf", "2", "-c:a", "libmp3lame"});
  } else {
    arguments.insert(arguments.end(), {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
  }
  // Equal largest and smallest distances, with scene-cut detection off, pin the key frames: at 24
  // pictures a second, 48 pictures are 2 s, giving key frames at 0, 2, 4 and 6 s, right where the
  // colours change.
  arguments.insert(arguments.end(), {"-g", "48", "-keyint_min", "48", "-sc_threshold", "0", "-ac", "2",
                                     std::string(kProgramOutput)});
  return programFixture("keyframes." + extension, arguments, std::chrono::seconds(120));
}

// Asks the same question as sourceClip, so the name agrees with the maker used there.
std::string sourceClipMaker() { return programAvailable("ffmpeg") ? "ffmpeg" : "GStreamer"; }

std::filesystem::path sourceClip(const SourceClip& clip) {
  // ffmpeg comes first because it covers more, blinking clips and E-AC-3 in MP4 among them.
  if (programAvailable("ffmpeg")) return programFixture(fileName(clip), ffmpegArguments(clip), std::chrono::seconds(120));
  MediaFixtureSpec spec;
  spec.pipeline = gstDescription(clip);
  spec.timeout = std::chrono::seconds(120);
  return mediaFixture(fileName(clip), spec);
}

// Only the "cannot be made" case becomes an empty path; other failures still reach the caller as
// exceptions.
std::filesystem::path sourceClipOrNone(const SourceClip& clip) {
  try {
    return sourceClip(clip);
  } catch (const SourceClipUnavailable&) {
    return {};
  }
}

}  // namespace marquelle::testing
