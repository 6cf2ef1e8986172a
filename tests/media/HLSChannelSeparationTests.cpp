// Over HLS the sound keeps its sides: a tone recorded on one side only comes out of that side, and
// the other stays silent, as a player decoding the segments hears it. Down-mixed surround keeps the
// rear channels on their own side and the centre in both.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "media/GStreamerHLSSession.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "support/HangCap.h"
#include "support/MediaFixtures.h"
#include "support/PlayedMedia.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;
namespace fixtures = marquelle::testing;

struct SeparationRow {
  std::string name;
  std::string extension;
  std::vector<std::string> codec;  // ffmpeg's audio (and, for AVI, video) options
  std::string layout;              // ffmpeg's channel layout of the source
  int channels = 2;
  int toneChannel = 0;  // the one source channel that sounds
  // What reaches the player's two sides: 1 for the side that must carry the tone, 0 for silence;
  // both 1 when the tone belongs in the middle.
  bool left = true;
  bool right = false;
};

// A 4 s film whose sound is a 440 Hz tone on one channel and silence on every other.
std::filesystem::path oneSidedFilm(const SeparationRow& row) {
  std::string pan = row.layout + "|";
  for (int c = 0; c < row.channels; ++c) {
    pan += fmt::format("{}c{}={}", c == 0 ? "" : "|", c, c == row.toneChannel ? "c0" : "0*c0");
  }
  std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y",
                                        "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=15:duration=4",
                                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=4",
                                        "-af", "pan=" + pan};
  if (row.extension == "avi") {
    arguments.insert(arguments.end(), {"-c:v", "mpeg4"});
  } else {
    arguments.insert(arguments.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  }
  arguments.insert(arguments.end(), row.codec.begin(), row.codec.end());
  arguments.emplace_back(fixtures::kProgramOutput);
  std::string name = row.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return fixtures::programFixture("separation_" + name + "." + row.extension, arguments, 120s);
}

// Root-mean-square level of one channel of interleaved stereo float PCM, leaving out the first and
// last half second (where coders ramp in and out).
double channelLevel(const std::string& pcm, int rate, int channel) {
  const std::size_t frames = pcm.size() / (2 * sizeof(float));
  const std::size_t margin = static_cast<std::size_t>(rate) / 2;
  double sum = 0;
  std::size_t counted = 0;
  for (std::size_t frame = margin; frame + margin < frames; ++frame) {
    float sample = 0;
    std::memcpy(&sample, pcm.data() + (frame * 2 + static_cast<std::size_t>(channel)) * sizeof(float), sizeof sample);
    sum += static_cast<double>(sample) * sample;
    ++counted;
  }
  return counted == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(counted));
}

double decibels(double level) { return 20.0 * std::log10(std::max(level, 1e-9)); }

TEST(HLSChannelSeparationTest, EachSideKeepsItsOwnSoundAsRecorded) {
  if (!fixtures::programAvailable("ffmpeg")) GTEST_SKIP() << "the films are made and played with ffmpeg";
  GStreamerInitializer::shared().initialize();
  fixtures::TempHome home;
  std::filesystem::create_directories(home.root() / "run");
  const auto prober = std::make_shared<GStreamerMetadataExtractor>();

  const std::vector<std::string> aac = {"-c:a", "aac", "-b:a", "192k"};
  const std::vector<std::string> mp3 = {"-c:a", "libmp3lame", "-b:a", "192k"};
  const std::vector<std::string> flac = {"-c:a", "flac"};
  const std::vector<std::string> ac3 = {"-c:a", "ac3", "-b:a", "384k"};
  // 5.1 in ffmpeg's order: front left, front right, centre, LFE, back (surround) left and right.
  const std::vector<SeparationRow> rows = {
      {"AAC in MP4, left", "mp4", aac, "stereo", 2, 0, true, false},
      {"AAC in MP4, right", "mp4", aac, "stereo", 2, 1, false, true},
      {"MP3 in AVI, left", "avi", mp3, "stereo", 2, 0, true, false},
      {"MP3 in AVI, right", "avi", mp3, "stereo", 2, 1, false, true},
      {"FLAC in MKV, left", "mkv", flac, "stereo", 2, 0, true, false},
      {"FLAC in MKV, right", "mkv", flac, "stereo", 2, 1, false, true},
      {"AC-3 5.1, front left", "mkv", ac3, "5.1", 6, 0, true, false},
      {"AC-3 5.1, front right", "mkv", ac3, "5.1", 6, 1, false, true},
      {"AC-3 5.1, back left", "mkv", ac3, "5.1", 6, 4, true, false},
      {"AC-3 5.1, back right", "mkv", ac3, "5.1", 6, 5, false, true},
      {"AC-3 5.1, centre", "mkv", ac3, "5.1", 6, 2, true, true},
  };
  int sessionNumber = 0;
  for (const SeparationRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::filesystem::path file = oneSidedFilm(row);
    GStreamerHLSSession session(fmt::format("SEPARATION-{}", ++sessionNumber), file.string(), 0, 320, 180, false, 400,
                                prober);
    session.setFirstSegmentWait(marquelle::testing::kHangCap);  // what is played, not how soon
    GStreamerHLSSession::StartResult started;
    try {
      started = session.start();
    } catch (const std::exception& failure) {
      ADD_FAILURE() << "start failed: " << failure.what();
      session.stop();
      continue;
    }
    const std::filesystem::path playlist = started.outputFolder / "playlist.m3u8";
    const std::string text = fixtures::finishedPlaylist(playlist);
    ASSERT_NE(text.find("#EXT-X-ENDLIST"), std::string::npos) << text;
    const fixtures::PlayedHLS played = fixtures::playWithFfmpeg(playlist.string(), true);
    session.stop();
    ASSERT_EQ(played.error, "");
    ASSERT_EQ(played.audioChannels, 2);
    const double left = channelLevel(played.pcm, played.audioRate, 0);
    const double right = channelLevel(played.pcm, played.audioRate, 1);
    const std::string levels = fmt::format("left {:.1f} dB, right {:.1f} dB", decibels(left), decibels(right));
    std::cout << row.name << ": " << levels << '\n';
    if (row.left && row.right) {
      EXPECT_GT(decibels(left), -40.0) << levels;
      EXPECT_NEAR(decibels(left), decibels(right), 1.0) << levels;
    } else {
      const double sounding = row.left ? left : right;
      const double silent = row.left ? right : left;
      EXPECT_GT(decibels(sounding), -40.0) << levels;
      EXPECT_GT(decibels(sounding) - decibels(silent), 40.0) << levels;
    }
  }
}

}  // namespace
}  // namespace marquelle
