/*
 * Looks up lyrics with one blocking GET per call and turns the reply into a LyricsResult. Both
 * searches build their query items, send them, map the status, parse the body and keep just the
 * two lyric fields. They differ in how failure shows: the exact search turns a 404 or an
 * unreadable body into nothing, while the fallback search lets both surface as exceptions. Neither
 * search calls the other, so the caller decides whether a second request follows.
 */
#include "providers/LRCLibProvider.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "logging/LogText.h"
#include "providers/JsonDecoding.h"
#include "providers/MetadataProviderError.h"

namespace marquelle {

namespace {

namespace jf = json_fields;

// One reply object of either look-up. trackName, artistName, albumName and duration are read
// (their types checked) but not used.
struct LRCLibReply {
  std::optional<std::string> syncedLyrics;
  std::optional<std::string> plainLyrics;
};

LRCLibReply decodeReply(const nlohmann::json& json) {
  jf::object(json, "the reply");
  // The results of these four calls are dropped, but their exceptions are not: a number under
  // trackName rejects an otherwise usable reply, while a missing or null one passes.
  jf::optionalString(json, "trackName");
  jf::optionalString(json, "artistName");
  jf::optionalString(json, "albumName");
  jf::optionalDecimal(json, "duration");
  return LRCLibReply{jf::optionalString(json, "syncedLyrics"), jf::optionalString(json, "plainLyrics")};
}

LyricsResult resultFrom(LRCLibReply reply) {
  return LyricsResult{std::move(reply.syncedLyrics), std::move(reply.plainLyrics), "lrclib"};
}

// 2^63: the first double that no longer fits a signed 64-bit integer.
constexpr double kFirstTooLarge = 9223372036854775808.0;

}  // namespace

LRCLibProvider::LRCLibProvider(std::string baseURL, std::string userAgent, std::shared_ptr<const HttpClient> httpClient)
    : baseURL_(std::move(baseURL)), userAgent_(std::move(userAgent)), httpClient_(std::move(httpClient)) {}

LRCLibProvider::Query LRCLibProvider::exactQuery(const std::string& title, const std::string& artistName,
                                                 const std::optional<std::string>& albumName,
                                                 std::optional<double> durationSeconds) {
  Query query{{"artist_name", artistName}, {"track_name", title}};
  if (albumName && !albumName->empty()) query.emplace_back("album_name", *albumName);
  // The range is tested before the cast because converting a double that does not fit the integer
  // type is undefined. NaN fails the first comparison and infinity the second. 215.9 is sent as
  // "215", and 0.4 passes the test and is sent as "0".
  if (durationSeconds && *durationSeconds > 0 && *durationSeconds < kFirstTooLarge) {
    query.emplace_back("duration", std::to_string(static_cast<std::int64_t>(std::trunc(*durationSeconds))));
  }
  return query;
}

LRCLibProvider::Query LRCLibProvider::searchQuery(const std::string& title, const std::string& artistName) {
  return Query{{"track_name", title}, {"artist_name", artistName}};
}

void LRCLibProvider::validateResponse(long status) {
  switch (status) {
    case 200: return;
    case 400: throw MetadataProviderError(MetadataProviderErrorCode::parseError, "Bad request");
    // searchExact returns before it gets here with a 404, so within this class only searchFallback
    // raises this one.
    case 404: throw MetadataProviderError(MetadataProviderErrorCode::notFound, "Lyrics not found");
    case 429:
    case 503: throw MetadataProviderError(MetadataProviderErrorCode::rateLimitExceeded, "");
    default:
      // Success codes other than 200 end up here too: a 204 is reported as "HTTP 204".
      throw MetadataProviderError(MetadataProviderErrorCode::serviceUnavailable, fmt::format("HTTP {}", status));
  }
}

HttpResponse LRCLibProvider::send(const char* path, const Query& query) const {
  const auto url = makeHttpsURL(baseURL_, path, query);
  if (!url) throw MetadataProviderError(MetadataProviderErrorCode::networkError, "Invalid URL");
  HttpRequest request;
  request.url = *url;
  request.headers = {{"User-Agent", userAgent_}, {"Accept", "application/json"}};
  request.timeout = std::chrono::seconds(60);
  HttpResponse response = httpClient_->get(request);
  // HTTP status codes start at 100, so a lower number is no real reply. Without this check
  // validateResponse would report a 0 as serviceUnavailable "HTTP 0" instead of a network error.
  if (response.status < 100) throw MetadataProviderError(MetadataProviderErrorCode::networkError, "Invalid response");
  return response;
}

std::optional<LyricsResult> LRCLibProvider::searchExact(const std::string& title, const std::string& artistName,
                                                        const std::optional<std::string>& albumName,
                                                        std::optional<double> durationSeconds) const {
  const HttpResponse response = send("/api/get", exactQuery(title, artistName, albumName, durationSeconds));
  // Must come before validateResponse, which throws notFound for the same status.
  if (response.status == 404) {
    logger_.debug(fmt::format("[LYRICS] No exact match for '{}' by '{}', trying search", logClientText(title),
                              logClientText(artistName)));
    return std::nullopt;
  }
  validateResponse(response.status);
  // send and validateResponse stay outside the try, so network and status failures reach the
  // caller; only a body that cannot be decoded becomes an empty result.
  try {
    return resultFrom(decodeReply(parseJson(response.body)));
  } catch (const DecodingError&) {
    logger_.warning(fmt::format("[LYRICS] Failed to decode LRCLib get response for '{}'", logClientText(title)));
    return std::nullopt;
  }
}

std::optional<LyricsResult> LRCLibProvider::searchFallback(const std::string& title,
                                                           const std::string& artistName) const {
  const HttpResponse response = send("/api/search", searchQuery(title, artistName));
  validateResponse(response.status);
  // Every hit is decoded before one is chosen, so a single malformed hit throws for the whole
  // search even when an earlier one was usable. The parsed tree is a temporary that dies after
  // this statement; the replies own their strings.
  auto replies = jf::list<LRCLibReply>(parseJson(response.body), "the search reply", decodeReply);
  if (replies.empty()) {
    logger_.debug(fmt::format("[LYRICS] No search results for '{}' by '{}'", logClientText(title),
                              logClientText(artistName)));
    return std::nullopt;
  }
  for (auto& reply : replies) {
    // With a plain-only hit, a hit whose synced text is empty and a hit with synced text, the
    // third is returned.
    if (reply.syncedLyrics && !reply.syncedLyrics->empty()) return resultFrom(std::move(reply));
  }
  // The list is not empty here, so front() is valid. That hit may have no lyrics of either kind
  // and is still returned.
  return resultFrom(std::move(replies.front()));
}

}  // namespace marquelle
