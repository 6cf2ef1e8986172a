/*
 * Parses JSON text and reads single fields out of it strictly, reporting each mismatch as a
 * DecodingError whose code tells the kind of failure. The readers are layered: required and
 * optional check that they were given an object and look up the key, and the typed readers on top
 * check the JSON type before they convert. The references and pointers handed back point into the
 * caller's tree, so they hold only while that tree lives unchanged; the typed readers return
 * copies.
 */
#include "providers/JsonDecoding.h"

#include <fmt/format.h>

namespace marquelle {

std::string_view fixedText(DecodingErrorCode code) {
  switch (code) {
    case DecodingErrorCode::dataCorrupted: return "The data couldn't be read because it isn't in the correct format: ";
    case DecodingErrorCode::keyNotFound: return "The data couldn't be read because it is missing: ";
    case DecodingErrorCode::valueNotFound: return "The data couldn't be read because a value is null: ";
    case DecodingErrorCode::typeMismatch: return "The data couldn't be read because it has the wrong type: ";
  }
  // Reached only by a value that is none of the enumerators; without it such a call would run off
  // the end of a function that must return a value.
  return "The data couldn't be read: ";
}

nlohmann::json parseJson(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    // The library's own parse exception stops here, so callers handle malformed text, empty text
    // included, as a DecodingError.
    throw DecodingError(DecodingErrorCode::dataCorrupted, error.what());
  }
}

namespace json_fields {

namespace {

// Never returns, so the readers can convert the value right after their check. The message gives
// the key and the type found, not the field's content.
[[noreturn]] void wrongType(const char* key, std::string_view expected, const nlohmann::json& value) {
  throw DecodingError(DecodingErrorCode::typeMismatch,
                      fmt::format("\"{}\" should be {} but is {}", key, expected, value.type_name()));
}

bool isInteger(const nlohmann::json& value) {
  // The library keeps non-negative literals as unsigned, and is_number_integer is true for both
  // kinds, hence the split. A signed value always fits; an unsigned 9223372036854775808 would turn
  // negative in a signed read, so it is refused. 3.0 is a float and fails both tests.
  if (value.is_number_integer() && !value.is_number_unsigned()) return true;
  return value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
}

}  // namespace

const nlohmann::json& object(const nlohmann::json& value, std::string_view what) {
  if (value.is_null()) throw DecodingError(DecodingErrorCode::valueNotFound, fmt::format("{} is null", what));
  if (!value.is_object()) {
    throw DecodingError(DecodingErrorCode::typeMismatch,
                        fmt::format("{} should be an object but is {}", what, value.type_name()));
  }
  return value;
}

const nlohmann::json& array(const nlohmann::json& value, std::string_view what) {
  if (value.is_null()) throw DecodingError(DecodingErrorCode::valueNotFound, fmt::format("{} is null", what));
  if (!value.is_array()) {
    throw DecodingError(DecodingErrorCode::typeMismatch,
                        fmt::format("{} should be an array but is {}", what, value.type_name()));
  }
  return value;
}

const nlohmann::json& required(const nlohmann::json& obj, const char* key) {
  object(obj, "the value");
  const auto found = obj.find(key);
  if (found == obj.end()) throw DecodingError(DecodingErrorCode::keyNotFound, fmt::format("no value for key \"{}\"", key));
  if (found->is_null()) throw DecodingError(DecodingErrorCode::valueNotFound, fmt::format("\"{}\" is null", key));
  return *found;
}

const nlohmann::json* optional(const nlohmann::json& obj, const char* key) {
  // find gives end() on anything but an object, so without this check a parent of the wrong type
  // would pass for a missing key.
  object(obj, "the value");
  const auto found = obj.find(key);
  if (found == obj.end() || found->is_null()) return nullptr;
  return &*found;
}

std::string requiredString(const nlohmann::json& obj, const char* key) {
  const auto& value = required(obj, key);
  if (!value.is_string()) wrongType(key, "a string", value);
  return value.get<std::string>();
}

std::optional<std::string> optionalString(const nlohmann::json& obj, const char* key) {
  const auto* value = optional(obj, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) wrongType(key, "a string", *value);
  return value->get<std::string>();
}

std::int64_t requiredInteger(const nlohmann::json& obj, const char* key) {
  const auto& value = required(obj, key);
  if (!isInteger(value)) wrongType(key, "an integer", value);
  return value.get<std::int64_t>();
}

std::optional<std::int64_t> optionalInteger(const nlohmann::json& obj, const char* key) {
  const auto* value = optional(obj, key);
  if (value == nullptr) return std::nullopt;
  if (!isInteger(*value)) wrongType(key, "an integer", *value);
  return value->get<std::int64_t>();
}

std::optional<double> optionalDecimal(const nlohmann::json& obj, const char* key) {
  const auto* value = optional(obj, key);
  if (value == nullptr) return std::nullopt;
  // Integers count as numbers too: 7 is read as 7.0.
  if (!value->is_number()) wrongType(key, "a number", *value);
  return value->get<double>();
}

std::vector<std::string> requiredStringList(const nlohmann::json& obj, const char* key) {
  const auto& items = array(required(obj, key), fmt::format("\"{}\"", key));
  std::vector<std::string> result;
  result.reserve(items.size());
  for (const auto& item : items) {
    // One bad element, null included, fails the whole list. The error gives the list's key and the
    // element's type, not its position.
    if (!item.is_string()) wrongType(key, "a list of strings", item);
    result.push_back(item.get<std::string>());
  }
  return result;
}

}  // namespace json_fields
}  // namespace marquelle
