#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "MediaTestSupport.h"
#include "media/GStreamerAudioSession.h"
#include "media/GStreamerInitializer.h"
#include "support/MediaFixtures.h"
#include "support/TempHome.h"
#include "support/HangCap.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Case = GStreamerAudioState::Case;

class AudioSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
};

std::uint64_t framesIn(const std::vector<AudioSampleData>& samples) {
  std::uint64_t total = 0;
  for (const AudioSampleData& sample : samples) total += static_cast<std::uint64_t>(sample.sample_count());
  return total;
}

// Sequence numbers from 0 without gaps, timestamps from 0 that follow each other, frames = bytes / 8.
void expectContinuous(const std::vector<AudioSampleData>& samples) {
  ASSERT_FALSE(samples.empty());
  double expected = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(samples[i].sequence_number(), i);
    ASSERT_EQ(static_cast<std::size_t>(samples[i].sample_count()) * 8, samples[i].audio_data().size());
    ASSERT_NEAR(samples[i].presentation_timestamp(), expected, 0.002) << "sample " << i;
    expected = samples[i].presentation_timestamp() + samples[i].sample_count() / 44100.0;
  }
}

// A whole 2 s song plays from both formats, at the pace of playback, and ends its sample stream at
// the end of the file while the session stays playing until it is stopped. The file's name holds
// blanks and quotes: the path never enters the launch text.
TEST_F(AudioSessionTest, PlaysAWholeSongAtThePaceOfPlayback) {
  testing::TempHome home;
  for (const fs::path& fixture : {testing::taggedMp3(), testing::taggedFlac()}) {
    SCOPED_TRACE(fixture.filename().string());
    const fs::path file = home.root() / ("my \"best\" song ! " + fixture.filename().string());
    fs::copy_file(fixture, file);
    auto session = std::make_shared<GStreamerAudioSession>("11111111-2222-3333-4444-555555555555", file.string(), 0);
    const AudioSessionStreams streams = session->start();
    EXPECT_EQ(session->state().value, Case::playing);

    std::optional<StreamInitialization> init = streams.initialization->next(marquelle::testing::kHangCap);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->selected_audio_codec(), AUDIO_CODEC_PCM);
    EXPECT_EQ(init->sample_rate(), 44100);
    EXPECT_EQ(init->channel_count(), 2);
    EXPECT_EQ(init->bits_per_sample(), 32);
    EXPECT_EQ(init->width(), 0);
    EXPECT_EQ(init->height(), 0);

    const Clock::time_point began = Clock::now();
    const std::vector<AudioSampleData> samples = testing::drain(*streams.samples);
    const double wall = std::chrono::duration<double>(Clock::now() - began).count();
    expectContinuous(samples);
    EXPECT_NEAR(framesIn(samples) / 44100.0, 2.0, 0.1);
    // Known at the latest once the whole file has been parsed (an MP3 may not tell it at start,
    // and estimates it from its size, tags and cover included).
    EXPECT_NEAR(session->queryDuration(), 2.0, 0.2);
    // Paced: the last sample is released about its media time after the first, not at once.
    EXPECT_GT(wall, samples.back().presentation_timestamp() - 0.2);
    EXPECT_TRUE(streams.samples->ended());
    EXPECT_FALSE(session->isRunning());
    EXPECT_EQ(session->state().value, Case::playing);

    session->stop();
    EXPECT_EQ(session->state().value, Case::stopped);
    EXPECT_TRUE(streams.initialization->isFinished());
  }
  EXPECT_EQ(GStreamerAudioSession::pipelineDescription().find("location"), std::string::npos);
}

// A start offset: timestamps still begin at 0, and only what follows the offset is delivered.
TEST_F(AudioSessionTest, AStartOffsetSkipsTheBeginningAndTimestampsStartAtZero) {
  auto session = std::make_shared<GStreamerAudioSession>("seek", testing::taggedFlac().string(), 1.5);
  const AudioSessionStreams streams = session->start();
  const std::vector<AudioSampleData> samples = testing::drain(*streams.samples);
  expectContinuous(samples);
  EXPECT_NEAR(framesIn(samples) / 44100.0, 0.5, 0.1);
  session->stop();
}

// A start at or past the end of the song (a resume point kept at the end, a wild number) ends the
// sample stream at once with nothing in it.
TEST_F(AudioSessionTest, AStartAtOrPastTheEndEndsAtOnce) {
  for (const double offset : {2.0, 5.0, 1e9}) {
    SCOPED_TRACE(offset);
    auto session = std::make_shared<GStreamerAudioSession>("past", testing::taggedFlac().string(), offset);
    const AudioSessionStreams streams = session->start();
    const std::vector<AudioSampleData> samples = testing::drain(*streams.samples);
    EXPECT_LT(framesIn(samples) / 44100.0, 0.05);
    EXPECT_TRUE(streams.samples->ended());
    session->stop();
  }
}

