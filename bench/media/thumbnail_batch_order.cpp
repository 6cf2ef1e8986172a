// Does a batch of thumbnails get faster when its frames are made in ascending order of offset
// rather than in the order the client asked for them? One paused pipeline seeks from offset to
// offset either way; this measures both orders on films shaped like real ones (1080p24 H.264 with
// B-frames and a key frame every 10 s, AAC sound) in Matroska and MP4, for a scrubbing strip of
// 60 offsets across the film.
//
//   build/bench/media/bench_thumbnail_batch_order
//
// "ascending" hands the generator the offsets sorted; "requested" in a shuffled order (fixed seed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "media/GStreamerInitializer.h"
#include "media/GStreamerThumbnailGenerator.h"
#include "TestPatternFilm.h"

namespace {

constexpr double kFilmSeconds = 120;
constexpr int kOffsets = 60;

std::filesystem::path film(const std::string& muxer, const std::string& name) {
  return marquelle::bench::movingPatternFilm(name, kFilmSeconds, 1920, 1080, 4000, muxer);
}

const std::filesystem::path& filmFile(int kind) {
  static const std::filesystem::path mkv = film("matroskamux", "bench-film-1080p24-4M.mkv");
  static const std::filesystem::path mp4 = film("mp4mux", "bench-film-1080p24-4M.mp4");
  return kind == 0 ? mkv : mp4;
}

std::vector<double> strip(bool ascending) {
  std::vector<double> offsets;
  for (int i = 0; i < kOffsets; ++i) offsets.push_back(1.5 + i * (kFilmSeconds - 3) / kOffsets);
  if (!ascending) std::shuffle(offsets.begin(), offsets.end(), std::mt19937(41));
  return offsets;
}

void BM_Batch(benchmark::State& state) {
  marquelle::GStreamerInitializer::shared().initialize();
  const std::filesystem::path& path = filmFile(static_cast<int>(state.range(0)));
  const std::vector<double> offsets = strip(state.range(1) == 1);
  const marquelle::GStreamerThumbnailGenerator generator;
  std::size_t images = 0;
  for (auto _ : state) {
    images = 0;
    generator.generateBatchThumbnails(path.string(), offsets, 320, 180, 70, [&](double, std::string jpeg) {
      benchmark::DoNotOptimize(jpeg.data());
      ++images;
      return true;
    });
  }
  state.counters["images"] = static_cast<double>(images);
  state.counters["images_per_s"] =
      benchmark::Counter(static_cast<double>(images), benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::string(state.range(0) == 0 ? "mkv" : "mp4") + (state.range(1) == 1 ? " ascending" : " requested"));
}

// Alternating, so both orders meet the same load on a shared machine.
BENCHMARK(BM_Batch)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
