#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging/AppLogger.h"
#include "providers/HttpClient.h"
#include "providers/LyricsModels.h"

namespace marquelle {

// The client of the LRCLib lyrics service: an exact look-up ("/api/get" by artist, title, album
// and whole-second duration) and a looser search ("/api/search" by title and artist). Both send a
// GET with the product's user agent and "Accept: application/json", and give a LyricsResult with
// the source "lrclib" or nothing. No credential is sent.
//
// Status mapping: 200 is read; 400 parseError "Bad request"; 404 notFound "Lyrics not found"
// (except for the exact look-up, where it means "no match": nothing, and the caller searches);
// 429 and 503 rateLimitExceeded; any other status serviceUnavailable "HTTP <status>". Failures
// are MetadataProviderError values and the HTTP client's and JSON reader's own, passed on as they
// are. It never retries, paces or caches; its few "[LYRICS] " lines are the only log it writes.
//
// Concurrency: immutable; operations may run on any number of threads at once, each blocking its
// caller for one request (worker threads only).
class LRCLibProvider {
 public:
  using Query = std::vector<std::pair<std::string, std::string>>;

  // baseURL: an https origin without a path ("https://lrclib.net").
  LRCLibProvider(std::string baseURL, std::string userAgent, std::shared_ptr<const HttpClient> httpClient);

  // Nothing for a 404 and for a 200 whose body cannot be read (logged at warning).
  std::optional<LyricsResult> searchExact(const std::string& title, const std::string& artistName,
                                          const std::optional<std::string>& albumName,
                                          std::optional<double> durationSeconds) const;
  // Nothing for an empty result list. Of the hits, the first with non-empty synced lyrics is
  // chosen, else the first.
  std::optional<LyricsResult> searchFallback(const std::string& title, const std::string& artistName) const;

  // The query items of the two look-ups, in the order they are sent. The album goes only when it
  // is present and not empty; the duration only when it is greater than 0, truncated to whole
  // seconds, and left out when it does not fit a 64-bit integer.
  static Query exactQuery(const std::string& title, const std::string& artistName,
                          const std::optional<std::string>& albumName, std::optional<double> durationSeconds);
  static Query searchQuery(const std::string& title, const std::string& artistName);
  // Throws the MetadataProviderError of every status but 200.
  static void validateResponse(long status);

  const std::string& baseURL() const { return baseURL_; }
  const std::string& userAgent() const { return userAgent_; }

 private:
  HttpResponse send(const char* path, const Query& query) const;

  const std::string baseURL_;
  const std::string userAgent_;
  const std::shared_ptr<const HttpClient> httpClient_;
  AppLogger logger_{"LRCLibProvider"};
};

}  // namespace marquelle
