#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Small media files generated at test time with GStreamer and cached, never committed.
//
// Each file is made once per cache folder and then reused: the folder is $MARQUELLE_FIXTURE_CACHE
// (CTest sets it to <build>/fixtures), else /tmp/marquelle-fixtures-<uid>. A file lives in a
// sub-folder named by a digest of everything that describes it, so changing a description makes a
// new file instead of reusing a stale one, and the file keeps exactly the name the caller gives
// (scanner tests care about names). One process at a time makes a given file (the others wait for
// it, however long that takes, and then reuse it); the making writes a private temporary file and
// publishes it with link(2), so no test process ever sees a half-written file and, once published,
// a fixture never changes under a reader.
//
// Every function throws std::runtime_error (with GStreamer's message) when a file cannot be made.
namespace marquelle::testing {

// What one generated file is made of.
struct MediaFixtureSpec {
  // A gst-launch description without the sink. The maker appends " ! filesink" to the end of the
  // text, so the last chain must end in the element whose output is the file (the muxer, or the
  // encoder/tagger for single-stream files). Multi-stream files name the muxer and put it last:
  //   "videotestsrc ... ! x264enc ! mux.  audiotestsrc ... ! avenc_aac ! mux.  mp4mux name=mux"
  // The sources must end by themselves (num-buffers), so the pipeline reaches end-of-stream.
  std::string pipeline;

  // Element name -> file contents. Each is written to a temporary file whose path is set as that
  // element's "location" property before the pipeline starts (paths never go into launch text).
  // "filesrc name=subs ! subparse ! mux." with inputFiles {{"subs", "1\n00:00:00,000 --> ..."}}.
  std::map<std::string, std::string> inputFiles;

  // GStreamer tag name -> value, merged into every element of the pipeline that accepts tags
  // (id3v2mux, flacenc, mp4mux, matroskamux, ...). Values are parsed as the tag's type: "3" for
  // "track-number", "2021-05-04" for "date" (a GDate; id3v2mux writes the year only from this
  // one) or "datetime"; strings as they are.
  std::map<std::string, std::string> tags;

  // Image bytes (JPEG or PNG) attached as the front-cover "image" tag; empty for none.
  std::string coverArt;

  // Longest the making may go without using any CPU time before it counts as hung and fails (a
  // loaded machine makes the making slower, never stalled); one that works but never ends (a live
  // source) fails after ten times this.
  std::chrono::seconds timeout{60};
};

// The path of the generated file named `fileName` (a plain name, no folders).
std::filesystem::path mediaFixture(std::string_view fileName, const MediaFixtureSpec& spec);
inline std::filesystem::path mediaFixture(std::string_view fileName, std::string_view pipeline) {
  MediaFixtureSpec spec;
  spec.pipeline = std::string(pipeline);
  return mediaFixture(fileName, spec);
}

// A cached file made by a program of the machine (ffmpeg, say): `arguments` are its argv (the
// program looked up in PATH, no shell), and the one argument equal to kProgramOutput stands for the
// path it is to write. Throws when the program is missing, fails, writes nothing, does no work
// (uses no CPU time) for `stallLimit` or does not end within ten times that.
inline constexpr std::string_view kProgramOutput = "{output}";
std::filesystem::path programFixture(std::string_view fileName, const std::vector<std::string>& arguments,
                                     std::chrono::seconds stallLimit = std::chrono::seconds(60));
// Whether `program` is an executable file in one of PATH's folders.
bool programAvailable(std::string_view program);

// A cached file with fixed contents (broken files, text disguised as media).
std::filesystem::path byteFixture(std::string_view fileName, std::string_view contents);

// The folder fixtures are cached in (created 0700 on first use).
std::filesystem::path fixtureCacheDirectory();

// Building blocks for descriptions, so callers choose duration and size without counting buffers.
// Each ends with a caps filter, ready for "! encoder".
std::string videoTestSource(double seconds, int width = 160, int height = 120, int framesPerSecond = 15,
                            std::string_view pattern = "smpte");
std::string audioTestSource(double seconds, int sampleRate = 48000, int channels = 2,
                            std::string_view wave = "sine");
// "x264enc ... ! h264parse" tuned for speed with a keyframe every `keyframeInterval` frames.
std::string h264Encoder(int keyframeInterval = 15);

// A small JPEG made by GStreamer (the same bytes every time for the same arguments).
std::string testJpeg(int width = 64, int height = 64);

// The named fixtures every subsystem may use.
//
// Tags and streams they carry, for assertions.
inline constexpr std::string_view kFixtureTitle = "Fixture Song";
inline constexpr std::string_view kFixtureArtist = "Fixture Artist";
inline constexpr std::string_view kFixtureAlbum = "Fixture Album";
inline constexpr std::string_view kFixtureGenre = "Ambient";
inline constexpr unsigned kFixtureTrackNumber = 3;
inline constexpr int kFixtureYear = 2021;
inline constexpr std::string_view kFixtureSubtitleFirstCue = "Hello subtitles";
inline constexpr std::string_view kFixtureLateSubtitleCue = "Twenty seconds in";

// 2 s, 160x120 at 15 fps H.264 with 2 s of stereo 48 kHz AAC: "clip.mp4".
std::filesystem::path h264AacMp4();
// The same pictures without any sound track (a screen recording): "silent.mp4".
std::filesystem::path h264SilentMp4();
// 2 s, 160x120 H.264 + 6-channel (5.1) AC-3 + two SRT cues (0-1 s, 1-2 s): "clip.mkv".
std::filesystem::path h264Ac3SrtMkv();
// 24 s, 160x120 at 15 fps H.264 + stereo AAC + one SRT track whose only cue runs 20 s to 21.5 s:
// "late-subtitle.mkv".
std::filesystem::path lateSubtitleMkv();
// 2 s FLV with Sorenson Spark (FLV1) video and 44.1 kHz MP3 audio: "sorenson.flv".
std::filesystem::path sorensonMp3Flv();
// 2 s FLV with H.264 video and 44.1 kHz MP3 audio: "h264.flv".
std::filesystem::path h264Mp3Flv();
// 20 s, 160x120 at 15 fps H.264 with stereo AAC: "long.mp4".
std::filesystem::path h264AacMp4Long();
// A writable copy of a fixture in `folder` (for tests that change or cut the file while it plays;
// the cached fixture itself never changes).
std::filesystem::path privateCopy(const std::filesystem::path& fixture, const std::filesystem::path& folder);

// 2 s stereo MP3 with ID3v2 title/artist/album/genre/track/year and a 64x64 JPEG front cover.
std::filesystem::path taggedMp3();
// 2 s stereo FLAC with the same tags (Vorbis comments) and cover (PICTURE block).
std::filesystem::path taggedFlac();
// A 0-byte file "empty.mp4".
std::filesystem::path emptyMp4();
// A text file "notes.mp4" (no media inside).
std::filesystem::path textFileNamedMp4();

}  // namespace marquelle::testing
