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

namespace marquelle {

// The client of the OMDB web service. Every operation sends one GET of the service's address with
// the query (the API key travels as "apikey", so the address is never logged), fails with
// serviceUnavailable "HTTP <status>" for any status but 200, decodes the reply strictly, maps a
// "Response" of exactly "False" (invalidAPIKey, empty search, notFound details) and converts the
// rest. It never retries, paces, caches or logs.
//
// IMDb identifiers must be "tt" followed by digits; any other fails with networkError "Invalid
// URL" and nothing is sent. Poster addresses are kept only when they are https.
//
// Concurrency: immutable; operations may run on several threads at once (worker threads only).
class OMDBProvider final : public MetadataProvider {
 public:
  OMDBProvider(std::string apiKey, std::shared_ptr<const HttpClient> httpClient, const ProviderEndpoints& endpoints = {});

  std::vector<MovieMetadata> searchMovies(const std::string& title, std::optional<std::int64_t> year) const override;
  MovieMetadata getMovieDetails(const std::string& id) const override;
  std::vector<ShowMetadata> searchShows(const std::string& title) const override;
  ShowMetadata getShowDetails(const std::string& id) const override;

  const std::string& baseURL() const { return baseURL_; }

  // The conversion rules, exposed for tests.
  static std::optional<std::int64_t> parseYear(std::string_view text);
  static std::optional<std::string> posterAddress(std::string_view text);
  static std::vector<std::string> splitList(std::string_view text);
  static bool isValidImdbId(std::string_view id);

 private:
  std::string fetch(const std::vector<std::pair<std::string, std::string>>& query) const;

  std::string apiKey_;
  std::string baseURL_;
  std::shared_ptr<const HttpClient> httpClient_;
  AppLogger logger_{"OMDBProvider"};
};

}  // namespace marquelle
