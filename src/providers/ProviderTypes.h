#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Random.h"

namespace marquelle {

// A metadata service the administrator can configure. In JSON a type is its raw value.
enum class ProviderType { tmdb, omdb, musicbrainz, lastfm, lrclib };

// Every type in declaration order.
const std::array<ProviderType, 5>& allProviderTypes();
std::string_view rawValue(ProviderType type);
// Exact, case-sensitive match against the five raw values.
std::optional<ProviderType> providerTypeFromRawValue(std::string_view text);

// One configured service: which one, and the user's credential for it (the TMDB read access
// token, the OMDB API key; an LRCLib entry's key is never read). The credential is a secret: it
// goes to its service only and never into a log line.
struct ProviderConfiguration {
  std::string id;  // a UUID in its upper-case 36-character form
  ProviderType type = ProviderType::tmdb;
  std::string apiKey;

  bool operator==(const ProviderConfiguration&) const = default;
};

// canonicalUuid (platform/Random.h) gives the upper-case form of a UUID text.

// {"id": "<UUID>", "type": "<raw value>", "apiKey": "<text>"}; reading requires all three keys
// and fails with a DecodingError on a missing key, another JSON type, an unknown type or a text
// that is no UUID.
void to_json(nlohmann::json& json, const ProviderConfiguration& value);
void from_json(const nlohmann::json& json, ProviderConfiguration& value);

}  // namespace marquelle
