/*
 * Ties the service types to the texts that stand for them in saved JSON, and converts
 * configurations both ways. Reading is stricter than writing: an id that is no UUID or an unknown
 * type is rejected with a DecodingError.
 */
#include "providers/ProviderTypes.h"

#include <cctype>

#include <fmt/format.h>

#include "providers/JsonDecoding.h"

namespace marquelle {

// A type left out here gets no rate limiter from ProviderManager and cannot be read back from its
// text.
const std::array<ProviderType, 5>& allProviderTypes() {
  static const std::array<ProviderType, 5> all{ProviderType::tmdb, ProviderType::omdb, ProviderType::musicbrainz,
                                               ProviderType::lastfm, ProviderType::lrclib};
  return all;
}

// These texts are part of the saved form: changing one makes entries saved with it unreadable.
std::string_view rawValue(ProviderType type) {
  switch (type) {
    case ProviderType::tmdb: return "tmdb";
    case ProviderType::omdb: return "omdb";
    case ProviderType::musicbrainz: return "musicbrainz";
    case ProviderType::lastfm: return "lastfm";
    case ProviderType::lrclib: return "lrclib";
  }
  return "";
}

std::optional<ProviderType> providerTypeFromRawValue(std::string_view text) {
  for (const auto type : allProviderTypes()) {
    // The match is exact, so "tmdb" is found and "TMDB" is not.
    if (rawValue(type) == text) return type;
  }
  return std::nullopt;
}

void to_json(nlohmann::json& json, const ProviderConfiguration& value) {
  json = nlohmann::json{{"id", value.id}, {"type", std::string(rawValue(value.type))}, {"apiKey", value.apiKey}};
}

void from_json(const nlohmann::json& json, ProviderConfiguration& value) {
  const auto id = json_fields::requiredString(json, "id");
  const auto uuid = canonicalUuid(id);
  if (!uuid) throw DecodingError(DecodingErrorCode::dataCorrupted, "\"id\" is not a UUID");
  const auto typeText = json_fields::requiredString(json, "type");
  const auto type = providerTypeFromRawValue(typeText);
  if (!type) throw DecodingError(DecodingErrorCode::dataCorrupted, "\"type\" is not a known provider type");
  // The first assignment comes after both checks, and a missing key throws before it, so a
  // rejected entry leaves value unchanged.
  value.apiKey = json_fields::requiredString(json, "apiKey");
  value.id = *uuid;
  value.type = *type;
}

}  // namespace marquelle
