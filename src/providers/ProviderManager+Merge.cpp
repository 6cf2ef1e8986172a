#include <fmt/format.h>

#include "providers/ProviderManager.h"
#include "providers/TMDBProvider.h"

namespace marquelle {

namespace {

template <typename T>
std::optional<T> firstPresent(const std::optional<T>& preferred, const std::optional<T>& fallback) {
  return preferred ? preferred : fallback;
}

}  // namespace

std::optional<MovieMetadata> ProviderManager::mergeMovieMetadata(const std::optional<MovieMetadata>& tmdb,
                                                                 const std::optional<MovieMetadata>& omdb) {
  if (!tmdb && !omdb) return std::nullopt;
  const MovieMetadata& primary = tmdb ? *tmdb : *omdb;

  std::optional<MovieRating> rating;
  if (omdb && omdb->rating) {
    rating = omdb->rating;
  } else if (tmdb && tmdb->tmdbId) {
    if (const auto configuration = firstProvider(ProviderType::tmdb)) {
      const auto client = makeTMDBProvider(configuration->apiKey);
      pace(ProviderType::tmdb);
      try {
        rating = client->getMovieReleaseDates(*tmdb->tmdbId);
        logger_.debug(fmt::format("Fetched TMDB certification fallback for movie: {}", *tmdb->tmdbId));
      } catch (const std::exception& error) {
        logger_.warning(fmt::format("TMDB certification fallback failed: {}", error.what()));
      }
    }
  }

  MovieMetadata merged;
  merged.title = primary.title;
  merged.year = primary.year;
  merged.tmdbId = primary.tmdbId;
  merged.omdbId = omdb && omdb->omdbId ? omdb->omdbId : primary.omdbId;
  const MovieMetadata& lists = tmdb ? *tmdb : *omdb;
  merged.genres = lists.genres;
  merged.castMembers = lists.castMembers;
  merged.keywords = lists.keywords;
  const auto& t = tmdb;
  const auto& o = omdb;
  merged.posterUrl = firstPresent(t ? t->posterUrl : std::nullopt, o ? o->posterUrl : std::nullopt);
  merged.backdropUrl = primary.backdropUrl;
  merged.rottenTomatoesScore = o && o->rottenTomatoesScore ? o->rottenTomatoesScore : primary.rottenTomatoesScore;
  merged.overview = firstPresent(t ? t->overview : std::nullopt, o ? o->overview : std::nullopt);
  merged.rating = rating;
  merged.voteAverage = firstPresent(t ? t->voteAverage : std::nullopt, o ? o->voteAverage : std::nullopt);
  merged.runtimeMinutes = firstPresent(t ? t->runtimeMinutes : std::nullopt, o ? o->runtimeMinutes : std::nullopt);
  return merged;
}

std::optional<ShowMetadata> ProviderManager::mergeShowMetadata(const std::optional<ShowMetadata>& tmdb,
                                                               const std::optional<ShowMetadata>& omdb) {
  if (!tmdb && !omdb) return std::nullopt;
  const ShowMetadata& primary = tmdb ? *tmdb : *omdb;

  std::optional<TVRating> rating;
  if (omdb && omdb->rating) {
    rating = omdb->rating;
  } else if (tmdb && tmdb->tmdbId) {
    if (const auto configuration = firstProvider(ProviderType::tmdb)) {
      const auto client = makeTMDBProvider(configuration->apiKey);
      pace(ProviderType::tmdb);
      try {
        rating = client->getShowContentRatings(*tmdb->tmdbId);
        logger_.debug(fmt::format("Fetched TMDB content rating fallback for show: {}", *tmdb->tmdbId));
      } catch (const std::exception& error) {
        logger_.warning(fmt::format("TMDB content rating fallback failed: {}", error.what()));
      }
    }
  }

  ShowMetadata merged;
  merged.title = primary.title;
  merged.tmdbId = primary.tmdbId;
  merged.omdbId = omdb && omdb->omdbId ? omdb->omdbId : primary.omdbId;
  const ShowMetadata& lists = tmdb ? *tmdb : *omdb;
  merged.genres = lists.genres;
  merged.castMembers = lists.castMembers;
  merged.keywords = lists.keywords;
  merged.posterUrl = firstPresent(tmdb ? tmdb->posterUrl : std::nullopt, omdb ? omdb->posterUrl : std::nullopt);
  merged.backdropUrl = primary.backdropUrl;
  merged.overview = firstPresent(tmdb ? tmdb->overview : std::nullopt, omdb ? omdb->overview : std::nullopt);
  merged.rating = rating;
  merged.voteAverage = firstPresent(tmdb ? tmdb->voteAverage : std::nullopt, omdb ? omdb->voteAverage : std::nullopt);
  return merged;
}

}  // namespace marquelle
