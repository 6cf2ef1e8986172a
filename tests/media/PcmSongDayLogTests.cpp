// WAV and AIFF songs as users bring them (tagged, as ffmpeg writes their tags) probed as a scan
// probes them and played in the audio-only session and over HLS leave no line of GStreamer's at
// warning level or above in the day log: the WAV parser's question whether its PCM is DTS in
// disguise, which the type finder answers with an error for every ordinary WAV, and the AIFF
// parser's word on each chunk it does not read (the song's name, author, copyright and comment),
// are not written at any start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DayLogRun.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "support/MediaFixtures.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fixtures = marquelle::testing;
namespace fs = std::filesystem;

// Two seconds of a tone at 44.1 kHz in `codec`, with the tags a ripper or an editor leaves.
fs::path taggedPcmSong(const std::string& fileName, const std::string& codec, int channels) {
  return fixtures::programFixture(
      fileName, {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "sine=frequency=440:sample_rate=44100:duration=2", "-ac", std::to_string(channels), "-c:a", codec,
                 "-metadata", "title=A Song", "-metadata", "artist=Someone", "-metadata", "author=Someone",
                 "-metadata", "copyright=2001 Someone", "-metadata", "comment=ripped", "-metadata", "album=An Album",
                 std::string(fixtures::kProgramOutput)});
}

TEST(PcmSongDayLogTest, ScanningAndPlayingWavAndAiffSongsLeavesNoWarningOrErrorOfGStreamers) {
  if (const char* asked = std::getenv("GST_DEBUG"); asked != nullptr && *asked != '\0') {
    GTEST_SKIP() << "GST_DEBUG is set: GStreamer's own output goes to standard error";
  }
  if (!fixtures::programAvailable("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  GStreamerInitializer::shared().initialize();
  fixtures::TempHome home;
  fs::create_directories(home.root() / "run");
  const std::vector<fs::path> songs = {
      taggedPcmSong("song-s16.wav", "pcm_s16le", 2),
      taggedPcmSong("song-s24-mono.wav", "pcm_s24le", 1),
      taggedPcmSong("song-s16.aiff", "pcm_s16be", 2),
      taggedPcmSong("song-s24-mono.aiff", "pcm_s24be", 1),
  };

  fixtures::DayLog log(home.cacheHome() / "Marquelle" / "Logs");
  const auto prober = std::make_shared<GStreamerMetadataExtractor>();
  for (const fs::path& song : songs) {
    SCOPED_TRACE(song.filename().string());
    // What a scan asks of every media file.
    EXPECT_GT(prober->extractMetadata(song.string()).duration_seconds(), 0);
    fixtures::playAudioOnly(song);
    fixtures::playOverHLS(song, true, prober);
  }

  // GStreamer's own lines (the sessions' word on how they decode such a file is theirs to judge).
  std::vector<std::string> fromGStreamer;
  for (const std::string& line : log.problems()) {
    if (line.find("] [GStreamer] ") != std::string::npos) fromGStreamer.push_back(line);
  }
  EXPECT_TRUE(fromGStreamer.empty()) << fixtures::listed(fromGStreamer);
}

}  // namespace
}  // namespace marquelle
