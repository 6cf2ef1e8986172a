// Recommendations over a generated library of 10,000 films (the most a pool holds), each with two
// genres, eight keywords from the mood lists and others, a cast of ten and a 384-dimension
// embedding:
//   - ByFeelStart: what a by-feel session request does (load the pool without cast and
//     embeddings, the time and mood filters, the first split and its pair);
//   - NextRound: one further split of the whole pool (the costliest round);
//   - SimilarTo: the similar-title ranking of one seed against the whole library.
//
//   cmake --build build --target bench_recommendations && build/bench/recommendations/bench_recommendations

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>

#include "recommendations/RecommendationEngine.h"
#include "store/EmbeddingCodec.h"
#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"
#include "TemporaryStore.h"

namespace marquelle {
namespace {

constexpr int kFilms = 10000;
// Cast ids wrap at this count. The ten cast members of a film lie 17 ids apart, a span of 153, so
// they are ten different people.
constexpr int kPeople = 3000;
constexpr int kDimensions = 384;

// The link loops in the constructor work out genre and keyword ids from list sizes, as 1 to 12 and
// 1 to 24, instead of looking names up. That holds while these names become the first rows of
// their tables, so nothing may be inserted ahead of them.
const std::vector<std::string> kGenres = {"Action", "Comedy", "Crime", "Drama", "Family", "Horror",
                                          "Mystery", "Romance", "Science Fiction", "Thriller", "War", "Western"};
const std::vector<std::string> kKeywords = {"heist", "comedy", "family", "murder", "dystopia", "love",
                                            "spy", "noir", "friendship", "war", "satire", "revenge",
                                            "robot", "island", "train", "winter", "desert", "ship",
                                            "journalist", "detective", "wedding", "school", "music", "space"};

// Fills one temporary database through a connection of its own with plain SQL, then hands out the
// store that reads it. All values come from the film's index by modular arithmetic, so every run
// measures the same data.
class Library {
 public:
  // The function-local static is built at the first call. Each benchmark calls this before its
  // timing loop, so filling the library is not counted.
  static Library& shared() {
    static Library library;
    return library;
  }
  SQLiteDataStore& store() { return store_.store(); }

 private:
  Library() {
    SQLiteConnection side(store_.path().string());
    // One transaction spans about 220,000 film rows and links (22 for each film); without it
    // SQLite would commit every insert separately.
    side.execute("BEGIN");
    // The returned row id means something only after an insert that added a row; the OR IGNORE
    // callers discard it.
    auto run = [&](std::string_view sql, const auto&... values) {
      SQLiteStatement statement(side, sql);
      statement.bindAll(values...);
      statement.run();
      return side.lastInsertRowId();
    };
    const auto now = timestampNow();
    for (const auto& genre : kGenres) run("INSERT INTO genres (name) VALUES (?)", genre);
    for (const auto& keyword : kKeywords) run("INSERT INTO keywords (name) VALUES (?)", keyword);
    for (int p = 0; p < kPeople; ++p) run("INSERT INTO people (name) VALUES (?)", fmt::format("Actor {}", p));
    std::vector<double> embedding(kDimensions);
    for (int i = 0; i < kFilms; ++i) {
      // Film 250, for example, gets year 1990 (250 % 95 is 60), rating PG-13, vote 5.0 and a
      // runtime of 130 minutes.
      const auto id = run(
          "INSERT INTO movies (title, year, rating, overview, vote_average, runtime_minutes, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          fmt::format("Film {}", i), std::int64_t{1930 + i % 95}, std::string(i % 3 ? "PG-13" : "R"),
          fmt::format("The story of film {}, told at some length so that the snippet has work to do.", i),
          (i % 100) / 10.0, std::int64_t{80 + i % 100}, now, now);
      // Film 1 gets genres 8 and 1, Romance and Action. An offset of 5 in a list of 12 keeps the
      // two distinct.
      for (int g = 0; g < 2; ++g) {
        run("INSERT OR IGNORE INTO movie_genres (movie_id, genre_id) VALUES (?, ?)", id,
            std::int64_t{1 + (i * 7 + g * 5) % static_cast<int>(kGenres.size())});
      }
      // Steps of 3 reach at most 21, below the list's 24, so a film's eight keywords never
      // coincide. Shortening the list could make some collide, and OR IGNORE would silently drop
      // them.
      for (int k = 0; k < 8; ++k) {
        run("INSERT OR IGNORE INTO movie_keywords (movie_id, keyword_id) VALUES (?, ?)", id,
            std::int64_t{1 + (i * 13 + k * 3) % static_cast<int>(kKeywords.size())});
      }
      for (int c = 0; c < 10; ++c) {
        run("INSERT OR IGNORE INTO movie_people (movie_id, person_id, role, cast_order) VALUES (?, ?, 'cast', ?)", id,
            std::int64_t{1 + (i * 31 + c * 17) % kPeople}, std::int64_t{c});
      }
      // Every element is overwritten, so the vector can be reused between films. Values run from 0
      // to 100/101 and the pattern repeats every 101 films: Film 0 and Film 101 have equal
      // embeddings.
      for (int d = 0; d < kDimensions; ++d) embedding[static_cast<std::size_t>(d)] = ((i * 31 + d * 17) % 101) / 101.0;
      run("INSERT INTO media_embeddings (media_type, media_id, embedding, created_at) VALUES ('movie', ?, ?, ?)", id,
          encodeEmbedding(embedding), now);
    }
    // The store's own connection sees the rows only once this commit is done.
    side.execute("COMMIT");
  }

  // As a member it is constructed before the constructor body runs, which needs its path.
  bench::TemporaryStore store_;
};

void ByFeelStart(benchmark::State& state) {
  auto& store = Library::shared().store();
  RecommendationEngine engine;
  // The filters and the session consume the pool by move, so each iteration has to load a new one.
  for (auto _ : state) {
    auto pool = engine.loadMovieCandidates(store, std::nullopt);
    pool = RecommendationEngine::filterByTimeCommitment(std::move(pool), TIME_COMMITMENT_ANY,
                                                        RECOMMENDATION_MEDIA_TYPE_MOVIES);
    pool = RecommendationEngine::filterByMood(std::move(pool), MOOD_TYPE_INTENSE_GRIPPING);
    auto session = engine.makeSession(RECOMMENDATION_MEDIA_TYPE_MOVIES, std::move(pool), "bench");
    benchmark::DoNotOptimize(engine.computeNextSplit(session));
  }
}
BENCHMARK(ByFeelStart)->Unit(benchmark::kMillisecond);

// Loading the pool and making the session stay outside the timing. No filter is applied and no
// answer is given between iterations, so the split is asked of the full pool.
void NextRound(benchmark::State& state) {
  auto& store = Library::shared().store();
  RecommendationEngine engine;
  auto session = engine.makeSession(RECOMMENDATION_MEDIA_TYPE_MOVIES, engine.loadMovieCandidates(store, std::nullopt),
                                    "bench");
  for (auto _ : state) benchmark::DoNotOptimize(engine.computeNextSplit(session));
}
BENCHMARK(NextRound)->Unit(benchmark::kMillisecond);

// The seed is a row id, not a film index: with ids starting at 1, 42 is Film 41.
void SimilarTo(benchmark::State& state) {
  auto& store = Library::shared().store();
  RecommendationEngine engine;
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.computeSimilarTo(42, RECOMMENDATION_MEDIA_TYPE_MOVIES, store));
  }
}
BENCHMARK(SimilarTo)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marquelle

BENCHMARK_MAIN();
