/*
 * Joins the TMDB and OMDB records of one film or show into a single record. A field comes either
 * from the leading record alone, from TMDB with OMDB filling a gap, or from OMDB with TMDB filling
 * a gap. The content rating has its own path: OMDB's is used when present, else a paced TMDB
 * request is made, so a merge can block its caller on the limiter and on HTTP.
 */
#include <fmt/format.h>

#include "providers/ProviderManager.h"
#include "providers/TMDBProvider.h"

namespace marquelle {

namespace {

// The field of the preferred record when it has one, else the fallback's.
template <typename Record, typename T>
std::optional<T> firstPresent(const std::optional<Record>& preferred, const std::optional<Record>& fallback,
                              std::optional<T> Record::*field) {
  // Unary * binds tighter than .*, so this tests the optional field inside the record. Only
  // presence counts: a field holding 0 or an empty text still wins over the fallback's.
  if (preferred && *preferred.*field) return *preferred.*field;
  return fallback ? *fallback.*field : std::nullopt;
}

}  // namespace

template <typename Rating, typename Fetch>
std::optional<Rating> ProviderManager::tmdbRatingFallback(const std::string& tmdbId, std::string_view kind,
                                                          std::string_view subject, Fetch fetch) {
  // With no TMDB configuration the merge goes on unrated, before a limiter wait is spent.
  const auto configuration = firstProvider(ProviderType::tmdb);
  if (!configuration) return std::nullopt;
  const auto client = makeTMDBProvider(configuration->apiKey);
  pace(ProviderType::tmdb);
  try {
    // A std::exception thrown by the request costs only the rating; the caller still builds the
    // rest of the record.
    auto rating = fetch(*client);
    logger_.debug(fmt::format("Fetched TMDB {} fallback for {}: {}", kind, subject, tmdbId));
    return rating;
  } catch (const std::exception& error) {
    logger_.warning(fmt::format("TMDB {} fallback failed: {}", kind, error.what()));
    return std::nullopt;
  }
}

std::optional<MovieMetadata> ProviderManager::mergeMovieMetadata(const std::optional<MovieMetadata>& tmdb,
                                                                 const std::optional<MovieMetadata>& omdb) {
  if (!tmdb && !omdb) return std::nullopt;
  // Fields copied straight from primary are not filled from the other record: when TMDB's genres
  // are empty and OMDB's are not, the merged genres are empty.
  const MovieMetadata& primary = tmdb ? *tmdb : *omdb;

  std::optional<MovieRating> rating;
  // An OMDB rating spares the TMDB request. With an unrated OMDB record alone there is no TMDB
  // record to take an id from, so the rating stays empty.
  if (omdb && omdb->rating) {
    rating = omdb->rating;
  } else if (tmdb && tmdb->tmdbId) {
    rating = tmdbRatingFallback<MovieRating>(*tmdb->tmdbId, "certification", "movie", [&](const TMDBProvider& client) {
      return client.getMovieReleaseDates(*tmdb->tmdbId);
    });
  }

  MovieMetadata merged;
  merged.title = primary.title;
  merged.year = primary.year;
  merged.tmdbId = primary.tmdbId;
  merged.omdbId = firstPresent(omdb, tmdb, &MovieMetadata::omdbId);
  merged.genres = primary.genres;
  merged.castMembers = primary.castMembers;
  merged.keywords = primary.keywords;
  merged.posterUrl = firstPresent(tmdb, omdb, &MovieMetadata::posterUrl);
  merged.backdropUrl = primary.backdropUrl;
  merged.rottenTomatoesScore = firstPresent(omdb, tmdb, &MovieMetadata::rottenTomatoesScore);
  merged.overview = firstPresent(tmdb, omdb, &MovieMetadata::overview);
  merged.rating = rating;
  merged.voteAverage = firstPresent(tmdb, omdb, &MovieMetadata::voteAverage);
  merged.runtimeMinutes = firstPresent(tmdb, omdb, &MovieMetadata::runtimeMinutes);
  return merged;
}

std::optional<ShowMetadata> ProviderManager::mergeShowMetadata(const std::optional<ShowMetadata>& tmdb,
                                                               const std::optional<ShowMetadata>& omdb) {
  if (!tmdb && !omdb) return std::nullopt;
  const ShowMetadata& primary = tmdb ? *tmdb : *omdb;

  // Same order as for films, but the fallback asks for content ratings rather than release dates.
  std::optional<TVRating> rating;
  if (omdb && omdb->rating) {
    rating = omdb->rating;
  } else if (tmdb && tmdb->tmdbId) {
    rating = tmdbRatingFallback<TVRating>(*tmdb->tmdbId, "content rating", "show", [&](const TMDBProvider& client) {
      return client.getShowContentRatings(*tmdb->tmdbId);
    });
  }

  ShowMetadata merged;
  merged.title = primary.title;
  merged.tmdbId = primary.tmdbId;
  merged.omdbId = firstPresent(omdb, tmdb, &ShowMetadata::omdbId);
  merged.genres = primary.genres;
  merged.castMembers = primary.castMembers;
  merged.keywords = primary.keywords;
  merged.posterUrl = firstPresent(tmdb, omdb, &ShowMetadata::posterUrl);
  merged.backdropUrl = primary.backdropUrl;
  merged.overview = firstPresent(tmdb, omdb, &ShowMetadata::overview);
  merged.rating = rating;
  merged.voteAverage = firstPresent(tmdb, omdb, &ShowMetadata::voteAverage);
  return merged;
}

}  // namespace marquelle
