// Time from an HLS session's start to its first playlist entry, on a 720p30 H.264 + AAC file:
// the playlist (with one segment listed) must exist within 4 s of the start request.
//
//   build/bench/hls/bench_hls_first_segment
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "media/GStreamerHLSSession.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "support/MediaFixtures.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::filesystem::path& clip720p() {
  static const std::filesystem::path path = [] {
    namespace fixtures = marquelle::testing;
    fixtures::MediaFixtureSpec spec;
    spec.pipeline = fixtures::videoTestSource(10.0, 1280, 720, 30) + " ! " + fixtures::h264Encoder(60) + " ! mux.  " +
                    fixtures::audioTestSource(10.0) + " ! audioconvert ! avenc_aac ! aacparse ! mux.  mp4mux name=mux";
    spec.timeout = std::chrono::seconds(300);
    return fixtures::mediaFixture("bench-720p30.mp4", spec);
  }();
  return path;
}

void BM_FirstPlaylistEntry(benchmark::State& state) {
  marquelle::GStreamerInitializer::shared().initialize();
  auto prober = std::make_shared<marquelle::GStreamerMetadataExtractor>();
  const std::string file = clip720p().string();
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    marquelle::GStreamerHLSSession session("BENCH-" + std::to_string(runs), file, 0, 1280, 720, false, 400, prober);
    const Clock::time_point begin = Clock::now();
    const auto started = session.start();
    const std::filesystem::path playlist = started.outputFolder / "playlist.m3u8";
    for (;;) {
      std::ifstream in(playlist);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("#EXTINF") != std::string::npos || Clock::now() - begin > std::chrono::seconds(20)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    state.SetIterationTime(seconds);
    total += seconds;
    ++runs;
    session.stop();
  }
  state.counters["first_entry_ms"] = 1000.0 * total / runs;
}

}  // namespace

BENCHMARK(BM_FirstPlaylistEntry)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
