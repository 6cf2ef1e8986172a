// Library scan figures on a generated tree of 20,000 small files (5,000 films in folders of
// their own, 150 shows of 5 seasons with 20 episodes each) with no metadata providers:
//
//  - discovery: the walk of the location;
//  - first scan, item pass: every file classified, recorded, given its film or episode and
//    linked, with a probe that answers at once (the scanner's own cost per file);
//  - second scan, item pass: the unchanged tree again (every file already indexed), by the same
//    scanner, and by a new scanner with a new path mapper (as after a restart: no cached paths);
//  - the real GStreamer probe on one small generated clip, per file, for comparison: in a real
//    first scan of real media the probe dominates.
//
//   cmake --build build --target bench_library_scan && build/bench/library/bench_library_scan

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "config/ExcludedDirectoriesManager.h"
#include "config/LocationsManager.h"
#include "config/VirtualPathMapper.h"
#include "library/LibraryScanner.h"
#include "library/MediaDiscovery.h"
#include "media/GStreamerInitializer.h"
#include "store/SQLiteDataStore.h"
#include "support/MediaFixtures.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

constexpr int kFilms = 5000;
constexpr int kShows = 150;
constexpr int kSeasons = 5;
constexpr int kEpisodes = 20;
constexpr int kFiles = kFilms + kShows * kSeasons * kEpisodes;

class InstantProbe final : public MediaProbe {
 public:
  std::optional<double> durationSeconds(const std::string&) override { return 1.0; }
  MusicTagResult musicTags(const std::string&) override { return MusicTagResult{.durationSeconds = 1.0}; }
};

void makeTree(const std::filesystem::path& root) {
  for (int film = 0; film < kFilms; ++film) {
    const auto folder = root / "Movies" / fmt::format("Film Number {} ({})", film, 1950 + film % 70);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / fmt::format("film.number.{}.mkv", film)) << "x";
  }
  for (int show = 0; show < kShows; ++show) {
    for (int season = 1; season <= kSeasons; ++season) {
      const auto folder = root / "TV" / fmt::format("Show {}", show) / fmt::format("Season {}", season);
      std::filesystem::create_directories(folder);
      for (int episode = 1; episode <= kEpisodes; ++episode) {
        std::ofstream(folder / fmt::format("Show {} - S{:02}E{:02}.mkv", show, season, episode)) << "x";
      }
    }
  }
}

// The item pass: from the first item's progress to the completed progress. It takes in the
// back-fill and embedding phase too, which here (no metadata source, no overviews) only reads the
// film and show lists.
struct Timing {
  std::mutex mutex;
  std::chrono::steady_clock::time_point discoveryStart, itemsStart, itemsEnd;
};

double scanItemPass(LibraryScanner& scanner, Timing& timing) {
  auto ended = scanner.startScan();
  ended.wait();
  std::lock_guard lock(timing.mutex);
  return std::chrono::duration<double>(timing.itemsEnd - timing.itemsStart).count();
}

void BM_ScanOfTwentyThousandFiles(benchmark::State& state) {
  testing::TempHome home;
  const auto root = home.root() / "Library";
  makeTree(root);
  auto store = std::make_shared<SQLiteDataStore>((home.root() / "media.db").string());
  store->initialize();
  auto locations = std::make_shared<LocationsManager>(home.defaults());
  locations->addLocation(root.string());
  auto excluded = std::make_shared<ExcludedDirectoriesManager>(home.defaults());
  const auto makeScanner = [&] {
    return std::make_unique<LibraryScanner>(
        LibraryScanner::Dependencies{store, locations, std::make_shared<VirtualPathMapper>(locations), excluded,
                                     std::make_shared<InstantProbe>(), nullptr},
        LibraryScanner::Options{std::chrono::milliseconds(0)});
  };
  Timing timing;
  const auto observer = [&](const ScannerState& scanState) {
    std::lock_guard lock(timing.mutex);
    if (scanState.discoveryScanPath) timing.discoveryStart = std::chrono::steady_clock::now();
    if (scanState.currentProgress && scanState.currentProgress->filesScanned == 1 &&
        !scanState.currentProgress->isComplete) {
      timing.itemsStart = std::chrono::steady_clock::now();
    }
    if (scanState.currentProgress && scanState.currentProgress->isComplete) {
      timing.itemsEnd = std::chrono::steady_clock::now();
    }
  };

  double first = 0;
  double second = 0;
  double afterRestart = 0;
  for (auto _ : state) {
    auto scanner = makeScanner();
    auto token = scanner->observe(observer);
    first = scanItemPass(*scanner, timing);
    second = scanItemPass(*scanner, timing);
    auto restarted = makeScanner();
    auto restartedToken = restarted->observe(observer);
    afterRestart = scanItemPass(*restarted, timing);
  }
  const auto stats = store->read().getLibraryStats();
  if (stats.movieCount != kFilms || stats.episodeCount != kShows * kSeasons * kEpisodes) {
    state.SkipWithError("the scan did not index the whole tree");
  }
  state.counters["files"] = kFiles;
  state.counters["first_scan_files_per_s"] = kFiles / first;
  state.counters["second_scan_files_per_s"] = kFiles / second;
  state.counters["second_scan_after_restart_files_per_s"] = kFiles / afterRestart;
}
BENCHMARK(BM_ScanOfTwentyThousandFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_DiscoveryOfTwentyThousandFiles(benchmark::State& state) {
  testing::TempHome home;
  const auto root = home.root() / "Library";
  makeTree(root);
  AppLogger logger("LibraryScanner");
  std::size_t found = 0;
  for (auto _ : state) {
    found = discoverMediaFiles(root.string(), DiscoveryRules{}, logger).size();
  }
  if (found != static_cast<std::size_t>(kFiles)) state.SkipWithError("the walk missed files");
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(kFiles), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DiscoveryOfTwentyThousandFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GStreamerProbePerFile(benchmark::State& state) {
  GStreamerInitializer::shared().initialize();
  const auto clip = testing::h264AacMp4().string();
  GStreamerMediaProbe probe;
  for (auto _ : state) {
    benchmark::DoNotOptimize(probe.durationSeconds(clip));
  }
  state.counters["files_per_s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_GStreamerProbePerFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace marquelle

BENCHMARK_MAIN();
