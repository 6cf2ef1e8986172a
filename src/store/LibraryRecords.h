#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace marquelle {

// A point in time as the library stores it: seconds since 1970-01-01T00:00:00Z as a double, so a
// time read back from the database compares equal to the one written.
using Timestamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

inline Timestamp timestampNow() { return std::chrono::system_clock::now(); }
inline Timestamp timestampFromSeconds(double secondsSince1970) {
  return Timestamp(std::chrono::duration<double>(secondsSince1970));
}
inline double secondsSince1970(Timestamp time) { return time.time_since_epoch().count(); }

// ---- Content ratings ---------------------------------------------------------------------------
// Stored, compared and written to JSON by their text ("PG-13", "TV-MA").

enum class MovieRating { g, pg, pg13, r, nc17, nr, unrated };
enum class TVRating { tvY, tvY7, tvG, tvPG, tv14, tvMA, nr };

std::string_view ratingText(MovieRating rating);
std::string_view ratingText(TVRating rating);

// The case whose text is exactly `text` (case and spacing included); absent for any other text.
std::optional<MovieRating> movieRatingFromText(std::string_view text);
std::optional<TVRating> tvRatingFromText(std::string_view text);

// Every case, in the order ratings are offered for choice.
const std::array<MovieRating, 7>& allMovieRatings();
const std::array<TVRating, 7>& allTVRatings();

// Lenient mapping of free text such as a metadata service's certification: trimmed, upper-cased,
// and anything unknown ("N/A", "NOT RATED", "") is `nr`.
MovieRating parseMovieRating(std::string_view text);
TVRating parseTVRating(std::string_view text);

// JSON form: the rating's text as a string. Reading any other string throws std::invalid_argument.
void to_json(nlohmann::json& json, MovieRating rating);
void from_json(const nlohmann::json& json, MovieRating& rating);
void to_json(nlohmann::json& json, TVRating rating);
void from_json(const nlohmann::json& json, TVRating& rating);

// ---- Library records ---------------------------------------------------------------------------
// One record per row of its table, fields in the order the queries select the columns. `id` is
// absent until the row is stored. Records built for insertion carry the current time in both
// createdAt and updatedAt.

struct Movie {
  std::optional<std::int64_t> id;
  std::string title;
  std::optional<std::int64_t> year;
  std::optional<std::string> tmdbId;
  std::optional<std::string> omdbId;
  std::optional<std::string> posterUrl;
  std::optional<std::string> backdropUrl;
  std::optional<std::int64_t> rottenTomatoesScore;
  std::optional<MovieRating> rating;
  std::optional<std::string> overview;
  std::optional<double> voteAverage;
  std::optional<std::int64_t> runtimeMinutes;
  std::int64_t metadataVersion = 0;
  Timestamp createdAt{};
  Timestamp updatedAt{};

  bool operator==(const Movie&) const = default;
};

// The metadata version of a film or show whose provider look-up failed for a passing reason (a
// rate limit, a server error, no network): built from its name for now and looked up again by a
// later scan. 1 marks a title built from provider metadata, 0 one built from its name for good.
inline constexpr std::int64_t kMetadataLookupPending = -1;

struct Show {
  std::optional<std::int64_t> id;
  std::string title;
  std::optional<std::string> tmdbId;
  std::optional<std::string> omdbId;
  std::optional<std::string> posterUrl;
  std::optional<std::string> backdropUrl;
  std::optional<TVRating> rating;
  std::optional<std::string> overview;
  std::optional<double> voteAverage;
  std::int64_t metadataVersion = 0;
  Timestamp createdAt{};
  Timestamp updatedAt{};

  bool operator==(const Show&) const = default;
};

struct Episode {
  std::optional<std::int64_t> id;
  std::int64_t showId = 0;
  std::int64_t seasonNumber = 0;
  std::int64_t episodeNumber = 0;
  std::optional<std::string> title;
  std::optional<double> durationSeconds;
  std::optional<std::string> overview;
  Timestamp createdAt{};
  Timestamp updatedAt{};

  bool operator==(const Episode&) const = default;
};

// One playable file, or one title of a Blu-ray folder (path ending "#bdmv" or "#bdmv:<title>").
struct MediaFile {
  std::optional<std::int64_t> id;
  std::string path;
  std::optional<double> durationSeconds;
  std::optional<std::int64_t> fileSizeBytes;
  std::optional<Timestamp> fileModificationDate;
  std::optional<std::int64_t> blurayPlaylist;
  Timestamp createdAt{};
  Timestamp updatedAt{};

  bool operator==(const MediaFile&) const = default;
};

struct Artist {
  std::optional<std::int64_t> id;
  std::string name;
  std::optional<std::string> musicbrainzId;
  std::optional<std::string> artUrl;
  Timestamp createdAt{};
  Timestamp updatedAt{};

  bool operator==(const Artist&) const = default;
};

struct Album {
  std::optional<std::int64_t> id;
  std::string title;
  std::int64_t artistId = 0;
  std::optional<std::int64_t> year;
  std::optional<std::string> musicbrainzId;
  std::optional<std::string> artUrl;
  Timestamp createdAt{};
  Timestamp updatedAt{};

  bool operator==(const Album&) const = default;
};

struct Song {
  std::optional<std::int64_t> id;
  std::string title;
  std::int64_t albumId = 0;
  std::int64_t artistId = 0;
  std::optional<std::int64_t> trackNumber;
  std::optional<std::int64_t> discNumber;
  std::optional<double> durationSeconds;
  Timestamp createdAt{};
  Timestamp updatedAt{};

  bool operator==(const Song&) const = default;
};

// ---- Small results of the store ----------------------------------------------------------------

struct LibraryStats {
  std::int64_t movieCount = 0;
  std::int64_t showCount = 0;
  std::int64_t episodeCount = 0;
  std::int64_t artistCount = 0;
  std::int64_t albumCount = 0;
  std::int64_t songCount = 0;

  bool operator==(const LibraryStats&) const = default;
};

// A keyword as the metadata provider gives it, for linking.
struct KeywordInput {
  std::string name;
  std::optional<std::int64_t> tmdbId;
};

// A keyword read back from the library.
struct KeywordEntry {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::int64_t> tmdbId;

  bool operator==(const KeywordEntry&) const = default;
};

// One credited person of a film or show, read back from the library.
struct CastMemberDetail {
  std::string name;
  std::optional<std::string> character;
  std::optional<std::string> photoUrl;

  bool operator==(const CastMemberDetail&) const = default;
};

}  // namespace marquelle
