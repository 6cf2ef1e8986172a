// A folder of FLAC songs (every frame of one length, and the short first frame ffmpeg's filter graphs
// write) probed as a scan probes them and played in the audio-only session and over HLS, and films
// with FLAC sound played pushed and over HLS, leave no ERROR line and no warning about FLAC in the day
// log, nor so many lines that GStreamer's budget counts the rest away: the decoder is handed frames
// only, never the stream's headers (which libav took for broken frames, an ERROR line and a decoding
// error for each, at every song start and every discovery), and the parser's complaint about every
// frame after a short first one, a stream whose frames are placed where they lie, is not written.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "MediaTestSupport.h"
#include "logging/FileLogWriter.h"
#include "logging/LogFormat.h"
#include "media/GStreamerAudioSession.h"
#include "media/GStreamerHLSSession.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerTranscodingSession.h"
#include "support/HangCap.h"
#include "support/PlayedMedia.h"
#include "support/SourceClips.h"
#include "support/SyncFilms.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fixtures = marquelle::testing;
namespace fs = std::filesystem;

void playAudioOnly(const fs::path& song) {
  const auto begun = std::chrono::steady_clock::now();
  auto session = std::make_shared<GStreamerAudioSession>(
      "DA7106D0-0000-4000-8000-0000000000A1", song.string(), 0, 0,
      [begun] { return begun + (std::chrono::steady_clock::now() - begun) * 8; });
  AudioSessionStreams streams;
  ASSERT_NO_THROW(streams = session->start());
  fixtures::drain(*streams.samples);
  EXPECT_TRUE(streams.samples->ended());
  session->stopAndWait();
}

void playOverHLS(const fs::path& file, bool audioOnly, const std::shared_ptr<const GStreamerMetadataExtractor>& prober) {
  GStreamerHLSSession session("DAYLOG-FLAC", file.string(), 0, 320, 240, audioOnly, 400, prober);
  session.setFirstSegmentWait(fixtures::kHangCap);
  const GStreamerHLSSession::StartResult started = session.start();
  const std::string playlist = fixtures::finishedPlaylist(started.outputFolder / "playlist.m3u8");
  EXPECT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos) << playlist;
  session.stop();
}

void playPushed(const fs::path& film) {
  TranscodingSessionOptions options;
  options.sessionID = "DA7106D0-0000-4000-8000-0000000000A2";
  options.filePath = film.string();
  options.codecPreference = CODEC_PREFERENCE_H264;
  options.targetBitrate = 1'000'000;
  const auto begun = std::chrono::steady_clock::now();
  options.clock = [begun] { return begun + (std::chrono::steady_clock::now() - begun) / 4; };
  auto session = std::make_shared<GStreamerTranscodingSession>(options);
  TranscodingStreams streams;
  ASSERT_NO_THROW(streams = session->start());
  fixtures::drain(*streams.videoFrames);
  fixtures::drain(*streams.audioSamples);
  EXPECT_TRUE(streams.videoFrames->ended() && streams.audioSamples->ended());
  session->stopAndWait();
}

// The day log's ERROR lines, and its WARNING lines about FLAC: libav's, the FLAC parser's and
// decoder's, and the decoding errors a session reads from its bus. (Every HLS session also has
// GStreamer warn of its segment sink's habits, whatever the sound: not FLAC's.)
std::vector<std::string> complaintsIn(const fs::path& file) {
  std::vector<std::string> complaints;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const bool error = line.starts_with("[ERROR]") || line.starts_with("[CRITICAL]") || line.starts_with("[FAULT]");
    const bool aboutFlac = line.find("libav") != std::string::npos || line.find("flac") != std::string::npos ||
                           line.find("decoding error") != std::string::npos;
    // The budget's own notice: so many lines that the rest of 10 s was counted away.
    const bool overBudget = line.find("GStreamer messages are many") != std::string::npos;
    if (error || (line.starts_with("[WARNING]") && aboutFlac) || overBudget) complaints.push_back(line);
  }
  return complaints;
}

TEST(FlacDayLogTest, ScanningAndPlayingFlacSongsLeavesNoErrorOrWarningAboutThem) {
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

  FileLogWriter& writer = FileLogWriter::shared();
  const fs::path logs = home.cacheHome() / "Marquelle" / "Logs";
  writer.configure(logs);
  writer.setEnabled(true);
  const auto prober = std::make_shared<GStreamerMetadataExtractor>();
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    SCOPED_TRACE(entry.path().filename().string());
    // What a scan asks of every media file.
    EXPECT_GT(prober->extractMetadata(entry.path().string()).duration_seconds(), 0);
  }
  for (const fs::path& song : songs) {
    SCOPED_TRACE(song.filename().string());
    playAudioOnly(song);
    playOverHLS(song, true, prober);
  }
  for (const fs::path& film : films) {
    SCOPED_TRACE(film.filename().string());
    playPushed(film);
    playOverHLS(film, false, prober);
  }
  writer.flush();
  writer.setEnabled(false);  // leaves the process-wide writer off for whatever runs next

  const fs::path day = FileLogWriter::dayFile(logs, logformat::dayString(std::chrono::system_clock::now()));
  ASSERT_TRUE(fs::exists(day));
  const std::vector<std::string> complaints = complaintsIn(day);
  std::string listed;
  for (const std::string& line : complaints) listed += "\n" + line;
  EXPECT_TRUE(complaints.empty()) << complaints.size() << " lines:" << listed;
}

}  // namespace
}  // namespace marquelle
