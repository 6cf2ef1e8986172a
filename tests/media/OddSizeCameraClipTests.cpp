// A camera's clip of 720x405 (MPEG-2 in a program stream) played as a client asks for it, pushed and
// over HLS: the pictures go out at 720x404, the clip's last row cut off and nothing else changed,
// never scaled by a row and given a black border down their side to keep their shape.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "MediaTestSupport.h"
#include "media/GStreamerHLSSession.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerTranscodingSession.h"
#include "support/FfmpegPictures.h"
#include "support/HangCap.h"
#include "support/MediaFixtures.h"
#include "support/PlayedMedia.h"
#include "support/SparseProgramStreams.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
namespace fixtures = marquelle::testing;

// The sizes clients ask for: a phone's screen, a television's, and the clip's own.
struct Asked {
  std::int32_t width;
  std::int32_t height;
};
const Asked kAsked[] = {{1280, 720}, {1920, 1080}, {720, 405}};

class OddSizeCameraClipTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
  void SetUp() override {
    if (!fixtures::programAvailable("ffmpeg")) GTEST_SKIP() << "the clip is made and read with ffmpeg";
    fs::create_directories(home.root() / "run");
    clip = fixtures::oddHeightCameraClip(2.0);
  }

  // What a pushed start sends, as a client's H.264 stream file.
  fs::path playPushed(Asked asked) {
    TranscodingSessionOptions options;
    options.sessionID = "0DD51DE0-0000-4000-8000-000000000001";
    options.filePath = clip.string();
    options.codecPreference = CODEC_PREFERENCE_H264;
    options.outputWidth = asked.width;
    options.outputHeight = asked.height;
    auto session = std::make_shared<GStreamerTranscodingSession>(options);
    const TranscodingStreams streams = session->start();
    const std::vector<VideoFrameData> frames = fixtures::drain(*streams.videoFrames);
    session->stopAndWait();
    const std::vector<StreamInitialization> inits = fixtures::drain(*streams.initialization);
    const fs::path sent = home.root() / fmt::format("pushed-{}x{}.h264", asked.width, asked.height);
    fixtures::writeSentStream(inits, frames, sent);
    return sent;
  }

  // What an HLS start writes, its segments one after the other as a player reads them; the size
  // its answer gives in `answered`.
  fs::path playOverHLS(Asked asked, fixtures::PictureSize& answered) {
    const auto prober = std::make_shared<GStreamerMetadataExtractor>();
    GStreamerHLSSession session("0DD51DE0-0000-4000-8000-000000000002", clip.string(), 0, asked.width, asked.height,
                                false, 400, prober);
    session.setFirstSegmentWait(fixtures::kHangCap);
    const GStreamerHLSSession::StartResult started = session.start();
    answered = {static_cast<int>(started.pictureWidth), static_cast<int>(started.pictureHeight)};
    const std::string playlist = fixtures::finishedPlaylist(started.outputFolder / "playlist.m3u8");
    const fs::path sent = home.root() / fmt::format("hls-{}x{}.ts", asked.width, asked.height);
    fixtures::writeSegmentsInOrder(playlist, started.outputFolder, sent);
    session.stop();
    return sent;
  }

  // The first picture of `sent` is 720x404 and light grey to its edges: its last columns and its
  // last row as light as the rest (a black border is at 16, the grey at 192).
  void expectWholePicture(const fs::path& sent) {
    const std::optional<fixtures::LumaPicture> picture = fixtures::ffmpegFirstLumaPicture(sent, home.root());
    ASSERT_TRUE(picture.has_value()) << "ffmpeg decodes no picture of " << sent;
    EXPECT_EQ(picture->width, 720);
    EXPECT_EQ(picture->height, 404);
    const double middle = picture->columnMean(picture->width / 2);
    EXPECT_GT(middle, 150);
    for (const int x : {0, 1, picture->width - 2, picture->width - 1}) {
      EXPECT_NEAR(picture->columnMean(x), middle, 12) << "column " << x;
    }
    for (const int y : {0, picture->height - 1}) EXPECT_NEAR(picture->rowMean(y), middle, 12) << "row " << y;
  }

  fixtures::TempHome home;
  fs::path clip;
};

TEST_F(OddSizeCameraClipTest, APushedStartSendsThePictureLessItsLastRow) {
  for (const Asked asked : kAsked) {
    SCOPED_TRACE(fmt::format("asked {}x{}", asked.width, asked.height));
    expectWholePicture(playPushed(asked));
  }
}

TEST_F(OddSizeCameraClipTest, AnHLSStartSendsThePictureLessItsLastRowAndSaysSo) {
  for (const Asked asked : kAsked) {
    SCOPED_TRACE(fmt::format("asked {}x{}", asked.width, asked.height));
    fixtures::PictureSize answered;
    const fs::path sent = playOverHLS(asked, answered);
    EXPECT_EQ(answered.width, 720);
    EXPECT_EQ(answered.height, 404);
    expectWholePicture(sent);
  }
}

}  // namespace
}  // namespace marquelle
