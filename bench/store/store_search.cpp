// Library search and detail views on a generated library of 20,000 titles (15,000 films, 5,000
// shows with 10 episodes each) and 50,000 songs (2,000 artists, 5,000 albums), every title and
// song with a file, genres and (for titles) a cast. The search is what the library search request
// does: searchLibrary over all five fields with a limit of 50, then searchMusic with a limit of 50.
//
//   cmake --build build --target bench_store_search && build/bench/store/bench_store_search

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>

#include "GeneratedLibrary.h"
#include "TemporaryStore.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {
namespace {

constexpr std::int64_t kSearchLimit = 50;
using namespace marquelle::bench;

class SearchLibrary {
 public:
  static SearchLibrary& shared() {
    static SearchLibrary library;
    return library;
  }
  SQLiteDataStore& store() { return store_.store(); }

 private:
  SearchLibrary() { writeGeneratedLibrary(store_.path().string()); }

  bench::TemporaryStore store_;
};

// The library search request: all five fields, then music.
void searchAsTheHandlerDoes(benchmark::State& state, const std::string& query) {
  auto& store = SearchLibrary::shared().store();
  std::size_t found = 0;
  for (auto _ : state) {
    const auto library = store.read().searchLibrary(query, search_field::kAll, kSearchLimit);
    const auto music = store.read().searchMusic(query, kSearchLimit);
    found = library.movies.size() + library.shows.size() + library.genres.size() + library.actors.size() +
            music.artists.size() + music.albums.size() + music.songs.size();
  }
  state.counters["results"] = static_cast<double>(found);
}

// A common word: every stage fills its limit early.
void BM_SearchCommonWord(benchmark::State& state) { searchAsTheHandlerDoes(state, "harbour"); }
BENCHMARK(BM_SearchCommonWord)->Unit(benchmark::kMillisecond);

// A word found nowhere: every LIKE stage scans its whole table (the worst case).
void BM_SearchNoMatch(benchmark::State& state) { searchAsTheHandlerDoes(state, "zqxv"); }
BENCHMARK(BM_SearchNoMatch)->Unit(benchmark::kMillisecond);

// A year: title, overview and the year stage.
void BM_SearchYear(benchmark::State& state) { searchAsTheHandlerDoes(state, "1999"); }
BENCHMARK(BM_SearchYear)->Unit(benchmark::kMillisecond);

// A rare text that matches a few titles deep in the tables.
void BM_SearchRareTitle(benchmark::State& state) { searchAsTheHandlerDoes(state, "Summer Signal 1489"); }
BENCHMARK(BM_SearchRareTitle)->Unit(benchmark::kMillisecond);

void BM_SearchLibraryOnlyNoMatch(benchmark::State& state) {
  auto& store = SearchLibrary::shared().store();
  for (auto _ : state) benchmark::DoNotOptimize(store.read().searchLibrary("zqxv", search_field::kAll, kSearchLimit));
}
BENCHMARK(BM_SearchLibraryOnlyNoMatch)->Unit(benchmark::kMillisecond);

void BM_SearchMusicOnlyNoMatch(benchmark::State& state) {
  auto& store = SearchLibrary::shared().store();
  for (auto _ : state) benchmark::DoNotOptimize(store.read().searchMusic("zqxv", kSearchLimit));
}
BENCHMARK(BM_SearchMusicOnlyNoMatch)->Unit(benchmark::kMillisecond);

void BM_MovieDetail(benchmark::State& state) {
  auto& store = SearchLibrary::shared().store();
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.read().getMovieDetail(1 + (i++ * 7919) % kFilms));
}
BENCHMARK(BM_MovieDetail)->Unit(benchmark::kMicrosecond);

void BM_ShowDetail(benchmark::State& state) {
  auto& store = SearchLibrary::shared().store();
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.read().getShowDetail(1 + (i++ * 7919) % kShows));
}
BENCHMARK(BM_ShowDetail)->Unit(benchmark::kMicrosecond);

void BM_EpisodeDetail(benchmark::State& state) {
  auto& store = SearchLibrary::shared().store();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.read().getEpisodeDetail(1 + (i++ * 7919) % (kShows * kEpisodesPerShow)));
  }
}
BENCHMARK(BM_EpisodeDetail)->Unit(benchmark::kMicrosecond);

void BM_AlbumDetail(benchmark::State& state) {
  auto& store = SearchLibrary::shared().store();
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.read().getAlbumDetail(1 + (i++ * 7919) % kAlbums));
}
BENCHMARK(BM_AlbumDetail)->Unit(benchmark::kMicrosecond);

void BM_ArtistDetail(benchmark::State& state) {
  auto& store = SearchLibrary::shared().store();
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.read().getArtistDetail(1 + (i++ * 7919) % kArtists));
}
BENCHMARK(BM_ArtistDetail)->Unit(benchmark::kMicrosecond);

void BM_MoviesByGenre(benchmark::State& state) {
  auto& store = SearchLibrary::shared().store();
  for (auto _ : state) benchmark::DoNotOptimize(store.read().getMoviesByGenre("Drama"));
}
BENCHMARK(BM_MoviesByGenre)->Unit(benchmark::kMillisecond);

void BM_SongsByGenre(benchmark::State& state) {
  auto& store = SearchLibrary::shared().store();
  for (auto _ : state) benchmark::DoNotOptimize(store.read().getSongsByGenre("Jazz"));
}
BENCHMARK(BM_SongsByGenre)->Unit(benchmark::kMillisecond);

void BM_ArtistsByGenre(benchmark::State& state) {
  auto& store = SearchLibrary::shared().store();
  for (auto _ : state) benchmark::DoNotOptimize(store.read().getArtistsByGenre("Jazz"));
}
BENCHMARK(BM_ArtistsByGenre)->Unit(benchmark::kMillisecond);

void BM_AlbumsByGenre(benchmark::State& state) {
  auto& store = SearchLibrary::shared().store();
  for (auto _ : state) benchmark::DoNotOptimize(store.read().getAlbumsByGenre("Jazz"));
}
BENCHMARK(BM_AlbumsByGenre)->Unit(benchmark::kMillisecond);

void BM_FilterSongsForChannelAllMusic(benchmark::State& state) {
  auto& store = SearchLibrary::shared().store();
  std::size_t found = 0;
  for (auto _ : state) found = store.read().filterSongsForChannel({}, {}, {}, {}, {}).size();
  state.counters["results"] = static_cast<double>(found);
}
BENCHMARK(BM_FilterSongsForChannelAllMusic)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marquelle

BENCHMARK_MAIN();
