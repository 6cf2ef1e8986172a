#include "library/ProviderMetadataSource.h"

#include "providers/ProviderManager.h"
#include "providers/TMDBProvider.h"

namespace marquelle {

ProviderMetadataSource::ProviderMetadataSource(std::shared_ptr<ProviderManager> providers)
    : providers_(std::move(providers)) {}

std::optional<MetadataSource::Movie> ProviderMetadataSource::searchMovie(const std::string& title,
                                                                         std::optional<std::int64_t> year) {
  return providers_->searchMovieHybrid(title, year);
}

std::optional<MetadataSource::Movie> ProviderMetadataSource::movieDetails(const std::optional<std::string>& tmdbId,
                                                                          const std::optional<std::string>& omdbId) {
  return providers_->getMovieDetailsHybrid(tmdbId, omdbId);
}

std::optional<MetadataSource::Show> ProviderMetadataSource::searchShow(const std::string& title) {
  return providers_->searchShowHybrid(title);
}

std::optional<MetadataSource::Show> ProviderMetadataSource::showDetails(const std::optional<std::string>& tmdbId,
                                                                        const std::optional<std::string>& omdbId) {
  return providers_->getShowDetailsHybrid(tmdbId, omdbId);
}

std::optional<std::vector<MetadataSource::SeasonEpisode>> ProviderMetadataSource::seasonEpisodes(
    const std::string& tmdbId, std::int64_t season) {
  const auto configurations = providers_->providers(ProviderType::tmdb);
  if (configurations.empty()) return std::nullopt;
  const auto client = providers_->makeTMDBProvider(configurations.front().apiKey);
  return client->getSeasonDetails(tmdbId, season);
}

void ProviderMetadataSource::cacheSeasonEpisodes(const std::string& key, const std::vector<SeasonEpisode>& episodes) {
  providers_->metadataCache().set(key, episodes);
}

}  // namespace marquelle
