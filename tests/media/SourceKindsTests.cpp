// Every common kind of picture a film comes in (8 and 10 bits, 4:2:0, 4:2:2 and 4:4:4 chroma, H.264
// and HEVC, a 4K film for a 1080p client) plays whole: every frame of the source once, in order, at
// its own time, decodable by a client at the size it was announced with. How fast each kind plays
// is measured by the source-kind benchmark, not here.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

// Before any GStreamer header: the generator has a constant of the name of a GStreamer macro.
#include "media/GStreamerThumbnailGenerator.h"

#include "MediaTestSupport.h"
#include "media/GStreamerHLSSession.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/PipelinePlanner.h"
#include "support/HangCap.h"
#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"
#include "support/PlayedMedia.h"
#include "support/RedCornerPictures.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;
namespace fixtures = marquelle::testing;

struct SourceKind {
  std::string name;
  std::string encoder;  // ffmpeg's
  std::string profile;  // empty for the encoder's own choice
  std::string pixelFormat;
  int width = 320;
  int height = 180;
  int framesPerSecond = 30;
  double seconds = 2.0;
  int expectedWidth = 320;
  int expectedHeight = 180;
};

std::filesystem::path sourceFile(const SourceKind& kind) {
  std::vector<std::string> arguments = {
      "ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
      fmt::format("testsrc2=size={}x{}:rate={}:duration={}", kind.width, kind.height, kind.framesPerSecond,
                  kind.seconds),
      "-f", "lavfi", "-i", fmt::format("sine=frequency=440:sample_rate=48000:duration={}", kind.seconds),
      "-c:v", kind.encoder, "-preset", "ultrafast", "-g", std::to_string(kind.framesPerSecond), "-pix_fmt",
      kind.pixelFormat};
  if (!kind.profile.empty()) arguments.insert(arguments.end(), {"-profile:v", kind.profile});
  if (kind.encoder == "libx265") arguments.insert(arguments.end(), {"-x265-params", "log-level=error"});
  arguments.insert(arguments.end(), {"-c:a", "aac", "-ac", "2", std::string(fixtures::kProgramOutput)});
  std::string name = kind.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return fixtures::programFixture("kind_" + name + ".mp4", arguments, 180s);
}

void PrintTo(const SourceKind& kind, std::ostream* out) { *out << kind.name; }

const std::vector<SourceKind> kPictureKinds = {
    {"H.264 8-bit 4:2:0", "libx264", "", "yuv420p"},
    {"H.264 10-bit 4:2:0", "libx264", "high10", "yuv420p10le"},
    {"H.264 8-bit 4:2:2", "libx264", "high422", "yuv422p"},
    {"H.264 10-bit 4:2:2", "libx264", "high422", "yuv422p10le"},
    {"H.264 8-bit 4:4:4", "libx264", "high444", "yuv444p"},
    {"H.264 10-bit 4:4:4", "libx264", "high444", "yuv444p10le"},
    {"HEVC 8-bit 4:2:0", "libx265", "", "yuv420p", 320, 180, 24},
    {"HEVC 10-bit 4:2:0", "libx265", "", "yuv420p10le", 320, 180, 24},
    {"HEVC 10-bit 4:4:4", "libx265", "", "yuv444p10le", 320, 180, 25},
    // Scaled to the 1080p a client asks for; short, for 4K pictures are slow to make and decode.
    {"HEVC 10-bit 4:2:0 4K for a 1080p client", "libx265", "", "yuv420p10le", 3840, 2160, 24, 1.0, 1920, 1080},
};

// One kind a case, so a loaded machine spends one kind's time on each, not the whole table's.
class PictureKindTest : public ::testing::TestWithParam<SourceKind> {};

