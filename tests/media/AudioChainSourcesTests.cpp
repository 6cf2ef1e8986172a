// The pushed sessions take audio of any rate and layout too: transcoded video (the chain the
// Blu-ray session shares) delivers 48 kHz stereo, audio-only playback 44.1 kHz stereo, all of the
// sound at its own pitch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "AudioOnlyRun.h"
#include "MediaTestSupport.h"
#include "media/GStreamerAudioSession.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerTranscodingSession.h"
#include "support/DecodedMedia.h"
#include "support/SourceClips.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;
namespace fixtures = marquelle::testing;
namespace fs = std::filesystem;
using fixtures::SourceClip;

// What a listener gets from the joined messages. The measured fields stay 0 when the
// initialization gives no rate or no channels, so the length and pitch checks then fail.
struct HeardAudio {
  int rate = 0;
  int channels = 0;
  double seconds = 0;
  double toneHz = 0;
  double peak = 0;  // largest magnitude of any sample
};

// Joins the payloads in order and ignores their timestamps, so lost sound shows as a shorter
// length while a gap in the stamps goes unseen. For example, 2 s of 48 kHz stereo is 96,000 frames
// of 8 bytes, 768,000 bytes in all.
HeardAudio hear(const StreamInitialization& init, const std::vector<AudioSampleData>& samples) {
  HeardAudio heard{static_cast<int>(init.sample_rate()), static_cast<int>(init.channel_count())};
  std::string pcm;
  for (const AudioSampleData& sample : samples) pcm += sample.audio_data();
  if (heard.rate > 0 && heard.channels > 0) {
    heard.seconds = static_cast<double>(pcm.size() / (sizeof(float) * heard.channels)) / heard.rate;
    heard.toneHz = fixtures::tonePitchHz(pcm, heard.channels, heard.rate);
    for (std::size_t at = 0; at + sizeof(float) <= pcm.size(); at += sizeof(float)) {
      float value = 0;
      // Copied out because the bytes of a string need not be aligned for a float.
      std::memcpy(&value, pcm.data() + at, sizeof value);
      // The running peak must stay the first argument: std::max then keeps it when a sample is not
      // a number, so such a sample is passed over.
      heard.peak = std::max(heard.peak, static_cast<double>(std::abs(value)));
    }
  }
  return heard;
}

class TranscodedAudioTest : public ::testing::TestWithParam<SourceClip> {
 protected:
  // GStreamer has to be ready before a session builds its pipeline; once for the suite is enough.
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
};

TEST_P(TranscodedAudioTest, AnyRateAndLayoutBecomes48kHzStereo) {
  const SourceClip& clip = GetParam();
  const fs::path file = fixtures::sourceClipOrNone(clip);
  if (file.empty()) GTEST_SKIP() << "no maker here for " << clip.name();
  TranscodingSessionOptions options;
  options.sessionID = "5E55101D-0000-4000-8000-0000000000A1";
  options.filePath = file.string();
  options.codecPreference = CODEC_PREFERENCE_H264;
  options.targetBitrate = 500'000;
  options.outputWidth = 160;
  options.outputHeight = 120;
  auto session = std::make_shared<GStreamerTranscodingSession>(options);
  TranscodingStreams streams;
  ASSERT_NO_THROW(streams = session->start());
  const std::vector<VideoFrameData> frames = fixtures::drain(*streams.videoFrames);
  const std::vector<AudioSampleData> audio = fixtures::drain(*streams.audioSamples, 100000, 5s);
  session->stopAndWait();
  // Read only after the stop, so a second initialization sent during playback would be counted
  // too.
  const std::vector<StreamInitialization> inits = fixtures::drain(*streams.initialization);
  ASSERT_EQ(inits.size(), 1u);
  const HeardAudio heard = hear(inits.front(), audio);
  EXPECT_EQ(heard.rate, 48000);
  EXPECT_EQ(heard.channels, 2);
  // Length and pitch together catch a wrong rate: 8000 Hz samples passed on as 48,000 Hz would
  // last 0.33 s instead of 2 s and sound six times too high.
  EXPECT_NEAR(heard.seconds, clip.seconds, 0.4);
  EXPECT_NEAR(heard.toneHz, fixtures::kSourceClipToneHz, 10.0);
  // The tone is an eighth of full scale, a fraction of it after the down-mix gain: nothing near
  // full scale may come out (the sessions clamp what a filter lets run wild to exactly 1.0).
  EXPECT_LT(heard.peak, 0.99);
  // Half a second of pictures may be missing: a 2 s clip at 25 fps needs 37, since the cast drops
  // the fraction of 37.5.
  EXPECT_GE(frames.size(), static_cast<std::size_t>((clip.seconds - 0.5) * clip.framesPerSecond));
}

// The rates lie below, at and above 48 kHz; the WebM row is already there and needs only the
// down-mix. The names from the last argument must be unique and hold only letters, digits and
// underscores, as GoogleTest builds the test names from them.
INSTANTIATE_TEST_SUITE_P(Sources, TranscodedAudioTest,
                         ::testing::Values(SourceClip{"mkv", "h264", "pcm", 96000, 8, 2.0},
                                           SourceClip{"mp4", "h264", "aac", 8000, 1, 2.0},
                                           SourceClip{"webm", "vp8", "opus", 48000, 6, 2.0},
                                           SourceClip{"ts", "h264", "ac3", 32000, 6, 2.0},
                                           SourceClip{"avi", "mpeg4", "pcm", 22050, 1, 2.0}),
                         [](const ::testing::TestParamInfo<SourceClip>& parameter) { return parameter.param.name(); });

class AudioOnlySessionSourcesTest : public ::testing::TestWithParam<SourceClip> {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
};

TEST_P(AudioOnlySessionSourcesTest, AnyRateAndLayoutBecomes44kHzStereo) {
  const SourceClip& clip = GetParam();
  const fs::path file = fixtures::sourceClipOrNone(clip);
  if (file.empty()) GTEST_SKIP() << "no maker here for " << clip.name();
  const std::optional<fixtures::AudioOnlyRun> run = fixtures::playAudioOnly("11111111-2222-3333-4444-5555555555A2", file);
  // The result is empty when no initialization came in time, and the lines below read through it,
  // so the test has to end here.
  ASSERT_TRUE(run);
  const HeardAudio heard = hear(run->initialization, run->samples);
  EXPECT_EQ(heard.rate, 44100);
  EXPECT_EQ(heard.channels, 2);
  EXPECT_NEAR(heard.seconds, clip.seconds, 0.4);
  EXPECT_NEAR(heard.toneHz, fixtures::kSourceClipToneHz, 10.0);
  EXPECT_LT(heard.peak, 0.99);
}

// No row is already at 44.1 kHz, so each one needs a rate change, down from as much as 96 kHz or
// up from as little as 8 kHz.
INSTANTIATE_TEST_SUITE_P(Sources, AudioOnlySessionSourcesTest,
                         ::testing::Values(SourceClip{"mp3", "", "mp3", 8000, 1, 2.0},
                                           SourceClip{"wav", "", "pcm", 96000, 2, 2.0},
                                           SourceClip{"flac", "", "flac", 96000, 8, 2.0},
                                           SourceClip{"ogg", "", "vorbis", 88200, 2, 2.0},
                                           SourceClip{"opus", "", "opus", 48000, 6, 2.0},
                                           SourceClip{"m4a", "", "aac", 22050, 1, 2.0}),
                         [](const ::testing::TestParamInfo<SourceClip>& parameter) { return parameter.param.name(); });

}  // namespace
}  // namespace marquelle
