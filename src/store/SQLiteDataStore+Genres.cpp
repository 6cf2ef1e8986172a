/*
 * Keeps each genre name as one row in genres and ties it to movies, shows and songs through link
 * tables. On the write side, linkGenres turns a name into an id with getOrCreateGenre and puts
 * that id into the link table; the delete methods remove links only. On the read side, StoreReader
 * joins the links back to names for one title, for a batch of titles, or as the list of genres in
 * use. Each statement is leased from cachedStatement and runs inside guarded, which is given the
 * text for a failure.
 */
#include <fmt/format.h>

#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"
#include "store/StoreConnection.h"

namespace marquelle {

// Looks the name up first and inserts a row only when none is found. createdId is set on the
// insert path alone, so it also decides whether the creation is logged.
std::int64_t WriteTransaction::getOrCreateGenre(const std::string& name) {
  std::optional<std::int64_t> createdId;
  const std::int64_t id = guarded("Failed to get or create genre: ", [&]() -> std::int64_t {
    {
      // The surrounding block ends this lease before the insert statement is leased, so the two
      // are not held together.
      StatementLease selectLease = cachedStatement("SELECT id FROM genres WHERE name = ?");
      SQLiteStatement& select = selectLease.statement;
      select.bindAll(name);
      if (select.step()) {
        // A row whose id does not read as an integer counts as not found and falls through to the
        // insert.
        if (const auto found = select.integerColumn(0)) return *found;
      }
    }
    // Look-up and insert run under one lock, so the plain insert never meets the same name.
    StatementLease insertLease = cachedStatement("INSERT INTO genres (name) VALUES (?)");
    SQLiteStatement& insert = insertLease.statement;
    insert.bindAll(name);
    insert.run();
    // Has to follow the insert directly on the same connection: a later insert there, such as a
    // link row, would replace the value.
    createdId = connection().lastInsertRowId();
    return *createdId;
  });
  if (createdId) logger_.debug(fmt::format("Created genre: {} (id: {})", name, id));
  return id;
}

// Shared loop behind the three linkGenresTo methods. linkSql must take the title id as its first
// placeholder and the genre id as its second. Links are only added, so replacing a title's genres
// means deleting the old links first.
void WriteTransaction::linkGenres(std::string_view linkSql, std::string_view noun, std::string_view failureText,
                                  std::int64_t titleId, const std::vector<std::string>& genreNames) {
  for (const auto& name : genreNames) {
    if (name.empty()) continue;
    guarded(failureText, [&] {
      // getOrCreateGenre has a guarded block of its own, so the two nest here and guarded has to
      // allow that.
      const std::int64_t genreId = getOrCreateGenre(name);
      StatementLease linkLease = cachedStatement(linkSql);
      SQLiteStatement& link = linkLease.statement;
      link.bindAll(titleId, genreId);
      link.run();
    });
  }
  logger_.debug(fmt::format("Linked {} genre(s) to {} {}", genreNames.size(), noun, titleId));
}

void WriteTransaction::linkGenresToMovie(std::int64_t movieId, const std::vector<std::string>& genreNames) {
  // OR IGNORE skips a pair that would break a unique key of the table, so with such a key
  // {"Drama", "", "Drama"} leaves one link: the empty name is passed over and the second insert
  // does nothing. SQLite does not extend OR IGNORE to foreign key errors.
  linkGenres("INSERT OR IGNORE INTO movie_genres (movie_id, genre_id) VALUES (?, ?)", "movie",
             "Failed to link genres to movie: ", movieId, genreNames);
}

void WriteTransaction::linkGenresToShow(std::int64_t showId, const std::vector<std::string>& genreNames) {
  linkGenres("INSERT OR IGNORE INTO show_genres (show_id, genre_id) VALUES (?, ?)", "show",
             "Failed to link genres to show: ", showId, genreNames);
}

void WriteTransaction::linkGenresToSong(std::int64_t songId, const std::vector<std::string>& genreNames) {
  // Songs draw on the same genres table, so a name shared with a movie or show resolves to the
  // same genre id.
  linkGenres("INSERT OR IGNORE INTO song_genres (song_id, genre_id) VALUES (?, ?)", "song",
             "Failed to link genres to song: ", songId, genreNames);
}

// An unknown movie id and a movie without genres look the same here: both match no rows.
std::vector<std::string> StoreReader::getGenresForMovie(std::int64_t movieId) {
  return guarded("Failed to get genres for movie: ", [&] {
    StatementLease statementLease = cachedStatement(
        "SELECT g.name\nFROM genres g\nINNER JOIN movie_genres mg ON g.id = mg.genre_id\n"
        "WHERE mg.movie_id = ?\nORDER BY g.name");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(movieId);
    return readTexts(statement);
  });
}

std::vector<std::string> StoreReader::getGenresForShow(std::int64_t showId) {
  return guarded("Failed to get genres for show: ", [&] {
    StatementLease statementLease = cachedStatement(
        "SELECT g.name\nFROM genres g\nINNER JOIN show_genres sg ON g.id = sg.genre_id\n"
        "WHERE sg.show_id = ?\nORDER BY g.name");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(showId);
    return readTexts(statement);
  });
}

// The genre rows stay even when their last link goes; getMovieGenres then leaves them out. Having
// nothing to delete is not an error.
void WriteTransaction::deleteMovieGenres(std::int64_t movieId) {
  guarded("Failed to delete movie genres: ", [&] {
    StatementLease statementLease = cachedStatement("DELETE FROM movie_genres WHERE movie_id = ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(movieId);
    statement.run();
  });
  logger_.info(fmt::format("Deleted genres for movie {}", movieId));
}

// Call this before linkGenresToShow to replace a show's genres; without it the new names join the
// old ones.
void WriteTransaction::deleteShowGenres(std::int64_t showId) {
  guarded("Failed to delete show genres: ", [&] {
    StatementLease statementLease = cachedStatement("DELETE FROM show_genres WHERE show_id = ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(showId);
    statement.run();
  });
  logger_.info(fmt::format("Deleted genres for show {}", showId));
}

// Genres used only by shows or songs, or by nothing at all, fail the EXISTS test and stay out of
// the list.
std::vector<std::string> StoreReader::getMovieGenres() {
  auto names = guarded("Failed to get movie genres: ", [&] {
    // One look-up in the links' genre index per genre, not a pass over every link; names are
    // unique, so each comes once.
    StatementLease statementLease = cachedStatement(
        "SELECT g.name FROM genres g\n"
        "WHERE EXISTS (SELECT 1 FROM movie_genres mg WHERE mg.genre_id = g.id)\n"
        "ORDER BY g.name");
    SQLiteStatement& statement = statementLease.statement;
    return readTexts(statement);
  });
  logger_.debug(fmt::format("Retrieved {} movie genres", names.size()));
  return names;
}

std::vector<std::string> StoreReader::getShowGenres() {
  auto names = guarded("Failed to get show genres: ", [&] {
    // One look-up in the links' genre index per genre, not a pass over every link; names are
    // unique, so each comes once.
    StatementLease statementLease = cachedStatement(
        "SELECT g.name FROM genres g\n"
        "WHERE EXISTS (SELECT 1 FROM show_genres sg WHERE sg.genre_id = g.id)\n"
        "ORDER BY g.name");
    SQLiteStatement& statement = statementLease.statement;
    return readTexts(statement);
  });
  logger_.debug(fmt::format("Retrieved {} show genres", names.size()));
  return names;
}

// Fetches the genres of many movies with one query. A movie without genres yields no row and so
// gets no key in the map; callers must read a missing key as no genres.
std::map<std::int64_t, std::vector<std::string>> StoreReader::getGenresBatchForMovies(
    const std::vector<std::int64_t>& movieIds) {
  if (movieIds.empty()) return {};
  return guarded("Failed to batch get genres for movies: ", [&] {
    // The SQL text varies with the number of ids, so each list length is a different statement for
    // cachedStatement. Each id takes one bound parameter, so the list must fit SQLite's limit on
    // them.
    StatementLease statementLease =
        cachedStatement(fmt::format("SELECT mg.movie_id, g.name\nFROM movie_genres mg\n"
                                    "INNER JOIN genres g ON mg.genre_id = g.id\nWHERE mg.movie_id IN ({})\n"
                                    "ORDER BY mg.movie_id, g.name",
                                    placeholderList(movieIds.size())));
    SQLiteStatement& statement = statementLease.statement;
    // Parameters count from 1: ids {4, 9} bind 4 to the first placeholder and 9 to the second.
    int index = 1;
    for (const auto id : movieIds) statement.bind(index++, id);
    return readNamesById(statement);
  });
}

// Show counterpart of getGenresBatchForMovies. An id listed twice takes two placeholders, but IN
// still matches each link row once, so its names are not doubled.
std::map<std::int64_t, std::vector<std::string>> StoreReader::getGenresBatchForShows(
    const std::vector<std::int64_t>& showIds) {
  if (showIds.empty()) return {};
  return guarded("Failed to batch get genres for shows: ", [&] {
    StatementLease statementLease =
        cachedStatement(fmt::format("SELECT sg.show_id, g.name\nFROM show_genres sg\n"
                                    "INNER JOIN genres g ON sg.genre_id = g.id\nWHERE sg.show_id IN ({})\n"
                                    "ORDER BY sg.show_id, g.name",
                                    placeholderList(showIds.size())));
    SQLiteStatement& statement = statementLease.statement;
    int index = 1;
    for (const auto id : showIds) statement.bind(index++, id);
    return readNamesById(statement);
  });
}

}  // namespace marquelle
