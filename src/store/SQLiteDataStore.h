#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/AppLogger.h"
#include "store/CastMemberInfo.h"
#include "store/DataStoreError.h"
#include "store/LibraryRecords.h"

namespace marquelle {

class SQLiteConnection;
class DatabaseMigrator;

// The media library: one SQLite file ("media.db") on one connection. Every operation fails with
// DataStoreError; look-ups of one record return std::nullopt when nothing matches.
//
// Concurrency: one actor. All operations are serialised by `mutex_`, which guards `connection_`
// and `migrator_`; each public operation holds it for its whole statement work (so the last insert
// row id read after an insert is always its own). This is a blocking API: code on an Asio I/O
// thread must reach it through the blocking pool, never call it directly.
//
// How the code is laid out: the object's own operations are in SQLiteDataStore.cpp, every facet
// in SQLiteDataStore+<Facet>.cpp. A facet declares, in its own block below, its public operations
// and, for each of them, a private twin of the same name whose first parameter is `Locked` and
// which expects `mutex_` to be held already. The public operation locks and calls its twin;
// operations made of other operations (and facets of other files) call the twins, so nothing
// locks twice. Operations that the design names with the same base name and different argument
// labels (getGenres(forMovieId:) / getGenres(forShowId:)) take the label as a suffix here:
// getGenresForMovie / getGenresForShow.
class SQLiteDataStore {
 public:
  // Opens (creating when missing) the file at `path`; executes nothing. Throws
  // DataStoreError(connectionFailed).
  explicit SQLiteDataStore(const std::string& path);
  ~SQLiteDataStore();
  SQLiteDataStore(const SQLiteDataStore&) = delete;
  SQLiteDataStore& operator=(const SQLiteDataStore&) = delete;

  // ---- Lifecycle and library-wide queries (SQLiteDataStore.cpp) ----------------------------------
  // Switches foreign keys on and migrates the schema to version 16. Call once, before anything else.
  void initialize();
  bool isEmpty();
  LibraryStats getLibraryStats();

 private:
  // Proof that the caller holds `mutex_`: the first parameter of every unlocked twin.
  struct Locked {};
  static constexpr Locked kLocked{};

  bool isEmpty(Locked);
  LibraryStats getLibraryStats(Locked);

 public:
  // ---- Movies (SQLiteDataStore+Movies.cpp) --------------------------------------------------------
  Movie createMovie(const Movie& movie);
  std::optional<Movie> getMovie(std::int64_t id);
  // Throws invalidData for a record without id; writes the current time into updated_at.
  void updateMovie(const Movie& movie);
  void deleteMovie(std::int64_t id);
  // Title matches as LIKE "%title%"; genres (exact names, any of them) count only when non-empty.
  std::vector<Movie> searchMovies(const std::optional<std::string>& title, std::optional<std::int64_t> year,
                                  const std::optional<std::vector<std::string>>& genres, std::int64_t limit);
  std::optional<Movie> findMovieByTmdbId(const std::string& tmdbId);
  // Title compared with COLLATE NOCASE; without a year only films without a year match.
  std::optional<Movie> findMovieByExactTitleAndYear(const std::string& title, std::optional<std::int64_t> year);
  void updateMovieMetadataVersion(std::int64_t movieId, std::int64_t version);
  // (film id, TMDB id) of films below `currentVersion` that have a TMDB id.
  std::vector<std::pair<std::int64_t, std::string>> getMoviesNeedingMetadataRefresh(std::int64_t currentVersion,
                                                                                     std::int64_t limit);
  std::vector<std::string> getAllMovieTitles();

 private:
  Movie createMovie(Locked, const Movie& movie);
  std::optional<Movie> getMovie(Locked, std::int64_t id);
  void updateMovie(Locked, const Movie& movie);
  void deleteMovie(Locked, std::int64_t id);
  std::vector<Movie> searchMovies(Locked, const std::optional<std::string>& title, std::optional<std::int64_t> year,
                                  const std::optional<std::vector<std::string>>& genres, std::int64_t limit);
  std::optional<Movie> findMovieByTmdbId(Locked, const std::string& tmdbId);
  std::optional<Movie> findMovieByExactTitleAndYear(Locked, const std::string& title,
                                                    std::optional<std::int64_t> year);
  void updateMovieMetadataVersion(Locked, std::int64_t movieId, std::int64_t version);
  std::vector<std::pair<std::int64_t, std::string>> getMoviesNeedingMetadataRefresh(Locked,
                                                                                     std::int64_t currentVersion,
                                                                                     std::int64_t limit);
  std::vector<std::string> getAllMovieTitles(Locked);

  // ---- Shared by every facet ------------------------------------------------------------------------
  // The error path of every operation: logs `failureText` + the cause at error level (attributed to
  // the calling operation) and returns queryFailed with that same text, for the caller to throw.
  DataStoreError queryFailure(std::string_view failureText, const std::exception& cause,
                              std::source_location where = std::source_location::current()) const;

  // Runs `body`; any exception it throws becomes queryFailure(failureText, ...).
  template <typename Body>
  auto guarded(std::string_view failureText, Body&& body,
               std::source_location where = std::source_location::current()) const -> decltype(body()) {
    try {
      return body();
    } catch (const std::exception& e) {
      throw queryFailure(failureText, e, where);
    }
  }

  mutable std::mutex mutex_;
  std::unique_ptr<SQLiteConnection> connection_;  // guarded by mutex_
  std::unique_ptr<DatabaseMigrator> migrator_;    // guarded by mutex_; uses connection_
  AppLogger logger_{"SQLiteDataStore"};
};

}  // namespace marquelle
