/*
 * Turns parsed TMDB replies into the plain records of the header, one from_json overload per
 * record. The JSON library finds these overloads by argument type when the provider asks for a
 * whole reply, and the list and record helpers name the nested type to decode, so one call walks
 * the entire tree. Whether a key is read as required or optional here decides if its absence
 * rejects the reply or leaves an empty optional. Fields are assigned one after another, so an
 * exception leaves the record partly filled; get<T>() then discards it.
 */
#include "providers/TMDBModels.h"

#include "providers/JsonDecoding.h"

namespace marquelle {

namespace {

namespace jf = json_fields;

}  // namespace

// The id and title are required, so a single result without a title fails the whole search. The
// date stays text here; the year is cut from it during conversion.
void from_json(const nlohmann::json& json, TMDBMovieResult& value) {
  value.id = jf::requiredInteger(json, "id");
  value.title = jf::requiredString(json, "title");
  value.releaseDate = jf::optionalString(json, "release_date");
  value.posterPath = jf::optionalString(json, "poster_path");
  value.backdropPath = jf::optionalString(json, "backdrop_path");
  value.overview = jf::optionalString(json, "overview");
}

void from_json(const nlohmann::json& json, TMDBSearchResponse& value) {
  value.results = jf::requiredList<TMDBMovieResult>(json, "results");
}

// A show is titled under "name", not "title", and no date is read, so the conversion of a show has
// no year to take from it.
void from_json(const nlohmann::json& json, TMDBShowResult& value) {
  value.id = jf::requiredInteger(json, "id");
  value.name = jf::requiredString(json, "name");
  value.posterPath = jf::optionalString(json, "poster_path");
  value.backdropPath = jf::optionalString(json, "backdrop_path");
  value.overview = jf::optionalString(json, "overview");
}

void from_json(const nlohmann::json& json, TMDBShowSearchResponse& value) {
  value.results = jf::requiredList<TMDBShowResult>(json, "results");
}

void from_json(const nlohmann::json& json, TMDBGenre& value) {
  value.id = jf::requiredInteger(json, "id");
  value.name = jf::requiredString(json, "name");
}

// Only the id and name are needed to list a person. The order is carried along as data and does
// not sort the cast.
void from_json(const nlohmann::json& json, TMDBCastMember& value) {
  value.id = jf::requiredInteger(json, "id");
  value.name = jf::requiredString(json, "name");
  value.character = jf::optionalString(json, "character");
  value.profilePath = jf::optionalString(json, "profile_path");
  value.order = jf::optionalInteger(json, "order");
}

// Reads the cast alone; other members of the credits object are ignored.
void from_json(const nlohmann::json& json, TMDBCredits& value) {
  value.cast = jf::requiredList<TMDBCastMember>(json, "cast");
}

void from_json(const nlohmann::json& json, TMDBKeyword& value) {
  value.id = jf::requiredInteger(json, "id");
  value.name = jf::requiredString(json, "name");
}

// Both lists are optional because a film's reply fills one and a show's the other. Requiring
// either would reject the details of the other kind.
void from_json(const nlohmann::json& json, TMDBKeywordsContainer& value) {
  value.keywords = jf::optionalList<TMDBKeyword>(json, "keywords");
  value.results = jf::optionalList<TMDBKeyword>(json, "results");
}

// Credits and keywords are optional although getMovieDetails asks for them, so a reply lacking
// them still yields a film. The genres list must be present but may be empty.
void from_json(const nlohmann::json& json, TMDBMovieDetails& value) {
  value.id = jf::requiredInteger(json, "id");
  value.title = jf::requiredString(json, "title");
  value.imdbId = jf::optionalString(json, "imdb_id");
  value.releaseDate = jf::optionalString(json, "release_date");
  value.posterPath = jf::optionalString(json, "poster_path");
  value.backdropPath = jf::optionalString(json, "backdrop_path");
  value.overview = jf::optionalString(json, "overview");
  value.genres = jf::requiredList<TMDBGenre>(json, "genres");
  value.credits = jf::optionalRecord<TMDBCredits>(json, "credits");
  value.keywords = jf::optionalRecord<TMDBKeywordsContainer>(json, "keywords");
  value.voteAverage = jf::optionalDecimal(json, "vote_average");
  value.runtime = jf::optionalInteger(json, "runtime");
}

// Follows the film rules with "name" as the title; no IMDb id, date or runtime is read for a show.
void from_json(const nlohmann::json& json, TMDBShowDetails& value) {
  value.id = jf::requiredInteger(json, "id");
  value.name = jf::requiredString(json, "name");
  value.posterPath = jf::optionalString(json, "poster_path");
  value.backdropPath = jf::optionalString(json, "backdrop_path");
  value.overview = jf::optionalString(json, "overview");
  value.genres = jf::requiredList<TMDBGenre>(json, "genres");
  value.credits = jf::optionalRecord<TMDBCredits>(json, "credits");
  value.keywords = jf::optionalRecord<TMDBKeywordsContainer>(json, "keywords");
  value.voteAverage = jf::optionalDecimal(json, "vote_average");
}

// Both numbers are required since they place the episode within the show; an episode without a
// name or overview is still accepted.
void from_json(const nlohmann::json& json, TMDBEpisodeResult& value) {
  value.episodeNumber = jf::requiredInteger(json, "episode_number");
  value.seasonNumber = jf::requiredInteger(json, "season_number");
  value.name = jf::optionalString(json, "name");
  value.overview = jf::optionalString(json, "overview");
}

void from_json(const nlohmann::json& json, TMDBSeasonResponse& value) {
  value.episodes = jf::requiredList<TMDBEpisodeResult>(json, "episodes");
}

// The certification key must be present, but its text may be empty; getMovieReleaseDates treats an
// empty one as no rating.
void from_json(const nlohmann::json& json, TMDBReleaseDate& value) {
  value.certification = jf::requiredString(json, "certification");
  value.releaseDate = jf::optionalString(json, "release_date");
  value.type = jf::requiredInteger(json, "type");
}

// One country's entry. An entry without its country code fails the reply, even when the code of
// interest stands in another entry.
void from_json(const nlohmann::json& json, TMDBReleaseInfo& value) {
  value.iso31661 = jf::requiredString(json, "iso_3166_1");
  value.releaseDates = jf::requiredList<TMDBReleaseDate>(json, "release_dates");
}

void from_json(const nlohmann::json& json, TMDBReleaseDatesResponse& value) {
  value.results = jf::requiredList<TMDBReleaseInfo>(json, "results");
}

// Unlike a film's release info, a show's rating sits directly in the country entry, with no nested
// list of dates.
void from_json(const nlohmann::json& json, TMDBContentRating& value) {
  value.iso31661 = jf::requiredString(json, "iso_3166_1");
  value.rating = jf::requiredString(json, "rating");
}

void from_json(const nlohmann::json& json, TMDBContentRatingsResponse& value) {
  value.results = jf::requiredList<TMDBContentRating>(json, "results");
}

}  // namespace marquelle
