// Where a played stream's sound starts and how it lines up with its picture, measured as a client
// hears and sees it, on sources whose picture and tone change together at every whole second: the
// pushed video session (from the start and from an offset), the audio-only session and HLS.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AudioOnlyRun.h"
#include "AudioVideoChanges.h"
#include "MediaTestSupport.h"
#include "media/GStreamerAudioSession.h"
#include "media/GStreamerHLSSession.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerTranscodingSession.h"
#include "support/HangCap.h"
#include "support/DecodedMedia.h"
#include "support/PlayedMedia.h"
#include "support/SourceClips.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;
namespace fixtures = marquelle::testing;
namespace fs = std::filesystem;
using fixtures::SourceClip;

// Blinking clips of 4 s at 25 fps with a key frame every second.
SourceClip blinking(std::string extension, std::string videoCodec, std::string audioCodec, int sampleRate) {
  return SourceClip{.extension = std::move(extension),
                    .videoCodec = std::move(videoCodec),
                    .audioCodec = std::move(audioCodec),
                    .sampleRate = sampleRate,
                    .seconds = 4.0,
                    .framesPerSecond = 25,
                    .blinks = true};
}

// What a pushed video session delivered, as seen and heard.
struct Played {
  std::vector<fixtures::SeenPicture> pictures;
  fixtures::HeardSound heard;
};

Played playPushed(const fs::path& file, double startOffset) {
  TranscodingSessionOptions options;
  options.sessionID = "5E55101D-0000-4000-8000-0000000000B1";
  options.filePath = file.string();
  options.codecPreference = CODEC_PREFERENCE_H264;
  options.targetBitrate = 500'000;
  options.startOffset = startOffset;
  auto session = std::make_shared<GStreamerTranscodingSession>(options);
  TranscodingStreams streams;
  EXPECT_NO_THROW(streams = session->start());
  if (!streams.videoFrames) return {};
  const std::vector<VideoFrameData> frames = fixtures::drain(*streams.videoFrames);
  const std::vector<AudioSampleData> audio = fixtures::drain(*streams.audioSamples, 100000, 5s);
  session->stopAndWait();
  const std::vector<StreamInitialization> inits = fixtures::drain(*streams.initialization);
  if (inits.size() != 1 || frames.empty()) {
    ADD_FAILURE() << inits.size() << " initializations, " << frames.size() << " frames";
    return {};
  }
  std::string wrapError;
  const std::vector<fixtures::AverageColour> colours =
      fixtures::pictureColours(fixtures::annexBAccessUnits(inits.front(), frames, wrapError));
  EXPECT_EQ(wrapError, "");
  EXPECT_EQ(colours.size(), frames.size());
  Played played;
  for (std::size_t i = 0; i < std::min(colours.size(), frames.size()); ++i) {
    played.pictures.push_back({frames[i].presentation_timestamp(), colours[i].green});
  }
  std::vector<fixtures::SoundStretch> stretches;
  for (const AudioSampleData& message : audio) stretches.push_back({message.presentation_timestamp(), &message.audio_data()});
  played.heard = fixtures::hear(stretches, static_cast<int>(inits.front().sample_rate()),
                                static_cast<int>(inits.front().channel_count()));
  return played;
}

// Every change of the picture is heard within 20 ms of when it is seen.
void expectTogether(const Played& played, std::size_t atLeast) {
  const std::vector<fixtures::Change> picture = fixtures::pictureChanges(played.pictures);
  ASSERT_GE(picture.size(), atLeast);
  const std::vector<double> offsets = fixtures::soundOffsets(picture, fixtures::soundChanges(played.heard));
  EXPECT_EQ(offsets.size(), picture.size()) << "offsets " << fixtures::describeOffsets(offsets);
  for (const double offset : offsets) EXPECT_LE(std::abs(offset), 0.02) << fixtures::describeOffsets(offsets);
}

class PushedStartTest : public ::testing::TestWithParam<SourceClip> {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
};

