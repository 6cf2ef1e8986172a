// Title embedding figures:
//
//  - one overview of about 60 words through SentenceEmbedder;
//  - the embedding step of a scan over 10,000 films with overviews (an empty location, no metadata
//    source, so the back-fill asks nothing): the first scan computes and stores every vector, the
//    second only looks each one up.
//
//   cmake --build build --target bench_title_embeddings && build/bench/library/bench_title_embeddings

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "config/ExcludedDirectoriesManager.h"
#include "config/LocationsManager.h"
#include "config/VirtualPathMapper.h"
#include "library/LibraryScanner.h"
#include "platform/SentenceEmbedder.h"
#include "store/SQLiteDataStore.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

constexpr int kFilms = 10000;

// The word index depends only on seed and position, so a film gets the same text in every run. For
// seed 1, word 0 gives 31 % 20 = 11, "island", and word 1 gives 39 % 20 = 19, "friends". Seeds 20
// apart yield the same text, because 20 * 31 is a multiple of the 20 words.
std::string overview(int seed) {
  static const char* const kWords[] = {"hacker",  "detective", "wizard", "galaxy",  "family", "murder",  "love",
                                       "city",    "war",       "secret", "machine", "island", "journey", "ghost",
                                       "village", "robot",     "king",   "ocean",   "storm",  "friends"};
  std::string text = "In a world on the edge of change,";
  for (int word = 0; word < 55; ++word) {
    text += ' ';
    text += kWords[static_cast<unsigned>(seed * 31 + word * 7 + word * word) % std::size(kWords)];
  }
  return text + ".";
}

void BM_EmbedOneOverview(benchmark::State& state) {
  // Built before the loop, so its construction stays out of the figure.
  const SentenceEmbedder embedder;
  const std::string text = overview(1);
  for (auto _ : state) benchmark::DoNotOptimize(embedder.embed(text));
  // The library multiplies the 1 by the iterations and divides by the measured time: 2,000 passes
  // in half a second would show 4,000.
  state.counters["overviews_per_s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EmbedOneOverview)->Unit(benchmark::kMicrosecond);

void BM_EmbeddingStepOfTenThousandFilms(benchmark::State& state) {
  testing::TempHome home;
  const auto root = home.root() / "Library";
  std::filesystem::create_directories(root);
  auto store = std::make_shared<SQLiteDataStore>((home.root() / "media.db").string());
  store->initialize();
  for (int film = 0; film < kFilms; ++film) {
    Movie movie;
    movie.title = fmt::format("Film {}", film);
    movie.overview = overview(film);
    movie.createdAt = movie.updatedAt = timestampNow();
    // Films go in before a clock starts, so these writes count in neither scan.
    store->write().createMovie(movie);
  }
  auto locations = std::make_shared<LocationsManager>(home.defaults());
  locations->addLocation(root.string());
  // The probe is null because the folder holds no file to probe; the last null is the absent
  // metadata source.
  auto scanner = std::make_unique<LibraryScanner>(
      LibraryScanner::Dependencies{store, locations, std::make_shared<VirtualPathMapper>(locations),
                                   std::make_shared<ExcludedDirectoriesManager>(home.defaults()), nullptr, nullptr},
      LibraryScanner::Options{std::chrono::milliseconds(0)});
  const auto timedScan = [&] {
    const auto start = std::chrono::steady_clock::now();
    scanner->startScan().wait();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  double first = 0;
  double second = 0;
  // The same store serves both scans, so their order gives the figures their meaning. The single
  // iteration set below matters too: another pass would find the vectors already stored, and its
  // result would overwrite `first`.
  for (auto _ : state) {
    first = timedScan();
    second = timedScan();
  }
  // Samples the two ends of the run, ids 1 and 10,000, which relies on a new database numbering
  // its films from 1.
  if (store->read().getEmbeddingsBatch("movie", {1, kFilms}).size() != 2) state.SkipWithError("vectors are missing");
  state.counters["first_scan_titles_per_s"] = kFilms / first;
  state.counters["second_scan_titles_per_s"] = kFilms / second;
}
BENCHMARK(BM_EmbeddingStepOfTenThousandFilms)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace marquelle

BENCHMARK_MAIN();