TEST_P(PictureKindTest, PlaysWholeWithEveryFrameAtItsTime) {
  if (!fixtures::programAvailable("ffmpeg")) GTEST_SKIP() << "the source kinds are made with ffmpeg";
  GStreamerInitializer::shared().initialize();
  const SourceKind& kind = GetParam();
  TranscodingSessionOptions options;
  options.sessionID = "50C0CE00-0000-4000-8000-000000000001";
  options.filePath = sourceFile(kind).string();
  options.codecPreference = CODEC_PREFERENCE_H264;
  options.targetBitrate = 2'000'000;
  options.outputWidth = 1920;
  options.outputHeight = 1080;
  auto session = std::make_shared<GStreamerTranscodingSession>(options);
  TranscodingStreams streams;
  ASSERT_NO_THROW(streams = session->start());
  const std::vector<VideoFrameData> frames = fixtures::drain(*streams.videoFrames);
  const std::vector<AudioSampleData> audio = fixtures::drain(*streams.audioSamples);
  session->stopAndWait();
  const std::vector<StreamError> errors = fixtures::drain(*streams.errors, 100, 1s);
  EXPECT_TRUE(errors.empty()) << errors.front().error_message();

  const std::vector<StreamInitialization> inits = fixtures::drain(*streams.initialization, 10, 1s);
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits.front().width(), kind.expectedWidth);
  EXPECT_EQ(inits.front().height(), kind.expectedHeight);

  const auto expectedFrames = static_cast<std::size_t>(std::lround(kind.seconds * kind.framesPerSecond));
  EXPECT_EQ(frames.size(), expectedFrames);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().frame_type(), FRAME_TYPE_KEYFRAME);
  const double frameDuration = 1.0 / kind.framesPerSecond;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_NEAR(frames[i].presentation_timestamp(), static_cast<double>(i) * frameDuration, 0.002)
        << "frame " << i;
    if (::testing::Test::HasFailure()) break;
  }
  const fixtures::DecodeResult decoded = fixtures::decodeLikeAClient(inits.front(), frames);
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.decodedFrames, static_cast<int>(frames.size()));
  EXPECT_EQ(decoded.width, kind.expectedWidth);
  EXPECT_EQ(decoded.height, kind.expectedHeight);

  // The sound runs the film's length alongside.
  ASSERT_FALSE(audio.empty());
  const AudioSampleData& last = audio.back();
  EXPECT_NEAR(last.presentation_timestamp() + last.sample_count() / 48000.0, kind.seconds, 0.1);
}

std::string pictureKindName(const ::testing::TestParamInfo<SourceKind>& parameter) {
  std::string name = parameter.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Pictures, PictureKindTest, ::testing::ValuesIn(kPictureKinds), pictureKindName);

