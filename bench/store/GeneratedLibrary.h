/*
 * Fills a media store with rows whose contents are computed from loop indexes, so apart from
 * timestamps each build gives the same library. The small text helpers turn an index into titles
 * and overviews, and the writer inserts genres and people first, then films, shows with their
 * episodes, artists, albums and songs. Many links between tables are worked out by arithmetic
 * instead of being looked up, which relies on ids running from 1 in insertion order. The tables
 * must therefore be empty beforehand, and the order of the inserts and of the genre list must be
 * kept.
 */
#pragma once

// A generated library of 20,000 titles (15,000 films, 5,000 shows with 10 episodes each) and
// 50,000 songs (2,000 artists, 5,000 albums), every title and song with a file, genres and (for
// titles) a cast, for the benchmarks of the store and of the library requests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "store/LibraryRecords.h"
#include "store/SQLiteStatement.h"

namespace marquelle::bench {

inline constexpr int kFilms = 15000;
inline constexpr int kShows = 5000;
inline constexpr int kEpisodesPerShow = 10;
inline constexpr int kArtists = 2000;
inline constexpr int kAlbums = 5000;
// Ten songs to an album (50,000 / 5,000), which gives track numbers 1 to 10 below.
inline constexpr int kSongs = 50000;
inline constexpr int kPeople = 4000;

// The order carries meaning: the first 18 are used for films and shows, the remaining six for
// songs. A new genre must go in the right part, and the 18s and the 19 in the writer must follow.
inline const std::vector<std::string> kGenres = {
    "Action",  "Adventure", "Animation", "Comedy",          "Crime",    "Documentary", "Drama", "Family",
    "Fantasy", "History",   "Horror",    "Music",           "Mystery",  "Romance",     "Science Fiction",
    "Thriller", "War",      "Western",   "Rock",            "Jazz",     "Ambient",     "Folk",  "Electronic",
    "Classical"};
inline const std::vector<std::string> kWords = {"Night",  "Harbour", "Lights", "River",  "Silent", "Winter", "Golden",
                                                "Shadow", "Last",    "Summer", "Glass",  "Iron",   "Road",   "Garden",
                                                "Storm",  "Paper",   "Velvet", "Signal", "Orchard", "Comet"};

// Wraps round the 20 words, so `word(23)` is `word(3)`, "River".
inline std::string word(int i) { return kWords[static_cast<std::size_t>(i) % kWords.size()]; }
// The trailing number keeps phrases distinct although the words repeat: `phrase(27)` is "Shadow
// Silent 27".
inline std::string phrase(int i) { return fmt::format("{} {} {}", word(i), word(i / 20 + 3), i); }
// Each word depends only on `i` modulo 20, so there are just 20 different overviews, however many
// rows use them.
inline std::string overviewFor(int i) {
  return fmt::format("A story of the {} and the people who keep its {}; told over one long {}.", word(i * 3),
                     word(i * 7 + 1), word(i * 11 + 2));
}

// Writes the library into the store file at `path`, whose schema is already in place (the store
// has been initialised), on a side connection in one transaction so that building takes seconds.
// No ANALYZE: the store never runs it, so the planner works as on a user's library.
inline void writeGeneratedLibrary(const std::string& path) {
  SQLiteConnection side(path);
  side.execute("BEGIN");
  // Taken once, so all rows stamped here share the same time and sorting by it leaves them tied.
  const auto now = timestampNow();
  // Returns the new row's id, which is meaningful only after a plain INSERT: when `INSERT OR
  // IGNORE` skips a row, SQLite still reports the earlier id. The callers that use IGNORE discard
  // the result.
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
  // Inserted in list order into an empty table, so genre `n` of the list, counted from 1, is
  // expected to have id `n`. People below follow the same rule.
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
    // Never the same genre as the line above: the two picks differ by 4i + 3 before the modulo,
    // which is odd and so no multiple of 18. Film 1 gets genres 2 and 9.
    run("INSERT OR IGNORE INTO movie_genres (movie_id, genre_id) VALUES (?, ?)", id, 1 + (i * 5 + 3) % 18);
    for (int k = 0; k < 5; ++k) {
      // Steps of 131 keep the five cast members of a film distinct; film 1 gets people 8, 139,
      // 270, 401 and 532.
      run("INSERT OR IGNORE INTO movie_people (movie_id, person_id, role, character_name, cast_order) "
          "VALUES (?, ?, 'cast', ?, ?)",
          id, std::int64_t{1 + (i * 7 + k * 131) % kPeople}, fmt::format("Role {}", k), std::int64_t{k});
    }
    // `addFile` runs as an argument, before this insert, and changes the last inserted id; that is
    // why the film's own id was saved first.
    run("INSERT INTO movie_files (movie_id, file_id) VALUES (?, ?)", id,
        addFile(fmt::format("/Movies/{}/{}.mkv", i % 100, phrase(i)), 5400.0));
  }

  // The offset of 50,000 keeps the numbers in show titles clear of those in film titles, which
  // stop at 14,999.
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
      // Two seasons of five: episode index 7 becomes season 2, episode 3, and its file S02E03.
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
  // Artists are dealt out in turn, so the first 1,000 have three albums and the others two.
  for (int b = 0; b < kAlbums; ++b) {
    run("INSERT INTO albums (title, artist_id, year, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
        fmt::format("{} Record {}", word(b * 3), b), std::int64_t{1 + b % kArtists}, std::int64_t{1960 + b % 60},
        now, now);
  }
  for (int s = 0; s < kSongs; ++s) {
    // The artist is derived from the album by the rule the album loop used, so the two agree. Song
    // 7,001 lands on album 2,002 by artist 2, as track 2.
    const std::int64_t album = 1 + s % kAlbums;
    const auto id = run("INSERT INTO songs (title, album_id, artist_id, track_number, disc_number, "
                        "duration_seconds, created_at, updated_at) VALUES (?, ?, ?, ?, 1, ?, ?, ?)",
                        fmt::format("{} Song {}", word(s * 7), s), album, 1 + (album - 1) % kArtists,
                        std::int64_t{1 + s / kAlbums}, 180.0 + s % 120, now, now);
    // Stays within the music genres, ids 19 to 24: song 7,001 gets 19 + 5 = 24.
    run("INSERT OR IGNORE INTO song_genres (song_id, genre_id) VALUES (?, ?)", id, 19 + s % (genreCount - 18));
    run("INSERT INTO song_files (song_id, file_id) VALUES (?, ?)", id,
        addFile(fmt::format("/Music/{}/{}.flac", album, s), 200.0));
  }
  // Other connections to the store see none of these rows until this commit.
  side.execute("COMMIT");
}

}  // namespace marquelle::bench
