#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/AppLogger.h"
#include "providers/HttpClient.h"
#include "providers/MetadataModels.h"
#include "providers/MetadataProvider.h"
#include "providers/ProviderEndpoints.h"
#include "providers/TMDBModels.h"

namespace marquelle {

// The client of the TMDB web API, version 3. Every operation sends one GET with the header
// "Authorization: Bearer <accessToken>" through the shared HTTP client, maps the status (only 200
// succeeds; 401 invalidAPIKey, 429 rateLimitExceeded, 404 notFound or an empty result depending on
// the operation, any other "HTTP <status>" serviceUnavailable), decodes the reply strictly and
// converts it. It never retries, paces, caches or logs; failures are MetadataProviderError,
// HttpClientError or DecodingError values.
//
// Identifiers must be decimal digits before they enter a request path; any other identifier fails
// with networkError "Invalid URL" and nothing is sent.
//
// Concurrency: immutable; operations may run on any number of threads at once, each blocking its
// caller for one request (worker threads only).
class TMDBProvider final : public MetadataProvider {
 public:
  TMDBProvider(std::string accessToken, std::shared_ptr<const HttpClient> httpClient,
               const ProviderEndpoints& endpoints = {});

  std::vector<MovieMetadata> searchMovies(const std::string& title, std::optional<std::int64_t> year) const override;
  MovieMetadata getMovieDetails(const std::string& id) const override;
  std::vector<ShowMetadata> searchShows(const std::string& title) const override;
  ShowMetadata getShowDetails(const std::string& id) const override;
  // Every episode of a season in reply order; empty when the service does not know the season.
  std::vector<EpisodeMetadata> getSeasonDetails(const std::string& tmdbId, std::int64_t season) const;
  // The US certification (first US entry, its first release date), parsed; nullopt when there is
  // none or the service does not know the film.
  std::optional<MovieRating> getMovieReleaseDates(const std::string& id) const;
  // The US content rating (first entry whose country is exactly "US"), parsed; nullopt as above.
  std::optional<TVRating> getShowContentRatings(const std::string& id) const;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& imageBaseURL() const { return imageBaseURL_; }
  const std::string& personImageBaseURL() const { return personImageBaseURL_; }

  // The conversions into provider-neutral records.
  MovieMetadata convert(const TMDBMovieResult& result) const;
  ShowMetadata convert(const TMDBShowResult& result) const;
  MovieMetadata convert(const TMDBMovieDetails& details) const;
  ShowMetadata convert(const TMDBShowDetails& details) const;
  EpisodeMetadata convert(const TMDBEpisodeResult& episode) const;
  CastMemberInfo convert(const TMDBCastMember& member) const;
  static KeywordInfo convert(const TMDBKeyword& keyword);

  // The year of a "release_date": its first four characters read as a base-10 integer.
  static std::optional<std::int64_t> yearFromReleaseDate(const std::optional<std::string>& releaseDate);
  // base + path, accepted only when the result is an https address without spaces or control
  // characters; nullopt for an absent path or a refused address.
  static std::optional<std::string> imageAddress(std::string_view base, const std::optional<std::string>& path);
  // True for a non-empty text of ASCII digits.
  static bool isValidIdentifier(std::string_view id);

 private:
  enum class NotFoundMeans { movieNotFound, showNotFound, empty };
  // The reply body of a 200, or nullopt for a 404 that means "empty"; throws per the status table.
  std::optional<std::string> fetch(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query,
                                   NotFoundMeans notFound) const;

  std::string accessToken_;
  std::string baseURL_;
  std::string imageBaseURL_;
  std::string personImageBaseURL_;
  std::shared_ptr<const HttpClient> httpClient_;
  AppLogger logger_{"TMDBProvider"};
};

}  // namespace marquelle
