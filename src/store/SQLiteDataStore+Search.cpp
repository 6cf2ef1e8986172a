#include <fmt/format.h>

#include <unordered_set>

#include "store/RowDecoders.h"
#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"
#include "store/SearchQuery.h"
#include "store/StoreConnection.h"

namespace marquelle {

namespace {

constexpr std::string_view kMovieThumbnail =
    ",\n       (SELECT f.path FROM movie_files mf JOIN files f ON mf.file_id = f.id WHERE mf.movie_id = m.id "
    "ORDER BY mf.file_id LIMIT 1) AS thumbnail_path\n";
constexpr std::string_view kShowThumbnail =
    ",\n       (SELECT f.path FROM episodes e JOIN episode_files ef ON e.id = ef.episode_id JOIN files f ON "
    "ef.file_id = f.id WHERE e.show_id = s.id ORDER BY e.season_number, e.episode_number LIMIT 1) AS "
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

// A table whose texts the search matches, and the trigram index kept over them.
struct MatchedTable {
  std::string_view table;
  std::string_view alias;
  std::string_view searchIndex;
  const std::string& columns;  // prefixed with the alias
  std::string_view thumbnail;
};

// The rows of `source` whose `column` matches, in id order, at most the bound limit. Without an
// indexed run (parameters: pattern, limit) every row is read; with one (parameters: run pattern,
// pattern, limit) the index names the candidates in id order and each candidate's own text is
// matched against the full pattern, which gives the same rows.
std::string matchSql(const MatchedTable& source, std::string_view column, bool indexed) {
  if (!indexed) {
    return fmt::format("SELECT {}{}FROM {} {} WHERE {}.{} LIKE ? ORDER BY {}.id LIMIT ?", source.columns,
                       source.thumbnail, source.table, source.alias, source.alias, column, source.alias);
  }
  return fmt::format(
      "SELECT {}{}FROM {} hit JOIN {} {} ON {}.id = hit.rowid\nWHERE hit.{} LIKE ? AND {}.{} LIKE ?\n"
      "ORDER BY hit.rowid LIMIT ?",
      source.columns, source.thumbnail, source.searchIndex, source.table, source.alias, source.alias, column,
      source.alias, column);
}

void bindMatch(SQLiteStatement& statement, const std::string& pattern, const std::optional<std::string>& indexed,
               std::int64_t limit) {
  if (indexed) {
    statement.bindAll(*indexed, pattern, limit);
  } else {
    statement.bindAll(pattern, limit);
  }
}

const MatchedTable& movieTable() {
  static const MatchedTable table{"movies", "m", "movie_search", movieColumnsM(), kMovieThumbnail};
  return table;
}

const MatchedTable& showTable() {
  static const MatchedTable table{"shows", "s", "show_search", showColumnsS(), kShowThumbnail};
  return table;
}

std::string movieSearchSql(std::string_view whereClause) {
  return fmt::format("SELECT {}{}FROM movies m WHERE {} ORDER BY m.id LIMIT ?", kMovieColumns, kMovieThumbnail,
                     whereClause);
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

// The titles of a genre, of one kind.
struct GenreListTables {
  std::string_view table;       // "movies"
  std::string_view titleIndex;  // its index on title
  std::string_view links;       // "movie_genres"
  std::string_view linkColumn;  // "movie_id"
  std::string_view alias;       // of the table in the columns
  const std::string& (*columns)();
  std::string_view thumbnail;
};

const GenreListTables kMovieGenreList{"movies", "idx_movies_title", "movie_genres", "movie_id", "m",
                                      &movieColumnsM, kMovieThumbnail};
const GenreListTables kShowGenreList{"shows", "idx_shows_title", "show_genres", "show_id", "s",
                                     &showColumnsS, kShowThumbnail};

constexpr std::int64_t kGenreListLimit = 200;

// A genre's list (at most 200 titles, by title) is read in one of two ways with the same result.
// Gathering reads every title of the genre through the genre's index entries and sorts them: a
// table look-up and a sort step per title of the genre. Walking goes through all titles in title
// order and keeps those linked to the genre, stopping at the 200th: about 200 * all titles / the
// genre's titles steps when the genre's titles are spread through the library, each an index
// step and one look-up of the link, about half what a gathered title costs. Walking is chosen
// when that makes it the cheaper, that is for a genre holding a large share of the titles.
bool walkIsCheaper(std::int64_t genreTitles, std::int64_t allTitles) {
  return genreTitles > 0 && 2 * genreTitles * genreTitles > kGenreListLimit * allTitles;
}

// The statements of a genre's list of one kind.
struct GenreListSql {
  std::string plan;  // the genre's id, its number of titles, the highest title id
  std::string walked;
  std::string gathered;  // both with the genre's id as ?1
};

GenreListSql genreListSql(const GenreListTables& tables) {
  const auto list = [&](const std::string& first) {
    return fmt::format("SELECT {}{}FROM (\n{}  ORDER BY t.title, t.id\n  LIMIT {}) first\n"
                       "INNER JOIN {} {} ON {}.id = first.id\nORDER BY {}.title, {}.id",
                       tables.columns(), tables.thumbnail, first, kGenreListLimit, tables.table, tables.alias,
                       tables.alias, tables.alias, tables.alias);
  };
  GenreListSql sql;
  // The highest id stands for the number of titles: never fewer, and read from the end of the table.
  sql.plan = fmt::format("SELECT g.id, (SELECT COUNT(*) FROM {} WHERE genre_id = g.id), (SELECT MAX(id) FROM {})\n"
                         "FROM genres g WHERE g.name = ?",
                         tables.links, tables.table);
  sql.walked = list(fmt::format("  SELECT t.id FROM {} t INDEXED BY {}\n"
                                "  WHERE EXISTS (SELECT 1 FROM {} l WHERE l.{} = t.id AND l.genre_id = ?1)\n",
                                tables.table, tables.titleIndex, tables.links, tables.linkColumn));
  sql.gathered = list(fmt::format("  SELECT t.id FROM {} l\n  INNER JOIN {} t ON t.id = l.{}\n  WHERE l.genre_id = ?1\n",
                                  tables.links, tables.table, tables.linkColumn));
  return sql;
}

}  // namespace

// ---- Staged search ------------------------------------------------------------------------------------

LibrarySearchResults StoreReader::searchLibrary(const std::string& query, std::uint32_t fields, std::int64_t limit) {
  const std::string pattern = likePattern(query);
  const std::optional<std::string> indexed = indexedRunPattern(query);
  LibrarySearchResults results;
  const auto movieId = [](const MovieHit& hit) { return hit.movie.id; };
  const auto showId = [](const ShowHit& hit) { return hit.show.id; };

  if (fields & search_field::kTitle) {
    guarded("Failed title search: ", [&] {
      StatementLease moviesLease = cachedStatement(matchSql(movieTable(), "title", indexed.has_value()));
      SQLiteStatement& movies = moviesLease.statement;
      bindMatch(movies, pattern, indexed, limit);
      results.movies = collectMovieHits(movies);
      StatementLease showsLease = cachedStatement(matchSql(showTable(), "title", indexed.has_value()));
      SQLiteStatement& shows = showsLease.statement;
      bindMatch(shows, pattern, indexed, limit);
      results.shows = collectShowHits(shows);
    });
  }

  if (fields & search_field::kOverview) {
    guarded("Failed overview search: ", [&] {
      const auto knownMovies = idsOf(results.movies, movieId);
      StatementLease moviesLease = cachedStatement(matchSql(movieTable(), "overview", indexed.has_value()));
      SQLiteStatement& movies = moviesLease.statement;
      bindMatch(movies, pattern, indexed, limit);
      appendNewMovies(movies, knownMovies, results.movies);

      const auto knownShows = idsOf(results.shows, showId);
      StatementLease showsLease = cachedStatement(matchSql(showTable(), "overview", indexed.has_value()));
      SQLiteStatement& shows = showsLease.statement;
      bindMatch(shows, pattern, indexed, limit);
      while (shows.step()) {
        auto hit = showHitFromRow(shows);
        if (!hit.show.id || knownShows.contains(*hit.show.id)) continue;
        results.shows.push_back(std::move(hit));
      }

      // Shows whose episodes mention the text, other than those already found.
      appendShowsOfEpisodeMatches(pattern, indexed, idsOf(results.shows, showId), limit, results.shows);
    });
  }

  if (fields & search_field::kGenre) {
    guarded("Failed genre search: ", [&] {
      StatementLease genresLease = cachedStatement("SELECT name FROM genres WHERE name LIKE ? ORDER BY name LIMIT ?");
      SQLiteStatement& genres = genresLease.statement;
      genres.bindAll(pattern, limit);
      while (genres.step()) {
        if (auto name = genres.textColumn(0)) results.genres.push_back(std::move(*name));
      }
    });
  }

  if (fields & search_field::kActor) {
    guarded("Failed actor search: ", [&] {
      StatementLease peopleLease = cachedStatement(
          "SELECT name, photo_url FROM people WHERE name LIKE ?\n"
          "AND (EXISTS (SELECT 1 FROM movie_people WHERE person_id = people.id)\n"
          "\tOR EXISTS (SELECT 1 FROM show_people WHERE person_id = people.id))\n"
          "ORDER BY name LIMIT ?");
      SQLiteStatement& people = peopleLease.statement;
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
        StatementLease moviesLease = cachedStatement(movieSearchSql("year = ?"));
        SQLiteStatement& movies = moviesLease.statement;
        movies.bindAll(*year, limit);
        appendNewMovies(movies, knownMovies, results.movies);
      });
    }
  }

