/*
 * Asks OMDB for films and shows and turns its replies into the provider-neutral records. An
 * operation builds a query, fetch sends it and checks the status, a decode function reads the body
 * into a reply struct shaped like the service's JSON, and small converters then turn single texts
 * into record fields. Searches give sparse records with title, IMDb identifier and poster, plus
 * the year for films. The details calls add genres, cast, plot and rating, and for films the
 * Rotten Tomatoes score.
 */
#include "providers/OMDBProvider.h"

#include <algorithm>

#include <fmt/format.h>

#include "providers/IntegerText.h"
#include "providers/JsonDecoding.h"
#include "providers/MetadataProviderError.h"

namespace marquelle {

namespace {

namespace jf = json_fields;

struct OMDBSearchResult {
  std::string title, year, imdbID, type, poster;
};

// Only the response text is required. A reply that found nothing can leave out the hits and still
// decode, with the error text saying why.
struct OMDBSearchResponse {
  std::optional<std::vector<OMDBSearchResult>> search;
  std::optional<std::string> totalResults;
  std::string response;
  std::optional<std::string> error;
};

struct OMDBRating {
  std::string source, value;
};

struct OMDBDetails {
  std::string title, year, imdbID, type, poster;
  std::optional<std::string> genre, actors, plot;
  std::optional<std::vector<OMDBRating>> ratings;
  std::optional<std::string> rated;
  std::string response;
  std::optional<std::string> error;
};

// Every field is required, even the year that searchShows does not use, so a hit without one is a
// decoding failure and not a hit with a gap.
OMDBSearchResult decodeHit(const nlohmann::json& json) {
  return OMDBSearchResult{jf::requiredString(json, "Title"), jf::requiredString(json, "Year"),
                          jf::requiredString(json, "imdbID"), jf::requiredString(json, "Type"),
                          jf::requiredString(json, "Poster")};
}

OMDBSearchResponse decodeSearch(const std::string& body) {
  const auto json = parseJson(body);
  OMDBSearchResponse reply;
  if (const auto* hits = jf::optional(json, "Search")) reply.search = jf::list<OMDBSearchResult>(*hits, "Search", decodeHit);
  reply.totalResults = jf::optionalString(json, "totalResults");
  reply.response = jf::requiredString(json, "Response");
  reply.error = jf::optionalString(json, "Error");
  return reply;
}

OMDBDetails decodeDetails(const std::string& body) {
  const auto json = parseJson(body);
  OMDBDetails reply;
  reply.title = jf::requiredString(json, "Title");
  reply.year = jf::requiredString(json, "Year");
  reply.imdbID = jf::requiredString(json, "imdbID");
  reply.type = jf::requiredString(json, "Type");
  reply.poster = jf::requiredString(json, "Poster");
  reply.genre = jf::optionalString(json, "Genre");
  reply.actors = jf::optionalString(json, "Actors");
  reply.plot = jf::optionalString(json, "Plot");
  if (const auto* ratings = jf::optional(json, "Ratings")) {
    reply.ratings = jf::list<OMDBRating>(*ratings, "Ratings", [](const nlohmann::json& item) {
      return OMDBRating{jf::requiredString(item, "Source"), jf::requiredString(item, "Value")};
    });
  }
  reply.rated = jf::optionalString(json, "Rated");
  reply.response = jf::requiredString(json, "Response");
  reply.error = jf::optionalString(json, "Error");
  return reply;
}

// A "False" reply can mean a refused key or simply no match, and only the wording of the error
// tells them apart. The phrase may stand anywhere in the text, but its case must match.
bool refusesKey(const std::optional<std::string>& error) {
  return error && error->find("Invalid API key") != std::string::npos;
}

// Takes the first Rotten Tomatoes entry and reads the number in front of its percent sign: "87%"
// is cut to "87" and gives 87. A missing list, a missing entry and a value made only of percent
// signs all give no score.
std::optional<std::int64_t> scoreFrom(const std::optional<std::vector<OMDBRating>>& ratings) {
  if (!ratings) return std::nullopt;
  const auto entry = std::find_if(ratings->begin(), ratings->end(),
                                  [](const OMDBRating& rating) { return rating.source == "Rotten Tomatoes"; });
  if (entry == ratings->end()) return std::nullopt;
  std::string_view value = entry->value;
  // The first non-empty piece between "%" signs.
  while (!value.empty() && value.front() == '%') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  return parseWholeInteger(value.substr(0, value.find('%')));
}

// "N/A" stands for a plot the service does not have; without this test it would be kept as the
// overview text.
std::optional<std::string> plotFrom(const std::optional<std::string>& plot) {
  if (!plot || *plot == "N/A") return std::nullopt;
  return plot;
}

std::vector<CastMemberInfo> castFrom(const std::optional<std::string>& actors) {
  std::vector<CastMemberInfo> cast;
  if (!actors) return cast;
  const auto names = OMDBProvider::splitList(*actors);
  for (std::size_t i = 0; i < names.size(); ++i) {
    CastMemberInfo member;
    member.name = names[i];
    // The place in the list becomes the order, counted from 0: "A, B" gives A order 0 and B order
    // 1.
    member.order = static_cast<std::int64_t>(i);
    cast.push_back(std::move(member));
  }
  return cast;
}

// Tested before the rating parsers are called, so an absent, empty or "N/A" rating leaves the
// record's rating unset without reaching them.
bool hasRating(const std::optional<std::string>& rated) { return rated && !rated->empty() && *rated != "N/A"; }

[[noreturn]] void invalidURL() { throw MetadataProviderError(MetadataProviderErrorCode::networkError, "Invalid URL"); }

}  // namespace

OMDBProvider::OMDBProvider(std::string apiKey, std::shared_ptr<const HttpClient> httpClient,
                           const ProviderEndpoints& endpoints)
    : apiKey_(std::move(apiKey)), baseURL_(endpoints.omdbService), httpClient_(std::move(httpClient)) {}

std::optional<std::int64_t> OMDBProvider::parseYear(std::string_view text) { return parseWholeInteger(text); }

std::optional<std::string> OMDBProvider::posterAddress(std::string_view text) {
  // The prefix must match in lower case. A poster text of "N/A" fails here too and so becomes an
  // absent poster.
  if (text.rfind("https://", 0) != 0) return std::nullopt;
  const bool unsafe = std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, bytes of 0x80 and above would be negative where char is signed, and the
    // test against 0x20 would take them for control characters.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
  if (unsafe) return std::nullopt;
  return std::string(text);
}

// Splits at commas and trims spaces and tabs: "Drama, Crime,,War" gives Drama, Crime and War. A
// piece with no characters is dropped, while one made only of blanks is kept as an empty item.
// Empty text gives an empty list.
std::vector<std::string> OMDBProvider::splitList(std::string_view text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // The start may equal the size when the text ends in a comma; that last turn sees an empty
  // piece, adds nothing and leaves through the break.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto end = comma == std::string_view::npos ? text.size() : comma;
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      const auto first = piece.find_first_not_of(" \t");
      if (first == std::string_view::npos) {
        items.emplace_back();
      } else {
        const auto last = piece.find_last_not_of(" \t");
        items.emplace_back(piece.substr(first, last - first + 1));
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

// Accepts 3 to 20 characters, so "tt0133093" passes while "tt" alone and a bare number do not. The
// size test must stay first, because it guarantees that begin() + 2 lies inside the text.
bool OMDBProvider::isValidImdbId(std::string_view id) {
  return id.size() > 2 && id.size() <= 20 && id.substr(0, 2) == "tt" &&
         std::all_of(id.begin() + 2, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string OMDBProvider::fetch(const std::vector<std::pair<std::string, std::string>>& query) const {
  const auto url = makeHttpsURL(baseURL_, "", query);
  if (!url) invalidURL();
  HttpRequest request;
  request.url = *url;
  const HttpResponse response = httpClient_->get(request);
  // Anything below 100 is not an HTTP status, so it is reported as a networkError and not as an
  // answer from the service.
  if (response.status < 100) throw MetadataProviderError(MetadataProviderErrorCode::networkError, "Invalid response");
  if (response.status != 200) {
    // Keep this wording: isPassingFailure reads the message, and it takes "HTTP 503" as passing
    // only because of this exact form.
    throw MetadataProviderError(MetadataProviderErrorCode::serviceUnavailable, fmt::format("HTTP {}", response.status));
  }
  return response.body;
}

std::vector<MovieMetadata> OMDBProvider::searchMovies(const std::string& title, std::optional<std::int64_t> year) const {
  std::vector<std::pair<std::string, std::string>> query{{"apikey", apiKey_}, {"s", title}, {"type", "movie"}};
  if (year) query.emplace_back("y", std::to_string(*year));
  const auto reply = decodeSearch(fetch(query));
  if (reply.response == "False") {
    if (refusesKey(reply.error)) throw MetadataProviderError(MetadataProviderErrorCode::invalidAPIKey, "");
    return {};
  }
  std::vector<MovieMetadata> movies;
  if (!reply.search) return movies;
  for (const auto& hit : *reply.search) {
    // The query already asks for films, but the type is checked again on each hit, so a hit of
    // another type never becomes a movie record.
    if (hit.type != "movie") continue;
    MovieMetadata movie;
    movie.title = hit.title;
    movie.year = parseYear(hit.year);
    movie.omdbId = hit.imdbID;
    movie.posterUrl = posterAddress(hit.poster);
    movies.push_back(std::move(movie));
  }
  return movies;
}

std::vector<ShowMetadata> OMDBProvider::searchShows(const std::string& title) const {
  const auto reply = decodeSearch(fetch({{"apikey", apiKey_}, {"s", title}, {"type", "series"}}));
  if (reply.response == "False") {
    if (refusesKey(reply.error)) throw MetadataProviderError(MetadataProviderErrorCode::invalidAPIKey, "");
    return {};
  }
  std::vector<ShowMetadata> shows;
  if (!reply.search) return shows;
  for (const auto& hit : *reply.search) {
    if (hit.type != "series") continue;
    ShowMetadata show;
    show.title = hit.title;
    show.omdbId = hit.imdbID;
    show.posterUrl = posterAddress(hit.poster);
    shows.push_back(std::move(show));
  }
  return shows;
}

// The identifier is checked before anything is sent. The fields are then filled one by one, and
// whatever the converters cannot read stays absent without failing the call.
MovieMetadata OMDBProvider::getMovieDetails(const std::string& id) const {
  if (!isValidImdbId(id)) invalidURL();
  const auto reply = decodeDetails(fetch({{"apikey", apiKey_}, {"i", id}, {"plot", "full"}}));
  if (reply.response == "False") {
    if (refusesKey(reply.error)) throw MetadataProviderError(MetadataProviderErrorCode::invalidAPIKey, "");
    throw MetadataProviderError(MetadataProviderErrorCode::notFound, "Movie not found");
  }
  MovieMetadata movie;
  movie.title = reply.title;
  movie.year = parseYear(reply.year);
  movie.omdbId = reply.imdbID;
  if (reply.genre) movie.genres = splitList(*reply.genre);
  movie.castMembers = castFrom(reply.actors);
  movie.posterUrl = posterAddress(reply.poster);
  movie.rottenTomatoesScore = scoreFrom(reply.ratings);
  movie.overview = plotFrom(reply.plot);
  if (hasRating(reply.rated)) movie.rating = parseMovieRating(*reply.rated);
  return movie;
}

ShowMetadata OMDBProvider::getShowDetails(const std::string& id) const {
  if (!isValidImdbId(id)) invalidURL();
  const auto reply = decodeDetails(fetch({{"apikey", apiKey_}, {"i", id}, {"plot", "full"}}));
  if (reply.response == "False") {
    if (refusesKey(reply.error)) throw MetadataProviderError(MetadataProviderErrorCode::invalidAPIKey, "");
    throw MetadataProviderError(MetadataProviderErrorCode::notFound, "Show not found");
  }
  // ShowMetadata has no year and no Rotten Tomatoes score, so those parts of the reply are left
  // behind. The rating goes through the TV parser, not the film one.
  ShowMetadata show;
  show.title = reply.title;
  show.omdbId = reply.imdbID;
  if (reply.genre) show.genres = splitList(*reply.genre);
  show.castMembers = castFrom(reply.actors);
  show.posterUrl = posterAddress(reply.poster);
  show.overview = plotFrom(reply.plot);
  if (hasRating(reply.rated)) show.rating = parseTVRating(*reply.rated);
  return show;
}

}  // namespace marquelle
