#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "providers/MetadataModels.h"

namespace marquelle {

// What a film-and-show service client offers. Each operation blocks for one request and throws a
// MetadataProviderError, an HttpClientError or a DecodingError.
class MetadataProvider {
 public:
  virtual ~MetadataProvider() = default;
  virtual std::vector<MovieMetadata> searchMovies(const std::string& title, std::optional<std::int64_t> year) const = 0;
  virtual MovieMetadata getMovieDetails(const std::string& id) const = 0;
  virtual std::vector<ShowMetadata> searchShows(const std::string& title) const = 0;
  virtual ShowMetadata getShowDetails(const std::string& id) const = 0;
};

}  // namespace marquelle
