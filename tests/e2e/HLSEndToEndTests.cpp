/*
 * Plays four generated clips of four seconds, each in a different container, from conversion to
 * clean-up. A GStreamerHLSSession writes the playlist into a folder named after its session id,
 * and a player then reads it by URL from the server the fixture runs. The folder is checked both
 * before the playback and after the stop, so the order of these steps is part of the test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "HLSPlayback.h"
#include "media/GStreamerHLSSession.h"
#include "platform/HLSOutputRoot.h"
#include "support/HangCap.h"
#include "support/MediaFixtures.h"

namespace marquelle {
namespace {

namespace fixtures = marquelle::testing;
namespace fs = std::filesystem;

using HLSEndToEndTest = fixtures::HLSServerTest;

struct PlayCase {
  std::string name;
  std::string fileName;
  std::string pipeline;
  bool audioOnly;
};

TEST_F(HLSEndToEndTest, APlayerReadsEveryLayoutToItsEndAndStopRemovesTheFolder) {
  const std::string video = fixtures::videoTestSource(4.0, 640, 480, 15) + " ! " + fixtures::h264Encoder(15);
  const std::string audio = fixtures::audioTestSource(4.0);
  const std::vector<PlayCase> cases = {
      {"mp4 (qtdemux, AAC)", "hls.mp4", video + " ! mux.  " + audio + " ! audioconvert ! avenc_aac ! aacparse ! mux.  mp4mux name=mux", false},
      {"matroska (matroskademux, 6-channel Vorbis)", "hls.mkv",
       video + " ! mux.  " + fixtures::audioTestSource(4.0, 48000, 6) + " ! audioconvert ! vorbisenc ! mux.  matroskamux name=mux", false},
      {"transport stream (decodebin)", "hls.ts", video + " ! mux.  " + audio + " ! audioconvert ! avenc_aac ! aacparse ! mux.  mpegtsmux name=mux", false},
      {"mp3 (audio only)", "hls.mp3", audio + " ! audioconvert ! lamemp3enc ! id3v2mux", true},
  };
  for (const PlayCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = fixtures::mediaFixture(c.fileName, c.pipeline);
    // The id carries the case's index in the vector: the mp4 case gets E2E-0-SESSION and the mp3
    // case E2E-3-SESSION, so no two cases share a folder or a URL.
    const std::string sessionID = "E2E-" + std::to_string(&c - cases.data()) + "-SESSION";
    GStreamerHLSSession session(sessionID, file.string(), 0, 320, 240, c.audioOnly, 400, prober);
    session.setFirstSegmentWait(marquelle::testing::kHangCap);  // what is played, not how soon
    const GStreamerHLSSession::StartResult started = session.start();
    EXPECT_NEAR(started.durationSeconds, 4.0, 0.3);
    const fs::path folder = HLSOutputRoot::location() / sessionID;
    EXPECT_EQ(started.outputFolder, folder);
    ASSERT_TRUE(fs::exists(folder / "playlist.m3u8"));
    struct stat info {};
    ASSERT_EQ(::lstat(HLSOutputRoot::location().c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: only the owner may list or
    // enter the root.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const fixtures::PlayedHLS played = fixtures::playWithHlsDemux(playlistURL(sessionID), !c.audioOnly);
    EXPECT_EQ(played.error, "");
    EXPECT_TRUE(played.reachedEnd);
    EXPECT_GT(played.audioBuffers, 0);
    if (!c.audioOnly) {
      // The whole clip, scaled down to the requested size.
      EXPECT_GE(played.videoFrames, 50);
      // At 15 frames a second the last of the 60 frames starts at about 3.93 s, so 3.5 allows some
      // slack yet catches a clip cut short.
      EXPECT_GE(played.lastVideoSeconds, 3.5);
      EXPECT_EQ(played.width, 320);
      EXPECT_EQ(played.height, 240);
    }
    session.stop();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(session.state().kind, GStreamerHLSState::Case::stopped);
  }
}

}  // namespace
}  // namespace marquelle
