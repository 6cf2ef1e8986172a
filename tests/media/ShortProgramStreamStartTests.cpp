#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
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

// A clip shorter than a second in an MPEG-1 program stream whose packets carry no times (a logo, a
// demo's sting: ffmpeg's test pictures, each showing its own time) started at an instant inside it:
// the client is sent the picture at that instant first, pushed as over HLS.

namespace marquelle {
namespace {

namespace fs = std::filesystem;
namespace fixtures = marquelle::testing;

constexpr double kSeconds = 0.8;

// At 25 and at 30 pictures a second (20 and 24 pictures).
class ShortProgramStreamStartTest : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
  void SetUp() override {
    if (!fixtures::programAvailable("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    fs::create_directories(home.root() / "run");
    clip = fixtures::sparselyTimedProgramStream("mpeg1video", "320x240", rate, kSeconds, -1);
    reference = fixtures::ffmpegGreyPictures(clip, home.root());
    ASSERT_EQ(reference.size(), static_cast<std::size_t>(std::lround(kSeconds * rate)));
  }

  // The picture of the clip the first picture of `sent` shows (ffmpeg decodes both); -1 for none.
  int firstPictureShown(const fs::path& sent) {
    const std::vector<fixtures::GreyPicture> pictures = fixtures::ffmpegGreyPictures(sent, home.root());
    return pictures.empty() ? -1 : fixtures::mostLikePicture(pictures.front(), reference);
  }

  // What a pushed start at `offset` sends, as a client's H.264 stream file.
  fs::path playPushed(double offset) {
    TranscodingSessionOptions options;
    options.sessionID = "5407F11E-0000-4000-8000-000000000001";
    options.filePath = clip.string();
    options.codecPreference = CODEC_PREFERENCE_H264;
    options.startOffset = offset;
    options.outputWidth = 320;
    options.outputHeight = 240;
    // As a start through the server: the file's length as its metadata gives it.
    options.lengthSeconds = GStreamerMetadataExtractor().extractMetadata(clip.string()).duration_seconds();
    auto session = std::make_shared<GStreamerTranscodingSession>(options);
    const TranscodingStreams streams = session->start();
    const std::vector<VideoFrameData> frames = fixtures::drain(*streams.videoFrames);
    session->stopAndWait();
    const std::vector<StreamInitialization> inits = fixtures::drain(*streams.initialization);
    const fs::path sent = home.root() / fmt::format("pushed-{}.h264", offset);
    fixtures::writeSentStream(inits, frames, sent);
    return sent;
  }

  // What an HLS start at `offset` writes, its segments one after the other as a player reads them.
  fs::path playOverHLS(double offset) {
    const auto prober = std::make_shared<GStreamerMetadataExtractor>();
    const std::string sessionID = fmt::format("5407F11E-0000-4000-8000-0000000000{:02}", std::lround(offset * 10));
    GStreamerHLSSession session(sessionID, clip.string(), offset, 320, 240, false, 400, prober);
    session.setFirstSegmentWait(fixtures::kHangCap);  // what is played, not how soon
    const GStreamerHLSSession::StartResult started = session.start();
    playlist = fixtures::finishedPlaylist(started.outputFolder / "playlist.m3u8");
    EXPECT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos) << playlist;
    const fs::path sent = home.root() / fmt::format("hls-{}.ts", offset);
    fixtures::writeSegmentsInOrder(playlist, started.outputFolder, sent);
    session.stop();
    return sent;
  }

  // The picture on screen at `offset`: the one that began last at or before it.
  int pictureAt(double offset) const { return static_cast<int>(std::floor(offset * rate + 1e-6)); }

  const int rate = GetParam();
  fixtures::TempHome home;
  fs::path clip;
  std::string playlist;  // the last HLS start's
  std::vector<fixtures::GreyPicture> reference;
};

// Its container tells no length of its own (the demuxer guesses one from the bitrate of its pack
// headers): every answer gives the length it plays.
TEST_P(ShortProgramStreamStartTest, ItsLengthIsTheOneItPlays) {
  EXPECT_NEAR(GStreamerMetadataExtractor().extractMetadata(clip.string()).duration_seconds(), kSeconds, 1.0 / rate);
}

TEST_P(ShortProgramStreamStartTest, APushedStartSendsThePictureAtTheOffsetFirst) {
  for (const double offset : {0.3, 0.5, 0.7}) {
    SCOPED_TRACE(fmt::format("pushed from {} s", offset));
    EXPECT_EQ(firstPictureShown(playPushed(offset)), pictureAt(offset));
  }
}

TEST_P(ShortProgramStreamStartTest, AnHLSStartBeginsWithThePictureAtTheOffset) {
  for (const double offset : {0.3, 0.5, 0.7}) {
    SCOPED_TRACE(fmt::format("HLS from {} s", offset));
    EXPECT_EQ(firstPictureShown(playOverHLS(offset)), pictureAt(offset)) << playlist;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, ShortProgramStreamStartTest, ::testing::Values(25, 30),
                         [](const ::testing::TestParamInfo<int>& param) { return fmt::format("At{}", param.param); });

}  // namespace
}  // namespace marquelle
