#include <unordered_set>

#include <fmt/format.h>

#include "store/RowDecoders.h"
#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"
#include "store/SearchQuery.h"

namespace marquelle {

namespace {

constexpr std::string_view kMovieThumbnail =
    ",\n       (SELECT f.path FROM movie_files mf JOIN files f ON mf.file_id = f.id WHERE mf.movie_id = m.id "
    "ORDER BY f.id LIMIT 1) AS thumbnail_path\n";
constexpr std::string_view kShowThumbnail =
    ",\n       (SELECT f.path FROM episodes e JOIN episode_files ef ON e.id = ef.episode_id JOIN files f ON "
    "ef.file_id = f.id WHERE e.show_id = s.id ORDER BY e.season_number, e.episode_number LIMIT 1) AS "
    "thumbnail_path\n";
// Inside the episode-overview statement `e` is the matched episode, so the subquery names its own.
constexpr std::string_view kShowThumbnailInEpisodeSearch =
    ",\n       (SELECT f.path FROM episodes e2 JOIN episode_files ef ON e2.id = ef.episode_id JOIN files f ON "
    "ef.file_id = f.id WHERE e2.show_id = s.id ORDER BY e2.season_number, e2.episode_number LIMIT 1) AS "
    "thumbnail_path\n";

// "id, title" -> "m.id, m.title".
std::string prefixedColumns(std::string_view columns, std::string_view prefix) {
  std::string result;
  std::size_t start = 0;
  while (start < columns.size()) {
    auto end = columns.find(',', start);
    if (end == std::string_view::npos) end = columns.size();
    auto column = columns.substr(start, end - start);
    while (!column.empty() && column.front() == ' ') column.remove_prefix(1);
    if (!result.empty()) result += ", ";
    result += prefix;
    result += column;
    start = end + 1;
  }
  return result;
}

const std::string& movieColumnsM() {
  static const std::string columns = prefixedColumns(kMovieColumns, "m.");
  return columns;
}

const std::string& showColumnsS() {
  static const std::string columns = prefixedColumns(kShowColumns, "s.");
  return columns;
}

std::string movieSearchSql(std::string_view whereClause) {
  return fmt::format("SELECT {}{}FROM movies m WHERE {} LIMIT ?", kMovieColumns, kMovieThumbnail, whereClause);
}

std::string showSearchSql(std::string_view whereClause) {
  return fmt::format("SELECT {}{}FROM shows s WHERE {} LIMIT ?", kShowColumns, kShowThumbnail, whereClause);
}

MovieHit movieHitFromRow(const SQLiteStatement& row) { return MovieHit{movieFromRow(row), row.textColumn(15)}; }

ShowHit showHitFromRow(const SQLiteStatement& row) { return ShowHit{showFromRow(row), row.textColumn(12)}; }

// Appends the rows of a movie statement whose film is not among `known` (and has an id).
void appendNewMovies(SQLiteStatement& statement, const std::unordered_set<std::int64_t>& known,
                     std::vector<MovieHit>& hits) {
  while (statement.step()) {
    auto hit = movieHitFromRow(statement);
    if (!hit.movie.id || known.contains(*hit.movie.id)) continue;
    hits.push_back(std::move(hit));
  }
}

template <typename Hit, typename Id>
std::unordered_set<std::int64_t> idsOf(const std::vector<Hit>& hits, Id id) {
  std::unordered_set<std::int64_t> ids;
  for (const auto& hit : hits) {
    if (auto value = id(hit)) ids.insert(*value);
  }
  return ids;
}

std::vector<MovieHit> collectMovieHits(SQLiteStatement& statement) {
  std::vector<MovieHit> hits;
  while (statement.step()) hits.push_back(movieHitFromRow(statement));
  return hits;
}

std::vector<ShowHit> collectShowHits(SQLiteStatement& statement) {
  std::vector<ShowHit> hits;
  while (statement.step()) hits.push_back(showHitFromRow(statement));
  return hits;
}

}  // namespace

// ---- Staged search ------------------------------------------------------------------------------------

LibrarySearchResults SQLiteDataStore::searchLibrary(const std::string& query, std::uint32_t fields,
                                                    std::int64_t limit) {
  std::lock_guard lock(mutex_);
  return searchLibrary(kLocked, query, fields, limit);
}

LibrarySearchResults SQLiteDataStore::searchLibrary(Locked, const std::string& query, std::uint32_t fields,
                                                    std::int64_t limit) {
  const std::string pattern = likePattern(query);
  LibrarySearchResults results;
  const auto movieId = [](const MovieHit& hit) { return hit.movie.id; };
  const auto showId = [](const ShowHit& hit) { return hit.show.id; };

  if (fields & search_field::kTitle) {
    guarded("Failed title search: ", [&] {
      SQLiteStatement movies(*connection_, movieSearchSql("title LIKE ?"));
      movies.bindAll(pattern, limit);
      results.movies = collectMovieHits(movies);
      SQLiteStatement shows(*connection_, showSearchSql("title LIKE ?"));
      shows.bindAll(pattern, limit);
      results.shows = collectShowHits(shows);
    });
  }

  if (fields & search_field::kOverview) {
    guarded("Failed overview search: ", [&] {
      const auto knownMovies = idsOf(results.movies, movieId);
      SQLiteStatement movies(*connection_, movieSearchSql("overview LIKE ?"));
      movies.bindAll(pattern, limit);
      appendNewMovies(movies, knownMovies, results.movies);

      const auto knownShows = idsOf(results.shows, showId);
      SQLiteStatement shows(*connection_, showSearchSql("overview LIKE ?"));
      shows.bindAll(pattern, limit);
      while (shows.step()) {
        auto hit = showHitFromRow(shows);
        if (!hit.show.id || knownShows.contains(*hit.show.id)) continue;
        results.shows.push_back(std::move(hit));
      }

      // Shows whose episodes mention the text, other than those already found. The ids are bound;
      // with none, "(0)" keeps the statement valid (no show has id 0).
      const auto foundShows = idsOf(results.shows, showId);
      const std::vector<std::int64_t> excluded(foundShows.begin(), foundShows.end());
      const std::string exclusion = excluded.empty() ? "0" : placeholderList(excluded.size());
      SQLiteStatement episodes(
          *connection_,
          fmt::format("SELECT DISTINCT {}{}FROM shows s\nINNER JOIN episodes e ON s.id = e.show_id\n"
                      "WHERE e.overview LIKE ? AND s.id NOT IN ({})\nLIMIT ?",
                      showColumnsS(), kShowThumbnailInEpisodeSearch, exclusion));
      int index = 1;
      episodes.bind(index++, pattern);
      for (const auto id : excluded) episodes.bind(index++, id);
      episodes.bind(index, limit);
      while (episodes.step()) results.shows.push_back(showHitFromRow(episodes));
    });
  }

  if (fields & search_field::kGenre) {
    guarded("Failed genre search: ", [&] {
      SQLiteStatement genres(*connection_, "SELECT name FROM genres WHERE name LIKE ? ORDER BY name LIMIT ?");
      genres.bindAll(pattern, limit);
      while (genres.step()) {
        if (auto name = genres.textColumn(0)) results.genres.push_back(std::move(*name));
      }
    });
  }

  if (fields & search_field::kActor) {
    guarded("Failed actor search: ", [&] {
      SQLiteStatement people(*connection_,
                             "SELECT name, photo_url FROM people WHERE name LIKE ?\n"
                             "AND (EXISTS (SELECT 1 FROM movie_people WHERE person_id = people.id)\n"
                             "\tOR EXISTS (SELECT 1 FROM show_people WHERE person_id = people.id))\n"
                             "ORDER BY name LIMIT ?");
      people.bindAll(pattern, limit);
      while (people.step()) {
        auto name = people.textColumn(0);
        if (!name) continue;
        results.actors.push_back(ActorHit{std::move(*name), people.textColumn(1)});
      }
    });
  }

  if (fields & search_field::kYear) {
    if (const auto year = searchYear(query)) {
      guarded("Failed year search: ", [&] {
        const auto knownMovies = idsOf(results.movies, movieId);
        SQLiteStatement movies(*connection_, movieSearchSql("year = ?"));
        movies.bindAll(*year, limit);
        appendNewMovies(movies, knownMovies, results.movies);
      });
    }
  }

  return results;
}

// ---- Fixed lists by genre and by person ---------------------------------------------------------------

std::vector<MovieHit> SQLiteDataStore::getMoviesByGenre(const std::string& genreName) {
  std::lock_guard lock(mutex_);
  return getMoviesByGenre(kLocked, genreName);
}

std::vector<MovieHit> SQLiteDataStore::getMoviesByGenre(Locked, const std::string& genreName) {
  return guarded("Failed to get movies by genre: ", [&] {
    SQLiteStatement statement(*connection_,
                              fmt::format("SELECT DISTINCT {}{}FROM movies m\n"
                                          "INNER JOIN movie_genres mg ON m.id = mg.movie_id\n"
                                          "INNER JOIN genres g ON mg.genre_id = g.id\n"
                                          "WHERE g.name = ?\nORDER BY m.title\nLIMIT 200",
                                          movieColumnsM(), kMovieThumbnail));
    statement.bindAll(genreName);
    return collectMovieHits(statement);
  });
}

std::vector<ShowHit> SQLiteDataStore::getShowsByGenre(const std::string& genreName) {
  std::lock_guard lock(mutex_);
  return getShowsByGenre(kLocked, genreName);
}

std::vector<ShowHit> SQLiteDataStore::getShowsByGenre(Locked, const std::string& genreName) {
  return guarded("Failed to get shows by genre: ", [&] {
    SQLiteStatement statement(*connection_,
                              fmt::format("SELECT DISTINCT {}{}FROM shows s\n"
                                          "INNER JOIN show_genres sg ON s.id = sg.show_id\n"
                                          "INNER JOIN genres g ON sg.genre_id = g.id\n"
                                          "WHERE g.name = ?\nORDER BY s.title\nLIMIT 200",
                                          showColumnsS(), kShowThumbnail));
    statement.bindAll(genreName);
    return collectShowHits(statement);
  });
}

std::vector<MovieHit> SQLiteDataStore::getMoviesByActor(const std::string& actorName) {
  std::lock_guard lock(mutex_);
  return getMoviesByActor(kLocked, actorName);
}

std::vector<MovieHit> SQLiteDataStore::getMoviesByActor(Locked, const std::string& actorName) {
  return guarded("Failed to get movies by actor: ", [&] {
    SQLiteStatement statement(*connection_,
                              fmt::format("SELECT DISTINCT {}{}FROM movies m\n"
                                          "INNER JOIN movie_people mp ON m.id = mp.movie_id\n"
                                          "INNER JOIN people p ON mp.person_id = p.id\n"
                                          "WHERE p.name = ?\nORDER BY m.title\nLIMIT 200",
                                          movieColumnsM(), kMovieThumbnail));
    statement.bindAll(actorName);
    return collectMovieHits(statement);
  });
}

std::vector<ShowHit> SQLiteDataStore::getShowsByActor(const std::string& actorName) {
  std::lock_guard lock(mutex_);
  return getShowsByActor(kLocked, actorName);
}

std::vector<ShowHit> SQLiteDataStore::getShowsByActor(Locked, const std::string& actorName) {
  return guarded("Failed to get shows by actor: ", [&] {
    SQLiteStatement statement(*connection_,
                              fmt::format("SELECT DISTINCT {}{}FROM shows s\n"
                                          "INNER JOIN show_people sp ON s.id = sp.show_id\n"
                                          "INNER JOIN people p ON sp.person_id = p.id\n"
                                          "WHERE p.name = ?\nORDER BY s.title\nLIMIT 200",
                                          showColumnsS(), kShowThumbnail));
    statement.bindAll(actorName);
    return collectShowHits(statement);
  });
}

std::vector<SongMatch> SQLiteDataStore::getSongsByGenre(const std::string& genreName) {
  std::lock_guard lock(mutex_);
  return getSongsByGenre(kLocked, genreName);
}

std::vector<SongMatch> SQLiteDataStore::getSongsByGenre(Locked, const std::string& genreName) {
  return guarded("Failed to get songs by genre: ", [&] {
    SQLiteStatement statement(*connection_,
                              "SELECT DISTINCT s.id, s.title, s.album_id, s.artist_id, s.track_number, "
                              "s.disc_number, s.duration_seconds, s.created_at, s.updated_at,\n"
                              "       ar.name, al.title, f.path\n"
                              "FROM songs s\n"
                              "INNER JOIN song_genres sg ON s.id = sg.song_id\n"
                              "INNER JOIN genres g ON sg.genre_id = g.id\n"
                              "INNER JOIN artists ar ON s.artist_id = ar.id\n"
                              "INNER JOIN albums al ON s.album_id = al.id\n"
                              "LEFT JOIN song_files sf ON s.id = sf.song_id\n"
                              "LEFT JOIN files f ON sf.file_id = f.id\n"
                              "WHERE g.name = ?\n"
                              "ORDER BY s.title\n"
                              "LIMIT 200");
    statement.bindAll(genreName);
    std::vector<SongMatch> songs;
    while (statement.step()) {
      songs.push_back(SongMatch{songFromRow(statement), statement.textColumn(9).value_or(""),
                                statement.textColumn(10).value_or(""), statement.textColumn(11)});
    }
    return songs;
  });
}

std::vector<ArtistByGenre> SQLiteDataStore::getArtistsByGenre(const std::string& genreName) {
  std::lock_guard lock(mutex_);
  return getArtistsByGenre(kLocked, genreName);
}

std::vector<ArtistByGenre> SQLiteDataStore::getArtistsByGenre(Locked, const std::string& genreName) {
  return guarded("Failed to get artists by genre: ", [&] {
    SQLiteStatement statement(*connection_,
                              "SELECT DISTINCT ar.id, ar.name\n"
                              "FROM artists ar\n"
                              "INNER JOIN songs s ON ar.id = s.artist_id\n"
                              "INNER JOIN song_genres sg ON s.id = sg.song_id\n"
                              "INNER JOIN genres g ON sg.genre_id = g.id\n"
                              "WHERE g.name = ?\n"
                              "ORDER BY ar.name\n"
                              "LIMIT 200");
    statement.bindAll(genreName);
    std::vector<ArtistByGenre> artists;
    while (statement.step()) {
      auto id = statement.integerColumn(0);
      auto name = statement.textColumn(1);
      if (id && name) artists.push_back(ArtistByGenre{*id, std::move(*name)});
    }
    return artists;
  });
}

std::vector<AlbumByGenre> SQLiteDataStore::getAlbumsByGenre(const std::string& genreName) {
  std::lock_guard lock(mutex_);
  return getAlbumsByGenre(kLocked, genreName);
}

std::vector<AlbumByGenre> SQLiteDataStore::getAlbumsByGenre(Locked, const std::string& genreName) {
  return guarded("Failed to get albums by genre: ", [&] {
    SQLiteStatement statement(*connection_,
                              "SELECT DISTINCT al.id, al.title, ar.name\n"
                              "FROM albums al\n"
                              "INNER JOIN songs s ON al.id = s.album_id\n"
                              "INNER JOIN song_genres sg ON s.id = sg.song_id\n"
                              "INNER JOIN genres g ON sg.genre_id = g.id\n"
                              "INNER JOIN artists ar ON al.artist_id = ar.id\n"
                              "WHERE g.name = ?\n"
                              "ORDER BY al.title\n"
                              "LIMIT 200");
    statement.bindAll(genreName);
    std::vector<AlbumByGenre> albums;
    while (statement.step()) {
      auto id = statement.integerColumn(0);
      auto title = statement.textColumn(1);
      if (id && title) albums.push_back(AlbumByGenre{*id, std::move(*title), statement.textColumn(2).value_or("")});
    }
    return albums;
  });
}

}  // namespace marquelle
