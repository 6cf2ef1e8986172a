// Several players on one machine: each holds keep-alive connections of its own to the HLS listener,
// all from one address, and each plays its session to the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HLSPlayback.h"
#include "media/GStreamerHLSSession.h"
#include "support/MediaFixtures.h"
#include "support/SourceClips.h"
#include "support/TimedFilms.h"

namespace marquelle {
namespace {

namespace fixtures = marquelle::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A plain segment fetcher, as a download tool or a simple player is made: curl asks for the list
// again while it is live and fetches each new segment (those of one round over one kept-alive
// connection); the segments, joined in order, are then decoded like another player's output.
fixtures::PlayedHLS playWithSegmentFetcher(const std::string& url, bool expectVideo, int timeoutSeconds) {
  fixtures::PlayedHLS played;
  if (!fixtures::programAvailable("curl")) {
    played.error = "curl is not installed";
    return played;
  }
  static std::atomic<int> fetches{0};
  const fs::path work = fs::temp_directory_path() / ("fetched-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(++fetches));
  fs::create_directories(work);
  const fs::path copy = work / "copy.ts";
  const std::string base = url.substr(0, url.rfind('/') + 1);
  std::size_t taken = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    const fixtures::ProgramRun list =
        fixtures::runProgram({"curl", "-sS", "--fail", "-o", (work / "list.m3u8").string(), url}, timeoutSeconds);
    if (!list.finished || list.exitStatus != 0) {
      played.error = "the playlist could not be fetched: " + (list.error.empty() ? "curl failed" : list.error);
      break;
    }
    const std::string playlist = readFile(work / "list.m3u8");
    std::vector<std::string> names;
    for (std::size_t at = 0; at < playlist.size();) {
      const std::size_t end = std::min(playlist.find('\n', at), playlist.size());
      const std::string line = playlist.substr(at, end - at);
      if (!line.empty() && line.front() != '#') names.push_back(line);
      at = end + 1;
    }
    if (names.size() > taken) {
      std::vector<std::string> arguments = {"curl", "-sS", "--fail"};
      for (std::size_t i = taken; i < names.size(); ++i) {
        arguments.insert(arguments.end(), {base + names[i], "-o", (work / ("segment-" + std::to_string(i))).string()});
      }
      const fixtures::ProgramRun segments = fixtures::runProgram(arguments, timeoutSeconds);
      if (!segments.finished || segments.exitStatus != 0) {
        played.error = "a segment could not be fetched: " + (segments.error.empty() ? "curl failed" : segments.error);
        break;
      }
      std::ofstream out(copy, std::ios::binary | std::ios::app);
      for (std::size_t i = taken; i < names.size(); ++i) out << readFile(work / ("segment-" + std::to_string(i)));
      taken = names.size();
      continue;
    }
    if (playlist.find("#EXT-X-ENDLIST") != std::string::npos) break;
    if (std::chrono::steady_clock::now() > giveUp) {
      played.error = "the list did not end";
      break;
    }
    std::this_thread::sleep_for(250ms);  // a live list is asked for again a moment later, as players do
  }
  if (played.error.empty()) played = fixtures::decodeToEnd("filesrc name=src", copy.string(), expectVideo, timeoutSeconds);
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return played;
}

using HLSPlayersTogetherTest = fixtures::HLSServerTest;

// Three sessions played at once from one address by three different readers (GStreamer's
// hlsdemux, ffmpeg's reader as ffmpeg and mpv use it, and a plain curl fetcher), together holding
// more keep-alive connections than the address's places: each plays its session to the end.
TEST_F(HLSPlayersTogetherTest, ThreePlayersOnOneAddressEachPlayTheirSessionToTheEnd) {
  struct Player {
    std::string name;
    fixtures::PlayedHLS (*play)(const std::string&, bool, int);
  };
  const std::vector<Player> players = {{"hlsdemux", &fixtures::playWithHlsDemux},
                                       {"ffmpeg", &fixtures::playWithFfmpeg},
                                       {"curl", &playWithSegmentFetcher}};
  constexpr int kSeconds = 16;
  const fixtures::TimedFilmKind kind{"mp4"};
  fs::path film;
  try {
    film = fixtures::clockFilm(kind, kSeconds);
  } catch (const fixtures::SourceClipUnavailable& unavailable) {
    GTEST_SKIP() << unavailable.what();
  }
  std::vector<std::unique_ptr<GStreamerHLSSession>> sessions;
  for (const Player& player : players) {
    sessions.push_back(
        std::make_unique<GStreamerHLSSession>("TOGETHER-" + player.name, film.string(), 0, 160, 120, false, 400, prober));
    ASSERT_NO_THROW(sessions.back()->start());
  }
  std::vector<fixtures::PlayedHLS> played(players.size());
  std::vector<std::thread> playing;
  for (std::size_t i = 0; i < players.size(); ++i) {
    playing.emplace_back([&, i] { played[i] = players[i].play(playlistURL("TOGETHER-" + players[i].name), true, 120); });
  }
  for (std::thread& thread : playing) thread.join();
  for (std::size_t i = 0; i < players.size(); ++i) {
    SCOPED_TRACE(players[i].name);
    EXPECT_EQ(played[i].error, "");
    EXPECT_NEAR(played[i].audioSeconds, kSeconds, 0.5);
    ASSERT_FALSE(played[i].pictures.empty());
    EXPECT_EQ(fixtures::secondOfLevel(played[i].pictures.front().level), 0);
    EXPECT_EQ(fixtures::secondOfLevel(played[i].pictures.back().level), kSeconds - 1);
  }
  for (auto& session : sessions) session->stop();
}

}  // namespace
}  // namespace marquelle