// The probe tells how many bits a picture's samples have, and the plan gives the sources that
// cost more to decode and convert (more than 8 bits, ProRes) twice the decoder and converter
// threads of an 8-bit H.264 film.
TEST(SourceKindsTest, TheProbeTellsTheBitDepthAndCostlyKindsGetMoreDecoderThreads) {
  if (!fixtures::programAvailable("ffmpeg")) GTEST_SKIP() << "the source kinds are made with ffmpeg";
  GStreamerInitializer::shared().initialize();
  struct Case {
    std::filesystem::path file;
    std::string codec;
    int bitDepth;
    int decoderThreads;
  };
  const std::filesystem::path prores = fixtures::programFixture(
      "kind_ProRes_422.mov",
      {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
       "testsrc2=size=320x180:rate=25:duration=1", "-c:v", "prores_ks", "-profile:v", "2",
       std::string(fixtures::kProgramOutput)},
      180s);
  const std::vector<Case> cases = {
      {sourceFile({"H.264 8-bit 4:2:0", "libx264", "", "yuv420p"}), "h264", 8, 2},
      {sourceFile({"H.264 10-bit 4:2:0", "libx264", "high10", "yuv420p10le"}), "h264", 10, 4},
      {sourceFile({"HEVC 8-bit 4:2:0", "libx265", "", "yuv420p", 320, 180, 24}), "hevc", 8, 2},
      {sourceFile({"HEVC 10-bit 4:2:0", "libx265", "", "yuv420p10le", 320, 180, 24}), "hevc", 10, 4},
      // ProRes's caps tell no depth; the codec is costly whatever it holds.
      {prores, "prores", 8, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    const DetectedMediaFormat format = GStreamerMetadataExtractor().probe(c.file.string()).formatFor(0, 0);
    EXPECT_EQ(format.videoCodec, c.codec);
    EXPECT_EQ(format.bitDepth, c.bitDepth);
    EXPECT_EQ(threadCountsForSource({4, 2, 2}, format).decoder, c.decoderThreads);
  }
}

// ---- Files as a home library holds them: disc and camcorder recordings, web downloads, unusual audio ----
//
// Each row is a small file of one such kind whose every picture, as a player shows it, is grey
// with a red top-left quarter, and whose sound is a 440 Hz tone on every channel. It must play
// pushed, over HLS (as ffmpeg reads the playlist) and give a still: the first picture is right way
// round (the red corner where it belongs, judged by its pixels after an outside decoder), every
// frame comes at the source's own time for it and the sound lasts to the end.

// How a row's pictures are stored when they are not stored as shown.
enum class Storage {
  asShown,
  // Fields of pictures a sixtieth of a second apart (a white bar moving across the middle), woven
  // into frames: combed wherever the bar moves, as a camera or a broadcast interlaces.
  interlaced,
  // A phone's: the shown picture stored turned, with a display matrix that turns it back (ffmpeg's
  // "rotate" value of the stream, 90, 180 or 270).
  turned90,
  turned180,
  turned270,
};

struct LibraryFileKind {
  std::string name;
  std::string extension;
  int width = 320;  // of the picture as shown
  int height = 180;
  std::string frameRate = "30";
  double framesPerSecond = 30;
  double seconds = 2.0;
  std::vector<std::string> encoding;  // ffmpeg's arguments after the two inputs
  int audioChannels = 2;              // of the source's one audio track
  Storage storage = Storage::asShown;
  // The size of the pushed pictures (1920x1080 asked for); the shown size when 0.
  int pushedWidth = 0;
  int pushedHeight = 0;
  // The shown aspect when the storage pixels are not square (the pixel aspect ratio set by the
  // encoding); width over height when 0.
  double shownAspect = 0;
  // Picture times as a phone's variable rate gives them: from the second second on the pictures
  // come a tenth of a second later than a steady rate would bring them.
  bool variableRate = false;
  double aspect() const { return shownAspect > 0 ? shownAspect : static_cast<double>(width) / height; }
};

std::string fixtureName(const std::string& prefix, const LibraryFileKind& kind, const std::string& extension) {
  std::string name = kind.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return prefix + name + "." + extension;
}

// A frame rate twice `rate` ("30000/1001" gives "60000/1001").
std::string doubledRate(const std::string& rate) {
  const auto slash = rate.find('/');
  if (slash == std::string::npos) return std::to_string(2 * std::stoi(rate));
  return std::to_string(2 * std::stoi(rate.substr(0, slash))) + rate.substr(slash);
}

// The display matrix of a phone's storage.
fixtures::PhoneTurn turn(Storage storage) {
  switch (storage) {
    case Storage::turned90:
      return fixtures::PhoneTurn::quarterClockwise;
    case Storage::turned180:
      return fixtures::PhoneTurn::half;
    case Storage::turned270:
      return fixtures::PhoneTurn::quarterAnticlockwise;
    case Storage::asShown:
    case Storage::interlaced:
      break;
  }
  return fixtures::PhoneTurn::none;
}

std::filesystem::path libraryFile(const LibraryFileKind& kind) {
  const bool turned = turn(kind.storage) != fixtures::PhoneTurn::none;
  std::string pictures;
  if (kind.storage == Storage::interlaced) {
    pictures = fmt::format(
        "color=c=0x404040:s={}x{}:r={}:d={},drawbox=x=0:y=0:w=iw/4:h=ih/4:color=red:t=fill[background];"
        "color=c=white:s={}x{}:r={}[bar];[background][bar]overlay=x='mod(t*{},W)':y=H/3:shortest=1,"
        "tinterlace=interleave_top,setfield=tff",
        kind.width, kind.height, doubledRate(kind.frameRate), kind.seconds, kind.width / 16, kind.height / 3,
        doubledRate(kind.frameRate), kind.width);
  } else {
    pictures = fixtures::redCornerPictures(kind.width, kind.height, kind.frameRate, kind.seconds);
  }
  // The picture sources make 4:2:0 pictures of the even size below an odd one; scaled, they keep it
  // (with square pixels).
  if (kind.width % 2 != 0 || kind.height % 2 != 0) {
    pictures += fmt::format(",scale={}:{},setsar=1", kind.width, kind.height);
  }
  // Stored turned back from how the display matrix shows it.
  if (turned) pictures += "," + fixtures::storedTurned(turn(kind.storage));
  if (kind.variableRate) pictures += fmt::format(",setpts='N/({})/TB+gte(N\\,{})*0.1/TB'", kind.frameRate,
                                                 static_cast<int>(kind.framesPerSecond));
  std::vector<std::string> arguments = {
      "ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i", pictures,
      "-f", "lavfi", "-i", fmt::format("sine=frequency=440:sample_rate=48000:duration={}", kind.seconds)};
  if (kind.variableRate) arguments.insert(arguments.end(), {"-fps_mode", "vfr"});
  arguments.insert(arguments.end(), kind.encoding.begin(), kind.encoding.end());
  arguments.emplace_back(fixtures::kProgramOutput);
  const std::filesystem::path made = fixtures::programFixture(
      fixtureName(turned ? "library_stored_" : "library_", kind, kind.extension), arguments, 180s);
  if (!turned) return made;
  // The display matrix goes on as phones write it, the pictures copied as they are.
  return fixtures::withDisplayMatrix(made, fixtureName("library_", kind, kind.extension), turn(kind.storage));
}

// The time of every picture ffprobe finds in the file's first video stream, in order.
std::vector<double> sourceFrameTimes(const std::filesystem::path& file) {
  const std::filesystem::path output =
      std::filesystem::temp_directory_path() / fmt::format("library-kind-{}-times.txt", ::getpid());
  const fixtures::ProgramRun run = fixtures::runProgram(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=best_effort_timestamp_time", "-of",
       "default=nw=1:nk=1", "-o", output.string(), file.string()});
  std::ifstream in(output);
  std::vector<double> times;
  for (double time = 0; in >> time;) times.push_back(time);
  std::error_code ignored;
  std::filesystem::remove(output, ignored);
  return run.finished && run.exitStatus == 0 ? times : std::vector<double>{};
}

