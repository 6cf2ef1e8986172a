/*
 * Forwards the scanner's metadata requests to a shared provider manager. The four search and
 * detail calls each pass a fresh LookupOutcome along and let answered() choose between a record,
 * an empty answer and an exception. Season episodes take another path, where the client's own
 * exceptions are sorted into passing and other failures.
 */
#include "library/ProviderMetadataSource.h"

#include "providers/MetadataProviderError.h"
#include "providers/ProviderManager.h"
#include "providers/TMDBProvider.h"

namespace marquelle {

ProviderMetadataSource::ProviderMetadataSource(std::shared_ptr<ProviderManager> providers)
    : providers_(std::move(providers)) {}

namespace {

// Nothing found because a service failed for a passing reason is no answer: say so.
template <typename Record>
std::optional<Record> answered(std::optional<Record> found, const LookupOutcome& outcome) {
  // A record that was found is returned even if passingFailure is set. Only an empty result is
  // checked, so a plain nullopt tells the caller that no passing failure was reported.
  if (!found && outcome.passingFailure) throw PassingLookupFailure(outcome.reason);
  return found;
}

}  // namespace

std::optional<MetadataSource::Movie> ProviderMetadataSource::searchMovie(const std::string& title,
                                                                         std::optional<std::int64_t> year) {
  LookupOutcome outcome;
  auto found = providers_->searchMovieHybrid(title, year, &outcome);
  return answered(std::move(found), outcome);
}

std::optional<MetadataSource::Movie> ProviderMetadataSource::movieDetails(const std::optional<std::string>& tmdbId,
                                                                          const std::optional<std::string>& omdbId) {
  LookupOutcome outcome;
  auto found = providers_->getMovieDetailsHybrid(tmdbId, omdbId, &outcome);
  return answered(std::move(found), outcome);
}

std::optional<MetadataSource::Show> ProviderMetadataSource::searchShow(const std::string& title) {
  LookupOutcome outcome;
  auto found = providers_->searchShowHybrid(title, &outcome);
  return answered(std::move(found), outcome);
}

std::optional<MetadataSource::Show> ProviderMetadataSource::showDetails(const std::optional<std::string>& tmdbId,
                                                                        const std::optional<std::string>& omdbId) {
  LookupOutcome outcome;
  auto found = providers_->getShowDetailsHybrid(tmdbId, omdbId, &outcome);
  return answered(std::move(found), outcome);
}

std::optional<std::vector<MetadataSource::SeasonEpisode>> ProviderMetadataSource::seasonEpisodes(
    const std::string& tmdbId, std::int64_t season) {
  const auto configurations = providers_->providers(ProviderType::tmdb);
  // Here nullopt means that no TMDB configuration exists, not that the season has no episodes. The
  // check must come before front(), which needs a non-empty list.
  if (configurations.empty()) return std::nullopt;
  const auto client = providers_->makeTMDBProvider(configurations.front().apiKey);
  try {
    return client->getSeasonDetails(tmdbId, season);
  } catch (const std::exception& failure) {
    // Passing failures take the same exception type as in answered(); others are rethrown with
    // their own type.
    if (isPassingFailure(failure)) throw PassingLookupFailure(failure.what());
    throw;
  }
}

void ProviderMetadataSource::cacheSeasonEpisodes(const std::string& key, const std::vector<SeasonEpisode>& episodes) {
  // seasonEpisodes() does not store its result, so the caller picks the key and the moment.
  providers_->metadataCache().set(key, episodes);
}

}  // namespace marquelle
