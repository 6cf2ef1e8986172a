#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "logging/AppLogger.h"
#include "providers/HttpClient.h"
#include "providers/LyricsModels.h"
#include "providers/MetadataCache.h"
#include "providers/MetadataModels.h"
#include "providers/ProviderEndpoints.h"
#include "providers/ProviderTypes.h"
#include "providers/RateLimiter.h"

namespace marquelle {

class UserDefaults;
class TMDBProvider;

// How a cached look-up went, beyond what it found: whether a service failed for a passing reason
// (HTTP 429 or 5xx, a time-out, no network; see isPassingFailure). Such an answer, found or not,
// is not final: it is not cached, and the caller may ask again later.
struct LookupOutcome {
  bool passingFailure = false;
  std::string reason;  // the first passing failure's text
};
class OMDBProvider;
class LRCLibProvider;

// The configured metadata services and the machinery every look-up shares: the list of
// configurations (persisted under kProvidersKey as a data value holding a JSON array), the on-disk
// metadata cache, and one rate limiter per service type (1 request per second, bursts of two).
// The four cached look-ups ask the cache, then the first TMDB configuration, then the first OMDB
// configuration, merge the two answers (TMDB leads, OMDB gives the content rating and the Rotten
// Tomatoes score, a missing rating is fetched from TMDB) and cache the merged record. The lyrics
// look-up asks the cache, then LRCLib (exact match, then search) and caches what it finds.
//
// Created once at start-up and shared by the library scanner, the request handlers and the
// providers screen:
//
//   auto providers = std::make_shared<ProviderManager>(UserDefaults::standard());
//
// Concurrency: the list is guarded by mutex_ (every read sees a whole old or a whole new list);
// observers are called after each write, outside the lock, on the writing thread. The cache and
// each limiter guard themselves; the limiter map never changes after construction. The look-ups
// and the merges block their caller (cache files, limiter waits, HTTP): run them on worker
// threads, never on an I/O thread.
class ProviderManager {
 public:
  static constexpr const char* kProvidersKey = "com.ostrel.Marquelle.metadataProviders";
  // Where a stored list that cannot be decoded is kept, so that the next save does not lose it.
  static constexpr const char* kUnreadableProvidersKey = "com.ostrel.Marquelle.metadataProviders.unreadable";

  static constexpr std::size_t kMaxProviders = 64;
  // Longest title, artist and album (each, in bytes) a lyrics look-up sends to LRCLib.
  static constexpr std::size_t kMaxLyricsFieldBytes = 512;

  using Observer = std::function<void(const std::vector<ProviderConfiguration>& providers)>;

  struct Options {
    // The shared HTTP client of every service client; a default one when null.
    std::shared_ptr<const HttpClient> httpClient;
    // The limiters' clock; the steady clock when null.
    std::shared_ptr<LimiterClock> clock;
    // Stops limiter waits early (the token is still taken): set at shut-down.
    std::stop_token stop;
  };

  // cacheDirectory: the cache's root, used as given (not created here); when absent, the folder
  // "metadata-cache" of the application-support folder, created when missing.
  explicit ProviderManager(std::shared_ptr<UserDefaults> userDefaults,
                           std::optional<std::filesystem::path> cacheDirectory = std::nullopt, Options options = {});
  ProviderManager(const ProviderManager&) = delete;
  ProviderManager& operator=(const ProviderManager&) = delete;

  // ---- Configurations (ProviderManager.cpp) -------------------------------------------------
  std::vector<ProviderConfiguration> providers() const;
  // Replaces the list and notifies observers; does not persist.
  void setProviders(std::vector<ProviderConfiguration> providers);
  // The configurations of one type, in list order.
  std::vector<ProviderConfiguration> providers(ProviderType type) const;
  // Appends, persists and logs "Added provider: <type> (id: <id>)". The id is stored in its
  // upper-case form; an id that is no UUID (it could never be read back) and an entry beyond
  // kMaxProviders are refused with an error line and change nothing.
  void addProvider(ProviderConfiguration configuration);
  // Puts `configuration` in the place of the one with its id (compared as UUIDs), persists and logs
  // "Updated provider: <type> (id: <id>)": an edited provider keeps its place in the list. One no
  // longer listed is added at the end, as addProvider adds it; an id that is no UUID is refused.
  void replaceProvider(ProviderConfiguration configuration);
  // Removes every configuration with that id (compared as UUIDs), persists and logs.
  void removeProvider(const std::string& id);
  // Replaces the list with the stored one (run by the constructor).
  void loadProviders();
  // Writes the whole list to the store.
  void saveProviders();
  // Called with the new list after every write of it; stays registered while the token lives.
  [[nodiscard]] std::shared_ptr<void> observeProviders(Observer observer);

  const std::filesystem::path& cacheDirectory() const { return cacheDirectory_; }
  MetadataCache& metadataCache() { return *metadataCache_; }
  // The limiter of a service type (always present).
  RateLimiter* rateLimiter(ProviderType type) const;
  std::shared_ptr<const HttpClient> httpClient() const { return httpClient_; }
  // The service addresses, read from the settings at each call.
  ProviderEndpoints endpoints() const;
  // A TMDB client on the shared HTTP client and the configured addresses (the library scanner's
  // season look-up makes its own with the first TMDB configuration's key).
  std::unique_ptr<TMDBProvider> makeTMDBProvider(std::string accessToken) const;
  std::unique_ptr<OMDBProvider> makeOMDBProvider(std::string apiKey) const;
  // An LRCLib client on the shared HTTP client, the configured address and the product's user agent.
  std::unique_ptr<LRCLibProvider> makeLRCLibProvider() const;

