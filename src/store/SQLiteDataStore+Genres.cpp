#include <fmt/format.h>

#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"

namespace marquelle {


std::int64_t SQLiteDataStore::getOrCreateGenre(const std::string& name) {
  std::lock_guard lock(mutex_);
  return getOrCreateGenre(kLocked, name);
}

std::int64_t SQLiteDataStore::getOrCreateGenre(Locked, const std::string& name) {
  std::optional<std::int64_t> createdId;
  const std::int64_t id = guarded("Failed to get or create genre: ", [&]() -> std::int64_t {
    {
      SQLiteStatement select(*connection_, "SELECT id FROM genres WHERE name = ?");
      select.bindAll(name);
      if (select.step()) {
        if (const auto found = select.integerColumn(0)) return *found;
      }
    }
    // Look-up and insert run under one lock, so the plain insert never meets the same name.
    SQLiteStatement insert(*connection_, "INSERT INTO genres (name) VALUES (?)");
    insert.bindAll(name);
    insert.run();
    createdId = connection_->lastInsertRowId();
    return *createdId;
  });
  if (createdId) logger_.debug(fmt::format("Created genre: {} (id: {})", name, id));
  return id;
}

void SQLiteDataStore::linkGenres(Locked, std::string_view linkSql, std::string_view noun,
                                 std::string_view failureText, std::int64_t titleId,
                                 const std::vector<std::string>& genreNames) {
  for (const auto& name : genreNames) {
    if (name.empty()) continue;
    guarded(failureText, [&] {
      const std::int64_t genreId = getOrCreateGenre(kLocked, name);
      SQLiteStatement link(*connection_, linkSql);
      link.bindAll(titleId, genreId);
      link.run();
    });
  }
  logger_.debug(fmt::format("Linked {} genre(s) to {} {}", genreNames.size(), noun, titleId));
}

void SQLiteDataStore::linkGenresToMovie(std::int64_t movieId, const std::vector<std::string>& genreNames) {
  std::lock_guard lock(mutex_);
  linkGenresToMovie(kLocked, movieId, genreNames);
}

void SQLiteDataStore::linkGenresToMovie(Locked, std::int64_t movieId, const std::vector<std::string>& genreNames) {
  linkGenres(kLocked, "INSERT OR IGNORE INTO movie_genres (movie_id, genre_id) VALUES (?, ?)", "movie",
             "Failed to link genres to movie: ", movieId, genreNames);
}

void SQLiteDataStore::linkGenresToShow(std::int64_t showId, const std::vector<std::string>& genreNames) {
  std::lock_guard lock(mutex_);
  linkGenresToShow(kLocked, showId, genreNames);
}

void SQLiteDataStore::linkGenresToShow(Locked, std::int64_t showId, const std::vector<std::string>& genreNames) {
  linkGenres(kLocked, "INSERT OR IGNORE INTO show_genres (show_id, genre_id) VALUES (?, ?)", "show",
             "Failed to link genres to show: ", showId, genreNames);
}

void SQLiteDataStore::linkGenresToSong(std::int64_t songId, const std::vector<std::string>& genreNames) {
  std::lock_guard lock(mutex_);
  linkGenresToSong(kLocked, songId, genreNames);
}

void SQLiteDataStore::linkGenresToSong(Locked, std::int64_t songId, const std::vector<std::string>& genreNames) {
  linkGenres(kLocked, "INSERT OR IGNORE INTO song_genres (song_id, genre_id) VALUES (?, ?)", "song",
             "Failed to link genres to song: ", songId, genreNames);
}

std::vector<std::string> SQLiteDataStore::getGenresForMovie(std::int64_t movieId) {
  std::lock_guard lock(mutex_);
  return getGenresForMovie(kLocked, movieId);
}

std::vector<std::string> SQLiteDataStore::getGenresForMovie(Locked, std::int64_t movieId) {
  return guarded("Failed to get genres for movie: ", [&] {
    SQLiteStatement statement(*connection_,
                              "SELECT g.name\nFROM genres g\nINNER JOIN movie_genres mg ON g.id = mg.genre_id\n"
                              "WHERE mg.movie_id = ?\nORDER BY g.name");
    statement.bindAll(movieId);
    return readTexts(statement);
  });
}

std::vector<std::string> SQLiteDataStore::getGenresForShow(std::int64_t showId) {
  std::lock_guard lock(mutex_);
  return getGenresForShow(kLocked, showId);
}

std::vector<std::string> SQLiteDataStore::getGenresForShow(Locked, std::int64_t showId) {
  return guarded("Failed to get genres for show: ", [&] {
    SQLiteStatement statement(*connection_,
                              "SELECT g.name\nFROM genres g\nINNER JOIN show_genres sg ON g.id = sg.genre_id\n"
                              "WHERE sg.show_id = ?\nORDER BY g.name");
    statement.bindAll(showId);
    return readTexts(statement);
  });
}

void SQLiteDataStore::deleteMovieGenres(std::int64_t movieId) {
  std::lock_guard lock(mutex_);
  deleteMovieGenres(kLocked, movieId);
}

void SQLiteDataStore::deleteMovieGenres(Locked, std::int64_t movieId) {
  guarded("Failed to delete movie genres: ", [&] {
    SQLiteStatement statement(*connection_, "DELETE FROM movie_genres WHERE movie_id = ?");
    statement.bindAll(movieId);
    statement.run();
  });
  logger_.info(fmt::format("Deleted genres for movie {}", movieId));
}

void SQLiteDataStore::deleteShowGenres(std::int64_t showId) {
  std::lock_guard lock(mutex_);
  deleteShowGenres(kLocked, showId);
}

void SQLiteDataStore::deleteShowGenres(Locked, std::int64_t showId) {
  guarded("Failed to delete show genres: ", [&] {
    SQLiteStatement statement(*connection_, "DELETE FROM show_genres WHERE show_id = ?");
    statement.bindAll(showId);
    statement.run();
  });
  logger_.info(fmt::format("Deleted genres for show {}", showId));
}

std::vector<std::string> SQLiteDataStore::getMovieGenres() {
  std::lock_guard lock(mutex_);
  return getMovieGenres(kLocked);
}

std::vector<std::string> SQLiteDataStore::getMovieGenres(Locked) {
  auto names = guarded("Failed to get movie genres: ", [&] {
    SQLiteStatement statement(*connection_,
                              "SELECT DISTINCT g.name FROM genres g\nINNER JOIN movie_genres mg ON g.id = mg.genre_id\n"
                              "ORDER BY g.name");
    return readTexts(statement);
  });
  logger_.debug(fmt::format("Retrieved {} movie genres", names.size()));
  return names;
}

std::vector<std::string> SQLiteDataStore::getShowGenres() {
  std::lock_guard lock(mutex_);
  return getShowGenres(kLocked);
}

std::vector<std::string> SQLiteDataStore::getShowGenres(Locked) {
  auto names = guarded("Failed to get show genres: ", [&] {
    SQLiteStatement statement(*connection_,
                              "SELECT DISTINCT g.name FROM genres g\nINNER JOIN show_genres sg ON g.id = sg.genre_id\n"
                              "ORDER BY g.name");
    return readTexts(statement);
  });
  logger_.debug(fmt::format("Retrieved {} show genres", names.size()));
  return names;
}

std::map<std::int64_t, std::vector<std::string>> SQLiteDataStore::getGenresBatchForMovies(
    const std::vector<std::int64_t>& movieIds) {
  std::lock_guard lock(mutex_);
  return getGenresBatchForMovies(kLocked, movieIds);
}

std::map<std::int64_t, std::vector<std::string>> SQLiteDataStore::getGenresBatchForMovies(
    Locked, const std::vector<std::int64_t>& movieIds) {
  if (movieIds.empty()) return {};
  return guarded("Failed to batch get genres for movies: ", [&] {
    SQLiteStatement statement(*connection_,
                              fmt::format("SELECT mg.movie_id, g.name\nFROM movie_genres mg\n"
                                          "INNER JOIN genres g ON mg.genre_id = g.id\nWHERE mg.movie_id IN ({})\n"
                                          "ORDER BY mg.movie_id, g.name",
                                          placeholderList(movieIds.size())));
    int index = 1;
    for (const auto id : movieIds) statement.bind(index++, id);
    return readNamesById(statement);
  });
}

std::map<std::int64_t, std::vector<std::string>> SQLiteDataStore::getGenresBatchForShows(
    const std::vector<std::int64_t>& showIds) {
  std::lock_guard lock(mutex_);
  return getGenresBatchForShows(kLocked, showIds);
}

std::map<std::int64_t, std::vector<std::string>> SQLiteDataStore::getGenresBatchForShows(
    Locked, const std::vector<std::int64_t>& showIds) {
  if (showIds.empty()) return {};
  return guarded("Failed to batch get genres for shows: ", [&] {
    SQLiteStatement statement(*connection_,
                              fmt::format("SELECT sg.show_id, g.name\nFROM show_genres sg\n"
                                          "INNER JOIN genres g ON sg.genre_id = g.id\nWHERE sg.show_id IN ({})\n"
                                          "ORDER BY sg.show_id, g.name",
                                          placeholderList(showIds.size())));
    int index = 1;
    for (const auto id : showIds) statement.bind(index++, id);
    return readNamesById(statement);
  });
}

}  // namespace marquelle
