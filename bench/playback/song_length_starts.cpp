// Start time of an hour-long song whose MPEG audio has no frame table, beside the same song with
// one, through the composed server over TLS.
//
//   build/bench/playback/bench_song_length_starts [rounds (3)]
//
// Two songs made by ffmpeg from one hour of a 440 Hz tone at 128 kbit/s: one without a Xing/Info
// header (`-write_xing 0`: a player must count its frames for its length), one with it. A logged-in
// client asks for an audio-only start of each in turn, `rounds` times (alternated, so both meet the
// same machine), and the time from the request to the start answer is printed for every start,
// with the length each answer gives; each session is stopped before the next start. The first
// start of the song without a table is the one that counts its frames; every later start reads what
// was kept for the file. A summary gives each song's first start and the median and slowest of its
// later ones, and the ratio of the later medians (without a table over with one). The machine's load
// average is printed before and after.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "BenchArguments.h"
#include "MachineLoad.h"
#include "BenchServer.h"
#include "support/TempHome.h"

using namespace marquelle;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Runs ffmpeg (no shell) and says whether it succeeded.
bool ffmpeg(const std::vector<std::string>& arguments) {
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp("ffmpeg", argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool song(const fs::path& out, bool frameTable) {
  return ffmpeg({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=3600", "-b:a", "128k",
                 "-write_xing", frameTable ? "1" : "0", out.string()});
}

struct Started {
  double milliseconds = -1;
  double lengthSeconds = 0;
};

Started startAndStop(testing::WebSocketTestClient& client, const std::string& path, const std::string& id) {
  MessageEnvelope start;
  start.mutable_start_playback_request()->set_path(path);
  start.mutable_start_playback_request()->set_subtitle_track_index(-1);
  const Clock::time_point requested = Clock::now();
  client.send(bench::controlRequest(start, id));
  Started started;
  for (auto until = Clock::now() + 120s; Clock::now() < until;) {
    const MessageEnvelope envelope = client.receive(120s);
    if (!envelope.has_start_playback_response() || envelope.correlation_id() != id) continue;
    const StartPlaybackResponse& answer = envelope.start_playback_response();
    if (!answer.error_message().empty()) {
      std::fprintf(stderr, "start failed: %s\n", answer.error_message().c_str());
      return started;
    }
    started.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - requested).count();
    started.lengthSeconds = answer.duration_seconds();
    MessageEnvelope stop;
    stop.mutable_stop_playback_request()->set_session_id(answer.session_id());
    client.send(bench::controlRequest(stop, id + "-stop"));
    break;
  }
  return started;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Arguments arguments(argc, argv, "[rounds (3)]");
  const int rounds = static_cast<int>(arguments.whole(1, 3, 1, 100, "rounds"));
  testing::TempHome home;
  const fs::path media = bench::loopbackMediaFolder(home);
  if (!song(media / "no-table.mp3", false) || !song(media / "with-table.mp3", true)) {
    std::fprintf(stderr, "ffmpeg could not make the songs\n");
    return 1;
  }
  std::printf("songs: %.1f MB without a frame table, %.1f MB with one\n",
              static_cast<double>(fs::file_size(media / "no-table.mp3")) / 1e6,
              static_cast<double>(fs::file_size(media / "with-table.mp3")) / 1e6);
  std::printf("load average before: %s (%u cores)\n", bench::loadAverage().c_str(), std::thread::hardware_concurrency());

  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 4});
  const std::uint16_t port = bench::startWithMedia(server, media);
  if (port == 0) return 1;
  auto client = bench::loggedInClient(port, bench::kServerPassword, "bench");
  if (!client) {
    std::fprintf(stderr, "login failed\n");
    return 1;
  }
  int failures = 0;
  const std::vector<std::string> names = {"no-table.mp3", "with-table.mp3"};
  std::vector<std::vector<double>> answered(names.size());
  for (int round = 1; round <= rounds; ++round) {
    for (std::size_t song = 0; song < names.size(); ++song) {
      const std::string& name = names[song];
      const Started started = startAndStop(*client, "/Media/" + name, fmt::format("{}-{}", name, round));
      if (started.milliseconds < 0) {
        ++failures;
      } else {
        answered[song].push_back(started.milliseconds);
      }
      std::printf("round %d, %-15s start answered after %7.1f ms, length %.3f s (load %s)\n", round, name.c_str(),
                  started.milliseconds, started.lengthSeconds, bench::loadAverage().c_str());
      std::this_thread::sleep_for(500ms);
    }
  }
  std::vector<double> laterMedians;
  for (std::size_t song = 0; song < names.size(); ++song) {
    std::vector<double> later(answered[song].begin() + std::min<std::ptrdiff_t>(1, std::ssize(answered[song])),
                              answered[song].end());
    std::sort(later.begin(), later.end());
    const double median = later.empty() ? 0 : later[later.size() / 2];
    laterMedians.push_back(median);
    std::printf("%-15s first start %7.1f ms; later starts median %7.1f ms, slowest %7.1f ms (%zu)\n",
                names[song].c_str(), answered[song].empty() ? 0.0 : answered[song].front(), median,
                later.empty() ? 0.0 : later.back(), later.size());
  }
  if (laterMedians[1] > 0) {
    std::printf("later starts without a table / with one: %.2fx\n", laterMedians[0] / laterMedians[1]);
  }
  std::printf("load average after: %s\n", bench::loadAverage().c_str());
  client.reset();
  server.stop();
  return failures == 0 ? 0 : 1;
}
