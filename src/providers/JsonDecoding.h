#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Error.h"

namespace marquelle {

// The failure of the strict JSON decoding of service replies and cached records: the body is not
// JSON, a required key is missing, a value is null where one is required, or a value has another
// JSON type. Passed on unchanged by the service clients.
enum class DecodingErrorCode { dataCorrupted, keyNotFound, valueNotFound, typeMismatch };

std::string_view fixedText(DecodingErrorCode code);

using DecodingError = Error<DecodingErrorCode>;

// Parses text as JSON; DecodingError (dataCorrupted) when it is not JSON.
nlohmann::json parseJson(std::string_view text);

// Strict field readers over one JSON object. Required readers fail on a missing or null key;
// optional readers give nullopt for a missing or null key; all fail on another JSON type. Integers
// must be JSON integers that fit 64 bits; decimals accept any JSON number.
namespace json_fields {

const nlohmann::json& object(const nlohmann::json& value, std::string_view what);
const nlohmann::json& array(const nlohmann::json& value, std::string_view what);

std::string requiredString(const nlohmann::json& object, const char* key);
std::optional<std::string> optionalString(const nlohmann::json& object, const char* key);
std::int64_t requiredInteger(const nlohmann::json& object, const char* key);
std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, const char* key);
std::optional<double> optionalDecimal(const nlohmann::json& object, const char* key);
std::vector<std::string> requiredStringList(const nlohmann::json& object, const char* key);

// The value under a required key (any non-null type) or nullptr for an optional one.
const nlohmann::json& required(const nlohmann::json& object, const char* key);
const nlohmann::json* optional(const nlohmann::json& object, const char* key);

// Decodes every element of an array with `decode`.
template <typename T, typename Decode>
std::vector<T> list(const nlohmann::json& value, const char* key, Decode decode) {
  const auto& items = array(value, key);
  std::vector<T> result;
  result.reserve(items.size());
  for (const auto& item : items) result.push_back(decode(item));
  return result;
}

// Record readers over types with a from_json: a required array, an optional array, and an
// optional nested object (nullopt for a missing or null key).
template <typename T>
std::vector<T> requiredList(const nlohmann::json& object, const char* key) {
  return list<T>(required(object, key), key, [](const nlohmann::json& item) { return item.get<T>(); });
}

template <typename T>
std::optional<std::vector<T>> optionalList(const nlohmann::json& object, const char* key) {
  const auto* value = optional(object, key);
  if (value == nullptr) return std::nullopt;
  return list<T>(*value, key, [](const nlohmann::json& item) { return item.get<T>(); });
}

template <typename T>
std::optional<T> optionalRecord(const nlohmann::json& object, const char* key) {
  const auto* value = optional(object, key);
  if (value == nullptr) return std::nullopt;
  return value->get<T>();
}

}  // namespace json_fields
}  // namespace marquelle