// The sound starts with the first picture, whole from its first moment (no hole), and stays with
// the picture at every change that follows.
TEST_P(PushedStartTest, SoundStartsWholeWithThePictureAndStaysWithIt) {
  const SourceClip& clip = GetParam();
  const fs::path file = fixtures::sourceClipOrNone(clip);
  if (file.empty()) GTEST_SKIP() << "no maker here for " << clip.name();
  const Played played = playPushed(file, 0);
  ASSERT_FALSE(played.pictures.empty());
  EXPECT_GT(played.pictures.front().light, 128);
  EXPECT_NEAR(played.heard.start, played.pictures.front().seconds, 0.02);
  const std::vector<double> silent = fixtures::silentWindowsAfter(played.heard, played.heard.start);
  EXPECT_TRUE(silent.empty()) << silent.size() << " silent windows in the first 200 ms, the first at "
                              << (silent.empty() ? 0 : silent.front());
  expectTogether(played, static_cast<std::size_t>(clip.seconds) - 1);
}

INSTANTIATE_TEST_SUITE_P(Sources, PushedStartTest,
                         ::testing::Values(blinking("mkv", "h264", "flac", 44100), blinking("mkv", "h264", "flac", 48000),
                                           blinking("mp4", "h264", "aac", 44100)),
                         [](const ::testing::TestParamInfo<SourceClip>& parameter) { return parameter.param.name(); });

class PushedOffsetStartTest : public PushedStartTest {};

// A start between two key frames begins with the picture at the offset, a start at a key frame's
// instant with that key frame, and the sound starts where the picture does: the audio frame that
// holds the offset (a tenth of a second of FLAC) is cut to the sample.
TEST_P(PushedOffsetStartTest, AStartAtAnOffsetKeepsSoundAndPictureTogether) {
  const SourceClip& clip = GetParam();
  const fs::path file = fixtures::sourceClipOrNone(clip);
  if (file.empty()) GTEST_SKIP() << "no maker here for " << clip.name();
  for (const double offset : {0.5, 1.0, 2.5}) {
    SCOPED_TRACE(offset);
    const Played played = playPushed(file, offset);
    ASSERT_FALSE(played.pictures.empty());
    // The picture at the offset is light in even seconds and dark in odd ones, and the sound starts
    // (or stays silent) with it.
    const bool evenSecond = static_cast<int>(std::floor(offset)) % 2 == 0;
    EXPECT_EQ(played.pictures.front().light > 128, evenSecond);
    EXPECT_NEAR(played.heard.start, played.pictures.front().seconds, 0.02);
    EXPECT_EQ(played.heard.peak(played.heard.start, 0.2) >= fixtures::kBlinkHeard, evenSecond);
    expectTogether(played, 1);
  }
}

// MPEG-4 and MP3 in AVI as well (its MP3 begins with the encoder's own silence).
INSTANTIATE_TEST_SUITE_P(Sources, PushedOffsetStartTest,
                         ::testing::Values(blinking("mkv", "h264", "flac", 44100), blinking("mkv", "h264", "flac", 48000),
                                           blinking("mp4", "h264", "aac", 44100),
                                           blinking("avi", "mpeg4", "mp3", 44100)),
                         [](const ::testing::TestParamInfo<SourceClip>& parameter) { return parameter.param.name(); });

class AudioOnlyStartTest : public ::testing::TestWithParam<SourceClip> {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
};

