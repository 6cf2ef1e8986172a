/*
 * Carries out the TMDB operations: each checks its identifier if it has one, lets fetch() send the
 * authorised GET and sort the status, then decodes the body and converts it. What a 404 means is
 * chosen by the operation through NotFoundMeans: searches and details throw, while seasons and
 * ratings return an empty result. The members are set in the constructor and only read afterwards,
 * which is what lets operations run side by side.
 */
#include "providers/TMDBProvider.h"

#include <algorithm>

#include <fmt/format.h>

#include "providers/JsonDecoding.h"
#include "providers/MetadataProviderError.h"

namespace marquelle {

namespace {

// Does not return, so the code after a failed check may rely on the URL or identifier being valid.
[[noreturn]] void invalidURL() { throw MetadataProviderError(MetadataProviderErrorCode::networkError, "Invalid URL"); }

// T selects the from_json overload, and with it the keys the reply must contain.
template <typename T>
T decode(const std::string& body) {
  return parseJson(body).get<T>();
}

}  // namespace

// The version and image size segments are appended to the configured endpoints as they are, so an
// endpoint should carry no trailing slash.
TMDBProvider::TMDBProvider(std::string accessToken, std::shared_ptr<const HttpClient> httpClient,
                           const ProviderEndpoints& endpoints)
    : accessToken_(std::move(accessToken)),
      baseURL_(endpoints.tmdbService + "/3"),
      imageBaseURL_(endpoints.tmdbImageService + "/t/p/original"),
      personImageBaseURL_(endpoints.tmdbImageService + "/t/p/w342"),
      httpClient_(std::move(httpClient)) {}

bool TMDBProvider::isValidIdentifier(std::string_view id) {
  // The digit test keeps "/", "?" or ".." from changing the request path. The length is bounded
  // too: 20 digits pass, 21 are refused.
  return !id.empty() && id.size() <= 20 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> TMDBProvider::fetch(const std::string& path,
                                               const std::vector<std::pair<std::string, std::string>>& query,
                                               NotFoundMeans notFound) const {
  // No URL means that base, path and query could not form an https address; this is settled before
  // the token is put into a request.
  const auto url = makeHttpsURL(baseURL_, path, query);
  if (!url) invalidURL();
  HttpRequest request;
  request.url = *url;
  request.headers.emplace_back("Authorization", "Bearer " + accessToken_);
  request.timeout = std::chrono::seconds(60);
  const HttpResponse response = httpClient_->get(request);
  switch (response.status) {
    case 200: return response.body;
    case 401: throw MetadataProviderError(MetadataProviderErrorCode::invalidAPIKey, "");
    case 404:
      // The same status is an error for a film or show asked for by id, but an ordinary answer for
      // a season or rating the service does not have.
      switch (notFound) {
        case NotFoundMeans::movieNotFound:
          throw MetadataProviderError(MetadataProviderErrorCode::notFound, "Movie not found");
        case NotFoundMeans::showNotFound:
          throw MetadataProviderError(MetadataProviderErrorCode::notFound, "Show not found");
        case NotFoundMeans::empty: return std::nullopt;
      }
      // Reached only with a value outside the three enumerators; it then counts as empty.
      return std::nullopt;
    case 429: throw MetadataProviderError(MetadataProviderErrorCode::rateLimitExceeded, "");
    default:
      // HTTP statuses start at 100, so a smaller number is no real answer and is reported as a
      // network error. A 503, and equally a 204 or 301, ends as "HTTP <status>".
      if (response.status < 100) throw MetadataProviderError(MetadataProviderErrorCode::networkError, "Invalid response");
      throw MetadataProviderError(MetadataProviderErrorCode::serviceUnavailable, fmt::format("HTTP {}", response.status));
  }
}

std::vector<MovieMetadata> TMDBProvider::searchMovies(const std::string& title, std::optional<std::int64_t> year) const {
  std::vector<std::pair<std::string, std::string>> query{{"query", title}};
  if (year) query.emplace_back("year", std::to_string(*year));
  // Dereferencing is sound because movieNotFound makes a 404 throw, so fetch() returns a body or
  // does not return. The temporary body lives until decoding is done.
  const auto reply = decode<TMDBSearchResponse>(*fetch("/search/movie", query, NotFoundMeans::movieNotFound));
  std::vector<MovieMetadata> movies;
  movies.reserve(reply.results.size());
  for (const auto& result : reply.results) movies.push_back(convert(result));
  return movies;
}

MovieMetadata TMDBProvider::getMovieDetails(const std::string& id) const {
  if (!isValidIdentifier(id)) invalidURL();
  // append_to_response puts credits and keywords into the same reply, which saves two further
  // requests.
  const auto body = fetch("/movie/" + id, {{"append_to_response", "credits,keywords"}}, NotFoundMeans::movieNotFound);
  return convert(decode<TMDBMovieDetails>(*body));
}

std::vector<ShowMetadata> TMDBProvider::searchShows(const std::string& title) const {
  // As in searchMovies, showNotFound guarantees a body. A search without hits is a 200 with an
  // empty list, not an error.
  const auto reply = decode<TMDBShowSearchResponse>(*fetch("/search/tv", {{"query", title}}, NotFoundMeans::showNotFound));
  std::vector<ShowMetadata> shows;
  shows.reserve(reply.results.size());
  for (const auto& result : reply.results) shows.push_back(convert(result));
  return shows;
}

ShowMetadata TMDBProvider::getShowDetails(const std::string& id) const {
  if (!isValidIdentifier(id)) invalidURL();
  const auto body = fetch("/tv/" + id, {{"append_to_response", "credits,keywords"}}, NotFoundMeans::showNotFound);
  return convert(decode<TMDBShowDetails>(*body));
}

std::vector<EpisodeMetadata> TMDBProvider::getSeasonDetails(const std::string& tmdbId, std::int64_t season) const {
  if (!isValidIdentifier(tmdbId)) invalidURL();
  // The season is a number and needs no digit check; only the show's identifier arrives as text.
  const auto body = fetch(fmt::format("/tv/{}/season/{}", tmdbId, season), {}, NotFoundMeans::empty);
  if (!body) return {};
  const auto reply = decode<TMDBSeasonResponse>(*body);
  std::vector<EpisodeMetadata> episodes;
  episodes.reserve(reply.episodes.size());
  for (const auto& episode : reply.episodes) episodes.push_back(convert(episode));
  return episodes;
}

std::optional<MovieRating> TMDBProvider::getMovieReleaseDates(const std::string& id) const {
  if (!isValidIdentifier(id)) invalidURL();
  const auto body = fetch("/movie/" + id + "/release_dates", {}, NotFoundMeans::empty);
  if (!body) return std::nullopt;
  const auto reply = decode<TMDBReleaseDatesResponse>(*body);
  const auto us = std::find_if(reply.results.begin(), reply.results.end(),
                               [](const TMDBReleaseInfo& info) { return info.iso31661 == "US"; });
  // The end test must come first, as the iterator may be dereferenced only after it. Only the
  // first release date counts: with certifications "" and "PG-13" in that order, the result is
  // nullopt.
  if (us == reply.results.end() || us->releaseDates.empty()) return std::nullopt;
  const std::string& certification = us->releaseDates.front().certification;
  if (certification.empty()) return std::nullopt;
  return parseMovieRating(certification);
}

std::optional<TVRating> TMDBProvider::getShowContentRatings(const std::string& id) const {
  if (!isValidIdentifier(id)) invalidURL();
  const auto body = fetch("/tv/" + id + "/content_ratings", {}, NotFoundMeans::empty);
  if (!body) return std::nullopt;
  const auto reply = decode<TMDBContentRatingsResponse>(*body);
  const auto us = std::find_if(reply.results.begin(), reply.results.end(),
                               [](const TMDBContentRating& rating) { return rating.iso31661 == "US"; });
  // Only the first US entry is looked at; if its rating is empty, a later US entry is not tried.
  if (us == reply.results.end() || us->rating.empty()) return std::nullopt;
  return parseTVRating(us->rating);
}

}  // namespace marquelle