  return results;
}

void StoreReader::appendShowsOfEpisodeMatches(const std::string& pattern, const std::optional<std::string>& indexed,
                                              const std::unordered_set<std::int64_t>& excluded, std::int64_t limit,
                                              std::vector<ShowHit>& shows) {
  // Each show once, in the order of its first matching episode (by episode id), stopping at the
  // limit. With an indexed run the index names the candidate episodes in that order.
  std::vector<std::int64_t> order;
  {
    std::unordered_set<std::int64_t> seen;
    StatementLease episodesLease =
        cachedStatement(indexed ? "SELECT e.show_id FROM episode_search hit JOIN episodes e ON e.id = hit.rowid\n"
                                  "JOIN shows s ON s.id = e.show_id\n"
                                  "WHERE hit.overview LIKE ? AND e.overview LIKE ?\nORDER BY hit.rowid"
                                : "SELECT e.show_id FROM episodes e JOIN shows s ON s.id = e.show_id\n"
                                  "WHERE e.overview LIKE ?\nORDER BY e.id");
    SQLiteStatement& episodes = episodesLease.statement;
    if (indexed) {
      episodes.bindAll(*indexed, pattern);
    } else {
      episodes.bindAll(pattern);
    }
    while ((limit < 0 || static_cast<std::int64_t>(order.size()) < limit) && episodes.step()) {
      const auto id = episodes.integerColumn(0);
      if (!id || excluded.contains(*id) || !seen.insert(*id).second) continue;
      order.push_back(*id);
    }
  }
  // One look-up per show keeps the statement the same whatever the number of shows.
  StatementLease statementLease =
      cachedStatement(fmt::format("SELECT {}{}FROM shows s WHERE s.id = ?", showColumnsS(), kShowThumbnail));
  SQLiteStatement& statement = statementLease.statement;
  for (const auto id : order) {
    statement.reset();
    statement.bindAll(id);
    if (statement.step()) shows.push_back(showHitFromRow(statement));
  }
}

// ---- Fixed lists by genre and by person ---------------------------------------------------------------

std::vector<MovieHit> StoreReader::getMoviesByGenre(const std::string& genreName) {
  return guarded("Failed to get movies by genre: ", [&]() -> std::vector<MovieHit> {
    static const GenreListSql sql = genreListSql(kMovieGenreList);
    const auto plan = genreListPlan(sql.plan, genreName);
    if (!plan) return {};
    StatementLease statementLease = cachedStatement(plan->walk ? sql.walked : sql.gathered);
    statementLease.statement.bindAll(plan->genreId);
    return collectMovieHits(statementLease.statement);
  });
}

std::vector<ShowHit> StoreReader::getShowsByGenre(const std::string& genreName) {
  return guarded("Failed to get shows by genre: ", [&]() -> std::vector<ShowHit> {
    static const GenreListSql sql = genreListSql(kShowGenreList);
    const auto plan = genreListPlan(sql.plan, genreName);
    if (!plan) return {};
    StatementLease statementLease = cachedStatement(plan->walk ? sql.walked : sql.gathered);
    statementLease.statement.bindAll(plan->genreId);
    return collectShowHits(statementLease.statement);
  });
}

std::optional<StoreReader::GenreListPlan> StoreReader::genreListPlan(std::string_view planSql,
                                                                     const std::string& genreName) {
  StatementLease lease = cachedStatement(planSql);
  lease.statement.bindAll(genreName);
  if (!lease.statement.step()) return std::nullopt;
  const auto genreId = lease.statement.integerColumn(0);
  if (!genreId) return std::nullopt;
  return GenreListPlan{*genreId, walkIsCheaper(lease.statement.integerColumn(1).value_or(0),
                                               lease.statement.integerColumn(2).value_or(0))};
}

std::vector<MovieHit> StoreReader::getMoviesByActor(const std::string& actorName) {
  return guarded("Failed to get movies by actor: ", [&] {
    StatementLease statementLease =
        cachedStatement(fmt::format("SELECT DISTINCT {}{}FROM movies m\n"
                                    "INNER JOIN movie_people mp ON m.id = mp.movie_id\n"
                                    "INNER JOIN people p ON mp.person_id = p.id\n"
                                    "WHERE p.name = ?\nORDER BY m.title\nLIMIT 200",
                                    movieColumnsM(), kMovieThumbnail));
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(actorName);
    return collectMovieHits(statement);
  });
}

std::vector<ShowHit> StoreReader::getShowsByActor(const std::string& actorName) {
  return guarded("Failed to get shows by actor: ", [&] {
    StatementLease statementLease =
        cachedStatement(fmt::format("SELECT DISTINCT {}{}FROM shows s\n"
                                    "INNER JOIN show_people sp ON s.id = sp.show_id\n"
                                    "INNER JOIN people p ON sp.person_id = p.id\n"
                                    "WHERE p.name = ?\nORDER BY s.title\nLIMIT 200",
                                    showColumnsS(), kShowThumbnail));
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(actorName);
    return collectShowHits(statement);
  });
}

// ---- A genre's music ----------------------------------------------------------------------------------

// The lists of a genre's music (at most 200 each, in title or name order) are read in one of two
// ways with the same result. Reading every song of the genre through the genre's index entries
// and sorting out the first 200 costs about as many look-ups as the genre has songs. Walking the
// list's own order through its index and keeping the entries with a song of the genre stops at
// the 200th, after about 200 * all songs / the genre's songs look-ups when the genre's songs are
// spread through the library. Walking is chosen when it is the cheaper of the two, that is for a
// genre holding a large share of the songs. The choice is made once for the three lists.
StoreReader::MusicGenrePlan StoreReader::musicGenrePlan(const std::string& genreName) {
  constexpr std::int64_t kListLimit = 200;
  MusicGenrePlan plan;
  StatementLease lease = cachedStatement(
      "SELECT g.id, (SELECT COUNT(*) FROM song_genres WHERE genre_id = g.id), (SELECT MAX(id) FROM songs)\n"
      "FROM genres g WHERE g.name = ?");
  lease.statement.bindAll(genreName);
  if (!lease.statement.step()) return plan;
  plan.genreId = lease.statement.integerColumn(0);
  const std::int64_t genreSongs = lease.statement.integerColumn(1).value_or(0);
  const std::int64_t allSongs = lease.statement.integerColumn(2).value_or(0);  // the highest id: never fewer
  plan.walk = genreSongs > 0 && genreSongs * genreSongs > kListLimit * allSongs;
  return plan;
}

std::vector<SongMatch> StoreReader::songsOfGenre(const MusicGenrePlan& plan) {
  if (!plan.genreId) return {};
  // Each song gives at least one row, so the first 200 rows come from the first 200 songs by
  // title (of those with their artist and album): those are chosen first, and only they are
  // joined with their files.
  static const std::string kSelect =
      "SELECT DISTINCT s.id, s.title, s.album_id, s.artist_id, s.track_number, s.disc_number, s.duration_seconds, "
      "s.created_at, s.updated_at,\n"
      "       ar.name, al.title, f.path\n"
      "FROM (\n{}"
      "  ORDER BY t.title, t.id\n"
      "  LIMIT 200) first\n"
      "INNER JOIN songs s ON s.id = first.id\n"
      "INNER JOIN artists ar ON s.artist_id = ar.id\n"
      "INNER JOIN albums al ON s.album_id = al.id\n"
      "LEFT JOIN song_files sf ON s.id = sf.song_id\n"
      "LEFT JOIN files f ON sf.file_id = f.id\n"
      "ORDER BY s.title, s.id, f.path\n"
      "LIMIT 200";
  static const std::string kWalked =
      fmt::format(fmt::runtime(kSelect),
                  "  SELECT t.id FROM songs t INDEXED BY idx_songs_title\n"
                  "  INNER JOIN artists tar ON tar.id = t.artist_id\n"
                  "  INNER JOIN albums tal ON tal.id = t.album_id\n"
                  "  WHERE EXISTS (SELECT 1 FROM song_genres gs WHERE gs.song_id = t.id AND gs.genre_id = ?1)\n");
  static const std::string kGathered = fmt::format(fmt::runtime(kSelect),
                                                   "  SELECT t.id FROM song_genres sg\n"
                                                   "  INNER JOIN songs t ON t.id = sg.song_id\n"
                                                   "  INNER JOIN artists tar ON tar.id = t.artist_id\n"
                                                   "  INNER JOIN albums tal ON tal.id = t.album_id\n"
                                                   "  WHERE sg.genre_id = ?1\n");
  StatementLease lease = cachedStatement(plan.walk ? kWalked : kGathered);
  SQLiteStatement& statement = lease.statement;
  statement.bindAll(*plan.genreId);
  std::vector<SongMatch> songs;
  while (statement.step()) {
    songs.push_back(SongMatch{songFromRow(statement), statement.textColumn(9).value_or(""),
                              statement.textColumn(10).value_or(""), statement.textColumn(11)});
  }
  return songs;
}

std::vector<ArtistByGenre> StoreReader::artistsOfGenre(const MusicGenrePlan& plan) {
  if (!plan.genreId) return {};
  StatementLease lease = cachedStatement(
      plan.walk
          ? "SELECT ar.id, ar.name\n"
            "FROM artists ar INDEXED BY idx_artists_name\n"
            "WHERE EXISTS (SELECT 1 FROM songs s WHERE s.artist_id = ar.id AND EXISTS (SELECT 1 FROM song_genres gs "
            "WHERE gs.song_id = s.id AND gs.genre_id = ?1))\n"
            "ORDER BY ar.name, ar.id\n"
            "LIMIT 200"
          : "SELECT ar.id, ar.name\n"
            "FROM artists ar\n"
            "WHERE ar.id IN (SELECT s.artist_id FROM song_genres sg\n"
            "                INNER JOIN songs s ON s.id = sg.song_id\n"
            "                WHERE sg.genre_id = ?1)\n"
            "ORDER BY ar.name, ar.id\n"
            "LIMIT 200");
  SQLiteStatement& statement = lease.statement;
  statement.bindAll(*plan.genreId);
  std::vector<ArtistByGenre> artists;
  while (statement.step()) {
    auto id = statement.integerColumn(0);
    auto name = statement.textColumn(1);
    if (id && name) artists.push_back(ArtistByGenre{*id, std::move(*name)});
  }
  return artists;
}

std::vector<AlbumByGenre> StoreReader::albumsOfGenre(const MusicGenrePlan& plan) {
  if (!plan.genreId) return {};
  StatementLease lease = cachedStatement(
      plan.walk
          ? "SELECT al.id, al.title, ar.name\n"
            "FROM albums al INDEXED BY idx_albums_title\n"
            "INNER JOIN artists ar ON al.artist_id = ar.id\n"
            "WHERE EXISTS (SELECT 1 FROM songs s WHERE s.album_id = al.id AND EXISTS (SELECT 1 FROM song_genres gs "
            "WHERE gs.song_id = s.id AND gs.genre_id = ?1))\n"
            "ORDER BY al.title, al.id\n"
            "LIMIT 200"
          : "SELECT al.id, al.title, ar.name\n"
            "FROM albums al\n"
            "INNER JOIN artists ar ON al.artist_id = ar.id\n"
            "WHERE al.id IN (SELECT s.album_id FROM song_genres sg\n"
            "                INNER JOIN songs s ON s.id = sg.song_id\n"
            "                WHERE sg.genre_id = ?1)\n"
            "ORDER BY al.title, al.id\n"
            "LIMIT 200");
  SQLiteStatement& statement = lease.statement;
  statement.bindAll(*plan.genreId);
  std::vector<AlbumByGenre> albums;
  while (statement.step()) {
    auto id = statement.integerColumn(0);
    auto title = statement.textColumn(1);
    if (id && title) albums.push_back(AlbumByGenre{*id, std::move(*title), statement.textColumn(2).value_or("")});
  }
  return albums;
}

std::vector<SongMatch> StoreReader::getSongsByGenre(const std::string& genreName) {
  return guarded("Failed to get songs by genre: ", [&] { return songsOfGenre(musicGenrePlan(genreName)); });
}

std::vector<ArtistByGenre> StoreReader::getArtistsByGenre(const std::string& genreName) {
  return guarded("Failed to get artists by genre: ", [&] { return artistsOfGenre(musicGenrePlan(genreName)); });
}

std::vector<AlbumByGenre> StoreReader::getAlbumsByGenre(const std::string& genreName) {
  return guarded("Failed to get albums by genre: ", [&] { return albumsOfGenre(musicGenrePlan(genreName)); });
}

GenreMusic StoreReader::getMusicByGenre(const std::string& genreName) {
  const MusicGenrePlan plan = guarded("Failed to get songs by genre: ", [&] { return musicGenrePlan(genreName); });
  GenreMusic music;
  music.songs = guarded("Failed to get songs by genre: ", [&] { return songsOfGenre(plan); });
  music.artists = guarded("Failed to get artists by genre: ", [&] { return artistsOfGenre(plan); });
  music.albums = guarded("Failed to get albums by genre: ", [&] { return albumsOfGenre(plan); });
  return music;
}

}  // namespace marquelle
