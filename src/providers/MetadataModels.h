#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/CastMemberInfo.h"
#include "store/LibraryRecords.h"

namespace marquelle {

// The provider-neutral records every metadata service's answer is turned into. Plain values: set
// when made, copied freely between threads.
//
// JSON form (the metadata cache's file content): one object whose keys are the field names as
// spelled here; an absent optional field is left out when writing, lists are always written.
// Reading ignores unknown keys, accepts a missing or null optional field and fails for the whole
// value (a whole list included) with a DecodingError when a required field is missing or null, or
// when any field holds another JSON type.

struct KeywordInfo {
  std::int64_t tmdbId = 0;
  std::string name;

  bool operator==(const KeywordInfo&) const = default;
};

struct MovieMetadata {
  std::string title;
  std::optional<std::int64_t> year;
  std::optional<std::string> tmdbId;
  std::optional<std::string> omdbId;  // the IMDb identifier
  std::vector<std::string> genres;
  std::vector<CastMemberInfo> castMembers;
  std::vector<KeywordInfo> keywords;
  std::optional<std::string> posterUrl;
  std::optional<std::string> backdropUrl;
  std::optional<std::int64_t> rottenTomatoesScore;
  std::optional<std::string> overview;
  std::optional<MovieRating> rating;
  std::optional<double> voteAverage;
  std::optional<std::int64_t> runtimeMinutes;

  bool operator==(const MovieMetadata&) const = default;
};

struct ShowMetadata {
  std::string title;
  std::optional<std::string> tmdbId;
  std::optional<std::string> omdbId;
  std::vector<std::string> genres;
  std::vector<CastMemberInfo> castMembers;
  std::vector<KeywordInfo> keywords;
  std::optional<std::string> posterUrl;
  std::optional<std::string> backdropUrl;
  std::optional<std::string> overview;
  std::optional<TVRating> rating;
  std::optional<double> voteAverage;

  bool operator==(const ShowMetadata&) const = default;
};

struct EpisodeMetadata {
  std::optional<std::string> title;
  std::int64_t episodeNumber = 0;
  std::int64_t seasonNumber = 0;
  std::optional<std::string> overview;

  bool operator==(const EpisodeMetadata&) const = default;
};

void to_json(nlohmann::json& json, const KeywordInfo& value);
void from_json(const nlohmann::json& json, KeywordInfo& value);
void to_json(nlohmann::json& json, const CastMemberInfo& value);
void from_json(const nlohmann::json& json, CastMemberInfo& value);
void to_json(nlohmann::json& json, const MovieMetadata& value);
void from_json(const nlohmann::json& json, MovieMetadata& value);
void to_json(nlohmann::json& json, const ShowMetadata& value);
void from_json(const nlohmann::json& json, ShowMetadata& value);
void to_json(nlohmann::json& json, const EpisodeMetadata& value);
void from_json(const nlohmann::json& json, EpisodeMetadata& value);

// A readable one-line dump of a record for debug log lines ("nil" for an absent one).
std::string debugDescription(const std::optional<MovieMetadata>& value);
std::string debugDescription(const std::optional<ShowMetadata>& value);

}  // namespace marquelle
