// A folder of FLAC songs (every frame of one length, and the short first frame ffmpeg's filter graphs
// write) probed as a scan probes them and played in the audio-only session and over HLS, and films
// with FLAC sound played pushed and over HLS, leave no line at warning level or above in the day log:
// the decoder is handed frames only, never the stream's headers (which libav took for broken frames,
// an ERROR line and a decoding error for each, at every song start and every discovery), the
// parser's complaint about every frame after a short first one, a stream whose frames are placed
// where they lie, is not written, and neither is any of the lines every HLS or pushed session wrote
// whatever it played (see FilmDayLogTests.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DayLogRun.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "support/SourceClips.h"
#include "support/SyncFilms.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fixtures = marquelle::testing;
namespace fs = std::filesystem;

TEST(FlacDayLogTest, ScanningAndPlayingFlacSongsLeavesNoWarningOrError) {
  if (const char* asked = std::getenv("GST_DEBUG"); asked != nullptr && *asked != '\0') {
    GTEST_SKIP() << "GST_DEBUG is set: GStreamer's own output goes to standard error";
  }
  GStreamerInitializer::shared().initialize();
  fixtures::TempHome home;
  fs::create_directories(home.root() / "run");
  const std::vector<fixtures::SyncFilmKind> kinds = {
      {"mkv", "h264", "flac", 44100, 6, 2},
      {"mkv", "h264", "flac", 48000, 6, 2, 320, 240, "", 0, 0, true},
  };
  const fs::path folder = home.root() / "Music";
  fs::create_directories(folder);
  std::vector<fs::path> songs;
  std::vector<fs::path> films;
  try {
    for (const fixtures::SyncFilmKind& kind : kinds) {
      songs.push_back(folder / (kind.name() + ".flac"));
      fs::copy_file(fixtures::syncSong(kind, "flac"), songs.back());
      films.push_back(fixtures::syncFilm(kind));
    }
  } catch (const fixtures::SourceClipUnavailable& unavailable) {
    GTEST_SKIP() << unavailable.what();
  }

  fixtures::DayLog log(home.cacheHome() / "Marquelle" / "Logs");
  const auto prober = std::make_shared<GStreamerMetadataExtractor>();
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    SCOPED_TRACE(entry.path().filename().string());
    // What a scan asks of every media file.
    EXPECT_GT(prober->extractMetadata(entry.path().string()).duration_seconds(), 0);
  }
  for (const fs::path& song : songs) {
    SCOPED_TRACE(song.filename().string());
    fixtures::playAudioOnly(song);
    fixtures::playOverHLS(song, true, prober);
  }
  for (const fs::path& film : films) {
    SCOPED_TRACE(film.filename().string());
    fixtures::playPushed(film);
    fixtures::playOverHLS(film, false, prober);
  }
  const std::vector<std::string> problems = log.problems();
  EXPECT_TRUE(problems.empty()) << fixtures::listed(problems);
}

}  // namespace
}  // namespace marquelle
