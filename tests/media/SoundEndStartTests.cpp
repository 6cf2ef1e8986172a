#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "media/GStreamerHLSSession.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "support/FfmpegPictures.h"
#include "support/HangCap.h"
#include "support/MediaFixtures.h"
#include "support/PlayedMedia.h"
#include "support/TempHome.h"

// A film whose pictures run a moment past its sound (an MP4 of 2.5 s of sound and 2.52 s of
// pictures, as ffmpeg writes one from a clip and a tone) started over HLS exactly where its sound
// ends: players refuse a playlist without media, so the start plays the file's last second, as a
// start past the end does, every time.

namespace marquelle {
namespace {

namespace fs = std::filesystem;
namespace fixtures = marquelle::testing;

constexpr double kSoundSeconds = 2.5;

fs::path pictureLongerThanSound() {
  return fixtures::programFixture(
      "sound-ends-first.mp4",
      {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
       "testsrc2=size=320x240:rate=25:duration=2.52", "-f", "lavfi", "-i",
       fmt::format("sine=frequency=440:sample_rate=48000:duration={}", kSoundSeconds), "-c:v", "libx264", "-preset",
       "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mp4", std::string(fixtures::kProgramOutput)});
}

// Listed seconds of a finished playlist.
double listedSeconds(const std::string& playlist) {
  double seconds = 0;
  for (std::size_t at = playlist.find("#EXTINF:"); at != std::string::npos; at = playlist.find("#EXTINF:", at + 1)) {
    seconds += std::strtod(playlist.c_str() + at + 8, nullptr);
  }
  return seconds;
}

TEST(SoundEndStartTest, AnHLSStartWhereTheSoundEndsGivesTheLastSecondEveryTime) {
  if (!fixtures::programAvailable("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  GStreamerInitializer::shared().initialize();
  fixtures::TempHome home;
  fs::create_directories(home.root() / "run");
  const fs::path film = pictureLongerThanSound();
  const std::vector<fixtures::GreyPicture> reference = fixtures::ffmpegGreyPictures(film, home.root());
  ASSERT_EQ(reference.size(), 63u);
  const auto prober = std::make_shared<GStreamerMetadataExtractor>();

  // What each start gave: its failure, or what its playlist holds.
  const auto startOnce = [&](int number) -> std::string {
    const std::string sessionID = fmt::format("50DE0E1D-0000-4000-8000-{:012}", number);
    GStreamerHLSSession session(sessionID, film.string(), kSoundSeconds, 320, 240, false, 400, prober);
    session.setFirstSegmentWait(fixtures::kHangCap);  // what is played, not how soon
    std::string outcome;
    try {
      const GStreamerHLSSession::StartResult started = session.start();
      const std::string playlist = fixtures::finishedPlaylist(started.outputFolder / "playlist.m3u8");
      const fs::path sent = home.root() / (sessionID + ".ts");
      fixtures::writeSegmentsInOrder(playlist, started.outputFolder, sent);
      const std::vector<fixtures::GreyPicture> pictures = fixtures::ffmpegGreyPictures(sent, home.root());
      const double seconds = listedSeconds(playlist);
      outcome = fmt::format("{} list, {} s listed, last picture {}",
                            playlist.find("#EXT-X-ENDLIST") != std::string::npos ? "a finished" : "an open",
                            seconds > 0.7 && seconds < 1.3 ? "about 1" : fmt::format("{:.2f}", seconds),
                            pictures.empty() ? -1 : fixtures::mostLikePicture(pictures.back(), reference));
    } catch (const std::exception& error) {
      outcome = error.what();
    }
    session.stop();
    return outcome;
  };

  constexpr int kStarts = 10;
  std::atomic<int> next{0};
  std::mutex mutex;
  std::map<std::string, int> outcomes;
  std::vector<std::thread> players;
  for (int i = 0; i < 4; ++i) {
    players.emplace_back([&] {
      for (int number = next++; number < kStarts; number = next++) {
        const std::string outcome = startOnce(number);
        std::lock_guard lock(mutex);
        ++outcomes[outcome];
      }
    });
  }
  for (std::thread& player : players) player.join();
  const std::map<std::string, int> expected{{"a finished list, about 1 s listed, last picture 62", kStarts}};
  EXPECT_EQ(outcomes, expected);
}

}  // namespace
}  // namespace marquelle