// An audio-only session's sound starts whole at 0 and every change comes at its own time.
TEST_P(AudioOnlyStartTest, SoundStartsWholeAndKeepsItsTimes) {
  const SourceClip& clip = GetParam();
  const fs::path file = fixtures::sourceClipOrNone(clip);
  if (file.empty()) GTEST_SKIP() << "no maker here for " << clip.name();
  const std::optional<fixtures::AudioOnlyRun> run = fixtures::playAudioOnly("11111111-2222-3333-4444-5555555555B2", file);
  ASSERT_TRUE(run);
  std::vector<fixtures::SoundStretch> stretches;
  for (const AudioSampleData& message : run->samples) {
    stretches.push_back({message.presentation_timestamp(), &message.audio_data()});
  }
  const fixtures::HeardSound heard = fixtures::hear(stretches, static_cast<int>(run->initialization.sample_rate()),
                                                    static_cast<int>(run->initialization.channel_count()));

  EXPECT_NEAR(heard.start, 0.0, 0.001);
  const std::vector<double> silent = fixtures::silentWindowsAfter(heard, heard.start);
  EXPECT_TRUE(silent.empty()) << silent.size() << " silent windows in the first 200 ms, the first at "
                              << (silent.empty() ? 0 : silent.front());
  const std::vector<fixtures::Change> changes = fixtures::soundChanges(heard);
  ASSERT_GE(changes.size(), static_cast<std::size_t>(clip.seconds) - 1);
  for (std::size_t i = 0; i + 1 < static_cast<std::size_t>(clip.seconds); ++i) {
    EXPECT_NEAR(changes[i].seconds, static_cast<double>(i + 1), 0.02) << "change " << i;
    EXPECT_EQ(changes[i].on, i % 2 == 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, AudioOnlyStartTest,
                         ::testing::Values(blinking("flac", "", "flac", 44100), blinking("flac", "", "flac", 48000)),
                         [](const ::testing::TestParamInfo<SourceClip>& parameter) { return parameter.param.name(); });

class HLSFlacSoundTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
  void SetUp() override { fs::create_directories(home.root() / "run"); }

  // The offsets of the sound against the picture at every change, over HLS.
  std::vector<double> offsetsOverHLS(const fs::path& file, const std::string& sessionID) {
    GStreamerHLSSession session(sessionID, file.string(), 0, 160, 120, false, 400, prober);
    session.setFirstSegmentWait(marquelle::testing::kHangCap);  // what is played, not how soon
    const GStreamerHLSSession::StartResult started = session.start();
    const std::string playlist = fixtures::finishedPlaylist(started.outputFolder / "playlist.m3u8");
    EXPECT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos) << playlist;
    // The segments one after the other are the transport stream a player reads.
    const fs::path whole = home.root() / (sessionID + ".ts");
    fixtures::writeSegmentsInOrder(playlist, started.outputFolder, whole);
    session.stop();
    const fixtures::DecodedFile decoded = fixtures::decodeFile(whole);
    std::vector<fixtures::SeenPicture> pictures;
    for (const fixtures::DecodedPicture& picture : decoded.pictures) pictures.push_back({picture.seconds, picture.colour.green});
    std::vector<fixtures::SoundStretch> stretches;
    for (const fixtures::DecodedSound& sound : decoded.sounds) stretches.push_back({sound.seconds, &sound.pcm});
    if (decoded.sounds.empty()) return {};
    const fixtures::HeardSound heard = fixtures::hear(stretches, decoded.sounds.front().rate, decoded.sounds.front().channels);
    return fixtures::soundOffsets(fixtures::pictureChanges(pictures), fixtures::soundChanges(heard));
  }

  fixtures::TempHome home;
  std::shared_ptr<const GStreamerMetadataExtractor> prober = std::make_shared<GStreamerMetadataExtractor>();
};

// Over HLS a FLAC source's sound keeps the same place against the picture as an AAC source's: the
// FLAC decoder adds no offset of its own.
TEST_F(HLSFlacSoundTest, FlacSoundKeepsItsPlaceAgainstThePictureLikeAac) {
  const fs::path aac = fixtures::sourceClipOrNone(blinking("mkv", "h264", "aac", 44100));
  const fs::path flac = fixtures::sourceClipOrNone(blinking("mkv", "h264", "flac", 44100));
  if (aac.empty() || flac.empty()) GTEST_SKIP() << "no maker here for the blinking clips";
  const std::vector<double> reference = offsetsOverHLS(aac, "HLS-AAC-BLINK");
  const std::vector<double> measured = offsetsOverHLS(flac, "HLS-FLAC-BLINK");
  ASSERT_GE(reference.size(), 3u) << fixtures::describeOffsets(reference);
  ASSERT_EQ(measured.size(), reference.size()) << fixtures::describeOffsets(measured);
  for (std::size_t i = 0; i < measured.size(); ++i) {
    EXPECT_NEAR(measured[i], reference[i], 0.01) << "FLAC " << fixtures::describeOffsets(measured) << ", AAC "
                                                 << fixtures::describeOffsets(reference);
  }
}

}  // namespace
}  // namespace marquelle
