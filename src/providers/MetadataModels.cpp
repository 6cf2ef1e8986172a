/*
 * Converts metadata records to and from JSON and describes movies and shows as one line of text.
 * The library picks the to_json and from_json overloads by type, so cast members and keywords
 * inside a record pass through their own overloads. The two directions must agree on key names and
 * types, because one reads back what the other writes. Absent optionals are left out when writing,
 * and a missing or null key reads as absent; lists are written even when empty and must be present
 * when reading.
 */
#include "providers/MetadataModels.h"

#include <fmt/format.h>

#include "providers/JsonDecoding.h"

namespace marquelle {

namespace {

namespace jf = json_fields;

template <typename T>
void putOptional(nlohmann::json& json, const char* key, const std::optional<T>& value) {
  // Tests presence, not content: a 0 or an empty string is written and reads back as such.
  if (value) json[key] = *value;
}

// Serves both rating types, with ratingText chosen by the argument's type. An absent rating stays
// absent, so the result can go straight to putOptional or show.
template <typename Rating>
std::optional<std::string> ratingName(const std::optional<Rating>& rating) {
  if (!rating) return std::nullopt;
  return std::string(ratingText(*rating));
}

template <typename Rating, typename FromText>
std::optional<Rating> optionalRating(const nlohmann::json& json, const char* key, FromText fromText) {
  const auto text = jf::optionalString(json, key);
  if (!text) return std::nullopt;
  const auto rating = fromText(*text);
  // Unknown text is an error, not an absent rating, so one unfamiliar rating fails the whole
  // record. Read through MetadataCache::get, such an entry is logged, deleted and reported as
  // absent.
  if (!rating) {
    throw DecodingError(DecodingErrorCode::dataCorrupted, fmt::format("\"{}\" is not a known rating", key));
  }
  return rating;
}

// Overload resolution prefers this form to the template below for strings. The quotes keep a
// stored text nil apart from an absent value, which prints as a bare nil.
std::string show(const std::optional<std::string>& value) { return value ? fmt::format("\"{}\"", *value) : "nil"; }

template <typename T>
std::string show(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : "nil";
}

}  // namespace

void to_json(nlohmann::json& json, const KeywordInfo& value) {
  json = nlohmann::json{{"tmdbId", value.tmdbId}, {"name", value.name}};
}

void from_json(const nlohmann::json& json, KeywordInfo& value) {
  // Here and in the readers below, fields go straight into the target, so an exception midway
  // leaves it partly filled. With get<T>() the target is a fresh object that is lost with the
  // exception.
  value.tmdbId = jf::requiredInteger(json, "tmdbId");
  value.name = jf::requiredString(json, "name");
}

void to_json(nlohmann::json& json, const CastMemberInfo& value) {
  // The inner braces form a key and value pair, which makes the library build an object; with a
  // single pair of braces this would be a two-element array.
  json = nlohmann::json{{"name", value.name}};
  putOptional(json, "character", value.character);
  putOptional(json, "photoUrl", value.photoUrl);
  putOptional(json, "externalId", value.externalId);
  putOptional(json, "externalSource", value.externalSource);
  putOptional(json, "order", value.order);
}

void from_json(const nlohmann::json& json, CastMemberInfo& value) {
  value.name = jf::requiredString(json, "name");
  value.character = jf::optionalString(json, "character");
  value.photoUrl = jf::optionalString(json, "photoUrl");
  value.externalId = jf::optionalString(json, "externalId");
  value.externalSource = jf::optionalString(json, "externalSource");
  value.order = jf::optionalInteger(json, "order");
}

void to_json(nlohmann::json& json, const MovieMetadata& value) {
  json = nlohmann::json::object();
  json["title"] = value.title;
  putOptional(json, "year", value.year);
  putOptional(json, "tmdbId", value.tmdbId);
  putOptional(json, "omdbId", value.omdbId);
  json["genres"] = value.genres;
  // The library converts the elements one by one through to_json. An empty vector becomes [] and
  // not null, which matters because requiredList refuses null.
  json["castMembers"] = value.castMembers;
  json["keywords"] = value.keywords;
  putOptional(json, "posterUrl", value.posterUrl);
  putOptional(json, "backdropUrl", value.backdropUrl);
  putOptional(json, "rottenTomatoesScore", value.rottenTomatoesScore);
  putOptional(json, "overview", value.overview);
  putOptional(json, "rating", ratingName(value.rating));
  putOptional(json, "voteAverage", value.voteAverage);
  putOptional(json, "runtimeMinutes", value.runtimeMinutes);
}

void from_json(const nlohmann::json& json, MovieMetadata& value) {
  value.title = jf::requiredString(json, "title");
  value.year = jf::optionalInteger(json, "year");
  // The id is text in this record but an integer in KeywordInfo, so a JSON number here is a type
  // mismatch.
  value.tmdbId = jf::optionalString(json, "tmdbId");
  value.omdbId = jf::optionalString(json, "omdbId");
  // A missing list is a failure, not an empty list: a record without "genres" cannot be read even
  // if it has a title.
  value.genres = jf::requiredStringList(json, "genres");
  value.castMembers = jf::requiredList<CastMemberInfo>(json, "castMembers");
  value.keywords = jf::requiredList<KeywordInfo>(json, "keywords");
  value.posterUrl = jf::optionalString(json, "posterUrl");
  value.backdropUrl = jf::optionalString(json, "backdropUrl");
  // Must be a JSON integer: 87 is read, while 87.5 and "87" throw.
  value.rottenTomatoesScore = jf::optionalInteger(json, "rottenTomatoesScore");
  value.overview = jf::optionalString(json, "overview");
  value.rating = optionalRating<MovieRating>(json, "rating", movieRatingFromText);
  // Takes whole numbers as well, so both 7 and 7.5 are valid here.
  value.voteAverage = jf::optionalDecimal(json, "voteAverage");
  value.runtimeMinutes = jf::optionalInteger(json, "runtimeMinutes");
}

void to_json(nlohmann::json& json, const ShowMetadata& value) {
  json = nlohmann::json::object();
  json["title"] = value.title;
  putOptional(json, "tmdbId", value.tmdbId);
  putOptional(json, "omdbId", value.omdbId);
  json["genres"] = value.genres;
  json["castMembers"] = value.castMembers;
  json["keywords"] = value.keywords;
  putOptional(json, "posterUrl", value.posterUrl);
  putOptional(json, "backdropUrl", value.backdropUrl);
  putOptional(json, "overview", value.overview);
  putOptional(json, "rating", ratingName(value.rating));
  putOptional(json, "voteAverage", value.voteAverage);
}

void from_json(const nlohmann::json& json, ShowMetadata& value) {
  value.title = jf::requiredString(json, "title");
  value.tmdbId = jf::optionalString(json, "tmdbId");
  value.omdbId = jf::optionalString(json, "omdbId");
  value.genres = jf::requiredStringList(json, "genres");
  value.castMembers = jf::requiredList<CastMemberInfo>(json, "castMembers");
  value.keywords = jf::requiredList<KeywordInfo>(json, "keywords");
  value.posterUrl = jf::optionalString(json, "posterUrl");
  value.backdropUrl = jf::optionalString(json, "backdropUrl");
  value.overview = jf::optionalString(json, "overview");
  // Shows are checked by tvRatingFromText and movies by movieRatingFromText, so a text known to
  // only one of them fails in the other kind of record.
  value.rating = optionalRating<TVRating>(json, "rating", tvRatingFromText);
  value.voteAverage = jf::optionalDecimal(json, "voteAverage");
}

void to_json(nlohmann::json& json, const EpisodeMetadata& value) {
  json = nlohmann::json::object();
  putOptional(json, "title", value.title);
  json["episodeNumber"] = value.episodeNumber;
  json["seasonNumber"] = value.seasonNumber;
  putOptional(json, "overview", value.overview);
}

void from_json(const nlohmann::json& json, EpisodeMetadata& value) {
  // Unlike a movie or a show, an episode may lack a title; its two numbers are what a record
  // cannot do without.
  value.title = jf::optionalString(json, "title");
  value.episodeNumber = jf::requiredInteger(json, "episodeNumber");
  value.seasonNumber = jf::requiredInteger(json, "seasonNumber");
  value.overview = jf::optionalString(json, "overview");
}

std::string debugDescription(const std::optional<MovieMetadata>& value) {
  if (!value) return "nil";
  // Turned into text first so that show picks its string form and prints the rating in quotes.
  const auto rating = ratingName(value->rating);
  // Lists are shown by size, so three genres print as "genres: 3", and the overview text is left
  // out. Arguments are matched to the placeholders by position, so a new field must go into both
  // at the same place; two swapped strings would still compile.
  return fmt::format(
      "MovieMetadata(title: \"{}\", year: {}, tmdbId: {}, omdbId: {}, genres: {}, castMembers: {}, keywords: {}, "
      "posterUrl: {}, backdropUrl: {}, rottenTomatoesScore: {}, rating: {}, voteAverage: {}, runtimeMinutes: {})",
      value->title, show(value->year), show(value->tmdbId), show(value->omdbId), value->genres.size(),
      value->castMembers.size(), value->keywords.size(), show(value->posterUrl), show(value->backdropUrl),
      show(value->rottenTomatoesScore), show(rating), show(value->voteAverage), show(value->runtimeMinutes));
}

// Both overloads accept a bare std::nullopt, which makes such a call ambiguous; pass an optional
// of the record's type.
std::string debugDescription(const std::optional<ShowMetadata>& value) {
  if (!value) return "nil";
  const auto rating = ratingName(value->rating);
  return fmt::format(
      "ShowMetadata(title: \"{}\", tmdbId: {}, omdbId: {}, genres: {}, castMembers: {}, keywords: {}, posterUrl: {}, "
      "backdropUrl: {}, rating: {}, voteAverage: {})",
      value->title, show(value->tmdbId), show(value->omdbId), value->genres.size(), value->castMembers.size(),
      value->keywords.size(), show(value->posterUrl), show(value->backdropUrl), show(rating), show(value->voteAverage));
}

}  // namespace marquelle
