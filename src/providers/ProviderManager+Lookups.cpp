/*
 * Answers film and show lookups by asking TMDB and then OMDB and merging what they return. Each
 * public lookup follows the same path: try the cache, run one step per service, merge the two
 * optional records, and hand the result to storeMerged. A step turns a missing configuration or a
 * failed call into an absent record, so one service can fail without losing the other's answer. A
 * LookupOutcome travels through both steps and decides at the end whether the merged record may be
 * cached.
 */
#include <fmt/format.h>

#include "platform/Text.h"
#include "providers/MetadataProviderError.h"
#include "providers/OMDBProvider.h"
#include "providers/ProviderManager.h"
#include "providers/TMDBProvider.h"

namespace marquelle {

namespace {

// Any type other than tmdb is logged as OMDB.
std::string_view serviceName(ProviderType type) { return type == ProviderType::tmdb ? "TMDB" : "OMDB"; }

std::string identifierPart(const std::optional<std::string>& id) { return id.value_or(""); }

// Keeps the first passing failure only. TMDB is asked first, so when both services fail this way
// the reason is TMDB's.
void notePassingFailure(LookupOutcome& outcome, const std::exception& error) {
  if (!isPassingFailure(error) || outcome.passingFailure) return;
  outcome.passingFailure = true;
  outcome.reason = error.what();
}

}  // namespace

// The call gets the configured API key and returns a list, of which only the first hit is used.
// Exceptions from the call end here as a warning and an absent record.
template <typename Record, typename Call>
std::optional<Record> ProviderManager::searchStep(ProviderType type, LookupOutcome& outcome, Call call) {
  const auto configuration = firstProvider(type);
  if (!configuration) return std::nullopt;
  // Done after the configuration check, so a service that is not set up causes no wait. It also
  // stands outside the try block, so an exception thrown here would reach the caller.
  pace(type);
  try {
    const std::vector<Record> results = call(configuration->apiKey);
    std::optional<Record> first;
    if (!results.empty()) first = results.front();
    logger_.debug(fmt::format("{} search found: {} results", serviceName(type), results.size()));
    logger_.debug(fmt::format("Results = {}", debugDescription(first)));
    return first;
  } catch (const std::exception& error) {
    logger_.warning(fmt::format("{} search failed: {}", serviceName(type), error.what()));
    notePassingFailure(outcome, error);
    return std::nullopt;
  }
}

// Works like searchStep, but the call returns a single record, and the identifier serves only the
// log line.
template <typename Record, typename Call>
std::optional<Record> ProviderManager::detailsStep(ProviderType type, const std::string& id, LookupOutcome& outcome,
                                                   Call call) {
  const auto configuration = firstProvider(type);
  if (!configuration) return std::nullopt;
  pace(type);
  try {
    std::optional<Record> record = call(configuration->apiKey);
    logger_.debug(fmt::format("{} details retrieved for id: {}", serviceName(type), id));
    logger_.debug(fmt::format("Metadata = {}", debugDescription(record)));
    return record;
  } catch (const std::exception& error) {
    logger_.warning(fmt::format("{} details failed: {}", serviceName(type), error.what()));
    // A final failure leaves the outcome untouched. A malformed IMDb identifier, for example,
    // raises networkError, which is not passing, so a record found by TMDB alone is still cached.
    notePassingFailure(outcome, error);
    return std::nullopt;
  }
}

template <typename Record>
std::optional<Record> ProviderManager::storeMerged(const std::string& key, std::optional<Record> merged,
                                                   const LookupOutcome& outcome, LookupOutcome* report) {
  // Written before the early returns, so a caller who gets no record can still tell "nothing
  // found" from "a service was down". An absent record is not cached, and the same question is
  // asked again next time.
  if (report != nullptr) *report = outcome;
  if (!merged) return std::nullopt;
  // A service that failed for a passing reason may answer next time: its part is not missing for
  // good, so the merged record is not kept.
  if (outcome.passingFailure) return merged;
  try {
    metadataCache_->set(key, *merged);
  } catch (const std::exception&) {
    // The cache logged the failure; the record found is still good for this caller.
  }
  return merged;
}

std::optional<MovieMetadata> ProviderManager::searchMovieHybrid(const std::string& title,
                                                                std::optional<std::int64_t> year,
                                                                LookupOutcome* report) {
  // The title is lowered so that "Heat" and "heat" share an entry. An absent year is written as 0:
  // "Heat" gives "movie-search-heat-0", and with 1995 "movie-search-heat-1995".
  const std::string key = fmt::format("movie-search-{}-{}", text::toLower(title), year.value_or(0));
  if (auto cached = metadataCache_->get<MovieMetadata>(key)) {
    // Clears whatever an earlier lookup left in the caller's report; a cache hit has no failure to
    // tell of.
    if (report != nullptr) *report = {};
    logger_.debug(fmt::format("Cache hit for movie search: {}", title));
    return cached;
  }
  LookupOutcome outcome;
  // The client is made inside the call, so a failure to build it is caught by the step as well.
  // The captured references are used only while the step runs.
  const auto tmdb = searchStep<MovieMetadata>(ProviderType::tmdb, outcome, [&](const std::string& apiKey) {
    return makeTMDBProvider(apiKey)->searchMovies(title, year);
  });
  const auto omdb = searchStep<MovieMetadata>(ProviderType::omdb, outcome, [&](const std::string& apiKey) {
    return makeOMDBProvider(apiKey)->searchMovies(title, year);
  });
  return storeMerged(key, mergeMovieMetadata(tmdb, omdb), outcome, report);
}

std::optional<MovieMetadata> ProviderManager::getMovieDetailsHybrid(const std::optional<std::string>& tmdbId,
                                                                    const std::optional<std::string>& omdbId,
                                                                    LookupOutcome* report) {
  // Both dashes are written even when an identifier is absent: TMDB "603" alone gives
  // "movie-details-603-", and "tt0133093" alone gives "movie-details--tt0133093", so the two
  // cannot collide.
  const std::string key = fmt::format("movie-details-{}-{}", identifierPart(tmdbId), identifierPart(omdbId));
  if (auto cached = metadataCache_->get<MovieMetadata>(key)) {
    if (report != nullptr) *report = {};
    logger_.debug("Cache hit for movie details");
    return cached;
  }
  LookupOutcome outcome;
  std::optional<MovieMetadata> tmdb;
  // Without its identifier a service is skipped entirely: no pacing, no warning and no mark in the
  // outcome, so the other service's record can be cached as complete.
  if (tmdbId) {
    tmdb = detailsStep<MovieMetadata>(ProviderType::tmdb, *tmdbId, outcome, [&](const std::string& apiKey) {
      return makeTMDBProvider(apiKey)->getMovieDetails(*tmdbId);
    });
  }
  std::optional<MovieMetadata> omdb;
  if (omdbId) {
    omdb = detailsStep<MovieMetadata>(ProviderType::omdb, *omdbId, outcome, [&](const std::string& apiKey) {
      return makeOMDBProvider(apiKey)->getMovieDetails(*omdbId);
    });
  }
  return storeMerged(key, mergeMovieMetadata(tmdb, omdb), outcome, report);
}

std::optional<ShowMetadata> ProviderManager::searchShowHybrid(const std::string& title, LookupOutcome* report) {
  // Shows are searched by title alone, so the key holds no year.
  const std::string key = "show-search-" + text::toLower(title);
  if (auto cached = metadataCache_->get<ShowMetadata>(key)) {
    if (report != nullptr) *report = {};
    logger_.debug(fmt::format("Cache hit for show search: {}", title));
    return cached;
  }
  LookupOutcome outcome;
  const auto tmdb = searchStep<ShowMetadata>(ProviderType::tmdb, outcome, [&](const std::string& apiKey) {
    return makeTMDBProvider(apiKey)->searchShows(title);
  });
  const auto omdb = searchStep<ShowMetadata>(ProviderType::omdb, outcome, [&](const std::string& apiKey) {
    return makeOMDBProvider(apiKey)->searchShows(title);
  });
  return storeMerged(key, mergeShowMetadata(tmdb, omdb), outcome, report);
}

std::optional<ShowMetadata> ProviderManager::getShowDetailsHybrid(const std::optional<std::string>& tmdbId,
                                                                  const std::optional<std::string>& omdbId,
                                                                  LookupOutcome* report) {
  // The "show-details" prefix keeps these entries apart from films, which may have the same TMDB
  // number.
  const std::string key = fmt::format("show-details-{}-{}", identifierPart(tmdbId), identifierPart(omdbId));
  if (auto cached = metadataCache_->get<ShowMetadata>(key)) {
    if (report != nullptr) *report = {};
    logger_.debug("Cache hit for show details");
    return cached;
  }
  LookupOutcome outcome;
  std::optional<ShowMetadata> tmdb;
  if (tmdbId) {
    tmdb = detailsStep<ShowMetadata>(ProviderType::tmdb, *tmdbId, outcome, [&](const std::string& apiKey) {
      return makeTMDBProvider(apiKey)->getShowDetails(*tmdbId);
    });
  }
  std::optional<ShowMetadata> omdb;
  if (omdbId) {
    omdb = detailsStep<ShowMetadata>(ProviderType::omdb, *omdbId, outcome, [&](const std::string& apiKey) {
      return makeOMDBProvider(apiKey)->getShowDetails(*omdbId);
    });
  }
  return storeMerged(key, mergeShowMetadata(tmdb, omdb), outcome, report);
}

}  // namespace marquelle
