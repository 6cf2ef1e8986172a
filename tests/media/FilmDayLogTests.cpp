// A plain film (H.264 pictures, AAC sound in MP4) and its sound as a song leave no line at warning
// level or above in the day log on any road a client or a scan takes: the probes of a scan, still
// pictures one by one and in a batch, the film pushed and over HLS (played to its end, and stopped
// after its start as a client that leaves does), the song in the audio-only session and over HLS,
// and a Blu-ray title pushed. A warning in the day log means something is wrong: none of these is.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Before any header that brings in gst.h, whose GST_SECOND macro would take the name of its constant.
#include "media/GStreamerThumbnailGenerator.h"

#include "DayLogRun.h"
#include "media/BlurayDiscReader.h"
#include "media/GStreamerBlurayTranscodingSession.h"
#include "media/GStreamerHLSSession.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerTranscodingSession.h"
#include "support/BlurayFixtures.h"
#include "support/HangCap.h"
#include "support/SourceClips.h"
#include "support/SyncFilms.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fixtures = marquelle::testing;
namespace fs = std::filesystem;

// A client that leaves once playback has begun: the first pictures and sound, then a stop.
void leavePushedAfterItsStart(const fs::path& film) {
  auto session = std::make_shared<GStreamerTranscodingSession>(
      fixtures::pushedOptions(film, "DA7106D0-0000-4000-8000-0000000000B1"));
  TranscodingStreams streams;
  ASSERT_NO_THROW(streams = session->start());
  EXPECT_TRUE(streams.videoFrames->next(fixtures::kHangCap).has_value());
  EXPECT_TRUE(streams.audioSamples->next(fixtures::kHangCap).has_value());
  session->stopAndWait();
}

void leaveHLSAfterItsStart(const fs::path& film, const std::shared_ptr<const GStreamerMetadataExtractor>& prober) {
  GStreamerHLSSession session("DA7106D0-0000-4000-8000-0000000000B2", film.string(), 0, 320, 240, false, 400, prober);
  session.setFirstSegmentWait(fixtures::kHangCap);
  EXPECT_NO_THROW(session.start());
  session.stop();
}

// The disc's main feature (the title of 120 s or more), its first second pushed, then a stop.
void playDiscTitle() {
  const std::string disc = fixtures::blurayDiscFixture().string();
  std::optional<std::uint32_t> main;
  for (const auto& title : BlurayDiscReader::open(disc)->getTitles(120)) {
    if (title.playlist == 1) main = title.index;
  }
  ASSERT_TRUE(main.has_value());
  BlurayTranscodingOptions o;
  o.sessionID = "DA7106D0-0000-4000-8000-0000000000B3";
  o.discPath = disc;
  o.titleIndex = *main;
  o.codecPreference = CODEC_PREFERENCE_H264;
  o.targetBitrate = 500'000;
  o.outputWidth = fixtures::kBlurayFixtureWidth;
  o.outputHeight = fixtures::kBlurayFixtureHeight;
  o.titleDurationSeconds = 128;
  o.selectedAudioCodecName = "ac3";
  o.videoCodecName = "h264";
  o.videoPID = fixtures::kBlurayFixtureVideoPID;
  o.audioPID = fixtures::kBlurayFixtureAudioPID;
  auto session = std::make_shared<GStreamerBlurayTranscodingSession>(o);
  TranscodingStreams streams;
  ASSERT_NO_THROW(streams = session->start());
  int pictures = 0;
  while (pictures < fixtures::kBlurayFixtureFramesPerSecond && streams.videoFrames->next(fixtures::kHangCap)) {
    ++pictures;
  }
  EXPECT_EQ(pictures, fixtures::kBlurayFixtureFramesPerSecond);
  EXPECT_TRUE(streams.audioSamples->next(fixtures::kHangCap).has_value());
  session->stopAndWait();
}

TEST(FilmDayLogTest, ScanningAndPlayingAPlainFilmLeavesNoWarningOrError) {
  if (const char* asked = std::getenv("GST_DEBUG"); asked != nullptr && *asked != '\0') {
    GTEST_SKIP() << "GST_DEBUG is set: GStreamer's own output goes to standard error";
  }
  GStreamerInitializer::shared().initialize();
  fixtures::TempHome home;
  fs::create_directories(home.root() / "run");
  const fixtures::SyncFilmKind kind{"mp4", "h264", "aac", 48000, 6, 2};
  fs::path film;
  fs::path song;
  try {
    film = fixtures::syncFilm(kind);
    song = fixtures::syncSong(kind, "m4a");
    fixtures::blurayDiscFixture();
  } catch (const fixtures::SourceClipUnavailable& unavailable) {
    GTEST_SKIP() << unavailable.what();
  }

  fixtures::DayLog log(home.cacheHome() / "Marquelle" / "Logs");
  const auto prober = std::make_shared<GStreamerMetadataExtractor>();
  // What a scan asks of every media file.
  EXPECT_GT(prober->extractMetadata(film.string()).duration_seconds(), 0);
  EXPECT_GT(prober->extractMetadata(song.string()).duration_seconds(), 0);
  GStreamerThumbnailGenerator stills;
  EXPECT_FALSE(stills.generateThumbnail(film.string(), 3.0, 160, 120, 70).empty());
  const std::vector<double> offsets = {0.5, 2.0, 4.5};
  int made = 0;
  stills.generateBatchThumbnails(film.string(), offsets, 160, 120, 70, [&](double, const std::string& jpeg) {
    made += jpeg.empty() ? 0 : 1;
    return true;
  });
  EXPECT_EQ(made, 3);
  fixtures::playPushed(film);
  fixtures::playOverHLS(film, false, prober);
  leavePushedAfterItsStart(film);
  leaveHLSAfterItsStart(film, prober);
  fixtures::playAudioOnly(song);
  fixtures::playOverHLS(song, true, prober);
  playDiscTitle();

  const std::vector<std::string> problems = log.problems();
  EXPECT_TRUE(problems.empty()) << fixtures::listed(problems);
}

}  // namespace
}  // namespace marquelle
