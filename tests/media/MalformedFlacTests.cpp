// FLAC whose frame numbers do not follow (a number that jumps to 2^30, one that runs back, one
// written in the 36-bit form), in a song whose first frame is short (as ffmpeg's filter graphs
// write them) and as a film's sound: every session plays it through and ends, never waiting for a
// frame its number sent hours ahead, with the sound as ffmpeg plays it (as long, every beep in its
// place).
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
#include "media/GStreamerTranscodingSession.h"
#include "support/FlacFrameNumbers.h"
#include "support/HangCap.h"
#include "support/PlayedMedia.h"
#include "support/SourceClips.h"
#include "support/SyncFilms.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fixtures = marquelle::testing;
namespace fs = std::filesystem;

// A 6 s film made as one graph: its FLAC's frame 0 holds 1,024 samples, the rest 4,608 (at 44.1 kHz
// frame 6 begins at 0.546 s, in the silence between two beeps).
const fixtures::SyncFilmKind kFilm{"mkv", "h264", "flac", 44100, 6, 2, 320, 240, "", 0, 0, true};

// The same made of two inputs (every frame 4,608 samples) for a film's sound: ffmpeg, copying a
// song into Matroska, stamps its frames by their numbers, and with a short frame 0 would leave a gap
// in the film's own times after it.
const fixtures::SyncFilmKind kFilmOfTwoInputs{"mkv", "h264", "flac", 44100, 6, 2};

struct MalformedCase {
  std::string label;
  std::vector<fixtures::FrameRenumbering> changes;
  // How far a beep may lie from ffmpeg's, against the first: a frame whose header the parser does not
  // take for one (the 36-bit form in a stream of fixed blocks) reaches the decoder with the frame
  // before it and is lost, as ffmpeg loses it; the decoder's complaint about its bytes marks a break
  // in the sound, where the DC blocker of the audio-only chain starts again and leaves 25 ms out.
  double placeSlack = 0.002;
};

void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.label; }

const MalformedCase kMalformed[] = {
    {"jump", {{6, 1u << 30}}},
    {"backwards", {{6, 2}}},
    {"long-form", {{6, 6, true}}, 0.03},
};

// What was heard against the file as ffmpeg decodes it: as long (give or take `lengthSlack`: an AAC
// frame's priming and padding over HLS), and every beep ffmpeg hears heard, as far from the first as
// ffmpeg's.
void expectAsFfmpeg(const fixtures::SyncSound& heard, const fixtures::SyncSound& reference, double lengthSlack,
                    double placeSlack) {
  ASSERT_GT(heard.rate, 0) << "nothing heard";
  ASSERT_GT(reference.rate, 0) << "ffmpeg decoded nothing";
  EXPECT_NEAR(static_cast<double>(heard.samples.size()) / heard.rate,
              static_cast<double>(reference.samples.size()) / reference.rate, lengthSlack);
  const std::vector<fixtures::Beep> beeps = fixtures::beeps(heard);
  const std::vector<fixtures::Beep> expected = fixtures::beeps(reference);
  std::string listed;
  for (const fixtures::Beep& beep : beeps) listed += fmt::format(" {:.3f}+{:.3f}", beep.seconds, beep.length);
  std::string ffmpegs;
  for (const fixtures::Beep& beep : expected) ffmpegs += fmt::format(" {:.3f}+{:.3f}", beep.seconds, beep.length);
  ASSERT_EQ(beeps.size(), expected.size()) << "beeps at" << listed << "; ffmpeg's at" << ffmpegs;
  for (std::size_t i = 1; i < beeps.size(); ++i) {
    EXPECT_NEAR(beeps[i].seconds - beeps[0].seconds, expected[i].seconds - expected[0].seconds, placeSlack)
        << "beeps at" << listed << "; ffmpeg's at" << ffmpegs;
  }
}

class MalformedFlacTest : public ::testing::TestWithParam<MalformedCase> {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
  void SetUp() override { fs::create_directories(home.root() / "run"); }

  fs::path song() {
    try {
      return fixtures::renumberedSyncSong(kFilm, GetParam().label, GetParam().changes);
    } catch (const fixtures::SourceClipUnavailable&) {
      return {};
    }
  }

  fixtures::TempHome home;
  std::shared_ptr<const GStreamerMetadataExtractor> prober = std::make_shared<GStreamerMetadataExtractor>();
};