// How ffmpeg's interlace detector judges the pictures of `input`, by the fields it sees combed.
struct FieldJudgement {
  int interlaced = 0;  // either field first
  int progressive = 0;
  int undetermined = 0;
};
FieldJudgement judgeFields(const std::string& input, const std::string& tag) {
  const std::filesystem::path output =
      std::filesystem::temp_directory_path() / fmt::format("library-kind-{}-{}-fields.txt", ::getpid(), tag);
  fixtures::runProgram({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-i", input, "-an", "-vf",
                        "idet,metadata=mode=print:key=lavfi.idet.multiple.current_frame:file=" + output.string(),
                        "-f", "null", "-"});
  std::ifstream in(output);
  FieldJudgement judged;
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with("=tff") || line.ends_with("=bff")) ++judged.interlaced;
    if (line.ends_with("=progressive")) ++judged.progressive;
    if (line.ends_with("=undetermined")) ++judged.undetermined;
  }
  std::error_code ignored;
  std::filesystem::remove(output, ignored);
  return judged;
}

// Whole pictures: no picture combed, nearly all judged progressive (the detector needs a few
// pictures before it judges).
void expectProgressive(const std::string& input, const std::string& what) {
  const FieldJudgement judged = judgeFields(input, what);
  EXPECT_EQ(judged.interlaced, 0) << what << ": " << judged.progressive << " progressive, " << judged.undetermined
                                  << " undetermined";
  EXPECT_GT(judged.progressive, 10 * judged.undetermined) << what;
}

// The source's picture times from its first, for comparing with a copy's.
std::vector<double> fromFirst(std::vector<double> times) {
  for (std::size_t i = times.size(); i-- > 0;) times[i] -= times.front();
  return times;
}

void playsPushed(const LibraryFileKind& kind, const std::filesystem::path& file, const std::vector<double>& times) {
  SCOPED_TRACE("pushed");
  TranscodingSessionOptions options;
  options.sessionID = "50C0CE00-0000-4000-8000-000000000056";
  options.filePath = file.string();
  options.codecPreference = CODEC_PREFERENCE_H264;
  options.targetBitrate = 2'000'000;
  options.outputWidth = 1920;
  options.outputHeight = 1080;
  auto session = std::make_shared<GStreamerTranscodingSession>(options);
  TranscodingStreams streams;
  try {
    streams = session->start();
  } catch (const std::exception& failure) {
    ADD_FAILURE() << "start failed: " << failure.what();
    return;
  }
  const std::vector<VideoFrameData> frames = fixtures::drain(*streams.videoFrames);
  const std::vector<AudioSampleData> audio = fixtures::drain(*streams.audioSamples);
  session->stopAndWait();
  const std::vector<StreamError> errors = fixtures::drain(*streams.errors, 100, 1s);
  EXPECT_TRUE(errors.empty()) << errors.front().error_message();
  const std::vector<StreamInitialization> inits = fixtures::drain(*streams.initialization, 10, 1s);
  ASSERT_EQ(inits.size(), 1u);
  // The start answers the size the pictures come in.
  const int width = kind.pushedWidth > 0 ? kind.pushedWidth : kind.width;
  const int height = kind.pushedHeight > 0 ? kind.pushedHeight : kind.height;
  EXPECT_EQ(inits.front().width(), width);
  EXPECT_EQ(inits.front().height(), height);

  // Every frame of the source once, each at its own time from the first.
  EXPECT_EQ(frames.size(), times.size());
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().frame_type(), FRAME_TYPE_KEYFRAME);
  const std::vector<double> expected = fromFirst(times);
  for (std::size_t i = 0; i < std::min(frames.size(), expected.size()); ++i) {
    EXPECT_NEAR(frames[i].presentation_timestamp() - frames.front().presentation_timestamp(), expected[i], 0.002)
        << "frame " << i;
    if (::testing::Test::HasFailure()) break;
  }
  // The pictures as a client's decoder (ffmpeg's) shows them.
  std::string wrapError;
  const std::vector<std::string> units = fixtures::annexBAccessUnits(inits.front(), frames, wrapError);
  ASSERT_EQ(wrapError, "");
  const std::filesystem::path stream = fixtures::writeH264Stream(units, "library-kind-pushed");
  const std::optional<fixtures::RgbPicture> first = fixtures::firstPictureByFfmpeg(stream.string(), "pushed");
  fixtures::expectRedTopLeftCorner(first, "first pushed picture");
  if (first) {
    EXPECT_EQ(fmt::format("{}x{}", first->width, first->height), fmt::format("{}x{}", width, height));
  }
  if (kind.storage == Storage::interlaced) expectProgressive(stream.string(), "pushed pictures");
  std::error_code ignored;
  std::filesystem::remove(stream, ignored);

  // The sound, down-mixed to stereo, runs the film's length alongside.
  ASSERT_FALSE(audio.empty());
  const AudioSampleData& last = audio.back();
  EXPECT_NEAR(last.presentation_timestamp() + last.sample_count() / 48000.0 - audio.front().presentation_timestamp(),
              kind.seconds, 0.1);
  std::string pcm;
  for (const AudioSampleData& sample : audio) pcm += sample.audio_data();
  EXPECT_NEAR(fixtures::tonePitchHz(pcm, 2, 48000), 440.0, 10.0);
}

