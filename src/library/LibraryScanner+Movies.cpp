/*
 * Files a film under a stored movie, creating one only when none matches, and links the media file
 * to it. The file record is made first. A stored film is then sought by title and year, and only
 * after that is the metadata source asked, with its TMDB id giving a second chance of a match. A
 * look-up that fails for a passing reason leaves a mark in the new record's metadataVersion. The
 * retry path later completes that film, joins it to another or settles it as it stands.
 */
#include <fmt/format.h>

#include "library/LibraryScanner.h"
#include "library/StoreCalls.h"
#include "platform/Text.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {
namespace {

// Leaves the id unset, for the store or the caller to fill in. Without metadata the record holds
// only the name's title and year, and its version tells a settled film (0) from one to be asked
// about again (kMetadataLookupPending). With metadata, lookUpPending has no effect.
Movie movieRecord(const std::string& title, std::optional<std::int64_t> year,
                  const std::optional<MetadataSource::Movie>& metadata, bool lookUpPending) {
  Movie movie;
  movie.createdAt = movie.updatedAt = timestampNow();
  if (!metadata) {
    movie.title = title;
    movie.year = year;
    movie.metadataVersion = lookUpPending ? kMetadataLookupPending : 0;
    return movie;
  }
  movie.title = metadata->title;
  // The metadata's year wins and the name's year only fills a gap: 1998 from the source and 1999
  // from the name store 1998, while no year from the source stores 1999.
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

void LibraryScanner::processMovieFile(ScanRun& run, const std::string& absolutePath, const std::string& title,
                                      std::optional<std::int64_t> year) {
  // Names read from the file system go into log lines with their control characters escaped.
  logger_.info(fmt::format("Processing movie: {} ({})", text::escapeControlCharacters(title),
                           year ? std::to_string(*year) : "unknown year"));
  // May be empty. The file is still recorded and linked then, but it does not count as indexed and
  // comes back at the next scan.
  const auto duration = extractDuration(run, absolutePath);
  MediaFile file;
  try {
    // Comes before any movie work because the link at the end needs the file's id. A failure here
    // therefore leaves no new film without a file.
    file = createOrUpdateFile(absolutePath, duration);
  } catch (const std::exception& failure) {
    logger_.error(fmt::format("Failed to create file record for: {}", text::escapeControlCharacters(absolutePath)));
    stopIfStorageFailed(failure);
    return;
  }
  resolveMovie(run, title, year, file);
}

// Searches first, then fetches the details by the identifiers found. The result has three
// readings: metadata, a settled "nothing" (no metadata, not pending), or "ask again" (no metadata,
// pending). Callers must test the flag as well as the metadata.
LibraryScanner::MovieLookUp LibraryScanner::lookUpMovie(const std::string& title, std::optional<std::int64_t> year) {
  const auto& source = dependencies_.metadataSource;
  // Not pending: with no source given, films are stored as settled rather than marked for a retry.
  if (!source) return {};
  try {
    auto found = source->searchMovie(title, year);
    if (!found) return {};
    // Without an identifier there is nothing to fetch details by, so the search hit itself serves
    // as the metadata.
    if (!found->tmdbId && !found->omdbId) return {std::move(found), false};
    // With identifiers, only the details count: a failed details look-up leaves no metadata.
    return {source->movieDetails(found->tmdbId, found->omdbId), false};
  } catch (const PassingLookupFailure& failure) {
    logger_.warning(fmt::format("Movie look-up for {} will be tried again at the next scan: {}",
                                text::escapeControlCharacters(title), failure.what()));
    return {std::nullopt, true};
  } catch (const std::exception& failure) {
    // Other failures read as a settled "nothing": a new film gets version 0, and a retried one
    // loses its mark.
    logger_.debug(
        fmt::format("Movie look-up failed for {}: {}", text::escapeControlCharacters(title), failure.what()));
    return {};
  }
}

void LibraryScanner::resolveMovie(ScanRun& run, const std::string& title, std::optional<std::int64_t> year,
                                  const MediaFile& file, bool discLines) {
  const std::string_view kind = discLines ? "BDMV movie" : "movie";
  const std::string shown = text::escapeControlCharacters(title);
  SQLiteDataStore& store = *dependencies_.store;
  // A hit skips the metadata source altogether and leaves the stored film's own data untouched.
  std::optional<Movie> movie = lookUpOrNothing([&] { return store.read().findMovieByExactTitleAndYear(title, year); });

  if (!movie) {
    const auto [metadata, lookUpPending] = lookUpMovie(title, year);
    // Catches one film under two names: if a file's title matches no stored film but its look-up
    // gives the TMDB id of one, the file joins that film instead of making a second. Metadata with
    // only an OMDb id goes straight to creation.
    if (metadata && metadata->tmdbId) {
      movie = lookUpOrNothing([&] { return store.read().findMovieByTmdbId(*metadata->tmdbId); });
    }
    if (!movie) {
      try {
        movie = store.write().createMovie(movieRecord(title, year, metadata, lookUpPending));
      } catch (const std::exception& failure) {
        logger_.error(discLines ? fmt::format("Failed to create movie record for BDMV: {}", shown)
                                  : fmt::format("Failed to create movie record for: {}", shown));
        stopIfStorageFailed(failure);
        return;
      }
      // Only a film created just now gets its genres, cast and keywords here; a film that was
      // found keeps the links it has.
      if (movie->id && metadata) linkMovieMetadata(*movie->id, *metadata, kind, shown);
      if (movie->id && lookUpPending) run.moviesMarkedPending.insert(*movie->id);
    }
  }

  // Reached for found and created films alike. A file left unlinked is not counted as indexed, so
  // the next scan brings it here again.
  if (movie->id && file.id) {
    passOverStoreFailure([&] { store.write().linkMovieToFile(*movie->id, *file.id); });
    logger_.info(discLines ? fmt::format("Linked BDMV file to movie: {}", shown)
                            : fmt::format("Linked file to movie: {}", shown));
  }
}

// Expects the id of a stored film, and `shown` already escaped, since it goes into the log lines
// as it is. An empty list writes nothing.
void LibraryScanner::linkMovieMetadata(std::int64_t movieId, const MetadataSource::Movie& metadata,
                                       std::string_view kind, const std::string& shown) {
  SQLiteDataStore& store = *dependencies_.store;
  if (!metadata.genres.empty()) {
    passOverStoreFailure([&] { store.write().linkGenresToMovie(movieId, metadata.genres); });
    logger_.info(fmt::format("Linked {} genre(s) to {}: {}", metadata.genres.size(), kind, shown));
  }
  if (!metadata.castMembers.empty()) {
    passOverStoreFailure([&] { store.write().linkPeopleToMovie(movieId, metadata.castMembers, "cast"); });
    logger_.info(fmt::format("Linked {} cast member(s) to {}: {}", metadata.castMembers.size(), kind, shown));
  }
  if (!metadata.keywords.empty()) {
    passOverStoreFailure([&] { store.write().linkKeywordsToMovie(movieId, keywordInputs(metadata.keywords)); });
    logger_.info(fmt::format("Linked {} keyword(s) to {}: {}", metadata.keywords.size(), kind, shown));
  }
}

// The pending record still carries the title and year taken from the file's name, so the same
// question is asked again. It ends in one of four ways: still marked, settled without metadata,
// joined to another stored film, or completed in place.
void LibraryScanner::retryMovieLookUp(const Movie& pending) {
  if (!pending.id) return;
  SQLiteDataStore& store = *dependencies_.store;
  const std::int64_t id = *pending.id;
  const std::string shown = text::escapeControlCharacters(pending.title);
  const auto [metadata, stillPending] = lookUpMovie(pending.title, pending.year);
  if (stillPending) return;  // the mark stays; a later scan asks again
  if (!metadata) {
    // A definite "not found": the film stays as its name made it, for good.
    passOverStoreFailure([&] { store.write().updateMovieMetadataVersion(id, 0); });
    logger_.info(fmt::format("Look-up again found nothing for movie: {}", shown));
    return;
  }
  // Checked before the update, so that completing this film does not give two records the same
  // TMDB id.
  if (metadata->tmdbId) {
    // The id comparison keeps a film from being joined to itself and then deleted. If film 7 is
    // pending and the id belongs to film 3, the files of 7 go to 3 and 7 is removed; if the id
    // belongs to 7, the update below runs.
    if (const auto existing = lookUpOrNothing([&] { return store.read().findMovieByTmdbId(*metadata->tmdbId); });
        existing && existing->id && *existing->id != id) {
      // The film is in the library already under another name: its files join that film.
      std::vector<MediaFile> files;
      passOverStoreFailure([&] { files = store.read().getFilesForMovie(id); });
      for (const auto& file : files) {
        if (file.id) passOverStoreFailure([&] { store.write().linkMovieToFile(*existing->id, *file.id); });
      }
      // Deleted last, because the files to move are looked up through this film's id.
      passOverStoreFailure([&] { store.write().deleteMovie(id); });
      logger_.info(fmt::format("Look-up again joined movie {} to the stored movie id={}", shown, *existing->id));
      return;
    }
  }
  // Builds a whole new record, so the id and the creation time have to be put back from the stored
  // film; updatedAt stays at the present moment.
  Movie record = movieRecord(pending.title, pending.year, metadata, false);
  record.id = id;
  record.createdAt = pending.createdAt;
  try {
    // This write is also what replaces the pending mark. When it fails, the method returns before
    // linking genres, cast and keywords.
    store.write().updateMovie(record);
  } catch (const std::exception& failure) {
    stopIfStorageFailed(failure);
    logger_.warning(fmt::format("Failed to store the looked-up metadata of movie: {}", shown));
    return;
  }
  linkMovieMetadata(id, *metadata, "movie", shown);
  logger_.info(fmt::format("Look-up again completed movie: {}", shown));
}

}  // namespace marquelle
