// Every common kind of picture a film comes in (8 and 10 bits, 4:2:0, 4:2:2 and 4:4:4 chroma, H.264
// and HEVC, a 4K film for a 1080p client) plays whole: every frame of the source once, in order, at
// its own time, decodable by a client at the size it was announced with. How fast each kind plays
// is measured by the source-kind benchmark, not here.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "MediaTestSupport.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerTranscodingSession.h"
#include "support/MediaFixtures.h"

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

TEST(SourceKindsTest, EveryKindOfPicturePlaysWholeWithEveryFrameAtItsTime) {
  if (!fixtures::programAvailable("ffmpeg")) GTEST_SKIP() << "the source kinds are made with ffmpeg";
  GStreamerInitializer::shared().initialize();
  const std::vector<SourceKind> kinds = {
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
  for (const SourceKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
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
    const std::vector<VideoFrameData> frames = fixtures::drain(*streams.videoFrames, 100000, 60s);
    const std::vector<AudioSampleData> audio = fixtures::drain(*streams.audioSamples, 100000, 10s);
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
}

}  // namespace
}  // namespace marquelle
