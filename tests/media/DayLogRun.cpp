/*
 * Runs media through the audio-only, HLS and pushed sessions to the end, and reads back the
 * warnings and errors logged meanwhile. A DayLog has to exist before a play function runs, and
 * problems() is asked afterwards, while it still lives. Both sides meet only in the shared
 * FileLogWriter, so overlapping DayLogs would disturb each other: the later one redirects the log,
 * and the first destroyed switches it off for both.
 */
#include "DayLogRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <utility>

#include "MediaTestSupport.h"
#include "logging/FileLogWriter.h"
#include "logging/LogFormat.h"
#include "media/GStreamerAudioSession.h"
#include "media/GStreamerHLSSession.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerTranscodingSession.h"
#include "support/HangCap.h"
#include "support/PlayedMedia.h"

namespace marquelle::testing {

namespace fs = std::filesystem;

DayLog::DayLog(fs::path logs) : logs_(std::move(logs)) {
  FileLogWriter& writer = FileLogWriter::shared();
  writer.configure(logs_);
  writer.setEnabled(true);
}

DayLog::~DayLog() {
  FileLogWriter::shared().flush();
  FileLogWriter::shared().setEnabled(false);
}

// Flushes first so that lines still held by the writer are in the file. The day is taken at the
// call, so after midnight only the new day's file is read. A file that cannot be opened gives an
// empty result.
std::vector<std::string> DayLog::problems() const {
  FileLogWriter::shared().flush();
  std::vector<std::string> found;
  const fs::path day = FileLogWriter::dayFile(logs_, logformat::dayString(std::chrono::system_clock::now()));
  std::ifstream in(day);
  for (std::string line; std::getline(in, line);) {
    for (const char* tag : {"[WARNING]", "[ERROR]", "[CRITICAL]", "[FAULT]"}) {
      // The tag must open the line, so the further lines of a multi-line message are not
      // collected.
      if (line.starts_with(tag)) found.push_back(line);
    }
  }
  return found;
}

// For "a" and "b" this gives "2 lines:", then each on its own line; for none, just "0 lines:".
std::string listed(const std::vector<std::string>& lines) {
  std::string text = std::to_string(lines.size()) + " lines:";
  for (const std::string& line : lines) text += "\n" + line;
  return text;
}

void playAudioOnly(const fs::path& song) {
  const auto begun = std::chrono::steady_clock::now();
  auto session = std::make_shared<GStreamerAudioSession>(
      "DA7106D0-0000-4000-8000-0000000000A1", song.string(), 0, 0,
      [begun] { return begun + (std::chrono::steady_clock::now() - begun) * 8; });
  AudioSessionStreams streams;
  // A failed ASSERT leaves only this function, and the caller carries on.
  ASSERT_NO_THROW(streams = session->start());
  drain(*streams.samples);
  EXPECT_TRUE(streams.samples->ended());
  session->stopAndWait();
}

void playOverHLS(const fs::path& file, bool audioOnly, const std::shared_ptr<const GStreamerMetadataExtractor>& prober) {
  GStreamerHLSSession session("DA7106D0-0000-4000-8000-0000000000A3", file.string(), 0, 320, 240, audioOnly, 400,
                              prober);
  session.setFirstSegmentWait(kHangCap);
  const GStreamerHLSSession::StartResult started = session.start();
  const std::string playlist = finishedPlaylist(started.outputFolder / "playlist.m3u8");
  // ENDLIST marks a playlist that gets no more segments. EXPECT, not ASSERT, so stop() still runs.
  EXPECT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos) << playlist;
  session.stop();
}

TranscodingSessionOptions pushedOptions(const fs::path& film, std::string sessionID) {
  TranscodingSessionOptions options;
  options.sessionID = std::move(sessionID);
  options.filePath = film.string();
  options.codecPreference = CODEC_PREFERENCE_H264;
  options.targetBitrate = 1'000'000;
  return options;
}

void playPushed(const fs::path& film) {
  TranscodingSessionOptions options = pushedOptions(film, "DA7106D0-0000-4000-8000-0000000000A2");
  // Paced and judged by a clock at a quarter of real time: a loaded machine must not trip the rule
  // that stops a session falling behind real time, whose line would be a true error.
  const auto begun = std::chrono::steady_clock::now();
  options.clock = [begun] { return begun + (std::chrono::steady_clock::now() - begun) / 4; };
  auto session = std::make_shared<GStreamerTranscodingSession>(options);
  TranscodingStreams streams;
  ASSERT_NO_THROW(streams = session->start());
  // Drained in turn on one thread: sound goes unread here until the pictures are done.
  drain(*streams.videoFrames);
  drain(*streams.audioSamples);
  EXPECT_TRUE(streams.videoFrames->ended() && streams.audioSamples->ended());
  session->stopAndWait();
}

}  // namespace marquelle::testing