// Files the pipeline cannot play fail the start with the step's text; the session is failed,
// cannot be started again and still stops cleanly.
TEST_F(AudioSessionTest, UnplayableFilesFailTheStartWithTheirStep) {
  testing::TempHome home;
  const struct {
    const char* name;
    fs::path path;
    AudioSessionErrorCode code;
    const char* text;
  } cases[] = {
      {"missing file", home.root() / "gone.mp3", AudioSessionErrorCode::pausedFailed, "Failed to set pipeline to PAUSED"},
      {"not audio", testing::byteFixture("words.mp3", "Just some words, no audio at all.\n"),
       AudioSessionErrorCode::pausedWaitFailed, "Failed waiting for PAUSED state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = std::make_shared<GStreamerAudioSession>("broken", c.path.string(), 0);
    try {
      session->start();
      ADD_FAILURE() << "started";
    } catch (const AudioSessionError& error) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_STREQ(error.what(), c.text);
    }
    EXPECT_EQ(session->state(), GStreamerAudioState::failed(c.text));
    try {
      session->start();
      ADD_FAILURE() << "started twice";
    } catch (const AudioSessionError& error) {
      EXPECT_EQ(error.code(), AudioSessionErrorCode::alreadyStarted);
      EXPECT_EQ(numericCode(error.code()), 1);
    }
    EXPECT_EQ(session->state(), GStreamerAudioState::failed(c.text));
    session->stop();
    EXPECT_EQ(session->state().value, Case::stopped);
  }
}

// An AIFF song (its parser's pad is there from the start; its caps come with the data) starts every
// time: its chain is linked before any of its data can reach the parser's pad.
TEST_F(AudioSessionTest, AnAiffSongStartsEveryTime) {
  const fs::path song = testing::programFixture(
      "tone-10s.aiff", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=10", "-ac", "2",
                        "-ar", "44100", std::string(testing::kProgramOutput)});
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto session = std::make_shared<GStreamerAudioSession>("A1FF0000-0000-4000-8000-000000000001", song.string(), 0);
    try {
      const AudioSessionStreams streams = session->start();
      EXPECT_TRUE(streams.samples->next(testing::kHangCap).has_value());
    } catch (const AudioSessionError& error) {
      ADD_FAILURE() << error.what();
    }
    session->stop();
  }
}

// Stop in every state: a playing session's streams finish at once (no wait for the song), a
// second stop only logs, a session never started just becomes stopped, and none starts again.
TEST_F(AudioSessionTest, StopEndsPlaybackAtOnceAndIsFinal) {
  auto idle = std::make_shared<GStreamerAudioSession>("idle", testing::taggedMp3().string(), 0);
  idle->stop();
  EXPECT_EQ(idle->state().value, Case::stopped);
  EXPECT_THROW(idle->start(), AudioSessionError);

  // A song long enough that a stop which waited for it stands out however slowly a loaded machine
  // runs the stop itself.
  constexpr auto kSongLength = 20s;
  const fs::path song = testing::mediaFixture(
      "stop-song-20s.mp3",
      testing::audioTestSource(20.0, 44100, 2) + " ! audioconvert ! lamemp3enc target=bitrate bitrate=64");
  auto session = std::make_shared<GStreamerAudioSession>("playing", song.string(), 0);
  const AudioSessionStreams streams = session->start();
  ASSERT_TRUE(streams.samples->next(testing::kHangCap));
  EXPECT_THROW(session->start(), AudioSessionError);
  const Clock::time_point stopping = Clock::now();
  session->stop();
  EXPECT_LT(Clock::now() - stopping, kSongLength / 4);
  EXPECT_EQ(session->state().value, Case::stopped);
  EXPECT_TRUE(streams.samples->isFinished());
  EXPECT_TRUE(streams.initialization->isFinished());
  session->stop();
  EXPECT_EQ(session->state().value, Case::stopped);
}

// A consumer that goes away does not stall the session: it plays on (samples used up unsent)
// until the end of the file, and stops cleanly after.
TEST_F(AudioSessionTest, AConsumerThatGoesAwayLeavesTheSessionPlayingToTheEnd) {
  auto session = std::make_shared<GStreamerAudioSession>("away", testing::taggedFlac().string(), 0);
  const AudioSessionStreams streams = session->start();
  ASSERT_TRUE(streams.samples->next(marquelle::testing::kHangCap));
  streams.samples->cancel();
  for (auto until = Clock::now() + marquelle::testing::kHangCap; session->isRunning() && Clock::now() < until;) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(session->isRunning()) << "the session did not reach the end of the file";
  EXPECT_EQ(session->state().value, Case::playing);
  session->stop();
  EXPECT_EQ(session->state().value, Case::stopped);
}

}  // namespace
}  // namespace marquelle