  // ---- Cached look-ups (ProviderManager+Lookups.cpp) ---------------------------------------
  // nullopt when neither service gave anything. Never throw: a service's failure is logged and
  // costs only its own contribution; a failed cache write is logged by the cache and the found
  // record is still returned (the next look-up then asks the services again). A merged record is
  // cached only when no service failed for a passing reason; `outcome`, when given, tells whether
  // one did.
  std::optional<MovieMetadata> searchMovieHybrid(const std::string& title, std::optional<std::int64_t> year,
                                                 LookupOutcome* outcome = nullptr);
  std::optional<MovieMetadata> getMovieDetailsHybrid(const std::optional<std::string>& tmdbId,
                                                     const std::optional<std::string>& omdbId,
                                                     LookupOutcome* outcome = nullptr);
  std::optional<ShowMetadata> searchShowHybrid(const std::string& title, LookupOutcome* outcome = nullptr);
  std::optional<ShowMetadata> getShowDetailsHybrid(const std::optional<std::string>& tmdbId,
                                                   const std::optional<std::string>& omdbId,
                                                   LookupOutcome* outcome = nullptr);

  // ---- Lyrics look-up (ProviderManager+Lyrics.cpp) -----------------------------------------
  // The lyrics of a song: from the cache under "lyrics-<artist>-<title>-<album>" (each part
  // lower-cased, the album empty when absent; the duration is not part of the key), else, when an
  // LRCLib configuration exists, from the service (one limiter wait, the exact look-up, then the
  // search when that found nothing), cached when found. nullopt when nothing was found or no
  // LRCLib configuration exists. Throws (after a "[LYRICS] " warning line) the service's failure;
  // lyrics found but not cached are returned all the same, the write failure logged. A title,
  // artist or album longer than kMaxLyricsFieldBytes is refused (std::invalid_argument with a
  // text for the client) before the cache or the service is asked.
  std::optional<LyricsResult> searchLyricsHybrid(const std::string& title, const std::string& artistName,
                                                 const std::optional<std::string>& albumName,
                                                 std::optional<double> durationSeconds);
  static std::string lyricsCacheKey(const std::string& title, const std::string& artistName,
                                    const std::optional<std::string>& albumName);

  // ---- Merge and rating fall-back (ProviderManager+Merge.cpp) -------------------------------
  // nullopt only when both are absent; never throws; at most one TMDB request (the rating).
  std::optional<MovieMetadata> mergeMovieMetadata(const std::optional<MovieMetadata>& tmdb,
                                                  const std::optional<MovieMetadata>& omdb);
  std::optional<ShowMetadata> mergeShowMetadata(const std::optional<ShowMetadata>& tmdb,
                                                const std::optional<ShowMetadata>& omdb);

 private:
  // addProvider, or with `inPlace` replaceProvider.
  void putProvider(ProviderConfiguration configuration, bool inPlace);
  void notify(const std::vector<ProviderConfiguration>& snapshot);
  std::optional<ProviderConfiguration> firstProvider(ProviderType type) const;
  void pace(ProviderType type) const;
  // One service step of a look-up (ProviderManager+Lookups.cpp): with the first configuration of
  // `type`, paced, `call(apiKey)` gives the service's list (search) or record (details).
  // A passing failure of the step is noted in `outcome`.
  template <typename Record, typename Call>
  std::optional<Record> searchStep(ProviderType type, LookupOutcome& outcome, Call call);
  template <typename Record, typename Call>
  std::optional<Record> detailsStep(ProviderType type, const std::string& id, LookupOutcome& outcome, Call call);
  // Caches the merged record unless a step failed for a passing reason; hands `outcome` to the
  // caller's `report` when it asked for one.
  template <typename Record>
  std::optional<Record> storeMerged(const std::string& key, std::optional<Record> merged, const LookupOutcome& outcome,
                                    LookupOutcome* report);
  // The TMDB rating fall-back of a merge (ProviderManager+Merge.cpp): paced, `fetch(client)` gives
  // the rating of `tmdbId`; a failure is logged and gives nullopt. `kind` and `subject` name the
  // rating and the record in the log lines.
  template <typename Rating, typename Fetch>
  std::optional<Rating> tmdbRatingFallback(const std::string& tmdbId, std::string_view kind, std::string_view subject,
                                           Fetch fetch);

  std::shared_ptr<UserDefaults> userDefaults_;
  std::filesystem::path cacheDirectory_;
  std::unique_ptr<MetadataCache> metadataCache_;
  std::map<ProviderType, std::unique_ptr<RateLimiter>> rateLimiters_;  // fixed after construction
  std::shared_ptr<const HttpClient> httpClient_;
  std::stop_token stop_;
  AppLogger logger_{"ProviderManager"};

  mutable std::mutex mutex_;
  std::vector<ProviderConfiguration> providers_;  // guarded by mutex_

  std::mutex observersMutex_;
  std::vector<std::weak_ptr<Observer>> observers_;  // guarded by observersMutex_
};

}  // namespace marquelle
