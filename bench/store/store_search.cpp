// Library search and detail views on a generated library of 20,000 titles (15,000 films, 5,000
// shows with 10 episodes each) and 50,000 songs (2,000 artists, 5,000 albums), every title and
// song with a file, genres and (for titles) a cast. The search is what the library search request
// does: searchLibrary over all five fields with a limit of 50, then searchMusic with a limit of 50.
//
//   cmake --build build --target bench_store_search && build/bench/store/bench_store_search

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>

#include "platform/AppPaths.h"
#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

constexpr int kFilms = 15000;
constexpr int kShows = 5000;
constexpr int kEpisodesPerShow = 10;
constexpr int kArtists = 2000;
constexpr int kAlbums = 5000;
constexpr int kSongs = 50000;
constexpr int kPeople = 4000;
constexpr std::int64_t kSearchLimit = 50;

const std::vector<std::string> kGenres = {"Action", "Adventure", "Animation", "Comedy", "Crime", "Documentary",
                                          "Drama", "Family", "Fantasy", "History", "Horror", "Music",
                                          "Mystery", "Romance", "Science Fiction", "Thriller", "War", "Western",
                                          "Rock", "Jazz", "Ambient", "Folk", "Electronic", "Classical"};
const std::vector<std::string> kWords = {"Night", "Harbour", "Lights", "River", "Silent", "Winter", "Golden",
                                         "Shadow", "Last", "Summer", "Glass", "Iron", "Road", "Garden", "Storm",
                                         "Paper", "Velvet", "Signal", "Orchard", "Comet"};

std::string word(int i) { return kWords[static_cast<std::size_t>(i) % kWords.size()]; }
std::string phrase(int i) { return fmt::format("{} {} {}", word(i), word(i / 20 + 3), i); }
std::string overviewFor(int i) {
  return fmt::format("A story of the {} and the people who keep its {}; told over one long {}.", word(i * 3),
                     word(i * 7 + 1), word(i * 11 + 2));
}

class SearchLibrary {
 public:
  static SearchLibrary& shared() {
    static SearchLibrary library;
    return library;
  }
  SQLiteDataStore& store() { return *store_; }

 private:
  SearchLibrary() {
    home_ = std::make_unique<testing::TempHome>();
    const auto path = AppPaths::ensureDirectory(AppPaths::applicationSupportDirectory()) / "media.db";
    store_ = std::make_unique<SQLiteDataStore>(path.string());
    store_->initialize();
    // Written on a side connection in one transaction so that building takes seconds.
    SQLiteConnection side(path.string());
    side.execute("BEGIN");
    const auto now = timestampNow();
    auto run = [&](std::string_view sql, const auto&... values) {
      SQLiteStatement statement(side, sql);
      statement.bindAll(values...);
      statement.run();
      return side.lastInsertRowId();
    };
    auto addFile = [&](const std::string& filePath, double duration) {
      return run("INSERT INTO files (path, duration_seconds, file_size_bytes, created_at, updated_at) "
                 "VALUES (?, ?, ?, ?, ?)",
                 filePath, duration, std::int64_t{1'000'000}, now, now);
    };
    for (const auto& genre : kGenres) run("INSERT INTO genres (name) VALUES (?)", genre);
    for (int p = 0; p < kPeople; ++p) {
      run("INSERT INTO people (name, photo_url) VALUES (?, ?)", fmt::format("{} Actor {}", word(p), p),
          fmt::format("https://img/{}.jpg", p));
    }
    const auto genreCount = static_cast<std::int64_t>(kGenres.size());

    for (int i = 0; i < kFilms; ++i) {
      const auto id = run("INSERT INTO movies (title, year, overview, rating, created_at, updated_at) "
                          "VALUES (?, ?, ?, 'PG', ?, ?)",
                          phrase(i), std::int64_t{1930 + i % 95}, overviewFor(i), now, now);
      run("INSERT OR IGNORE INTO movie_genres (movie_id, genre_id) VALUES (?, ?)", id, 1 + i % 18);
      run("INSERT OR IGNORE INTO movie_genres (movie_id, genre_id) VALUES (?, ?)", id, 1 + (i * 5 + 3) % 18);
      for (int k = 0; k < 5; ++k) {
        run("INSERT OR IGNORE INTO movie_people (movie_id, person_id, role, character_name, cast_order) "
            "VALUES (?, ?, 'cast', ?, ?)",
            id, std::int64_t{1 + (i * 7 + k * 131) % kPeople}, fmt::format("Role {}", k), std::int64_t{k});
      }
      run("INSERT INTO movie_files (movie_id, file_id) VALUES (?, ?)", id,
          addFile(fmt::format("/Movies/{}/{}.mkv", i % 100, phrase(i)), 5400.0));
    }

    for (int i = 0; i < kShows; ++i) {
      const auto id = run("INSERT INTO shows (title, overview, rating, created_at, updated_at) "
                          "VALUES (?, ?, 'TV-14', ?, ?)",
                          fmt::format("{} Show", phrase(i + 50000)), overviewFor(i + 50000), now, now);
      run("INSERT OR IGNORE INTO show_genres (show_id, genre_id) VALUES (?, ?)", id, 1 + i % 18);
      for (int k = 0; k < 4; ++k) {
        run("INSERT OR IGNORE INTO show_people (show_id, person_id, role, cast_order) VALUES (?, ?, 'cast', ?)", id,
            std::int64_t{1 + (i * 11 + k * 97) % kPeople}, std::int64_t{k});
      }
      for (int e = 0; e < kEpisodesPerShow; ++e) {
        const int season = 1 + e / 5;
        const auto episodeId =
            run("INSERT INTO episodes (show_id, season_number, episode_number, title, duration_seconds, overview, "
                "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                id, std::int64_t{season}, std::int64_t{1 + e % 5}, fmt::format("Episode {}", e), 1500.0,
                overviewFor(i * kEpisodesPerShow + e + 70000), now, now);
        run("INSERT INTO episode_files (episode_id, file_id) VALUES (?, ?)", episodeId,
            addFile(fmt::format("/Shows/{}/S{:02}E{:02}.mkv", i, season, 1 + e % 5), 1500.0));
      }
    }

    for (int a = 0; a < kArtists; ++a) {
      run("INSERT INTO artists (name, created_at, updated_at) VALUES (?, ?, ?)", fmt::format("{} Band {}", word(a), a),
          now, now);
    }
    for (int b = 0; b < kAlbums; ++b) {
      run("INSERT INTO albums (title, artist_id, year, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
          fmt::format("{} Record {}", word(b * 3), b), std::int64_t{1 + b % kArtists}, std::int64_t{1960 + b % 60},
          now, now);
    }
    for (int s = 0; s < kSongs; ++s) {
      const std::int64_t album = 1 + s % kAlbums;
      const auto id = run("INSERT INTO songs (title, album_id, artist_id, track_number, disc_number, "
                          "duration_seconds, created_at, updated_at) VALUES (?, ?, ?, ?, 1, ?, ?, ?)",
                          fmt::format("{} Song {}", word(s * 7), s), album, 1 + (album - 1) % kArtists,
                          std::int64_t{1 + s / kAlbums}, 180.0 + s % 120, now, now);
      run("INSERT OR IGNORE INTO song_genres (song_id, genre_id) VALUES (?, ?)", id, 19 + s % (genreCount - 18));
      run("INSERT INTO song_files (song_id, file_id) VALUES (?, ?)", id,
          addFile(fmt::format("/Music/{}/{}.flac", album, s), 200.0));
    }
    side.execute("COMMIT");
    // No ANALYZE: the store never runs it, so the planner works here as on a user's library.
  }

