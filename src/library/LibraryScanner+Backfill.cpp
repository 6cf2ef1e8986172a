#include <fmt/format.h>

#include "library/LibraryScanner.h"
#include "library/StoreCalls.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {
namespace {

// Titles built from provider metadata carry this version; older ones are brought up to it.
constexpr std::int64_t kCurrentMetadataVersion = 1;
// At most this many films and this many shows per phase: a larger backlog takes several scans.
constexpr std::int64_t kBackfillBatchSize = 100;

}  // namespace

void LibraryScanner::performMetadataBackfill(ScanRun& run) {
  logger_.info("Starting metadata backfill phase...");
  SQLiteDataStore& store = *dependencies_.store;
  // Without a metadata source there is nobody to ask; the titles wait for one.
  const bool canAsk = dependencies_.metadataSource != nullptr;

  // Titles whose look-up failed for a passing reason are asked again first; they and the titles
  // refreshed by TMDB id share the bound of each kind.
  std::int64_t movieBudget = kBackfillBatchSize;
  if (canAsk && !run.cancelled()) {
    try {
      const auto pending = store.read().getMoviesAwaitingLookup(kBackfillBatchSize);
      if (!pending.empty()) {
        logger_.info(fmt::format("Found {} movie(s) awaiting another metadata look-up", pending.size()));
        movieBudget -= static_cast<std::int64_t>(pending.size());
        for (const auto& movie : pending) {
          if (run.cancelled()) break;
          if (movie.id && run.moviesMarkedPending.contains(*movie.id)) continue;  // marked by this scan
          retryMovieLookUp(movie);
        }
      }
    } catch (const std::exception& failure) {
      logger_.warning(fmt::format("Failed to query movies awaiting a look-up: {}", failure.what()));
    }
  }
  if (canAsk && !run.cancelled() && movieBudget > 0) {
    try {
      const auto movies = store.read().getMoviesNeedingMetadataRefresh(kCurrentMetadataVersion, movieBudget);
      if (!movies.empty()) {
        logger_.info(fmt::format("Found {} movie(s) needing metadata backfill", movies.size()));
        for (const auto& [id, tmdbId] : movies) {
          if (run.cancelled()) break;
          backfillMovie(id, tmdbId);
        }
      }
    } catch (const std::exception& failure) {
      logger_.warning(fmt::format("Failed to query movies for backfill: {}", failure.what()));
    }
  }

  std::int64_t showBudget = kBackfillBatchSize;
  if (canAsk && !run.cancelled()) {
    try {
      const auto pending = store.read().getShowsAwaitingLookup(kBackfillBatchSize);
      if (!pending.empty()) {
        logger_.info(fmt::format("Found {} show(s) awaiting another metadata look-up", pending.size()));
        showBudget -= static_cast<std::int64_t>(pending.size());
        for (const auto& show : pending) {
          if (run.cancelled()) break;
          if (show.id && run.showsMarkedPending.contains(*show.id)) continue;  // marked by this scan
          retryShowLookUp(run, show);
        }
      }
    } catch (const std::exception& failure) {
      logger_.warning(fmt::format("Failed to query shows awaiting a look-up: {}", failure.what()));
    }
  }
  if (canAsk && !run.cancelled() && showBudget > 0) {
    try {
      const auto shows = store.read().getShowsNeedingMetadataRefresh(kCurrentMetadataVersion, showBudget);
      if (!shows.empty()) {
        logger_.info(fmt::format("Found {} show(s) needing metadata backfill", shows.size()));
        for (const auto& [id, tmdbId] : shows) {
          if (run.cancelled()) break;
          backfillShow(id, tmdbId);
        }
      }
    } catch (const std::exception& failure) {
      logger_.warning(fmt::format("Failed to query shows for backfill: {}", failure.what()));
    }
  }

  // Runs even when the scan was cancelled during this phase (each title checks for itself).
  computeEmbeddings(run);
  logger_.info("Metadata backfill phase complete");
}

void LibraryScanner::backfillMovie(std::int64_t id, const std::string& tmdbId) {
  SQLiteDataStore& store = *dependencies_.store;
  const auto failed = [&](const std::exception& failure) {
    logger_.warning(fmt::format("Backfill failed for movie id={} tmdbId={}: {}", id, tmdbId, failure.what()));
  };
  try {
    const auto details = dependencies_.metadataSource->movieDetails(tmdbId, std::nullopt);
    if (!details) {
      logger_.warning(fmt::format("Backfill: no metadata returned for movie tmdbId={}", tmdbId));
      return;
    }
    if (!details->keywords.empty()) {
      store.write().linkKeywordsToMovie(id, keywordInputs(details->keywords));
      logger_.info(fmt::format("Backfill: linked {} keyword(s) to movie id={}", details->keywords.size(), id));
    }

    std::optional<Movie> movie;
    try {
      movie = store.read().getMovie(id);
    } catch (const std::exception&) {
      // The store logged it; the version alone is raised below.
    }
    if (!movie) {
      store.write().updateMovieMetadataVersion(id, kCurrentMetadataVersion);
      return;
    }
    if (!movie->voteAverage) movie->voteAverage = details->voteAverage;
    if (!movie->runtimeMinutes) movie->runtimeMinutes = details->runtimeMinutes;
    movie->metadataVersion = kCurrentMetadataVersion;
    movie->updatedAt = timestampNow();
    store.write().updateMovie(*movie);
  } catch (const std::exception& failure) {
    failed(failure);
  }
}

void LibraryScanner::backfillShow(std::int64_t id, const std::string& tmdbId) {
  SQLiteDataStore& store = *dependencies_.store;
  try {
    const auto details = dependencies_.metadataSource->showDetails(tmdbId, std::nullopt);
    if (!details) {
      logger_.warning(fmt::format("Backfill: no metadata returned for show tmdbId={}", tmdbId));
      return;
    }
    if (!details->keywords.empty()) {
      store.write().linkKeywordsToShow(id, keywordInputs(details->keywords));
      logger_.info(fmt::format("Backfill: linked {} keyword(s) to show id={}", details->keywords.size(), id));
    }

    std::optional<Show> show;
    try {
      show = store.read().getShow(id);
    } catch (const std::exception&) {
      // The store logged it; the version alone is raised below.
    }
    if (!show) {
      store.write().updateShowMetadataVersion(id, kCurrentMetadataVersion);
      return;
    }
    if (!show->voteAverage) show->voteAverage = details->voteAverage;
    show->metadataVersion = kCurrentMetadataVersion;
    show->updatedAt = timestampNow();
    store.write().updateShow(*show);
  } catch (const std::exception& failure) {
    logger_.warning(fmt::format("Backfill failed for show id={} tmdbId={}: {}", id, tmdbId, failure.what()));
  }
}

}  // namespace marquelle
