#pragma once

#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>

// Short source files of the forms users bring (any container, audio codec, sample rate and channel
// layout), for table tests of the playback pipelines.
namespace marquelle::testing {

// One source file: a container, maybe a video stream, one audio stream whose sound is a sine tone
// of kSourceClipToneHz.
struct SourceClip {
  std::string extension;   // "mp4", "mkv", "ts", "avi", "flv", "webm"; audio only: "mp3", "m4a", "flac", ...
  std::string videoCodec;  // "h264", "h264-444" (High 4:4:4), "mpeg4", "vp8"; empty for no video
  std::string audioCodec;  // "aac", "ac3", "eac3", "mp3", "mp2", "flac", "opus", "vorbis", "pcm"
  int sampleRate = 48000;
  int channels = 2;  // 1, 2, 6 (5.1) or 8 (7.1)
  double seconds = 3.0;
  int width = 160;
  int height = 120;
  int framesPerSecond = 15;
  // The picture and the sound change together at every whole second: a white picture with the
  // tone for one second, then a black picture in silence for the next, and so on (made by ffmpeg
  // only). A player's A/V offset is where its sound and its picture change, one against the other.
  bool blinks = false;

  // Unique for unique clips, made of letters, digits and '_': "mkv_h264_flac_88200_8ch".
  std::string name() const;
};

// Test names and failure lines show a clip by its name.
inline void PrintTo(const SourceClip& clip, std::ostream* out) { *out << clip.name(); }

inline constexpr double kSourceClipToneHz = 440.0;

// What sourceClip throws when this machine has no way to make a clip (GStreamer's muxers take
// fewer codecs than ffmpeg's).
class SourceClipUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The clip as a cached file (see MediaFixtures.h), made by ffmpeg when it is installed (as most
// users' files are made by it or its libraries), else by GStreamer's encoders and muxers. Throws
// SourceClipUnavailable when no maker here can make it, std::runtime_error when making it fails.
std::filesystem::path sourceClip(const SourceClip& clip);
// The same, or an empty path when no maker here can make it (the caller skips its test).
std::filesystem::path sourceClipOrNone(const SourceClip& clip);

// An 8 s film as encoders make them (320x240 at 24 fps, B-frames, a key frame every 2 s exactly)
// whose every 2 s has a colour of its own: red, green, blue, then red again; with stereo 44.1 kHz
// sound. "mp4" and "mkv" hold H.264 and AAC, "avi" MPEG-4 and MP3. Made by ffmpeg (throws
// SourceClipUnavailable without it).
std::filesystem::path keyFrameColourFilm(const std::string& extension);

// "ffmpeg" or "GStreamer": which maker sourceClip uses on this machine.
std::string sourceClipMaker();

}  // namespace marquelle::testing