void playsOverHLS(const LibraryFileKind& kind, const std::filesystem::path& file, const std::vector<double>& times,
                  const std::shared_ptr<const GStreamerMetadataExtractor>& prober) {
  SCOPED_TRACE("HLS");
  std::string sessionID = "LIBRARY-" + kind.extension;
  for (char& c : sessionID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  GStreamerHLSSession session(sessionID, file.string(), 0, 320, 180, false, 400, prober);
  session.setFirstSegmentWait(marquelle::testing::kHangCap);  // what is played, not how soon
  GStreamerHLSSession::StartResult started;
  try {
    started = session.start();
  } catch (const std::exception& failure) {
    ADD_FAILURE() << "start failed: " << failure.what();
    session.stop();
    return;
  }
  const std::filesystem::path playlist = started.outputFolder / "playlist.m3u8";
  const std::string text = fixtures::finishedPlaylist(playlist);
  ASSERT_NE(text.find("#EXT-X-ENDLIST"), std::string::npos) << text;

  // The client's size, the shown picture within it at its own aspect.
  const std::optional<fixtures::RgbPicture> first = fixtures::firstPictureByFfmpeg(playlist.string(), "hls");
  fixtures::expectRedTopLeftCorner(first, "first HLS picture", kind.aspect());
  if (first) {
    EXPECT_EQ(fmt::format("{}x{}", first->width, first->height), "320x180");
  }
  if (kind.storage == Storage::interlaced) expectProgressive(playlist.string(), "HLS pictures");
  const fixtures::PlayedHLS played = fixtures::playWithFfmpeg(playlist.string(), true);
  session.stop();
  EXPECT_EQ(played.error, "");
  EXPECT_TRUE(played.reachedEnd);
  EXPECT_EQ(played.videoFrames, static_cast<int>(times.size()));
  ASSERT_FALSE(played.pictures.empty());
  const std::vector<double> expected = fromFirst(times);
  for (std::size_t i = 0; i < std::min(played.pictures.size(), expected.size()); ++i) {
    EXPECT_NEAR(played.pictures[i].seconds - played.pictures.front().seconds, expected[i], 0.002) << "picture " << i;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_NEAR(played.audioSeconds, kind.seconds, 0.15);
  EXPECT_NEAR(played.toneHz, 440.0, 10.0);
}

void givesAStill(const LibraryFileKind& kind, const std::filesystem::path& file) {
  SCOPED_TRACE("still");
  GStreamerThumbnailGenerator generator;
  std::string jpeg;
  try {
    jpeg = generator.generateThumbnail(file.string(), 0.5, 320, 320, 90);
  } catch (const std::exception& failure) {
    ADD_FAILURE() << "still failed: " << failure.what();
    return;
  }
  const std::filesystem::path still =
      std::filesystem::temp_directory_path() / fmt::format("library-kind-{}-still.jpg", ::getpid());
  {
    std::ofstream out(still, std::ios::binary);
    out << jpeg;
  }
  const std::optional<fixtures::RgbPicture> picture = fixtures::firstPictureByFfmpeg(still.string(), "still");
  std::error_code ignored;
  std::filesystem::remove(still, ignored);
  // Square pixels at the picture's shown aspect, as large as the bounds allow.
  fixtures::expectRedTopLeftCorner(picture, "still", kind.aspect());
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(std::max(picture->width, picture->height), 320) << picture->width << "x" << picture->height;
}

// One row: its tracks listed once each, then pushed, HLS and a still.
void playsEveryWay(const LibraryFileKind& kind, const std::shared_ptr<const GStreamerMetadataExtractor>& prober) {
  const std::filesystem::path file = libraryFile(kind);
  const std::vector<double> times = sourceFrameTimes(file);
  ASSERT_FALSE(times.empty());
  {
    // The row is what it claims: a player shows the red corner at the top left (the picture
    // upright, a phone's turned by its display matrix), and interlaced pictures are combed.
    SCOPED_TRACE("source as ffmpeg shows it");
    const std::optional<fixtures::RgbPicture> shown = fixtures::firstPictureByFfmpeg(file.string(), "source");
    fixtures::expectRedTopLeftCorner(shown, "first source picture", kind.shownAspect > 0 ? 0 : kind.aspect());
    if (shown && kind.storage == Storage::asShown && kind.shownAspect == 0) {
      EXPECT_EQ(fmt::format("{}x{}", shown->width, shown->height), fmt::format("{}x{}", kind.width, kind.height));
    }
    if (kind.storage == Storage::interlaced) {
      const FieldJudgement judged = judgeFields(file.string(), "source");
      EXPECT_GT(judged.interlaced, 10 * (judged.progressive + 1)) << "the source is not combed";
    }
    if (kind.variableRate) {
      ASSERT_GT(times.size(), static_cast<std::size_t>(kind.framesPerSecond) + 1);
      const std::size_t at = static_cast<std::size_t>(kind.framesPerSecond);
      EXPECT_NEAR(times[at] - times[at - 1], 1.0 / kind.framesPerSecond + 0.1, 0.002) << "the rate is steady";
    }
  }

  const MediaProbeResult probe = prober->probe(file.string());
  EXPECT_EQ(probe.metadata.video_tracks_size(), 1);
  EXPECT_EQ(probe.metadata.audio_tracks_size(), 1);
  ASSERT_FALSE(probe.audioStreams.empty());
  EXPECT_EQ(probe.metadata.audio_tracks(0).channel_count(), kind.audioChannels);
  if (kind.extension == "mp4" && kind.audioChannels == 6) {
    // The row is what it claims: the AAC configuration's channel configuration is 0.
    const std::string& caps = probe.audioStreams.front().capsText;
    const auto at = caps.find("codec_data=(buffer)");
    ASSERT_NE(at, std::string::npos) << caps;
    const unsigned second = std::stoul(caps.substr(at + 21, 2), nullptr, 16);
    EXPECT_EQ((second >> 3) & 0xF, 0u) << caps;
  }

  playsPushed(kind, file, times);
  playsOverHLS(kind, file, times, prober);
  givesAStill(kind, file);
}

void PrintTo(const LibraryFileKind& kind, std::ostream* out) { *out << kind.name; }

// The rows: a file of every kind a home library holds.
std::vector<LibraryFileKind> libraryFileKinds() {
  const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Six channels of one tone; the layout name decides how the encoder describes them.
  auto sixChannels = [](const std::string& layout) {
    return "pan=" + layout + "|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0";
  };
  const std::vector<std::string> vp8 = {"-c:v", "libvpx", "-b:v", "400k", "-c:a", "libvorbis", "-ac", "2"};
  // libvpx's hidden alternate reference frames, as its two-pass and good-quality encodes make them.
  const std::vector<std::string> altRef = {"-auto-alt-ref", "1", "-lag-in-frames", "16"};
  auto phone = [&](std::string name, int width, int height, Storage storage, int pushedWidth, int pushedHeight) {
    LibraryFileKind kind{std::move(name), "mp4", width, height, "30", 30, 2.0,
                         with(h264, {"-c:a", "aac", "-ac", "2"})};
    kind.storage = storage;
    kind.pushedWidth = pushedWidth;
    kind.pushedHeight = pushedHeight;
    kind.variableRate = true;
    return kind;
  };
  // Pictures stored as fields (shown at `aspect`, whatever their storage pixels).
  auto interlaced = [](LibraryFileKind kind, double aspect) {
    kind.storage = Storage::interlaced;
    kind.shownAspect = aspect;
    return kind;
  };
  // An odd size, pushed at the even size below it (the encoder takes no other).
  auto oddSize = [](LibraryFileKind kind) {
    kind.pushedWidth = kind.width - kind.width % 2;
    kind.pushedHeight = kind.height - kind.height % 2;
    return kind;
  };
  std::vector<LibraryFileKind> kinds = {
      // A DVD's recording: interlaced MPEG-2 of 720x480 storage pixels shown at 16:9, AC-3, in a
      // program stream with the disc's navigation packets.
      interlaced({"DVD MPEG-2 interlaced anamorphic AC-3", "mpg", 720, 480, "30000/1001", 30000.0 / 1001, 2.0,
                  {"-vf", "setsar=32/27", "-c:v", "mpeg2video", "-flags", "+ildct+ilme", "-top", "1", "-b:v", "3M",
                   "-c:a", "ac3", "-ac", "2", "-f", "dvd"}},
                 16.0 / 9.0),
      // A camcorder's AVCHD clip: 1080i H.264 (MBAFF) and AC-3 in 192-byte transport packets.
      interlaced({"AVCHD H.264 1080i AC-3", "mts", 1920, 1080, "30000/1001", 30000.0 / 1001, 2.0,
                  with(h264, {"-flags", "+ildct+ilme", "-x264opts", "interlaced=1:tff=1", "-c:a", "ac3", "-ac", "2",
                              "-f", "mpegts", "-mpegts_m2ts_mode", "1"})},
                 16.0 / 9.0),
      // A TV recording: 576i MPEG-2 of 4:3 pictures in 720x576 storage pixels, MPEG audio.
      interlaced({"TV MPEG-2 576i transport stream", "ts", 720, 576, "25", 25, 2.0,
                  {"-vf", "setsar=16/15", "-c:v", "mpeg2video", "-flags", "+ildct+ilme", "-top", "1", "-b:v", "3M",
                   "-c:a", "mp2", "-ac", "2", "-f", "mpegts"}},
                 4.0 / 3.0),
      {"WebM VP8 Vorbis", "webm", 320, 180, "30", 30, 2.0, vp8},
      {"WebM VP8 alternate reference frames Vorbis", "webm", 640, 360, "30", 30, 2.0, with(vp8, altRef)},
      oddSize({"WebM VP8 odd size alternate reference frames Vorbis", "webm", 321, 181, "30", 30, 2.0,
               with(vp8, altRef)}),
      oddSize({"MKV VP9 odd size Opus", "mkv", 721, 405, "30", 30, 2.0,
               {"-c:v", "libvpx-vp9", "-b:v", "400k", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus",
                "-ac", "2"}}),
      // The MPEG-4 family in AVI as its users' tools tagged it: DivX 3 ("DIV3") and Microsoft's
      // MPEG-4 v3 ("MP43") and v2 ("MP42") are not MPEG-4 Visual and have no parser; DivX 4 and 5
      // are.
      {"AVI DivX 3 MP3", "avi", 320, 180, "25", 25, 2.0,
       {"-c:v", "msmpeg4", "-vtag", "DIV3", "-q:v", "3", "-c:a", "libmp3lame", "-ac", "2"}},
      {"AVI MS-MPEG4 v3 MP3", "avi", 320, 180, "25", 25, 2.0,
       {"-c:v", "msmpeg4", "-vtag", "MP43", "-q:v", "3", "-c:a", "libmp3lame", "-ac", "2"}},
      {"AVI MS-MPEG4 v2 MP3", "avi", 320, 180, "25", 25, 2.0,
       {"-c:v", "msmpeg4v2", "-vtag", "MP42", "-q:v", "3", "-c:a", "libmp3lame", "-ac", "2"}},
      {"AVI DivX 5 MP3", "avi", 320, 180, "25", 25, 2.0,
       {"-c:v", "mpeg4", "-vtag", "DX50", "-q:v", "3", "-c:a", "libmp3lame", "-ac", "2"}},
      // Six channels that are not 5.1 ("6.0"): the AAC encoder describes them in a program config
      // element (channel configuration 0).
      {"AAC six channels by program config element", "mp4", 320, 180, "30", 30, 2.0,
       with(h264, {"-af", sixChannels("6.0"), "-c:a", "aac"}), 6},
      {"TrueHD 5.1", "mkv", 320, 180, "30", 30, 2.0,
       with(h264, {"-af", sixChannels("5.1"), "-c:a", "truehd", "-strict", "-2"}), 6},
      // An editor's export: ProRes 422 (10-bit 4:2:2, every picture a key frame) and 24-bit PCM.
      {"QuickTime ProRes 422 24-bit PCM", "mov", 320, 180, "25", 25, 2.0,
       {"-c:v", "prores_ks", "-profile:v", "2", "-c:a", "pcm_s24le", "-ac", "2"}},
      // Phones held upright: pictures stored on their side with a display matrix, at a variable
      // rate. A 1080p portrait picture fits the 1920x1080 asked for at 608x1080.
      phone("Phone upright 1080p turned a quarter clockwise", 1080, 1920, Storage::turned270, 608, 1080),
      phone("Phone upright turned a quarter anticlockwise", 360, 640, Storage::turned90, 0, 0),
      phone("Phone upside down", 640, 360, Storage::turned180, 0, 0),
  };
  return kinds;
}

// One row a case, so a loaded machine spends one row's time on each, not the whole table's.
class LibraryFileKindTest : public ::testing::TestWithParam<LibraryFileKind> {};

TEST_P(LibraryFileKindTest, PlaysPushedOverHLSAndAsAStill) {
  if (!fixtures::programAvailable("ffmpeg")) GTEST_SKIP() << "the files are made with ffmpeg";
  GStreamerInitializer::shared().initialize();
  fixtures::TempHome home;
  std::filesystem::create_directories(home.root() / "run");
  const auto prober = std::make_shared<GStreamerMetadataExtractor>();
  playsEveryWay(GetParam(), prober);
}

std::string libraryFileKindName(const ::testing::TestParamInfo<LibraryFileKind>& parameter) {
  std::string name = parameter.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(LibraryFiles, LibraryFileKindTest, ::testing::ValuesIn(libraryFileKinds()),
                         libraryFileKindName);

// Takes every decoder of `caps` out of this process's GStreamer registry for its lifetime, as on
// a machine without them, and puts them back after.
class RegistryWithoutDecodersOf {
 public:
  explicit RegistryWithoutDecodersOf(const char* caps) {
    GstCaps* wanted = gst_caps_from_string(caps);
    GList* decoders = gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_DECODER, GST_RANK_NONE);
    for (GList* item = decoders; item != nullptr; item = item->next) {
      auto* factory = static_cast<GstElementFactory*>(item->data);
      // Codec decoders only: the decoding bins ("Generic/Bin/Decoder") take anything, and stay.
      const gchar* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
      if (klass == nullptr || std::strstr(klass, "Codec/Decoder") == nullptr) continue;
      if (!gst_element_factory_can_sink_any_caps(factory, wanted)) continue;
      // Loaded first: a plugin that loads later registers its elements again.
      if (GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory))) gst_object_unref(loaded);
      names_.emplace_back(GST_OBJECT_NAME(factory));
    }
    for (const std::string& name : names_) {
      if (GstPluginFeature* feature = gst_registry_lookup_feature(gst_registry_get(), name.c_str())) {
        gst_registry_remove_feature(gst_registry_get(), feature);
        removed_.push_back(feature);
      }
    }
    gst_plugin_feature_list_free(decoders);
    gst_caps_unref(wanted);
  }
  ~RegistryWithoutDecodersOf() {
    for (GstPluginFeature* feature : removed_) {
      gst_registry_add_feature(gst_registry_get(), feature);
      gst_object_unref(feature);
    }
  }
  RegistryWithoutDecodersOf(const RegistryWithoutDecodersOf&) = delete;
  RegistryWithoutDecodersOf& operator=(const RegistryWithoutDecodersOf&) = delete;
  std::size_t count() const { return removed_.size(); }

 private:
  std::vector<std::string> names_;
  std::vector<GstPluginFeature*> removed_;
};

