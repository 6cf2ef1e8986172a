// HLS as players meet it: a start at an offset gives that part of the file and no more, a player
// that opens the playlist while the session is far ahead still starts at its first segment, and
// sound and picture agree.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "HLSPlayback.h"
#include "media/GStreamerHLSSession.h"
#include "platform/MediaExtensions.h"
#include "support/HangCap.h"
#include "support/DecodedMedia.h"
#include "support/SourceClips.h"
#include "support/TimedFilms.h"

namespace marquelle {
namespace {

namespace fixtures = marquelle::testing;
namespace fs = std::filesystem;
using fixtures::TimedFilmKind;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Listed {
  int segments = 0;
  double seconds = 0;
  bool finished = false;
};

Listed listed(const std::string& playlist) {
  Listed result;
  for (std::size_t at = playlist.find("#EXTINF:"); at != std::string::npos; at = playlist.find("#EXTINF:", at + 1)) {
    ++result.segments;
    result.seconds += std::strtod(playlist.c_str() + at + 8, nullptr);
  }
  result.finished = playlist.find("#EXT-X-ENDLIST") != std::string::npos;
  return result;
}

// Waits (at most a minute) until the session's own playlist on disk satisfies `enough`.
Listed awaitPlaylist(const fs::path& folder, const std::function<bool(const Listed&)>& enough) {
  Listed now = listed(readFile(folder / "playlist.m3u8"));
  for (const auto giveUp = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
       (!enough(now)) && std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = listed(readFile(folder / "playlist.m3u8"));
  }
  return now;
}

// The pitch of the decoded sound from `fromSeconds` (after its first sample) for `seconds`.
double pitchAt(const fixtures::PlayedHLS& played, double fromSeconds, double seconds) {
  const std::size_t frameBytes = sizeof(float) * static_cast<std::size_t>(played.audioChannels);
  const auto begin = static_cast<std::size_t>(fromSeconds * played.audioRate) * frameBytes;
  const auto length = static_cast<std::size_t>(seconds * played.audioRate) * frameBytes;
  if (begin >= played.pcm.size()) return 0;
  return fixtures::tonePitchHz(std::string_view(played.pcm).substr(begin, length), played.audioChannels,
                               played.audioRate);
}

bool isAudioOnly(const TimedFilmKind& kind) { return isAudioFileExtension("." + kind.extension); }

using HLSStartTest = fixtures::HLSServerTest;

// A start at an offset: the playlist holds the file from there to its end, and a player's first
// picture and first sound are those of the asked second. Every container, with video and audio only.
TEST_F(HLSStartTest, AStartAtAnOffsetPlaysFromThereToTheEnd) {
  struct Case {
    TimedFilmKind kind;
    int seconds;
    double offset;
  };
  const std::vector<Case> cases = {
      {{"mp4"}, 10, 5.0}, {{"mkv"}, 30, 20.0}, {{"avi"}, 10, 5.0},
      {{"ts"}, 10, 5.0},  {{"mp3", false}, 10, 5.0}, {{"flac", false}, 10, 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {} s from {} s", c.kind.extension, c.seconds, c.offset));
    fs::path film;
    try {
      film = fixtures::clockFilm(c.kind, c.seconds);
    } catch (const fixtures::SourceClipUnavailable& unavailable) {
      GTEST_SKIP() << unavailable.what();
    }
    const std::string sessionID = "OFFSET-" + c.kind.extension;
    GStreamerHLSSession session(sessionID, film.string(), c.offset, 160, 120, isAudioOnly(c.kind), 400, prober);
    session.setFirstSegmentWait(marquelle::testing::kHangCap);  // what is played, not how soon
    GStreamerHLSSession::StartResult started;
    ASSERT_NO_THROW(started = session.start());
    const Listed whole = awaitPlaylist(started.outputFolder, [](const Listed& l) { return l.finished; });
    ASSERT_TRUE(whole.finished);
    // An offset counts from the film's start in every container (a transport stream's clock
    // starts 0.7 s before its first picture).
    const double expected = c.seconds - c.offset;
    EXPECT_NEAR(whole.seconds, expected, 0.4) << readFile(started.outputFolder / "playlist.m3u8");

    const fixtures::PlayedHLS played = fixtures::playWithHlsDemux(playlistURL(sessionID), c.kind.hasVideo);
    EXPECT_EQ(played.error, "");
    EXPECT_TRUE(played.reachedEnd);
    EXPECT_NEAR(played.audioSeconds, expected, 0.4);
    const int first = static_cast<int>(std::floor(c.offset));
    EXPECT_NEAR(pitchAt(played, 0.05, 0.4), fixtures::timedFilmToneHz(first), 10.0);
    EXPECT_NEAR(pitchAt(played, expected - 0.6, 0.4), fixtures::timedFilmToneHz(c.seconds - 1), 10.0);
    if (c.kind.hasVideo) {
      // From the asked second on: a key unit seek may bring at most the one picture before it.
      ASSERT_GT(played.pictures.size(), 2u);
      int before = 0;
      for (const fixtures::Picture& picture : played.pictures) before += fixtures::secondOfLevel(picture.level) < first;
      EXPECT_LE(before, 1);
      EXPECT_EQ(fixtures::secondOfLevel(played.pictures[1].level), first) << "level " << played.pictures[1].level;
      EXPECT_EQ(fixtures::secondOfLevel(played.pictures.back().level), c.seconds - 1);
      EXPECT_GE(played.videoFrames, static_cast<int>((expected - 0.3) * 30));
    }
    session.stop();
  }
}

// A start at or past the end (a resume point kept at the end, a wild number): players refuse a
// playlist without media, so it holds the file's last second, which a player plays to its end.
TEST_F(HLSStartTest, AStartAtOrPastTheEndGivesTheLastSecondAndEnds) {
  struct Case {
    TimedFilmKind kind;
    double offset;
  };
  const int seconds = 10;
  const std::vector<Case> cases = {{{"mp4"}, 10.0}, {{"mp4"}, 12.0}, {{"mkv"}, 1e9}, {{"mp3", false}, 12.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {} s from {} s", c.kind.extension, seconds, c.offset));
    fs::path film;
    try {
      film = fixtures::clockFilm(c.kind, seconds);
    } catch (const fixtures::SourceClipUnavailable& unavailable) {
      GTEST_SKIP() << unavailable.what();
    }
    const std::string sessionID = fmt::format("PAST-{}-{}", c.kind.extension, static_cast<long long>(c.offset));
    GStreamerHLSSession session(sessionID, film.string(), c.offset, 160, 120, isAudioOnly(c.kind), 400, prober);
    session.setFirstSegmentWait(marquelle::testing::kHangCap);  // what is played, not how soon
    GStreamerHLSSession::StartResult started;
    ASSERT_NO_THROW(started = session.start());
    EXPECT_NEAR(started.durationSeconds, seconds, 0.2);
    const Listed whole = awaitPlaylist(started.outputFolder, [](const Listed& l) { return l.finished; });
    ASSERT_TRUE(whole.finished);
    EXPECT_NEAR(whole.seconds, 1.0, 0.3) << readFile(started.outputFolder / "playlist.m3u8");

    const fixtures::PlayedHLS played = fixtures::playWithHlsDemux(playlistURL(sessionID), c.kind.hasVideo);
    EXPECT_EQ(played.error, "");
    EXPECT_TRUE(played.reachedEnd);
    EXPECT_NEAR(played.audioSeconds, 1.0, 0.3);
    EXPECT_NEAR(pitchAt(played, 0.1, 0.4), fixtures::timedFilmToneHz(seconds - 1), 10.0);
    if (c.kind.hasVideo) {
      ASSERT_FALSE(played.pictures.empty());
      EXPECT_EQ(fixtures::secondOfLevel(played.pictures.back().level), seconds - 1);
    }
    session.stop();
  }
}

// A player that opens the playlist while the session is several segments ahead (audio is made as
// fast as the machine can; video's first seconds too) still starts at the first segment and plays
// to the end: GStreamer's hlsdemux and ffmpeg's reader (ffmpeg, mpv), each on a session of its own.
TEST_F(HLSStartTest, APlayerThatJoinsLateStillStartsAtTheBeginning) {
  struct Player {
    std::string name;
    fixtures::PlayedHLS (*play)(const std::string&, bool, int);
  };
  const std::vector<Player> players = {{"hlsdemux", &fixtures::playWithHlsDemux},
                                       {"ffmpeg", &fixtures::playWithFfmpeg}};
  const std::vector<TimedFilmKind> kinds = {{"mp4"}, {"mp3", false}};
  constexpr int kSeconds = 20;
  for (const TimedFilmKind& kind : kinds) {
    for (const Player& player : players) {
      SCOPED_TRACE(kind.extension + " " + kind.audioCodec + " played by " + player.name);
      fs::path film;
      try {
        film = fixtures::clockFilm(kind, kSeconds);
      } catch (const fixtures::SourceClipUnavailable& unavailable) {
        GTEST_SKIP() << unavailable.what();
      }
      const std::string sessionID = "LATE-" + kind.extension + "-" + player.name;
      GStreamerHLSSession session(sessionID, film.string(), 0, 160, 120, isAudioOnly(kind), 400, prober);
      session.setFirstSegmentWait(marquelle::testing::kHangCap);  // what is played, not how soon
      GStreamerHLSSession::StartResult started;
      ASSERT_NO_THROW(started = session.start());
      // Well ahead: more than three segments listed before the player opens the list.
      const Listed ahead = awaitPlaylist(started.outputFolder, [](const Listed& l) { return l.segments >= 5; });
      ASSERT_GE(ahead.segments, 5);

      const fixtures::PlayedHLS played = player.play(playlistURL(sessionID), kind.hasVideo, 90);
      EXPECT_EQ(played.error, "");
      EXPECT_NEAR(played.audioSeconds, kSeconds, 0.5);
      EXPECT_NEAR(pitchAt(played, 0.05, 0.4), fixtures::timedFilmToneHz(0), 10.0);
      EXPECT_NEAR(pitchAt(played, kSeconds - 0.6, 0.4), fixtures::timedFilmToneHz(kSeconds - 1), 10.0);
      if (kind.hasVideo) {
        ASSERT_FALSE(played.pictures.empty());
        EXPECT_EQ(fixtures::secondOfLevel(played.pictures.front().level), 0);
        EXPECT_EQ(fixtures::secondOfLevel(played.pictures.back().level), kSeconds - 1);
      }
      session.stop();
    }
  }
}

// Over HLS a player hears each beep when it sees its flash (within 20 ms), from every container
// and through both readers.
TEST_F(HLSStartTest, SoundAndPictureAgreeWithin20Milliseconds) {
  struct Player {
    std::string name;
    fixtures::PlayedHLS (*play)(const std::string&, bool, int);
  };
  const std::vector<Player> players = {{"hlsdemux", &fixtures::playWithHlsDemux},
                                       {"ffmpeg", &fixtures::playWithFfmpeg}};
  const std::vector<TimedFilmKind> kinds = {{"mp4"}, {"mkv", true, "libvorbis"}, {"mkv", true, "flac"}, {"ts"}, {"avi"}};
  constexpr int kSeconds = 8;
  for (const TimedFilmKind& kind : kinds) {
    fs::path film;
    try {
      film = fixtures::flashFilm(kind, kSeconds);
    } catch (const fixtures::SourceClipUnavailable& unavailable) {
      GTEST_SKIP() << unavailable.what();
    }
    const std::string sessionID = "FLASH-" + kind.extension + "-" + kind.audioCodec;
    GStreamerHLSSession session(sessionID, film.string(), 0, 160, 120, false, 400, prober);
    session.setFirstSegmentWait(marquelle::testing::kHangCap);  // what is played, not how soon
    GStreamerHLSSession::StartResult started;
    ASSERT_NO_THROW(started = session.start());
    ASSERT_TRUE(awaitPlaylist(started.outputFolder, [](const Listed& l) { return l.finished; }).finished);
    for (const Player& player : players) {
      SCOPED_TRACE(kind.extension + " " + kind.audioCodec + " played by " + player.name);
      const fixtures::PlayedHLS played = player.play(playlistURL(sessionID), true, 60);
      EXPECT_EQ(played.error, "");
      const std::vector<double> flashes = fixtures::flashOnsets(played.pictures);
      const std::vector<double> beeps =
          fixtures::beepOnsets(played.pcm, played.audioChannels, played.audioRate,
                               [&played](std::size_t frame) { return played.secondsOfFrame(frame); });
      int pairs = 0;
      for (double flash : flashes) {
        for (double beep : beeps) {
          if (std::abs(beep - flash) > 0.5) continue;
          ++pairs;
          EXPECT_NEAR((beep - flash) * 1000, 0.0, 20.0) << "flash at " << flash;
        }
      }
      EXPECT_GE(pairs, kSeconds - 2) << flashes.size() << " flashes, " << beeps.size() << " beeps";
    }
    session.stop();
  }
}

}  // namespace
}  // namespace marquelle

