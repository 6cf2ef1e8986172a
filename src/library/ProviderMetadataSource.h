#pragma once

#include <memory>

#include "library/MetadataSource.h"

namespace marquelle {

class ProviderManager;

// The scanner's metadata on the provider manager: the four cached, rate-limited look-ups (nothing
// found because a service failed for a passing reason throws PassingLookupFailure), and a
// season's episodes fetched with a TMDB client of its own made from the first TMDB
// configuration's token (not through the look-ups' cache or limiter), kept afterwards in the
// manager's metadata cache.
//
// Concurrency: no state of its own; the provider manager guards itself. Every call blocks on the
// cache files and the network.
class ProviderMetadataSource final : public MetadataSource {
 public:
  explicit ProviderMetadataSource(std::shared_ptr<ProviderManager> providers);

  std::optional<Movie> searchMovie(const std::string& title, std::optional<std::int64_t> year) override;
  std::optional<Movie> movieDetails(const std::optional<std::string>& tmdbId,
                                    const std::optional<std::string>& omdbId) override;
  std::optional<Show> searchShow(const std::string& title) override;
  std::optional<Show> showDetails(const std::optional<std::string>& tmdbId,
                                  const std::optional<std::string>& omdbId) override;
  std::optional<std::vector<SeasonEpisode>> seasonEpisodes(const std::string& tmdbId, std::int64_t season) override;
  void cacheSeasonEpisodes(const std::string& key, const std::vector<SeasonEpisode>& episodes) override;

 private:
  std::shared_ptr<ProviderManager> providers_;
};

}  // namespace marquelle
