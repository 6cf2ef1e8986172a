#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "providers/MetadataModels.h"

namespace marquelle {

// What the scanner asks of the metadata services: film and show look-ups (cached and rate-limited
// behind this interface) and a season's episode list straight from TMDB. The application's
// implementation is ProviderMetadataSource, on the provider manager; tests may use their own.
//
// Every operation may block on the network: the scanner calls them only from its scan thread.
// Nothing found is a final answer. A PassingLookupFailure says the look-up could not be answered
// for a passing reason (HTTP 429 or 5xx, a time-out, no network): the scanner stores the title
// from its name and marks it for another look-up at a later scan. Any other throw counts as
// "found nothing".
class PassingLookupFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MetadataSource {
 public:
  // The provider-neutral records of the metadata services.
  using Keyword = KeywordInfo;
  using Movie = MovieMetadata;
  using Show = ShowMetadata;
  using SeasonEpisode = EpisodeMetadata;  // one entry of a season's list, in TMDB's order

  virtual ~MetadataSource() = default;

  // The best match of a title search (with the year when known), or nothing.
  virtual std::optional<Movie> searchMovie(const std::string& title, std::optional<std::int64_t> year) = 0;
  // Full details by the identifiers a search gave (either may be absent), or nothing.
  virtual std::optional<Movie> movieDetails(const std::optional<std::string>& tmdbId,
                                            const std::optional<std::string>& omdbId) = 0;
  virtual std::optional<Show> searchShow(const std::string& title) = 0;
  virtual std::optional<Show> showDetails(const std::optional<std::string>& tmdbId,
                                          const std::optional<std::string>& omdbId) = 0;

  // The episodes of one season from the first configured TMDB provider: nothing when no TMDB
  // provider is configured, an empty list when TMDB does not know the season. Throws
  // PassingLookupFailure when it could not answer for a passing reason, and something else (with a
  // description worth logging) when the request fails in any other way.
  virtual std::optional<std::vector<SeasonEpisode>> seasonEpisodes(const std::string& tmdbId, std::int64_t season) = 0;
  // Keeps a season's list in the lasting metadata cache under `key`. May throw.
  virtual void cacheSeasonEpisodes(const std::string& key, const std::vector<SeasonEpisode>& episodes) = 0;
};

}  // namespace marquelle
