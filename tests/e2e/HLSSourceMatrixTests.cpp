// Every ordinary kind of source file plays over HLS: each container, audio codec, sample rate and
// channel layout users bring, played to its end through hlsdemux from the real HLS file server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "HLSPlayback.h"
#include "media/GStreamerHLSSession.h"
#include "platform/MediaExtensions.h"
#include "support/HangCap.h"
#include "support/SourceClips.h"

namespace marquelle {
namespace {

namespace fixtures = marquelle::testing;
namespace fs = std::filesystem;
using fixtures::SourceClip;

// Every codec, rate (8 to 96 kHz), layout (mono, stereo, 5.1, 7.1) and container at least once, in
// the combinations that occur in users' files.
const std::vector<SourceClip>& sourceClips() {
  static const std::vector<SourceClip> clips = {
      // As reported: 44.1 kHz mono AAC beside 1080p H.264 High 4:4:4, and an ffmpeg-made Matroska.
      {"mp4", "h264-444", "aac", 44100, 1, 2.0, 1920, 1080},
      {"mkv", "h264", "aac", 44100, 2},
      {"mp4", "h264", "aac", 8000, 1},
      {"mp4", "h264", "aac", 88200, 2},
      {"mp4", "h264", "aac", 48000, 8},
      {"mp4", "h264", "ac3", 48000, 6},
      {"mp4", "h264", "eac3", 44100, 6},
      {"mp4", "h264", "mp3", 32000, 2},
      {"mkv", "h264", "flac", 88200, 8},
      {"mkv", "h264", "opus", 48000, 6},
      {"mkv", "h264", "vorbis", 22050, 2},
      {"mkv", "h264", "pcm", 96000, 8},
      {"mkv", "h264", "aac", 11025, 1},
      {"mkv", "h264", "eac3", 48000, 6},
      {"mkv", "h264", "mp2", 48000, 2},
      {"ts", "h264", "aac", 44100, 2},
      {"ts", "h264", "ac3", 32000, 6},
      {"ts", "h264", "mp2", 44100, 1},
      {"ts", "h264", "eac3", 48000, 2},
      {"ts", "h264", "mp3", 22050, 2},
      {"ts", "h264", "opus", 48000, 2},
      {"avi", "mpeg4", "mp3", 44100, 2},
      {"avi", "mpeg4", "pcm", 22050, 1},
      {"avi", "mpeg4", "ac3", 48000, 6},
      {"flv", "h264", "aac", 44100, 2},
      {"flv", "h264", "mp3", 22050, 1},
      {"webm", "vp8", "opus", 48000, 2},
      {"webm", "vp8", "vorbis", 44100, 6},
      // Audio-only files, by extension and by content.
      {"mp3", "", "mp3", 44100, 2},
      {"flac", "", "flac", 44100, 2},
      {"mp3", "", "mp3", 8000, 1},
      {"m4a", "", "aac", 22050, 1},
      {"ogg", "", "vorbis", 96000, 2},
      {"opus", "", "opus", 48000, 6},
      {"wav", "", "pcm", 8000, 1},
      {"flac", "", "flac", 96000, 8},
      {"mka", "", "eac3", 48000, 6},
  };
  return clips;
}

class HLSSourceMatrixTest : public fixtures::HLSServerTest, public ::testing::WithParamInterface<SourceClip> {};

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_P(HLSSourceMatrixTest, PlaysToItsEndWithEverySegmentDecodable) {
  const SourceClip& clip = GetParam();
  fs::path file;
  try {
    file = fixtures::sourceClip(clip);
  } catch (const fixtures::SourceClipUnavailable& unavailable) {
    GTEST_SKIP() << unavailable.what() << " (made by " << fixtures::sourceClipMaker() << ")";
  }
  const bool audioOnly = isAudioFileExtension("." + clip.extension);
  const std::string sessionID = "MATRIX-" + clip.name();
  GStreamerHLSSession session(sessionID, file.string(), 0, 320, 240, audioOnly, 400, prober);
  session.setFirstSegmentWait(marquelle::testing::kHangCap);  // what is played, not how soon
  GStreamerHLSSession::StartResult started;
  ASSERT_NO_THROW(started = session.start()) << "made by " << fixtures::sourceClipMaker();
  const fs::path playlist = started.outputFolder / "playlist.m3u8";
  ASSERT_TRUE(fs::exists(playlist));
  EXPECT_NEAR(started.durationSeconds, clip.seconds, 0.3);
  // A file without video plays as audio whatever its extension.
  EXPECT_EQ(started.audioOnly, clip.videoCodec.empty());

  // The whole presentation, then the player.
  std::string text = readFile(playlist);
  for (const auto giveUp = std::chrono::steady_clock::now() + fixtures::kHangCap;
       text.find("#EXT-X-ENDLIST") == std::string::npos && std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = readFile(playlist);
  }
  ASSERT_NE(text.find("#EXT-X-ENDLIST"), std::string::npos) << text;
  // Everything the session wrote is private to this user.
  for (const fs::directory_entry& entry : fs::directory_iterator(started.outputFolder)) {
    struct stat info {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << entry.path().filename();
  }

  const fixtures::PlayedHLS played = fixtures::playWithHlsDemux(playlistURL(sessionID), !started.audioOnly);
  EXPECT_EQ(played.error, "");
  EXPECT_TRUE(played.reachedEnd);
  EXPECT_EQ(played.audioRate, 48000);
  EXPECT_EQ(played.audioChannels, 2);
  // All of the sound (a lost segment would take two seconds; encoders pad a little), at its own
  // pitch (a missing resampler would shift it).
  EXPECT_NEAR(played.audioSeconds, clip.seconds, 0.4);
  EXPECT_NEAR(played.toneHz, fixtures::kSourceClipToneHz, 10.0);
  if (!started.audioOnly) {
    EXPECT_GE(played.videoFrames, static_cast<int>((clip.seconds - 0.5) * clip.framesPerSecond));
    EXPECT_GE(played.lastVideoSeconds, clip.seconds - 0.5);
    // Asked 320x240: an HLS picture is never larger than its source.
    EXPECT_EQ(played.width, std::min(320, clip.width));
    EXPECT_EQ(played.height, std::min(240, clip.height));
  }
  session.stop();
}

INSTANTIATE_TEST_SUITE_P(Sources, HLSSourceMatrixTest, ::testing::ValuesIn(sourceClips()),
                         [](const ::testing::TestParamInfo<SourceClip>& parameter) { return parameter.param.name(); });

}  // namespace
}  // namespace marquelle
