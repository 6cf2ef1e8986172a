// Time from an HLS start request to a playlist that lists its first segment, on 10 s H.264 + AAC
// files at 720p30 and 1080p30 (output at the source's size), from the start and from 5 s in,
// beside the same measure for `ffmpeg -re [-ss 5] -i <file> ... -f hls -hls_time 2` of the same
// file in the same run. Each counter
// `first_entry_ms` is the mean of the iterations; `load1` is the machine's one-minute load when
// the benchmark began (the machine is shared: read the figures beside it).
//
//   build/bench/hls/bench_hls_first_segment
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "media/GStreamerHLSSession.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "support/MediaFixtures.h"
#include "MachineLoad.h"
#include "TestPatternFilm.h"

namespace {

namespace fs = std::filesystem;
namespace fixtures = marquelle::testing;
using Clock = std::chrono::steady_clock;

constexpr auto kGiveUp = std::chrono::seconds(20);

struct Size {
  int width;
  int height;
};

Size sizeFor(const benchmark::State& state) {
  return state.range(0) == 1080 ? Size{1920, 1080} : Size{1280, 720};
}

const fs::path& clip(const Size& size) {
  static std::map<int, fs::path> made;
  auto found = made.find(size.height);
  if (found == made.end()) {
    const fs::path film = marquelle::bench::testPatternFilm("bench-" + std::to_string(size.height) + "p30.mp4", 10.0,
                                                            size.width, size.height, 30, 60, "smpte",
                                                            std::chrono::seconds(300));
    found = made.emplace(size.height, film).first;
  }
  return found->second;
}

bool listsASegment(const fs::path& playlist) {
  std::ifstream in(playlist);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find("#EXTINF") != std::string::npos;
}

// Waits for the first entry; the seconds since `begin`, or a negative number when it never came.
double untilFirstEntry(const fs::path& playlist, Clock::time_point begin) {
  while (!listsASegment(playlist)) {
    if (Clock::now() - begin > kGiveUp) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// The runs of one benchmark: the time each took to its first playlist entry.
struct FirstEntries {
  double total = 0;
  int runs = 0;

  // Counts a run; false (the benchmark ended with an error) when its entry never came.
  bool add(benchmark::State& state, double seconds) {
    if (seconds < 0) {
      state.SkipWithError("no playlist entry within 20 s");
      return false;
    }
    state.SetIterationTime(seconds);
    total += seconds;
    ++runs;
    return true;
  }

  void report(benchmark::State& state, double load) const {
    state.counters["first_entry_ms"] = runs > 0 ? 1000.0 * total / runs : 0;
    state.counters["load1"] = load;
  }
};

void BM_ServerFirstPlaylistEntry(benchmark::State& state) {
  marquelle::GStreamerInitializer::shared().initialize();
  const double load = marquelle::bench::oneMinuteLoad();
  auto prober = std::make_shared<marquelle::GStreamerMetadataExtractor>();
  const Size size = sizeFor(state);
  const std::string file = clip(size).string();
  FirstEntries entries;
  for (auto _ : state) {
    const Clock::time_point begin = Clock::now();
    marquelle::GStreamerHLSSession session("BENCH-" + std::to_string(entries.runs), file, static_cast<double>(state.range(1)),
                                           size.width, size.height, false, 400, prober);
    const auto started = session.start();
    const double seconds = untilFirstEntry(started.outputFolder / "playlist.m3u8", begin);
    session.stop();
    if (!entries.add(state, seconds)) break;
  }
  entries.report(state, load);
}

// The reference: ffmpeg reading the file at its native rate (-re) into 2 s HLS segments at the
// same size, bitrate and audio format, with a keyframe every 2 s as the server's encoder makes on
// the sink's request (libx264's default interval would hold the first segment for 8 s).
void BM_FfmpegFirstPlaylistEntry(benchmark::State& state) {
  if (!fixtures::programAvailable("ffmpeg")) {
    state.SkipWithError("ffmpeg is not installed");
    return;
  }
  const double load = marquelle::bench::oneMinuteLoad();
  const Size size = sizeFor(state);
  const std::string file = clip(size).string();
  const fs::path folder = fs::temp_directory_path() / ("marquelle-bench-ffmpeg-" + std::to_string(::getpid()));
  FirstEntries entries;
  for (auto _ : state) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path playlist = folder / "playlist.m3u8";
    std::vector<std::string> arguments = {
        "ffmpeg", "-nostdin", "-v", "error", "-re", "-ss", std::to_string(state.range(1)), "-i", file, "-vf",
        "scale=" + std::to_string(size.width) + ":" + std::to_string(size.height), "-c:v", "libx264", "-preset",
        "ultrafast", "-tune", "zerolatency", "-b:v", "400k", "-force_key_frames", "expr:gte(t,n_forced*2)", "-c:a", "aac", "-ar", "48000", "-ac", "2", "-f", "hls",
        "-hls_time", "2", "-hls_list_size", "0", playlist.string()};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const Clock::time_point begin = Clock::now();
    pid_t child = 0;
    if (::posix_spawnp(&child, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("ffmpeg could not be started");
      break;
    }
    const double seconds = untilFirstEntry(playlist, begin);
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!entries.add(state, seconds)) break;
  }
  fs::remove_all(folder);
  entries.report(state, load);
}

}  // namespace

// Arguments: the picture height, the start offset in seconds.
BENCHMARK(BM_ServerFirstPlaylistEntry)->ArgsProduct({{720, 1080}, {0, 5}})->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegFirstPlaylistEntry)->ArgsProduct({{720, 1080}, {0, 5}})->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
