#include <fmt/format.h>

#include "library/LibraryScanner.h"
#include "library/StoreCalls.h"
#include "platform/Text.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {
namespace {

Movie movieRecord(const std::string& title, std::optional<std::int64_t> year,
                  const std::optional<MetadataSource::Movie>& metadata) {
  Movie movie;
  movie.createdAt = movie.updatedAt = timestampNow();
  if (!metadata) {
    movie.title = title;
    movie.year = year;
    movie.metadataVersion = 0;
    return movie;
  }
  movie.title = metadata->title;
  movie.year = metadata->year ? metadata->year : year;
  movie.tmdbId = metadata->tmdbId;
  movie.omdbId = metadata->omdbId;
  movie.posterUrl = metadata->posterUrl;
  movie.backdropUrl = metadata->backdropUrl;
  movie.rottenTomatoesScore = metadata->rottenTomatoesScore;
  movie.rating = metadata->rating;
  movie.overview = metadata->overview;
  movie.voteAverage = metadata->voteAverage;
  movie.runtimeMinutes = metadata->runtimeMinutes;
  movie.metadataVersion = 1;
  return movie;
}

}  // namespace

void LibraryScanner::processMovieFile(ScanRun&, const std::string& absolutePath, const std::string& title,
                                      std::optional<std::int64_t> year) {
  // Names read from the file system go into log lines with their control characters escaped.
  logger_.info(fmt::format("Processing movie: {} ({})", text::escapeControlCharacters(title),
                           year ? std::to_string(*year) : "unknown year"));
  const auto duration = extractDuration(absolutePath);
  MediaFile file;
  try {
    file = createOrUpdateFile(absolutePath, duration);
  } catch (const std::exception&) {
    logger_.error(fmt::format("Failed to create file record for: {}", text::escapeControlCharacters(absolutePath)));
    return;
  }
  resolveMovie(title, year, file);
}

std::optional<MetadataSource::Movie> LibraryScanner::lookUpMovie(const std::string& title,
                                                                  std::optional<std::int64_t> year) {
  const auto& source = dependencies_.metadataSource;
  if (!source) return std::nullopt;
  try {
    auto found = source->searchMovie(title, year);
    if (!found) return std::nullopt;
    if (!found->tmdbId && !found->omdbId) return found;
    // With identifiers, only the details count: a failed details look-up leaves no metadata.
    return source->movieDetails(found->tmdbId, found->omdbId);
  } catch (const std::exception& failure) {
    logger_.debug(
        fmt::format("Movie look-up failed for {}: {}", text::escapeControlCharacters(title), failure.what()));
    return std::nullopt;
  }
}

void LibraryScanner::resolveMovie(const std::string& title, std::optional<std::int64_t> year, const MediaFile& file,
                                 bool discLines) {
  const std::string_view kind = discLines ? "BDMV movie" : "movie";
  const std::string shown = text::escapeControlCharacters(title);
  SQLiteDataStore& store = *dependencies_.store;
  std::optional<Movie> movie = lookUpOrNothing([&] { return store.read().findMovieByExactTitleAndYear(title, year); });

  if (!movie) {
    const auto metadata = lookUpMovie(title, year);
    if (metadata && metadata->tmdbId) {
      movie = lookUpOrNothing([&] { return store.read().findMovieByTmdbId(*metadata->tmdbId); });
    }
    if (!movie) {
      try {
        movie = store.write().createMovie(movieRecord(title, year, metadata));
      } catch (const std::exception&) {
        logger_.error(discLines ? fmt::format("Failed to create movie record for BDMV: {}", shown)
                                  : fmt::format("Failed to create movie record for: {}", shown));
        return;
      }
      if (movie->id && metadata) {
        const std::int64_t movieId = *movie->id;
        if (!metadata->genres.empty()) {
          passOverStoreFailure([&] { store.write().linkGenresToMovie(movieId, metadata->genres); });
          logger_.info(fmt::format("Linked {} genre(s) to {}: {}", metadata->genres.size(), kind, shown));
        }
        if (!metadata->castMembers.empty()) {
          passOverStoreFailure([&] { store.write().linkPeopleToMovie(movieId, metadata->castMembers, "cast"); });
          logger_.info(fmt::format("Linked {} cast member(s) to {}: {}", metadata->castMembers.size(), kind, shown));
        }
        if (!metadata->keywords.empty()) {
          passOverStoreFailure([&] { store.write().linkKeywordsToMovie(movieId, keywordInputs(metadata->keywords)); });
          logger_.info(fmt::format("Linked {} keyword(s) to {}: {}", metadata->keywords.size(), kind, shown));
        }
      }
    }
  }

  if (movie->id && file.id) {
    passOverStoreFailure([&] { store.write().linkMovieToFile(*movie->id, *file.id); });
    logger_.info(discLines ? fmt::format("Linked BDMV file to movie: {}", shown)
                            : fmt::format("Linked file to movie: {}", shown));
  }
}

}  // namespace marquelle
