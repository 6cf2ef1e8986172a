#include "providers/TMDBModels.h"

#include "providers/JsonDecoding.h"

namespace marquelle {

namespace {

namespace jf = json_fields;

template <typename T>
std::vector<T> requiredList(const nlohmann::json& json, const char* key) {
  return jf::list<T>(jf::required(json, key), key, [](const nlohmann::json& item) { return item.get<T>(); });
}

template <typename T>
std::optional<std::vector<T>> optionalList(const nlohmann::json& json, const char* key) {
  const auto* value = jf::optional(json, key);
  if (value == nullptr) return std::nullopt;
  return jf::list<T>(*value, key, [](const nlohmann::json& item) { return item.get<T>(); });
}

template <typename T>
std::optional<T> optionalRecord(const nlohmann::json& json, const char* key) {
  const auto* value = jf::optional(json, key);
  if (value == nullptr) return std::nullopt;
  return value->get<T>();
}

}  // namespace

void from_json(const nlohmann::json& json, TMDBMovieResult& value) {
  value.id = jf::requiredInteger(json, "id");
  value.title = jf::requiredString(json, "title");
  value.releaseDate = jf::optionalString(json, "release_date");
  value.posterPath = jf::optionalString(json, "poster_path");
  value.backdropPath = jf::optionalString(json, "backdrop_path");
  value.overview = jf::optionalString(json, "overview");
}

void from_json(const nlohmann::json& json, TMDBSearchResponse& value) {
  value.results = requiredList<TMDBMovieResult>(json, "results");
}

void from_json(const nlohmann::json& json, TMDBShowResult& value) {
  value.id = jf::requiredInteger(json, "id");
  value.name = jf::requiredString(json, "name");
  value.posterPath = jf::optionalString(json, "poster_path");
  value.backdropPath = jf::optionalString(json, "backdrop_path");
  value.overview = jf::optionalString(json, "overview");
}

void from_json(const nlohmann::json& json, TMDBShowSearchResponse& value) {
  value.results = requiredList<TMDBShowResult>(json, "results");
}

void from_json(const nlohmann::json& json, TMDBGenre& value) {
  value.id = jf::requiredInteger(json, "id");
  value.name = jf::requiredString(json, "name");
}

void from_json(const nlohmann::json& json, TMDBCastMember& value) {
  value.id = jf::requiredInteger(json, "id");
  value.name = jf::requiredString(json, "name");
  value.character = jf::optionalString(json, "character");
  value.profilePath = jf::optionalString(json, "profile_path");
  value.order = jf::optionalInteger(json, "order");
}

void from_json(const nlohmann::json& json, TMDBCredits& value) { value.cast = requiredList<TMDBCastMember>(json, "cast"); }

void from_json(const nlohmann::json& json, TMDBKeyword& value) {
  value.id = jf::requiredInteger(json, "id");
  value.name = jf::requiredString(json, "name");
}

void from_json(const nlohmann::json& json, TMDBKeywordsContainer& value) {
  value.keywords = optionalList<TMDBKeyword>(json, "keywords");
  value.results = optionalList<TMDBKeyword>(json, "results");
}

void from_json(const nlohmann::json& json, TMDBMovieDetails& value) {
  value.id = jf::requiredInteger(json, "id");
  value.title = jf::requiredString(json, "title");
  value.imdbId = jf::optionalString(json, "imdb_id");
  value.releaseDate = jf::optionalString(json, "release_date");
  value.posterPath = jf::optionalString(json, "poster_path");
  value.backdropPath = jf::optionalString(json, "backdrop_path");
  value.overview = jf::optionalString(json, "overview");
  value.genres = requiredList<TMDBGenre>(json, "genres");
  value.credits = optionalRecord<TMDBCredits>(json, "credits");
  value.keywords = optionalRecord<TMDBKeywordsContainer>(json, "keywords");
  value.voteAverage = jf::optionalDecimal(json, "vote_average");
  value.runtime = jf::optionalInteger(json, "runtime");
}

void from_json(const nlohmann::json& json, TMDBShowDetails& value) {
  value.id = jf::requiredInteger(json, "id");
  value.name = jf::requiredString(json, "name");
  value.posterPath = jf::optionalString(json, "poster_path");
  value.backdropPath = jf::optionalString(json, "backdrop_path");
  value.overview = jf::optionalString(json, "overview");
  value.genres = requiredList<TMDBGenre>(json, "genres");
  value.credits = optionalRecord<TMDBCredits>(json, "credits");
  value.keywords = optionalRecord<TMDBKeywordsContainer>(json, "keywords");
  value.voteAverage = jf::optionalDecimal(json, "vote_average");
}

void from_json(const nlohmann::json& json, TMDBEpisodeResult& value) {
  value.episodeNumber = jf::requiredInteger(json, "episode_number");
  value.seasonNumber = jf::requiredInteger(json, "season_number");
  value.name = jf::optionalString(json, "name");
  value.overview = jf::optionalString(json, "overview");
}

void from_json(const nlohmann::json& json, TMDBSeasonResponse& value) {
  value.episodes = requiredList<TMDBEpisodeResult>(json, "episodes");
}

void from_json(const nlohmann::json& json, TMDBReleaseDate& value) {
  value.certification = jf::requiredString(json, "certification");
  value.releaseDate = jf::optionalString(json, "release_date");
  value.type = jf::requiredInteger(json, "type");
}

void from_json(const nlohmann::json& json, TMDBReleaseInfo& value) {
  value.iso31661 = jf::requiredString(json, "iso_3166_1");
  value.releaseDates = requiredList<TMDBReleaseDate>(json, "release_dates");
}

void from_json(const nlohmann::json& json, TMDBReleaseDatesResponse& value) {
  value.results = requiredList<TMDBReleaseInfo>(json, "results");
}

void from_json(const nlohmann::json& json, TMDBContentRating& value) {
  value.iso31661 = jf::requiredString(json, "iso_3166_1");
  value.rating = jf::requiredString(json, "rating");
}

void from_json(const nlohmann::json& json, TMDBContentRatingsResponse& value) {
  value.results = requiredList<TMDBContentRating>(json, "results");
}

}  // namespace marquelle