// A file the machine has no decoder for fails its start saying which, not with a generic failure.
TEST(SourceKindsTest, AStartWithoutADecoderForTheFileNamesTheMissingDecoder) {
  if (!fixtures::programAvailable("ffmpeg")) GTEST_SKIP() << "the file is made with ffmpeg";
  GStreamerInitializer::shared().initialize();
  const std::filesystem::path file = libraryFile({"WebM VP8 Vorbis", "webm", 320, 180, "30", 30, 2.0,
                                                  {"-c:v", "libvpx", "-b:v", "400k", "-c:a", "libvorbis", "-ac", "2"}});
  const RegistryWithoutDecodersOf withoutVP8("video/x-vp8");
  ASSERT_GT(withoutVP8.count(), 0u);
  TranscodingSessionOptions options;
  options.sessionID = "50C0CE00-0000-4000-8000-000000000057";
  options.filePath = file.string();
  auto session = std::make_shared<GStreamerTranscodingSession>(options);
  try {
    session->start();
    ADD_FAILURE() << "the start succeeded without a VP8 decoder";
  } catch (const TranscodingSessionError& error) {
    EXPECT_EQ(error.code(), TranscodingSessionErrorCode::missingElement) << error.what();
    EXPECT_EQ(std::string(error.what()), "Cannot play this file: no decoder for vp8");
  }
  session->stopAndWait();
}

}  // namespace
}  // namespace marquelle
