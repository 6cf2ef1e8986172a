// Text helpers on hot paths: sorting a large folder listing or channel list in Finder order, and
// the insensitive search that filters names as the administrator types.
#include <algorithm>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/Text.h"

namespace {

std::vector<std::string> makeNames(std::size_t count) {
  static const char* const kWords[] = {"Episode", "Track", "Caf\xC3\xA9", "\xC3\x89t\xC3\xA9", "Movie", "season",
                                       "Album",   "disc",  "Part",        "Z\xC3\xBCrich"};
  std::mt19937 random(42);
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back(fmt::format("{} {} - {} {}.mkv", kWords[random() % 10], random() % 300, kWords[random() % 10],
                                random() % 20));
  }
  return names;
}

void naturalSortOf10000Names(benchmark::State& state) {
  const auto names = makeNames(10000);
  for (auto _ : state) {
    auto copy = names;
    std::stable_sort(copy.begin(), copy.end(), marquelle::text::naturalLess);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(naturalSortOf10000Names)->Unit(benchmark::kMillisecond);

// What a folder listing does instead of comparing pairs: one collation key per name, then a sort
// of the keys.
void naturalSortKeysOf10000Names(benchmark::State& state) {
  const auto names = makeNames(10000);
  for (auto _ : state) {
    std::vector<std::string> keys;
    keys.reserve(names.size());
    for (const auto& name : names) keys.push_back(marquelle::text::naturalSortKey(name));
    std::stable_sort(keys.begin(), keys.end());
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(naturalSortKeysOf10000Names)->Unit(benchmark::kMillisecond);

void insensitiveFilterOf10000Names(benchmark::State& state) {
  const auto names = makeNames(10000);
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& name : names) found += marquelle::text::containsInsensitive(name, "ete 12") ? 1 : 0;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(insensitiveFilterOf10000Names)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
