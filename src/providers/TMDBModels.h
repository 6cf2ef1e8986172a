/*
 * Holds the shapes of the TMDB replies between decoding and conversion: plain value records with
 * no behaviour, each paired with a from_json overload. Response types wrap the list that a search,
 * season or rating request returns, while details types nest genres, credits and keywords. A
 * std::optional member marks a value the service may leave out, and a plain member one that
 * decoding insists on. The provider turns these records into provider-neutral ones, so a field
 * added here needs both a decoding line and a conversion to reach callers.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace marquelle {

// The records in which the TMDB API (version 3) answers, decoded strictly from the reply's JSON
// (see json_fields): keys as written by the service, unknown keys ignored, the whole reply fails
// with a DecodingError on the first missing required key or wrong type.

struct TMDBMovieResult {
  std::int64_t id = 0;
  std::string title;
  // The two paths are fragments, not addresses: the conversion puts the image service's base in
  // front of them.
  std::optional<std::string> releaseDate, posterPath, backdropPath, overview;
};
struct TMDBSearchResponse {
  std::vector<TMDBMovieResult> results;
};

struct TMDBShowResult {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> posterPath, backdropPath, overview;
};
struct TMDBShowSearchResponse {
  std::vector<TMDBShowResult> results;
};

struct TMDBGenre {
  std::int64_t id = 0;
  std::string name;
};
struct TMDBCastMember {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> character, profilePath;
  // The billing position as sent. The conversion copies it but selects cast members by their place
  // in the list.
  std::optional<std::int64_t> order;
};
struct TMDBCredits {
  // Kept in reply order, which decides who survives the cut to the first ten members.
  std::vector<TMDBCastMember> cast;
};
struct TMDBKeyword {
  std::int64_t id = 0;
  std::string name;
};
// A film's details carry their keywords under "keywords", a show's under "results".
struct TMDBKeywordsContainer {
  std::optional<std::vector<TMDBKeyword>> keywords;
  std::optional<std::vector<TMDBKeyword>> results;
};

struct TMDBMovieDetails {
  std::int64_t id = 0;
  std::string title;
  // imdbId is the film's key in another catalogue; the conversion passes it on as omdbId.
  std::optional<std::string> imdbId, releaseDate, posterPath, backdropPath, overview;
  std::vector<TMDBGenre> genres;
  std::optional<TMDBCredits> credits;
  std::optional<TMDBKeywordsContainer> keywords;
  std::optional<double> voteAverage;
  // Becomes runtimeMinutes in the converted film.
  std::optional<std::int64_t> runtime;
};

struct TMDBShowDetails {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> posterPath, backdropPath, overview;
  std::vector<TMDBGenre> genres;
  std::optional<TMDBCredits> credits;
  std::optional<TMDBKeywordsContainer> keywords;
  std::optional<double> voteAverage;
};

struct TMDBEpisodeResult {
  std::int64_t episodeNumber = 0;
  std::int64_t seasonNumber = 0;
  std::optional<std::string> name, overview;
};
struct TMDBSeasonResponse {
  std::vector<TMDBEpisodeResult> episodes;
};

struct TMDBReleaseDate {
  // May be empty, which means no rating for that release.
  std::string certification;
  std::optional<std::string> releaseDate;
  std::int64_t type = 0;
};
struct TMDBReleaseInfo {
  // The country code, compared exactly and case-sensitively with "US" when a rating is looked up.
  std::string iso31661;
  std::vector<TMDBReleaseDate> releaseDates;
};
struct TMDBReleaseDatesResponse {
  std::vector<TMDBReleaseInfo> results;
};

struct TMDBContentRating {
  std::string iso31661;
  std::string rating;
};
struct TMDBContentRatingsResponse {
  std::vector<TMDBContentRating> results;
};

// These overloads must stay in the namespace of their records, because the JSON library finds them
// by argument-dependent lookup.
void from_json(const nlohmann::json& json, TMDBMovieResult& value);
void from_json(const nlohmann::json& json, TMDBSearchResponse& value);
void from_json(const nlohmann::json& json, TMDBShowResult& value);
void from_json(const nlohmann::json& json, TMDBShowSearchResponse& value);
void from_json(const nlohmann::json& json, TMDBGenre& value);
void from_json(const nlohmann::json& json, TMDBCastMember& value);
void from_json(const nlohmann::json& json, TMDBCredits& value);
void from_json(const nlohmann::json& json, TMDBKeyword& value);
void from_json(const nlohmann::json& json, TMDBKeywordsContainer& value);
void from_json(const nlohmann::json& json, TMDBMovieDetails& value);
void from_json(const nlohmann::json& json, TMDBShowDetails& value);
void from_json(const nlohmann::json& json, TMDBEpisodeResult& value);
void from_json(const nlohmann::json& json, TMDBSeasonResponse& value);
void from_json(const nlohmann::json& json, TMDBReleaseDate& value);
void from_json(const nlohmann::json& json, TMDBReleaseInfo& value);
void from_json(const nlohmann::json& json, TMDBReleaseDatesResponse& value);
void from_json(const nlohmann::json& json, TMDBContentRating& value);
void from_json(const nlohmann::json& json, TMDBContentRatingsResponse& value);

}  // namespace marquelle