  std::unique_ptr<testing::TempHome> home_;
  std::unique_ptr<SQLiteDataStore> store_;
};

// The library search request: all five fields, then music.
void searchAsTheHandlerDoes(benchmark::State& state, const std::string& query) {
  auto& store = SearchLibrary::shared().store();
  std::size_t found = 0;
  for (auto _ : state) {
    const auto library = store.searchLibrary(query, search_field::kAll, kSearchLimit);
    const auto music = store.searchMusic(query, kSearchLimit);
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
  for (auto _ : state) benchmark::DoNotOptimize(store.searchLibrary("zqxv", search_field::kAll, kSearchLimit));
}
BENCHMARK(BM_SearchLibraryOnlyNoMatch)->Unit(benchmark::kMillisecond);

void BM_SearchMusicOnlyNoMatch(benchmark::State& state) {
  auto& store = SearchLibrary::shared().store();
  for (auto _ : state) benchmark::DoNotOptimize(store.searchMusic("zqxv", kSearchLimit));
}
BENCHMARK(BM_SearchMusicOnlyNoMatch)->Unit(benchmark::kMillisecond);

void BM_MovieDetail(benchmark::State& state) {
  auto& store = SearchLibrary::shared().store();
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.getMovieDetail(1 + (i++ * 7919) % kFilms));
}
BENCHMARK(BM_MovieDetail)->Unit(benchmark::kMicrosecond);

void BM_ShowDetail(benchmark::State& state) {
  auto& store = SearchLibrary::shared().store();
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.getShowDetail(1 + (i++ * 7919) % kShows));
}
BENCHMARK(BM_ShowDetail)->Unit(benchmark::kMicrosecond);

void BM_EpisodeDetail(benchmark::State& state) {
  auto& store = SearchLibrary::shared().store();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.getEpisodeDetail(1 + (i++ * 7919) % (kShows * kEpisodesPerShow)));
  }
}
BENCHMARK(BM_EpisodeDetail)->Unit(benchmark::kMicrosecond);

void BM_AlbumDetail(benchmark::State& state) {
  auto& store = SearchLibrary::shared().store();
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.getAlbumDetail(1 + (i++ * 7919) % kAlbums));
}
BENCHMARK(BM_AlbumDetail)->Unit(benchmark::kMicrosecond);

void BM_ArtistDetail(benchmark::State& state) {
  auto& store = SearchLibrary::shared().store();
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.getArtistDetail(1 + (i++ * 7919) % kArtists));
}
BENCHMARK(BM_ArtistDetail)->Unit(benchmark::kMicrosecond);

void BM_MoviesByGenre(benchmark::State& state) {
  auto& store = SearchLibrary::shared().store();
  for (auto _ : state) benchmark::DoNotOptimize(store.getMoviesByGenre("Drama"));
}
BENCHMARK(BM_MoviesByGenre)->Unit(benchmark::kMillisecond);

void BM_SongsByGenre(benchmark::State& state) {
  auto& store = SearchLibrary::shared().store();
  for (auto _ : state) benchmark::DoNotOptimize(store.getSongsByGenre("Jazz"));
}
BENCHMARK(BM_SongsByGenre)->Unit(benchmark::kMillisecond);

void BM_FilterSongsForChannelAllMusic(benchmark::State& state) {
  auto& store = SearchLibrary::shared().store();
  std::size_t found = 0;
  for (auto _ : state) found = store.filterSongsForChannel({}, {}, {}, {}, {}).size();
  state.counters["results"] = static_cast<double>(found);
}
BENCHMARK(BM_FilterSongsForChannelAllMusic)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marquelle

BENCHMARK_MAIN();
