// What real players make of the server's HLS sessions: for each source kind and start offset,
// every player on this machine (ffmpeg's reader, mpv, VLC, hls.js in headless Chromium) plays a
// session of a generated film that opens while the session is well ahead, and the tool reports
// the second it started at, the second it ended at, and how far each beep is from its flash.
//
//   build/bench/hls/bench_hls_players [seconds]
//
// hls.js is not installed by the project: set MARQUELLE_HLSJS to its dist/hls.min.js (from the
// npm package "hls.js") to include it. Players missing here are reported as such.
// MARQUELLE_PLAYERS and MARQUELLE_SOURCES (comma-separated names, "VLC", "mp3") choose a part. `load1` is the
// machine's one-minute load when a row began.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "config/ServerConfiguration.h"
#include "media/GStreamerHLSSession.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "platform/MediaExtensions.h"
#include "server/HLSHTTPServer.h"
#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"
#include "support/PlayedMedia.h"
#include "support/TimedFilms.h"
#include "BenchArguments.h"
#include "MachineLoad.h"

namespace {

namespace fs = std::filesystem;
namespace fixtures = marquelle::testing;
using fixtures::PlayedHLS;

fs::path scratch(const std::string& name) {
  const fs::path folder = fs::temp_directory_path() / ("marquelle-players-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  return folder / name;
}

// The second a played stream starts or ends at, from its pictures (the flashes left out), else
// from its sound's tone.
int secondOfPictures(const PlayedHLS& played, bool last) {
  std::vector<fixtures::Picture> plain;
  for (const fixtures::Picture& picture : played.pictures) {
    if (picture.level < 200) plain.push_back(picture);
  }
  if (plain.empty()) return -1;
  return fixtures::secondOfLevel(last ? plain.back().level : plain.front().level);
}

int secondOfSound(const PlayedHLS& played, bool last) {
  if (played.audioRate <= 0 || played.audioChannels <= 0) return -1;
  const std::size_t frame = sizeof(float) * static_cast<std::size_t>(played.audioChannels);
  const double seconds = static_cast<double>(played.pcm.size() / frame) / played.audioRate;
  // A window clear of the beeps (which fill the first 0.1 s of a second): after the first beep, or
  // just before the end.
  const double from = last ? seconds - 0.4 : 0.15;
  const double length = last ? 0.3 : 0.7;
  if (from < 0 || from + length > seconds) return -1;
  const auto begin = static_cast<std::size_t>(from * played.audioRate) * frame;
  const double pitch = fixtures::tonePitchHz(
      std::string_view(played.pcm).substr(begin, static_cast<std::size_t>(length * played.audioRate) * frame),
      played.audioChannels, played.audioRate);
  const double second = (pitch - fixtures::timedFilmToneHz(0)) / (fixtures::timedFilmToneHz(1) - fixtures::timedFilmToneHz(0));
  return std::abs(second - std::round(second)) < 0.3 ? static_cast<int>(std::round(second)) : -1;
}

struct Pairs {
  int count = 0;
  double meanMs = 0;
  double worstMs = 0;  // largest |beep - flash|
};

Pairs avPairs(const PlayedHLS& played) {
  const std::vector<double> flashes = fixtures::flashOnsets(played.pictures);
  const std::vector<double> beeps =
      fixtures::beepOnsets(played.pcm, played.audioChannels, played.audioRate,
                               [&played](std::size_t frame) { return played.secondsOfFrame(frame); });
  Pairs pairs;
  double sum = 0;
  for (double flash : flashes) {
    for (double beep : beeps) {
      const double ms = (beep - flash) * 1000;
      if (std::abs(ms) > 500) continue;
      ++pairs.count;
      sum += ms;
      pairs.worstMs = std::max(pairs.worstMs, std::abs(ms));
    }
  }
  if (pairs.count > 0) pairs.meanMs = sum / pairs.count;
  return pairs;
}

// Whether `name` is listed in the environment variable `variable` (all when it is not set).
bool chosen(const char* variable, const std::string& name) {
  const char* list = std::getenv(variable);
  if (list == nullptr || *list == '\0') return true;
  const std::string text = std::string(",") + list + ",";
  return text.find("," + name + ",") != std::string::npos;
}

bool rootUser() { return ::geteuid() == 0; }

PlayedHLS decodeFile(const fs::path& file, bool video, bool audio = true) {
  return fixtures::decodeToEnd("filesrc name=src", file.string(), video, 120, audio);
}

PlayedHLS playWithMpv(const std::string& url, bool video) {
  const fs::path out = scratch("mpv.mkv");
  fs::remove(out);
  // Encoding mode plays through the player (its reader, start choice and timing) into a file.
  const fixtures::ProgramRun run = fixtures::runProgram(
      {"mpv", "--no-config", "--really-quiet", "--o=" + out.string(), "--ovc=ffv1", "--oac=pcm_f32le", url}, 180);
  PlayedHLS played;
  if (!run.finished || run.exitStatus != 0) {
    played.error = run.error;
    return played;
  }
  return decodeFile(out, video);
}

PlayedHLS playWithVlc(const std::string& url, bool video) {
  const fs::path out = scratch("vlc.ts");
  fs::remove(out);
  std::vector<std::string> arguments;
  // VLC refuses to run as root.
  if (rootUser()) arguments = {"runuser", "-u", "nobody", "--", "env", "HOME=" + scratch("vlc-home").string()};
  fs::create_directories(scratch("vlc-home"));
  fs::permissions(scratch("vlc-home").parent_path(), fs::perms::all);
  fs::permissions(scratch("vlc-home"), fs::perms::all);
  for (const char* argument : {"cvlc", "-q", "--play-and-exit", "--no-video-title-show"}) arguments.emplace_back(argument);
  arguments.push_back("--sout=#std{access=file,mux=ts,dst=" + out.string() + "}");
  arguments.push_back(url);
  const fixtures::ProgramRun run = fixtures::runProgram(arguments, 180);
  PlayedHLS played;
  if (!run.finished) {
    played.error = run.error;
    return played;
  }
  return decodeFile(out, video);
}

PlayedHLS playWithHlsJs(const std::string& url, bool video) {
  PlayedHLS played;
  const char* hlsJs = std::getenv("MARQUELLE_HLSJS");
  if (hlsJs == nullptr || !fs::exists(hlsJs)) {
    played.error = "hls.js not given (MARQUELLE_HLSJS)";
    return played;
  }
  const fs::path folder = scratch("hlsjs");
  fs::remove_all(folder);
  const fs::path script = fs::path(MARQUELLE_BENCH_SOURCE_DIR) / "hlsjs_capture.py";
  const fixtures::ProgramRun run =
      fixtures::runProgram({"python3", script.string(), hlsJs, url, folder.string(), "150"}, 180);
  if (!run.finished || run.exitStatus != 0) {
    played.error = run.error.empty() ? "hls.js did not finish" : run.error;
    return played;
  }
  // hls.js appends one track per media source buffer (or both in one).
  if (fs::exists(folder / "audiovideo.mp4")) return decodeFile(folder / "audiovideo.mp4", video);
  PlayedHLS sound = decodeFile(folder / "audio.mp4", false, true);
  if (!video) return sound;
  PlayedHLS pictures = decodeFile(folder / "video.mp4", true, false);
  sound.pictures = std::move(pictures.pictures);
  sound.videoFrames = pictures.videoFrames;
  sound.firstVideoSeconds = pictures.firstVideoSeconds;
  if (!pictures.error.empty()) sound.error = pictures.error;
  return sound;
}

struct Player {
  std::string name;
  std::string program;
  PlayedHLS (*play)(const std::string&, bool);
};

}  // namespace

int main(int argc, char** argv) {
  const marquelle::bench::Arguments arguments(argc, argv, "[seconds (20)]");
  const int seconds = static_cast<int>(arguments.whole(1, 20, 8, 3600, "seconds"));
  marquelle::GStreamerInitializer::shared().initialize();
  auto prober = std::make_shared<marquelle::GStreamerMetadataExtractor>();
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread worker([&io] { io.run(); });
  marquelle::ServerConfiguration configuration;
  configuration.hlsPort = 0;
  marquelle::HLSHTTPServer::Options options;
  options.bindAddress = "127.0.0.1";
  auto server = marquelle::HLSHTTPServer::create(io, configuration, options);
  server->start();

  const std::vector<Player> players = {
      {"ffmpeg", "ffmpeg", [](const std::string& url, bool video) { return fixtures::playWithFfmpeg(url, video, 180); }},
      {"mpv", "mpv", &playWithMpv},
      {"VLC", "cvlc", &playWithVlc},
      {"hls.js", "chromium", &playWithHlsJs},
  };
  const std::vector<fixtures::TimedFilmKind> kinds = {{"mp4"}, {"mkv"}, {"avi"}, {"ts"}, {"mp3", false}, {"flac", false}};
  std::cout << "player  source  offset  started  ended  expected  sound_s  av_pairs  av_mean_ms  av_worst_ms  load1  note\n";
  int row = 0;
  for (const auto& kind : kinds) {
    if (!chosen("MARQUELLE_SOURCES", kind.extension)) continue;
    const fs::path film = fixtures::avFilm(kind, seconds);
    for (const double offset : {0.0, 5.0}) {
      for (const Player& player : players) {
        if (!chosen("MARQUELLE_PLAYERS", player.name)) continue;
        const double load = marquelle::bench::oneMinuteLoad();
        if (!fixtures::programAvailable(player.program)) {
          std::cout << fmt::format("{}  {}  {}  -  -  -  -  -  -  -  {:.1f}  not installed\n", player.name,
                                   kind.extension, offset, load);
          continue;
        }
        const bool audioOnly = marquelle::isAudioFileExtension("." + kind.extension);
        const std::string sessionID = fmt::format("PLAYERS-{}-{}", ::getpid(), ++row);
        marquelle::GStreamerHLSSession session(sessionID, film.string(), offset, 320, 240, audioOnly, 400, prober);
        std::string note;
        PlayedHLS played;
        try {
          session.start();
          // Opened late, as a slow player would: the session is well ahead by then.
          std::this_thread::sleep_for(std::chrono::seconds(4));
          const std::string url =
              fmt::format("http://127.0.0.1:{}/{}/playlist.m3u8", *server->port(), sessionID);
          played = player.play(url, kind.hasVideo);
          note = played.error;
        } catch (const std::exception& error) {
          note = error.what();
        }
        session.stop();
        const int started = kind.hasVideo ? secondOfPictures(played, false) : secondOfSound(played, false);
        const int ended = kind.hasVideo ? secondOfPictures(played, true) : secondOfSound(played, true);
        const Pairs pairs = kind.hasVideo ? avPairs(played) : Pairs{};
        std::cout << fmt::format("{}  {}  {}  {}  {}  {}-{}  {:.2f}  {}  {:.1f}  {:.1f}  {:.1f}  {}\n", player.name,
                                 kind.extension, offset, started, ended, static_cast<int>(offset), seconds - 1,
                                 played.audioSeconds, pairs.count, pairs.meanMs, pairs.worstMs, load, note)
                  << std::flush;
      }
    }
  }
  server->stop();
  guard.reset();
  io.stop();
  worker.join();
  std::error_code ignored;
  fs::remove_all(scratch("x").parent_path(), ignored);
  return 0;
}
