// Library store figures: bulk registration of films as the scanner does it (film, genres, cast,
// file and link, each through the store's own operations), the film look-ups of browsing,
// channels and recommendations on a library of 20,000 titles, and a location's rename over them.
//
//   cmake --build build --target bench_store_library && build/bench/store/bench_store_library

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <random>

#include "store/QueryResults.h"
#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"
#include "TemporaryStore.h"

namespace marquelle {
namespace {

// The look-ups wrap their counters with this number and use 1 to 20,000 as row ids, so it must
// equal the number of films that Library inserts.
constexpr int kLibraryTitles = 20000;
// The Library constructor repeats the length of this list as the literal 18, so a genre added or
// removed here needs that number changed too.
const std::vector<std::string> kGenres = {"Action", "Adventure", "Animation", "Comedy", "Crime", "Documentary",
                                          "Drama", "Family", "Fantasy", "History", "Horror", "Music",
                                          "Mystery", "Romance", "Science Fiction", "Thriller", "War", "Western"};
// titleFor divides by the literal 15, which is the length of this list.
const std::vector<std::string> kWords = {"Night", "Harbour", "Lights", "River", "Silent", "Winter", "Golden",
                                         "Shadow", "Last", "Summer", "Glass", "Iron", "Road", "Garden", "Storm"};

// The first word changes with each title and the second with every fifteenth, while the number at
// the end keeps titles unique. For i = 47, 47 % 15 = 2 and 47 / 15 = 3 give "Lights River 47".
std::string titleFor(int i) {
  return fmt::format("{} {} {}", kWords[static_cast<std::size_t>(i) % kWords.size()],
                     kWords[static_cast<std::size_t>(i / 15) % kWords.size()], i);
}

// Every varying field follows from i alone, so a look-up can work out a stored film's title and
// year again without reading it. Film 47 is from 1997, has the tmdbId "100047" and runs 137
// minutes. The id stays unset, as the row does not exist yet.
Movie filmFor(int i) {
  Movie movie;
  movie.title = titleFor(i);
  movie.year = 1950 + i % 75;
  movie.tmdbId = std::to_string(100000 + i);
  movie.rating = MovieRating::pg13;
  movie.overview = "A story of the sea and the people who keep its lights.";
  movie.voteAverage = 6.5;
  movie.runtimeMinutes = 90 + i % 60;
  movie.createdAt = movie.updatedAt = timestampNow();
  return movie;
}

// The five names are 131 apart modulo 4000, so no film has the same actor twice. Film 600 starts
// at 4200 % 4000 = 200 and gets actors 200, 331, 462, 593 and 724.
std::vector<CastMemberInfo> castFor(int i) {
  std::vector<CastMemberInfo> cast;
  for (int k = 0; k < 5; ++k) {
    CastMemberInfo member;
    member.name = fmt::format("Actor {}", (i * 7 + k * 131) % 4000);
    member.character = fmt::format("Role {}", k);
    member.order = k;
    cast.push_back(std::move(member));
  }
  return cast;
}

// The files spread over 100 folders below one root: film 250 is at /Movies/50/Glass Harbour
// 250.mkv. The rename benchmark moves that root by its name, "Movies".
MediaFile fileFor(int i) {
  MediaFile file;
  file.path = fmt::format("/Movies/{}/{}.mkv", i % 100, titleFor(i));
  file.durationSeconds = 5400.0 + i;
  file.fileSizeBytes = 4'000'000'000LL + i;
  file.fileModificationDate = timestampNow();
  file.createdAt = file.updatedAt = timestampNow();
  return file;
}

// Registers one film the way the scanner does: five store operations and a cast transaction.
void registerFilm(SQLiteDataStore& store, int i) {
  const Movie movie = store.write().createMovie(filmFor(i));
  // The two genres always differ: their positions are 4i + 3 apart, an odd number, which is never
  // a multiple of 18. Film 15 gets Thriller (15) and Drama (78 % 18 = 6).
  store.write().linkGenresToMovie(*movie.id, {kGenres[static_cast<std::size_t>(i) % kGenres.size()],
                                              kGenres[static_cast<std::size_t>(i * 5 + 3) % kGenres.size()]});
  store.write().linkPeopleToMovie(*movie.id, castFor(i), "cast");
  const MediaFile file = store.write().createOrGetFile(fileFor(i));
  // The link comes last because it needs the ids that the store gave to both the film and the
  // file.
  store.write().linkMovieToFile(*movie.id, *file.id);
}

// The library runs this function afresh with growing iteration counts, and each run makes its own
// store, so i can start at 0 again. Within a run the tables grow, so later films are written into
// a fuller store.
void BM_RegisterFilmWithGenresCastAndFile(benchmark::State& state) {
  bench::TemporaryStore temporary;
  SQLiteDataStore& store = temporary.store();
  int i = 0;
  for (auto _ : state) registerFilm(store, i++);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("films");
}
BENCHMARK(BM_RegisterFilmWithGenresCastAndFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A library of 20,000 films with genres, cast and a file each, built once. The rows are written
// in one transaction on a side connection so that building takes seconds; the look-ups then go
// through the store.
class Library {
 public:
  // The first call builds the library and later calls return the same one. Callers fetch it before
  // their timed loop, which keeps the building out of the figures.
  static Library& shared() {
    static Library library;
    return library;
  }
  SQLiteDataStore& store() { return store_.store(); }
  // Steps through the ids by 37, which shares no factor with 20,000, so ids repeat only after
  // 20,000 of them. A count of 500 gives 1, 38, 75 and so on up to 18,464. It relies on the films
  // having the ids 1 to 20,000.
  std::vector<std::int64_t> sampleIds(std::size_t count) const {
    std::vector<std::int64_t> ids;
    for (std::size_t k = 0; k < count; ++k) ids.push_back(static_cast<std::int64_t>(1 + (k * 37) % kLibraryTitles));
    return ids;
  }

 private:
  // store_ is already constructed when this body runs, and its tables must exist by then, as none
  // are created here. Genre and person ids are computed, not read back, so both tables must also
  // start empty.
  Library() {
    SQLiteConnection side(store_.path().string());
    side.execute("BEGIN");
    // Inserted in list order, so kGenres[g] gets the id g + 1; the links below count on it.
    for (std::size_t g = 0; g < kGenres.size(); ++g) {
      SQLiteStatement genre(side, "INSERT INTO genres (name) VALUES (?)");
      genre.bindAll(kGenres[g]);
      genre.run();
    }
    // Likewise "Actor p" gets the id p + 1. The 4000 matches the modulus in castFor.
    for (int p = 0; p < 4000; ++p) {
      SQLiteStatement person(side, "INSERT INTO people (name) VALUES (?)");
      person.bindAll(fmt::format("Actor {}", p));
      person.run();
    }
    for (int i = 0; i < kLibraryTitles; ++i) {
      const Movie m = filmFor(i);
      SQLiteStatement movie(side,
                            "INSERT INTO movies (title, year, tmdb_id, rating, overview, vote_average, "
                            "runtime_minutes, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
      // The rating is bound as text because these rows bypass the store's own operations, and
      // m.rating is an enumerator.
      movie.bindAll(m.title, m.year, m.tmdbId, "PG-13", m.overview, m.voteAverage, m.runtimeMinutes, m.createdAt,
                    m.updatedAt);
      movie.run();
      // Read at once, since each later insert on this connection can change the last row id.
      const auto movieId = side.lastInsertRowId();
      for (int g : {i % 18, (i * 5 + 3) % 18}) {
        SQLiteStatement link(side, "INSERT OR IGNORE INTO movie_genres (movie_id, genre_id) VALUES (?, ?)");
        link.bindAll(movieId, g + 1);
        link.run();
      }
      for (int k = 0; k < 5; ++k) {
        SQLiteStatement cast(side,
                             "INSERT OR REPLACE INTO movie_people (movie_id, person_id, role, character_name, "
                             "cast_order) VALUES (?, ?, 'cast', ?, ?)");
        // This is castFor's formula plus one, turning an actor's number into the row id of the
        // same actor.
        cast.bindAll(movieId, 1 + (i * 7 + k * 131) % 4000, fmt::format("Role {}", k), k);
        cast.run();
      }
      const MediaFile f = fileFor(i);
      SQLiteStatement file(side,
                           "INSERT INTO files (path, duration_seconds, file_size_bytes, file_modification_date, "
                           "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)");
      file.bindAll(f.path, f.durationSeconds, f.fileSizeBytes, f.fileModificationDate, f.createdAt, f.updatedAt);
      file.run();
      SQLiteStatement link(side, "INSERT INTO movie_files (movie_id, file_id) VALUES (?, ?)");
      // The last inserted row is still the file here, so this pairs the film with its own file.
      link.bindAll(movieId, side.lastInsertRowId());
      link.run();
    }
    // Until the commit, the store's own connection cannot see these rows.
    side.execute("COMMIT");
    // Gathers the table statistics that SQLite's planner uses to choose indexes; run after the
    // inserts, it sees the full tables.
    side.execute("ANALYZE");
  }

  bench::TemporaryStore store_;
};

// "Harbour" is the first word of 1,334 titles, far more than the limit of 100. The counter shows
// how many rows came back, so a search that suddenly finds nothing does not pass for a fast one.
void BM_SearchMoviesByTitle(benchmark::State& state) {
  auto& store = Library::shared().store();
  std::size_t found = 0;
  for (auto _ : state)
    found = store.read().searchMovies(std::string("harbour"), std::nullopt, std::nullopt, 100).size();
  state.counters["results"] = static_cast<double>(found);
}
BENCHMARK(BM_SearchMoviesByTitle)->Unit(benchmark::kMicrosecond);

void BM_SearchMoviesByTitleAndYear(benchmark::State& state) {
  auto& store = Library::shared().store();
  std::size_t found = 0;
  // Films of 1951 have i % 75 = 1, hence also i % 15 = 1, so all 267 of them begin with "Harbour"
  // and the year removes no more than the title allows.
  for (auto _ : state) found = store.read().searchMovies(std::string("harbour"), 1951, std::nullopt, 100).size();
  state.counters["results"] = static_cast<double>(found);
}
BENCHMARK(BM_SearchMoviesByTitleAndYear)->Unit(benchmark::kMicrosecond);

void BM_SearchMoviesByGenres(benchmark::State& state) {
  auto& store = Library::shared().store();
  std::size_t found = 0;
  const std::vector<std::string> genres{"Drama", "Thriller"};
  // Films with i % 18 equal to 6 or 15 have both genres and no other film has either, so matching
  // any or all of them gives the same 2,222 films, well below the limit.
  for (auto _ : state) found = store.read().searchMovies(std::nullopt, std::nullopt, genres, 10000).size();
  state.counters["results"] = static_cast<double>(found);
}
BENCHMARK(BM_SearchMoviesByGenres)->Unit(benchmark::kMillisecond);

void BM_AllMoviesForCandidatePool(benchmark::State& state) {
  auto& store = Library::shared().store();
  std::size_t found = 0;
  // The limit lies above the library's size, so the time includes building a result for all 20,000
  // films.
  for (auto _ : state) found = store.read().searchMovies(std::nullopt, std::nullopt, std::nullopt, 100000).size();
  state.counters["results"] = static_cast<double>(found);
}
BENCHMARK(BM_AllMoviesForCandidatePool)->Unit(benchmark::kMillisecond);

void BM_FindMovieByExactTitleAndYear(benchmark::State& state) {
  auto& store = Library::shared().store();
  int i = 0;
  for (auto _ : state) {
    // The step of 7919 shares no factor with 20,000, so the first 20,000 iterations each pick a
    // different film, scattered over the table. For i = 3, n is 3757 and the year 1957.
    const int n = (i++ * 7919) % kLibraryTitles;
    benchmark::DoNotOptimize(store.read().findMovieByExactTitleAndYear(titleFor(n), 1950 + n % 75));
  }
}
BENCHMARK(BM_FindMovieByExactTitleAndYear)->Unit(benchmark::kMicrosecond);

void BM_GetFileByPath(benchmark::State& state) {
  auto& store = Library::shared().store();
  int i = 0;
  // The path is found only while the root is called "Movies". Building the whole MediaFile,
  // timestamps included, is part of the measured time.
  for (auto _ : state) benchmark::DoNotOptimize(store.read().getFile(fileFor((i++ * 7919) % kLibraryTitles).path));
}
BENCHMARK(BM_GetFileByPath)->Unit(benchmark::kMicrosecond);

void BM_BatchGenresPeopleThumbnailsFor500(benchmark::State& state) {
  auto& library = Library::shared();
  const auto ids = library.sampleIds(500);
  for (auto _ : state) {
    benchmark::DoNotOptimize(library.store().read().getGenresBatchForMovies(ids));
    benchmark::DoNotOptimize(library.store().read().getPeopleBatchForMovies(ids, "cast"));
    // The library's constructor writes no thumbnails, so this call measures a batch look-up
    // without matching rows.
    benchmark::DoNotOptimize(library.store().read().getPrimaryThumbnailPathBatchForMovies(ids));
  }
}
BENCHMARK(BM_BatchGenresPeopleThumbnailsFor500)->Unit(benchmark::kMillisecond);

// The client's library search over every field (title, overview, genre, actor, year).
void BM_SearchLibraryAllFields(benchmark::State& state, const char* query) {
  auto& store = Library::shared().store();
  std::size_t found = 0;
  for (auto _ : state) {
    const auto results = store.read().searchLibrary(query, search_field::kAll, 50);
    found = results.movies.size() + results.shows.size() + results.genres.size() + results.actors.size();
  }
  state.counters["results"] = static_cast<double>(found);
}
BENCHMARK_CAPTURE(BM_SearchLibraryAllFields, title_word, "harbour")->Unit(benchmark::kMillisecond);
// Besides the films of that year, the text also occurs in titles whose number contains it, such as
// film 1987 or 11987.
BENCHMARK_CAPTURE(BM_SearchLibraryAllFields, year, "1987")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchLibraryAllFields, actor, "Actor 1234")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchLibraryAllFields, no_match, "zebra crossing")->Unit(benchmark::kMillisecond);

void BM_MovieDetailPieces(benchmark::State& state) {
  // What a film's detail view reads: the film, its files, genres and cast.
  auto& store = Library::shared().store();
  int i = 0;
  for (auto _ : state) {
    // Row ids start at 1, hence the added one: the iterations read the films 1, 7920, 15839 and so
    // on.
    const auto id = static_cast<std::int64_t>(1 + (i++ * 7919) % kLibraryTitles);
    benchmark::DoNotOptimize(store.read().getMovie(id));
    benchmark::DoNotOptimize(store.read().getFilesForMovie(id));
    benchmark::DoNotOptimize(store.read().getGenresForMovie(id));
    benchmark::DoNotOptimize(store.read().getCastMembersForMovie(id, "cast"));
  }
}
BENCHMARK(BM_MovieDetailPieces)->Unit(benchmark::kMicrosecond);

// A location's new name over 20,000 film files (each linked to its film with genres and cast): the
// library's records move to the new root in one change. One move there and one back per
// iteration, so the shared library ends as it began; compare one film's registration above.
void BM_RenameLocationOf20000Files(benchmark::State& state) {
  SQLiteDataStore& store = Library::shared().store();
  for (auto _ : state) {
    store.write().moveVirtualRoots({{"Movies", "Films"}});
    store.write().moveVirtualRoots({{"Films", "Movies"}});
  }
  // Both renames count, so one iteration stands for 40,000 moved files.
  state.SetItemsProcessed(state.iterations() * 2 * kLibraryTitles);
  state.SetLabel("files moved, two renames per iteration");
}
BENCHMARK(BM_RenameLocationOf20000Files)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marquelle

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
