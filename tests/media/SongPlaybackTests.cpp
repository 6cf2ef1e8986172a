// Songs as users take them out of films with ffmpeg (the sound stream copied into a file of its
// own), played in the audio-only session and over HLS, from the start and from an offset: the
// client hears what ffmpeg decodes of the file, as long and with every beep where ffmpeg hears it.
// The sound is a sync film's: silent but for a 1 kHz beep of exactly 0.1 s from each whole second.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "MediaTestSupport.h"
#include "media/GStreamerAudioSession.h"
#include "media/GStreamerHLSSession.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "support/HangCap.h"
#include "support/PlayedMedia.h"
#include "support/SourceClips.h"
#include "support/SyncFilms.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fixtures = marquelle::testing;
namespace fs = std::filesystem;
using fixtures::SyncFilmKind;

struct SongCase {
  SyncFilmKind kind;  // the film whose sound the song is
  std::string extension;
  std::vector<double> offsets;
};

void PrintTo(const SongCase& c, std::ostream* out) { *out << c.kind.name() << "." << c.extension; }

std::string songCaseName(const ::testing::TestParamInfo<SongCase>& parameter) {
  std::string name = parameter.param.kind.name() + "_" + parameter.param.extension;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

std::string listed(const std::vector<fixtures::Beep>& beeps, double from) {
  std::string text;
  for (const fixtures::Beep& beep : beeps) text += fmt::format(" {:.3f}+{:.3f}", from + beep.seconds, beep.length);
  return text;
}

// What was heard of a start at `offset` against the file as ffmpeg decodes it: as long as the file
// from the offset (within `lengthSlack`), and every beep of the file from the offset heard, as long
// as ffmpeg's, at its place: `heardAt` turns a time of what was heard into a time of the file.
template <typename HeardAt>
void expectAsTheReference(const fixtures::SyncSound& heard, const fixtures::SyncSound& file, double offset,
                          double lengthSlack, const HeardAt& heardAt) {
  ASSERT_GT(file.rate, 0) << "ffmpeg decoded nothing";
  ASSERT_GT(heard.rate, 0) << "nothing heard";
  const double fileSeconds = static_cast<double>(file.samples.size()) / file.rate;
  const double heardSeconds = static_cast<double>(heard.samples.size()) / heard.rate;
  EXPECT_NEAR(heardSeconds, fileSeconds - offset, lengthSlack)
      << heard.samples.size() << " sample frames at " << heard.rate << " Hz; ffmpeg decodes " << file.samples.size()
      << " at " << file.rate << " Hz";
  std::vector<fixtures::Beep> expected = fixtures::beeps(file);
  std::erase_if(expected, [&](const fixtures::Beep& beep) { return beep.seconds < offset - 1e-6; });
  const std::vector<fixtures::Beep> beeps = fixtures::beeps(heard);
  std::string heardText;
  for (const fixtures::Beep& beep : beeps) heardText += fmt::format(" {:.4f}+{:.4f}", heardAt(beep.seconds), beep.length);
  ASSERT_EQ(beeps.size(), expected.size()) << "heard (file time+length)" << heardText << "; ffmpeg's"
                                           << listed(expected, 0);
  for (std::size_t i = 0; i < beeps.size(); ++i) {
    SCOPED_TRACE(fmt::format("ffmpeg's beep at {:.4f}", expected[i].seconds));
    EXPECT_NEAR(heardAt(beeps[i].seconds), expected[i].seconds, 0.002) << "heard" << heardText;
    EXPECT_NEAR(beeps[i].length, expected[i].length, 0.005) << "heard" << heardText;
  }
}

class SongPlaybackTest : public ::testing::TestWithParam<SongCase> {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
  void SetUp() override { fs::create_directories(home.root() / "run"); }

  fs::path song() {
    const SongCase& c = GetParam();
    try {
      return fixtures::syncSong(c.kind, c.extension);
    } catch (const fixtures::SourceClipUnavailable&) {
      return {};
    }
  }

  fixtures::TempHome home;
  std::shared_ptr<const GStreamerMetadataExtractor> prober = std::make_shared<GStreamerMetadataExtractor>();
};

// The audio-only session's messages back to back, as a client plays them. The session is paced
// by a clock running at eight times real time: the table checks what is sent, not when.
fixtures::SyncSound playAudioOnly(const fs::path& song, double offset) {
  const auto begun = std::chrono::steady_clock::now();
  auto session = std::make_shared<GStreamerAudioSession>(
      "50A6F00D-0000-4000-8000-0000000000A1", song.string(), offset, 0,
      [begun] { return begun + (std::chrono::steady_clock::now() - begun) * 8; });
  AudioSessionStreams streams;
  EXPECT_NO_THROW(streams = session->start());
  fixtures::SyncSound heard;
  if (!streams.samples) return heard;
  const std::vector<AudioSampleData> messages = fixtures::drain(*streams.samples);
  session->stopAndWait();
  const std::vector<StreamInitialization> inits = fixtures::drain(*streams.initialization);
  if (inits.size() != 1) {
    ADD_FAILURE() << inits.size() << " initializations";
    return heard;
  }
  heard.rate = static_cast<int>(inits.front().sample_rate());
  std::string pcm;
  for (const AudioSampleData& message : messages) pcm += message.audio_data();
  heard.place(0, pcm, static_cast<int>(inits.front().channel_count()));
  return heard;
}

TEST_P(SongPlaybackTest, TheAudioOnlySessionPlaysTheSongAsFfmpegDoes) {
  const fs::path file = song();
  if (file.empty()) GTEST_SKIP() << "songs are made by ffmpeg only";
  const fixtures::SyncSound reference = fixtures::decodeSyncSound(file);
  for (const double offset : GetParam().offsets) {
    SCOPED_TRACE(fmt::format("audio-only from {} s", offset));
    const fixtures::SyncSound heard = playAudioOnly(file, offset);
    // Every sample from the offset, resampled to 44.1 kHz: within a millisecond of ffmpeg's count.
    expectAsTheReference(heard, reference, offset, 0.001, [offset](double t) { return offset + t; });
  }
}

TEST_P(SongPlaybackTest, HLSPlaysTheSongAsFfmpegDoes) {
  const fs::path file = song();
  if (file.empty()) GTEST_SKIP() << "songs are made by ffmpeg only";
  const fixtures::SyncSound reference = fixtures::decodeSyncSound(file);
  for (const double offset : GetParam().offsets) {
    SCOPED_TRACE(fmt::format("HLS from {} s", offset));
    const std::string sessionID = fmt::format("SONG-{}", static_cast<int>(offset * 10));
    GStreamerHLSSession session(sessionID, file.string(), offset, 0, 0, true, 400, prober);
    session.setFirstSegmentWait(marquelle::testing::kHangCap);  // what is played, not how soon
    const GStreamerHLSSession::StartResult started = session.start();
    const std::string playlist = fixtures::finishedPlaylist(started.outputFolder / "playlist.m3u8");
    ASSERT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos) << playlist;
    const fs::path whole = home.root() / (sessionID + ".ts");
    fixtures::writeSegmentsInOrder(playlist, started.outputFolder, whole);
    session.stop();
    const fixtures::SyncSound heard = fixtures::decodeSyncSound(whole);
    // A transport stream cannot mark the AAC encoder's priming, which a player hears first: the
    // sound is placed by its first beep (the first whole second from the offset), and is as long
    // as the file from the offset give or take the priming and the last frame's padding.
    const std::vector<fixtures::Beep> heardBeeps = fixtures::beeps(heard);
    ASSERT_FALSE(heardBeeps.empty());
    const double firstWhole = std::ceil(offset - 1e-6);
    expectAsTheReference(heard, reference, offset, 0.05,
                         [&](double t) { return firstWhole + t - heardBeeps.front().seconds; });
  }
}

// FLAC songs from films made as one filter graph (ffmpeg's encoder writes a first frame of 1,024
// samples and every later one of 4,608, while the header gives 4,608 for all), at 48 and 44.1 kHz,
// and one from a film made of two inputs (every frame 4,608). 10 s, started at 0 and at 5.5 s.
const SongCase kFlacSongs[] = {
    {{"mkv", "h264", "flac", 48000, 10, 0, 640, 360, "", 0, 0, true}, "flac", {0.0, 5.5}},
    {{"mkv", "h264", "flac", 44100, 10, 0, 640, 360, "", 0, 0, true}, "flac", {0.0, 5.5}},
    {{"mkv", "h264", "flac", 48000, 10, 0, 640, 360}, "flac", {0.0, 5.5}},
};
INSTANTIATE_TEST_SUITE_P(FlacSongs, SongPlaybackTest, ::testing::ValuesIn(kFlacSongs), songCaseName);

}  // namespace
}  // namespace marquelle
