/*
 * Judges provider credentials in two stages: text helpers that clean, classify, extract and mask
 * what was typed, then checks that send at most one GET and turn the answer into a flag and a
 * message. Each check builds its address with makeHttpsURL, turns an exception from the HTTP
 * client into a failed result, and reads the reply. The three key checks pass the body through
 * jsonObject first, which yields nothing unless it is a JSON object. They weigh the HTTP status
 * against the body differently, so a change to one check does not carry over to the others. No
 * check depends on another having run.
 */
#include "providers/CredentialValidation.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/Text.h"

namespace marquelle {

namespace credentialForm {

namespace {

// The base64url form of `{"` followed by the first letter of a JSON Web Token's header.
constexpr std::string_view kTokenStart = "eyJ";

// Only the text is lowered, so the prefix must be given in lower case: "bearer " matches "BEARER
// x", while the prefix "Bearer " would match nothing. The cast matters because std::tolower is
// undefined for a negative char.
bool startsWithInsensitive(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// U8_NEXT decodes one code point and moves the offset past it, so letters and digits of other
// scripts pass as well as ASCII. An ill-formed sequence gives a negative code and fails. Empty
// text returns true, so a caller has to bound the length itself.
bool allLettersOrNumbers(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 code = 0;
    U8_NEXT(bytes, offset, length, code);
    if (code < 0 || !u_isalnum(code)) return false;
  }
  return true;
}

// The -1 lets percentDecode tell a non-digit from the valid value 0.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works byte by byte: "%41" gives 4 * 16 + 1 = 65, the letter A. One bad escape voids the whole
// value, and a "+" stays a plus sign instead of becoming a space.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: in "ab%4" the sign is at index 2, and 2 + 2 reaches the size 4, so
    // the text is refused before the second digit would be read past the end.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace

const char* const kWrongCredentialTypeMessage =
    "You provided a TMDB API Key, but Marquelle requires an API Read Access Token. The API Read Access Token is "
    "longer (200+ characters) and starts with 'eyJ'. Find it on your TMDB settings page under the API section.";

std::string normalizeTMDBToken(std::string_view text) {
  std::string token = text::trimWhitespace(text);
  // The first trim lets the prefix be found behind leading blanks, and this one drops extra blanks
  // after it: "  Bearer   eyJx " becomes "eyJx". The prefix is removed once only, so "Bearer
  // Bearer x" leaves "Bearer x".
  if (startsWithInsensitive(token, "bearer ")) token = text::trimWhitespace(std::string_view(token).substr(7));
  return token;
}

// The length is counted in graphemes after normalization, so a pasted "Bearer " does not add to
// it. An "eyJ" text of 199 characters is unrecognized, while one of 30 letters and digits still
// counts as a v3 key, because the first test needs both the start and the length.
TMDBCredentialKind classifyTMDBCredential(std::string_view text) {
  const std::string token = normalizeTMDBToken(text);
  const std::size_t length = text::graphemeCount(token);
  if (token.starts_with(kTokenStart) && length >= 200) return TMDBCredentialKind::readAccessToken;
  if (length >= 28 && length <= 40 && allLettersOrNumbers(token)) return TMDBCredentialKind::v3APIKey;
  return TMDBCredentialKind::unrecognized;
}

std::optional<std::string> extractAPIKey(std::string_view input) {
  const std::string text = text::trimSpaces(input);
  if (text.find('?') == std::string::npos && text::toLower(text).find("apikey") == std::string::npos) {
    return std::nullopt;
  }
  // Only the query matters: whatever stands before it is an address or a bare host.
  const auto question = text.find('?');
  if (question == std::string::npos) return std::nullopt;
  std::string_view query = std::string_view(text).substr(question + 1);
  // A fragment is not part of the query: "?apikey=abc#top" must give "abc".
  if (const auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  if (query.empty()) return std::nullopt;
  std::size_t start = 0;
  // The bound is inclusive because a trailing "&" leaves start equal to the size. The find then
  // yields npos, std::min turns that into the size, the item is empty, and start moves past the
  // end, which stops the loop.
  while (start <= query.size()) {
    const auto end = std::min(query.find('&', start), query.size());
    const std::string_view item = query.substr(start, end - start);
    const auto equals = item.find('=');
    // Without a "=", equals is npos and the whole item is taken as the name.
    const std::string_view name = item.substr(0, equals);
    // The first matching item decides; later ones are not looked at.
    if (text::toLower(name) == "apikey") {
      if (equals == std::string_view::npos) return std::string();
      const auto value = percentDecode(item.substr(equals + 1));
      // A value that cannot be decoded is reported as empty text, not as nullopt, so the caller
      // still learns that the item was there.
      return value ? *value : std::string();
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string maskedKey(std::string_view key) {
  const std::size_t length = text::graphemeCount(key);
  // Below nine characters the two visible ends would meet or overlap and show the whole key. At
  // nine, "abcdefghi" becomes "abcd", four bullets and "fghi", which hides one character; the
  // bullets stay four for longer keys too.
  if (length < 9) return std::string(length, '*');
  return text::graphemePrefix(key, 4) + "\u2022\u2022\u2022\u2022" + text::graphemeSuffix(key, 4);
}

std::string responseBodyPreview(std::string_view body, std::size_t maxBytes) {
  if (body.empty()) return "<empty>";
  // The cut counts bytes and may split a multi-byte character, so sanitizing has to come after it.
  std::string preview = text::sanitizeUtf8(body.substr(0, maxBytes));
  for (char& c : preview) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  preview = text::trimWhitespace(preview);
  // The test uses the size of the original body, since trimming may have shortened the preview.
  // The ellipsis comes on top of maxBytes.
  if (body.size() > maxBytes) preview += "\u2026";
  return preview;
}

}  // namespace credentialForm

namespace {

std::optional<nlohmann::json> jsonObject(const std::string& body) {
  // The false argument makes the parser return a discarded value for malformed text instead of
  // throwing. Refusing arrays and scalars here lets callers look up members by name straight away.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

}  // namespace

CredentialValidator::CredentialValidator(std::shared_ptr<const HttpClient> http, ProviderEndpoints endpoints)
    : http_(std::move(http)), endpoints_(std::move(endpoints)) {}

CredentialCheckResult CredentialValidator::validateTMDBToken(std::string_view argument) const {
  const auto url = makeHttpsURL(endpoints_.tmdbService, "/3/authentication", {});
  if (!url || !http_) return {false, "Failed to build validation URL"};
  const std::string token = credentialForm::normalizeTMDBToken(argument);
  if (token.empty()) {
    logger_.warning("TMDB validation aborted: token empty after normalization");
    return {false, "API token is empty"};
  }
  // Both sides are trimmed, so a difference can only come from the removed prefix.
  if (token != text::trimWhitespace(argument)) {
    logger_.debug("Normalized TMDB token input by removing optional Bearer prefix");
  }
  // The token appears here in masked form only; its length is logged separately because the mask
  // does not show it.
  logger_.debug(fmt::format("Validating TMDB token (length: {}, masked: {})", text::graphemeCount(token),
                            credentialForm::maskedKey(token)));
  HttpResponse response;
  try {
    response = http_->get(HttpRequest{*url,
                                      {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}},
                                      std::chrono::seconds(60)});
  } catch (const std::exception& failure) {
    logger_.error(fmt::format("TMDB validation request failed: {}", failure.what()));
    return {false, failure.what()};
  }
  const std::string preview = credentialForm::responseBodyPreview(response.body, 300);
  const auto payload = jsonObject(response.body);
  std::optional<bool> success;
  std::optional<long long> statusCode;
  std::string serviceMessage;
  bool decoded = payload.has_value();
  if (payload) {
    // A present member of another type than the service's fails the decoding, as a whole.
    const auto& object = *payload;
    // On a const object, operator[] requires the key to exist, so contains() must come first. A
    // null member is treated like an absent one and does not fail the decoding.
    if (object.contains("success") && !object["success"].is_null()) {
      if (object["success"].is_boolean()) success = object["success"].get<bool>();
      else decoded = false;
    }
    if (object.contains("status_code") && !object["status_code"].is_null()) {
      if (object["status_code"].is_number_integer()) statusCode = object["status_code"].get<long long>();
      else decoded = false;
    }
    if (object.contains("status_message") && !object["status_message"].is_null()) {
      if (object["status_message"].is_string()) {
        serviceMessage = text::trimWhitespace(object["status_message"].get<std::string>());
      } else {
        decoded = false;
      }
    }
  }
  // Members read before the bad one are dropped too, so no verdict rests on half a reply. With
  // HTTP 200, {"success": true, "status_code": "1"} ends as an unexpected response, not as a valid
  // token.
  if (!decoded) {
    success.reset();
    statusCode.reset();
    serviceMessage.clear();
    logger_.warning(fmt::format("TMDB validation decode failed for HTTP {}: the reply is not the service's JSON. Body: {}",
                                response.status, preview));
  }
  // The status code is read for this line only; the verdict below uses the HTTP status, the
  // success flag and the message.
  logger_.debug(fmt::format("TMDB validation response HTTP {}, payloadSuccess={}, payloadStatusCode={}, bytes={}, body: {}",
                            response.status, success ? (*success ? "true" : "false") : "nil",
                            statusCode ? std::to_string(*statusCode) : "nil", response.body.size(), preview));
  if (response.status == 401) {
    if (!serviceMessage.empty()) return {false, serviceMessage};
    logger_.warning("TMDB validation HTTP 401 had no status message in payload");
    return {false, "TMDB rejected the API token (HTTP 401)"};
  }
  if (response.status == 200) {
    // An empty optional compares unequal to true, so a reply without the flag falls through to the
    // failures below.
    if (success == true) return {true, "API token validated successfully"};
    if (!serviceMessage.empty()) return {false, serviceMessage};
    logger_.warning("TMDB validation HTTP 200 returned unexpected payload format");
    return {false, "TMDB returned an unexpected validation response. Check console logs."};
  }
  if (!serviceMessage.empty()) return {false, serviceMessage};
  return {false, fmt::format("Validation failed with HTTP {}", response.status)};
}

// The verdict comes from the body alone; the HTTP status is not consulted. The key is sent as
// given, without trimming.
CredentialCheckResult CredentialValidator::validateOMDBKey(const std::string& key) const {
  const auto url =
      makeHttpsURL(endpoints_.omdbService, "/", {{"apikey", key}, {"s", "The Matrix"}, {"type", "movie"}});
  if (!url || !http_) return {false, "Failed to build validation URL"};
  HttpResponse response;
  try {
    response = http_->get(HttpRequest{*url, {}, std::chrono::seconds(60)});
  } catch (const std::exception& failure) {
    return {false, failure.what()};
  }
  const auto payload = jsonObject(response.body);
  if (!payload || !payload->contains("Response") || !(*payload)["Response"].is_string()) {
    return {false, "OMDB returned an unexpected response: it is not the service's JSON"};
  }
  const auto& object = *payload;
  // An "Error" of another type fails the check even when "Response" says "True", so this test has
  // to stay ahead of the verdict.
  if (object.contains("Error") && !object["Error"].is_null() && !object["Error"].is_string()) {
    return {false, "OMDB returned an unexpected response: it is not the service's JSON"};
  }
  // The comparison is exact: "true" in lower case would count as a rejection.
  if (object["Response"].get<std::string>() == "True") return {true, "API key validated successfully"};
  if (object.contains("Error") && object["Error"].is_string()) return {false, object["Error"].get<std::string>()};
  return {false, "Invalid API key"};
}

CredentialCheckResult CredentialValidator::validateLastFmKey(const std::string& key) const {
  const auto url = makeHttpsURL(endpoints_.lastfmService, "/2.0/",
                                {{"method", "artist.getinfo"}, {"artist", "Radiohead"}, {"api_key", key},
                                 {"format", "json"}});
  if (!url || !http_) return {false, "Failed to build validation URL"};
  HttpResponse response;
  try {
    response = http_->get(HttpRequest{*url, {}, std::chrono::seconds(60)});
  } catch (const std::exception& failure) {
    return {false, failure.what()};
  }
  const auto payload = jsonObject(response.body);
  if (!payload) return {false, "Last.fm returned an unexpected response: it is not the service's JSON"};
  const auto& object = *payload;
  // The error member is examined before the HTTP status, so the service's own message reaches the
  // user even when the status is not 200. Any integer counts as an error, 0 included.
  if (object.contains("error") && !object["error"].is_null()) {
    if (!object["error"].is_number_integer()) {
      return {false, "Last.fm returned an unexpected response: it is not the service's JSON"};
    }
    if (object.contains("message") && object["message"].is_string()) {
      return {false, object["message"].get<std::string>()};
    }
    return {false, "Invalid API key"};
  }
  // An accepted key answers with the artist it was asked for.
  if (response.status != 200 || !object.contains("artist")) {
    return {false, "Last.fm returned an unexpected response: it is not the service's JSON"};
  }
  return {true, "API key validated successfully"};
}

// No key is involved, so status 200 is enough and the body is not read.
CredentialCheckResult CredentialValidator::checkLRCLibAvailability() const {
  const auto url = makeHttpsURL(endpoints_.lrclibService, "/api/search", {{"track_name", "Test"}});
  if (!url || !http_) return {false, "Failed to build validation URL"};
  HttpResponse response;
  try {
    response = http_->get(
        HttpRequest{*url, {{"User-Agent", endpoints_.userAgent}, {"Accept", "application/json"}}, std::chrono::seconds(60)});
  } catch (const std::exception& failure) {
    return {false, failure.what()};
  }
  if (response.status == 200) return {true, "LRCLib service is available"};
  return {false, fmt::format("LRCLib returned HTTP {}", response.status)};
}

}  // namespace marquelle
