/*
 * Converts decoded TMDB records into the provider-neutral metadata the rest of the program uses.
 * Search results give short records and details add genres, cast, keywords and votes, with the
 * shared helpers doing the year, the image addresses and the lists. No request is sent here; the
 * only provider state read is the two image bases. A missing or refused optional value stays empty
 * and does not fail the conversion.
 */
#include "providers/TMDBProvider.h"

#include <algorithm>

#include "platform/Text.h"
#include "providers/IntegerText.h"

namespace marquelle {

// "1999-03-31" is cut to "1999" and gives 1999. An absent date and an empty one both give nullopt;
// the empty case is caught before the number is parsed.
std::optional<std::int64_t> TMDBProvider::yearFromReleaseDate(const std::optional<std::string>& releaseDate) {
  if (!releaseDate) return std::nullopt;
  const std::string prefix = text::graphemePrefix(*releaseDate, 4);
  if (prefix.empty()) return std::nullopt;
  return parseWholeInteger(prefix);
}

std::optional<std::string> TMDBProvider::imageAddress(std::string_view base, const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  // Base and path are joined without a separator, so the path has to bring its own leading slash:
  // a base ending in "/original" and "/a.jpg" give ".../original/a.jpg".
  std::string address(base);
  address += *path;
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  if (address.rfind("https://", 0) != 0) return std::nullopt;
  const bool unsafe = std::any_of(address.begin(), address.end(), [](char c) {
    // Where char is signed, a byte from 0x80 up would be negative and count as a control
    // character; the cast lets non-ASCII bytes pass.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
  if (unsafe) return std::nullopt;
  return address;
}

// A search result has no genres, cast, keywords, votes or runtime, so those members keep their
// defaults until the details are fetched.
MovieMetadata TMDBProvider::convert(const TMDBMovieResult& result) const {
  MovieMetadata movie;
  movie.title = result.title;
  movie.year = yearFromReleaseDate(result.releaseDate);
  movie.tmdbId = std::to_string(result.id);
  movie.posterUrl = imageAddress(imageBaseURL_, result.posterPath);
  movie.backdropUrl = imageAddress(imageBaseURL_, result.backdropPath);
  movie.overview = result.overview;
  return movie;
}

ShowMetadata TMDBProvider::convert(const TMDBShowResult& result) const {
  ShowMetadata show;
  show.title = result.name;
  show.tmdbId = std::to_string(result.id);
  show.posterUrl = imageAddress(imageBaseURL_, result.posterPath);
  show.backdropUrl = imageAddress(imageBaseURL_, result.backdropPath);
  show.overview = result.overview;
  return show;
}

namespace {

constexpr std::size_t kCastLimit = 10;

std::vector<std::string> genreNames(const std::vector<TMDBGenre>& genres) {
  std::vector<std::string> names;
  names.reserve(genres.size());
  for (const auto& genre : genres) names.push_back(genre.name);
  return names;
}

// An absent list and an empty one both come out as an empty list, so callers cannot tell them
// apart.
std::vector<KeywordInfo> keywordList(const std::optional<std::vector<TMDBKeyword>>& keywords) {
  std::vector<KeywordInfo> result;
  if (!keywords) return result;
  for (const auto& keyword : *keywords) result.push_back(TMDBProvider::convert(keyword));
  return result;
}

// The first kCastLimit members of the cast, in the service's order.
std::vector<CastMemberInfo> castList(const TMDBProvider& provider, const std::optional<TMDBCredits>& credits) {
  std::vector<CastMemberInfo> result;
  if (!credits) return result;
  const auto& cast = credits->cast;
  // Both bounds matter: a cast of 3 gives 3 entries, a cast of 25 gives 10.
  for (std::size_t i = 0; i < cast.size() && i < kCastLimit; ++i) result.push_back(provider.convert(cast[i]));
  return result;
}

}  // namespace

// Photos use the person image base, not the poster base. The id is stored as text together with
// its source, since the number alone means nothing outside TMDB.
CastMemberInfo TMDBProvider::convert(const TMDBCastMember& member) const {
  CastMemberInfo info;
  info.name = member.name;
  info.character = member.character;
  info.photoUrl = imageAddress(personImageBaseURL_, member.profilePath);
  info.externalId = std::to_string(member.id);
  info.externalSource = "tmdb";
  info.order = member.order;
  return info;
}

// Filled by position, so the order must match the members of KeywordInfo.
KeywordInfo TMDBProvider::convert(const TMDBKeyword& keyword) { return KeywordInfo{keyword.id, keyword.name}; }

MovieMetadata TMDBProvider::convert(const TMDBMovieDetails& details) const {
  MovieMetadata movie;
  movie.title = details.title;
  movie.year = yearFromReleaseDate(details.releaseDate);
  movie.tmdbId = std::to_string(details.id);
  movie.omdbId = details.imdbId;
  movie.genres = genreNames(details.genres);
  movie.castMembers = castList(*this, details.credits);
  // A film's keywords are in the inner "keywords" list; reading "results" here would leave them
  // empty.
  if (details.keywords) movie.keywords = keywordList(details.keywords->keywords);
  movie.posterUrl = imageAddress(imageBaseURL_, details.posterPath);
  movie.backdropUrl = imageAddress(imageBaseURL_, details.backdropPath);
  movie.overview = details.overview;
  movie.voteAverage = details.voteAverage;
  movie.runtimeMinutes = details.runtime;
  return movie;
}

ShowMetadata TMDBProvider::convert(const TMDBShowDetails& details) const {
  ShowMetadata show;
  show.title = details.name;
  show.tmdbId = std::to_string(details.id);
  show.genres = genreNames(details.genres);
  show.castMembers = castList(*this, details.credits);
  // A show's keywords are in "results", the counterpart of the film case.
  if (details.keywords) show.keywords = keywordList(details.keywords->results);
  show.posterUrl = imageAddress(imageBaseURL_, details.posterPath);
  show.backdropUrl = imageAddress(imageBaseURL_, details.backdropPath);
  show.overview = details.overview;
  show.voteAverage = details.voteAverage;
  return show;
}

EpisodeMetadata TMDBProvider::convert(const TMDBEpisodeResult& episode) const {
  // Also filled by position: name, episode number, season number, overview. Reordering the members
  // of EpisodeMetadata could swap the two numbers without a compile error.
  return EpisodeMetadata{episode.name, episode.episodeNumber, episode.seasonNumber, episode.overview};
}

}  // namespace marquelle