TEST_P(MalformedFlacTest, TheAudioOnlySessionPlaysTheSongToItsEnd) {
  const fs::path file = song();
  if (file.empty()) GTEST_SKIP() << "songs are made by ffmpeg only";
  // Paced by a clock running at eight times real time: what is sent, not when.
  const auto begun = std::chrono::steady_clock::now();
  auto session = std::make_shared<GStreamerAudioSession>(
      "3A1F00D0-0000-4000-8000-0000000000F1", file.string(), 0, 0,
      [begun] { return begun + (std::chrono::steady_clock::now() - begun) * 8; });
  AudioSessionStreams streams;
  ASSERT_NO_THROW(streams = session->start());
  const std::vector<AudioSampleData> messages = fixtures::drain(*streams.samples);
  EXPECT_TRUE(streams.samples->ended()) << "the session still plays after " << messages.size() << " messages";
  session->stopAndWait();
  const std::vector<StreamInitialization> inits = fixtures::drain(*streams.initialization);
  ASSERT_EQ(inits.size(), 1u);
  fixtures::SyncSound heard;
  heard.rate = static_cast<int>(inits.front().sample_rate());
  std::string pcm;
  for (const AudioSampleData& message : messages) pcm += message.audio_data();
  heard.place(0, pcm, static_cast<int>(inits.front().channel_count()));
  expectAsFfmpeg(heard, fixtures::decodeSyncSound(file), 0.03, GetParam().placeSlack);
}

TEST_P(MalformedFlacTest, HLSPlaysTheSongToItsEnd) {
  const fs::path file = song();
  if (file.empty()) GTEST_SKIP() << "songs are made by ffmpeg only";
  GStreamerHLSSession session("MALFORMED-FLAC", file.string(), 0, 0, 0, true, 400, prober);
  session.setFirstSegmentWait(marquelle::testing::kHangCap);
  const GStreamerHLSSession::StartResult started = session.start();
  const std::string playlist = fixtures::finishedPlaylist(started.outputFolder / "playlist.m3u8");
  ASSERT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos) << playlist;
  const fs::path whole = home.root() / "malformed.ts";
  fixtures::writeSegmentsInOrder(playlist, started.outputFolder, whole);
  session.stop();
  expectAsFfmpeg(fixtures::decodeSyncSound(whole), fixtures::decodeSyncSound(file), 0.06, GetParam().placeSlack);
}

TEST_P(MalformedFlacTest, APushedFilmWithSuchSoundPlaysToItsEnd) {
  fs::path film;
  try {
    film = fixtures::renumberedSyncFilm(kFilmOfTwoInputs, GetParam().label, GetParam().changes);
  } catch (const fixtures::SourceClipUnavailable& unavailable) {
    GTEST_SKIP() << unavailable.what();
  }
  TranscodingSessionOptions options;
  options.sessionID = "3A1F00D0-0000-4000-8000-0000000000F2";
  options.filePath = film.string();
  options.codecPreference = CODEC_PREFERENCE_H264;
  options.targetBitrate = 1'000'000;
  const auto begun = std::chrono::steady_clock::now();
  options.clock = [begun] { return begun + (std::chrono::steady_clock::now() - begun) / 4; };
  auto session = std::make_shared<GStreamerTranscodingSession>(options);
  TranscodingStreams streams;
  ASSERT_NO_THROW(streams = session->start());
  const std::vector<VideoFrameData> frames = fixtures::drain(*streams.videoFrames);
  const std::vector<AudioSampleData> audio = fixtures::drain(*streams.audioSamples);
  EXPECT_TRUE(streams.videoFrames->ended() && streams.audioSamples->ended()) << "the session still plays";
  session->stopAndWait();
  const std::vector<StreamInitialization> inits = fixtures::drain(*streams.initialization);
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_FALSE(frames.empty());
  fixtures::SyncSound heard;
  heard.rate = static_cast<int>(inits.front().sample_rate());
  for (const AudioSampleData& message : audio) {
    heard.place(message.presentation_timestamp(), message.audio_data(), static_cast<int>(inits.front().channel_count()));
  }
  // A film's sound keeps its container's times, which hold every beep at its whole second (where a
  // frame is lost its time stays as silence): ffmpeg's reading plays the samples back to back.
  ASSERT_GT(heard.rate, 0) << "nothing heard";
  EXPECT_NEAR(static_cast<double>(heard.samples.size()) / heard.rate, kFilmOfTwoInputs.seconds, 0.11);
  const std::vector<fixtures::Beep> beeps = fixtures::beeps(heard);
  std::string listed;
  for (const fixtures::Beep& beep : beeps) listed += fmt::format(" {:.3f}+{:.3f}", beep.seconds, beep.length);
  ASSERT_EQ(beeps.size(), static_cast<std::size_t>(kFilmOfTwoInputs.seconds)) << "beeps at" << listed;
  for (std::size_t i = 0; i < beeps.size(); ++i) {
    EXPECT_NEAR(beeps[i].seconds, static_cast<double>(i), 0.002) << "beeps at" << listed;
  }
}

INSTANTIATE_TEST_SUITE_P(FrameNumbers, MalformedFlacTest, ::testing::ValuesIn(kMalformed),
                         [](const ::testing::TestParamInfo<MalformedCase>& row) {
                           std::string name = row.param.label;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace marquelle
