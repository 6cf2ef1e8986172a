/*
 * Files a television episode under its show, creating the show and episode records where the store
 * has none, and completes shows whose online look-up could not be finished. A file is stored
 * first, then its show is resolved, then its episode is found or created and linked. Season lists
 * are fetched once and shared through the run's cache. When the metadata service fails in a
 * passing way, the show is stored with kMetadataLookupPending as its version, and retryShowLookUp
 * later works from that mark. The sets in ScanRun keep one run from repeating unanswered requests
 * or pending marks.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "library/LibraryScanner.h"
#include "library/StoreCalls.h"
#include "platform/Text.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {
namespace {

// The version carries the state of the look-up: 1 with metadata, kMetadataLookupPending when the
// service should be asked again, 0 when there is nothing to wait for. The id is left unset and
// both dates are new, so a caller that updates a stored show must put its own id and creation date
// back.
Show showRecord(const std::string& showName, const std::optional<MetadataSource::Show>& metadata,
                bool lookUpPending) {
  Show show;
  show.createdAt = show.updatedAt = timestampNow();
  if (!metadata) {
    show.title = showName;
    show.metadataVersion = lookUpPending ? kMetadataLookupPending : 0;
    return show;
  }
  show.title = metadata->title;
  show.tmdbId = metadata->tmdbId;
  show.omdbId = metadata->omdbId;
  show.posterUrl = metadata->posterUrl;
  show.backdropUrl = metadata->backdropUrl;
  show.rating = metadata->rating;
  show.overview = metadata->overview;
  show.voteAverage = metadata->voteAverage;
  show.metadataVersion = 1;
  return show;
}

std::string episodeLabel(const std::string& showName, std::int64_t season, std::int64_t episode) {
  return fmt::format("{} S{}E{}", text::escapeControlCharacters(showName), season, episode);
}

}  // namespace

void LibraryScanner::processTVShowFile(ScanRun& run, const std::string& absolutePath, const std::string& showName,
                                       std::int64_t season, std::int64_t episode) {
  const std::string label = episodeLabel(showName, season, episode);
  logger_.info(fmt::format("Processing TV episode: {}", label));
  const auto duration = extractDuration(run, absolutePath);
  MediaFile file;
  try {
    // Done before the show is resolved, so the file record exists even if a later step gives up. A
    // path outside the configured locations also throws here, not just a failing store.
    file = createOrUpdateFile(absolutePath, duration);
  } catch (const std::exception& failure) {
    logger_.error(fmt::format("Failed to create file record for: {}", text::escapeControlCharacters(absolutePath)));
    stopIfStorageFailed(failure);
    return;
  }

  const auto show = resolveShow(run, showName);
  if (!show) return;
  SQLiteDataStore& store = *dependencies_.store;

  std::vector<Episode> episodes;
  passOverStoreFailure([&] { episodes = store.read().getEpisodesForShow(*show->id); });
  const auto existing = std::find_if(episodes.begin(), episodes.end(), [&](const Episode& candidate) {
    return candidate.seasonNumber == season && candidate.episodeNumber == episode;
  });
  // A second file of the same episode, such as another copy of S1E3, is linked to the record
  // already there. This comes before the season request, so known episodes cost no look-up.
  if (existing != episodes.end()) {
    if (!existing->id || !file.id) return;
    passOverStoreFailure([&] { store.write().linkEpisodeToFile(*existing->id, *file.id); });
    logger_.info(fmt::format("Linked file to existing episode: {}", label));
    return;
  }

  SeasonList seasonData;
  if (show->tmdbId) {
    seasonData = fetchSeasonMetadata(run, *show->tmdbId, season, showName);
    // The episode is still created below, just without a title; the mark is what gets it named at
    // a later scan.
    if (!seasonData.answered) markSeasonsPending(run, *show);
  }
  // Matched by episode number alone: TMDB's season lists may number specials differently.
  const auto entry = std::find_if(seasonData.episodes.begin(), seasonData.episodes.end(),
                                  [&](const MetadataSource::SeasonEpisode& item) { return item.episodeNumber == episode; });

  Episode record;
  record.showId = *show->id;
  record.seasonNumber = season;
  record.episodeNumber = episode;
  if (entry != seasonData.episodes.end()) {
    record.title = entry->title;
    record.overview = entry->overview;
  }
  record.durationSeconds = duration;
  record.createdAt = record.updatedAt = timestampNow();
  Episode created;
  try {
    created = store.write().createEpisode(record);
  } catch (const std::exception& failure) {
    logger_.error(fmt::format("Failed to create episode record for: {}", label));
    stopIfStorageFailed(failure);
    return;
  }
  if (!created.id || !file.id) return;
  passOverStoreFailure([&] { store.write().linkEpisodeToFile(*created.id, *file.id); });
  logger_.info(fmt::format("Linked file to episode: {}", label));
}

// Tells "nothing found" apart from "not answered": the second member is set to true solely for a
// PassingLookupFailure, and callers then keep the show marked instead of settling for its bare
// name.
LibraryScanner::ShowLookUp LibraryScanner::lookUpShow(const std::string& showName) {
  const auto& source = dependencies_.metadataSource;
  if (!source) return {};
  try {
    auto found = source->searchShow(showName);
    if (!found) return {};
    // Without an id there is nothing to ask details for, so the search hit itself is the result.
    if (!found->tmdbId && !found->omdbId) return {std::move(found), false};
    return {source->showDetails(found->tmdbId, found->omdbId), false};
  } catch (const PassingLookupFailure& failure) {
    logger_.warning(fmt::format("Show look-up for {} will be tried again at the next scan: {}",
                                text::escapeControlCharacters(showName), failure.what()));
    return {std::nullopt, true};
  } catch (const std::exception& failure) {
    logger_.debug(
        fmt::format("Show look-up failed for {}: {}", text::escapeControlCharacters(showName), failure.what()));
    return {};
  }
}

// Tries the cheapest source first: the stored title, then the online look-up, then the stored id,
// and creates a record only when all of these miss. discLines changes the wording and amount of
// logging, not what is stored.
std::optional<Show> LibraryScanner::resolveShow(ScanRun& run, const std::string& showName, bool discLines) {
  SQLiteDataStore& store = *dependencies_.store;
  const std::string shown = text::escapeControlCharacters(showName);
  std::optional<Show> show = lookUpOrNothing([&] { return store.read().findShowByExactTitle(showName); });
  if (!show) {
    const auto [metadata, lookUpPending] = lookUpShow(showName);
    // The store keeps the service's title, which may differ from the folder's. A folder "Example
    // Show US" stored as "Example Show" misses by title on each call and is found here by id, so
    // no second record is made.
    if (metadata && metadata->tmdbId) {
      show = lookUpOrNothing([&] { return store.read().findShowByTmdbId(*metadata->tmdbId); });
    }
    if (!show) {
      try {
        show = store.write().createShow(showRecord(showName, metadata, lookUpPending));
      } catch (const std::exception& failure) {
        logger_.error(discLines ? fmt::format("Failed to create show record for BDMV: {}", shown)
                                  : fmt::format("Failed to create show record for: {}", shown));
        stopIfStorageFailed(failure);
        return std::nullopt;
      }
      // Reached for a newly created show alone, since the links need its id; a show found in the
      // store keeps the links it has.
      if (show->id && metadata) linkShowMetadata(*show->id, *metadata, discLines, shown);
      // The new record already carries the pending version, so noting it here spares
      // markSeasonsPending a second write.
      if (show->id && lookUpPending) run.showsMarkedPending.insert(*show->id);
    }
  }
  // Callers dereference the id without checking it, so a show that lacks one must not be returned.
  if (!show->id) {
    logger_.error(fmt::format("Show missing ID: {}", shown));
    return std::nullopt;
  }
  return show;
}

LibraryScanner::SeasonList LibraryScanner::fetchSeasonMetadata(ScanRun& run, const std::string& tmdbId,
                                                               std::int64_t season, const std::string& showName) {
  const std::string key = fmt::format("{}-S{}", tmdbId, season);
  // The key joins id and season, "1234-S2" for season 2 of show 1234. An empty list is a valid
  // entry and also counts as an answer.
  if (const auto cached = run.seasonMetadataCache.find(key); cached != run.seasonMetadataCache.end()) {
    return {cached->second};
  }
  // Asking again at once would only press a rate limit or a failing service harder.
  if (run.seasonsNotAnswered.contains(key)) return {{}, false};
  const auto& source = dependencies_.metadataSource;
  if (!source) return {};
  std::optional<std::vector<MetadataSource::SeasonEpisode>> episodes;
  try {
    episodes = source->seasonEpisodes(tmdbId, season);
  } catch (const PassingLookupFailure& failure) {
    logger_.warning(fmt::format("Season {} of {} will be asked for again at the next scan: {}", season,
                                text::escapeControlCharacters(showName), failure.what()));
    run.seasonsNotAnswered.insert(key);
    return {{}, false};
  } catch (const std::exception& failure) {
    logger_.warning(fmt::format("Failed to fetch season details from TMDB: {}", failure.what()));
    return {};
  }
  if (!episodes) return {};  // no TMDB provider configured: nothing to keep
  run.seasonMetadataCache[key] = *episodes;
  logger_.debug(fmt::format("Fetched season {} details for show: {}", season,
                            text::escapeControlCharacters(showName)));
  try {
    source->cacheSeasonEpisodes(fmt::format("season-episodes-{}-{}", tmdbId, season), *episodes);
  } catch (const std::exception&) {
    // The cache logs its own failure; the list is still used and kept for this scan.
  }
  return {*episodes};
}

void LibraryScanner::markSeasonsPending(ScanRun& run, const Show& show) {
  if (!show.id || show.metadataVersion == kMetadataLookupPending) return;
  // insert reports false for an id that is already present, which limits this to one write per
  // show and run. The check on the version alone would not do, because the caller's copy of the
  // show may predate the mark.
  if (!run.showsMarkedPending.insert(*show.id).second) return;
  passOverStoreFailure([&] { dependencies_.store->write().updateShowMetadataVersion(*show.id, kMetadataLookupPending); });
}

// Returns true once each season with untitled episodes has been answered, even if some numbers
// were not in the lists. False means the read failed, the run was cancelled or a season went
// unanswered; the caller then leaves or restores the pending mark. Names already written stay, so
// the next attempt deals with the remaining ones.
bool LibraryScanner::nameUntitledEpisodes(ScanRun& run, std::int64_t showId, const std::string& tmdbId,
                                          const std::string& showName) {
  SQLiteDataStore& store = *dependencies_.store;
  std::vector<Episode> episodes;
  try {
    episodes = store.read().getEpisodesForShow(showId);
  } catch (const std::exception& failure) {
    stopIfStorageFailed(failure);
    return false;
  }
  // Grouped so that each season is requested once: ten untitled episodes in season 1 and three in
  // season 2 take two requests. The pointers refer into the episodes vector, which must not be
  // changed while they are in use.
  std::map<std::int64_t, std::vector<const Episode*>> untitledBySeason;
  for (const Episode& episode : episodes) {
    if (episode.id && !episode.title) untitledBySeason[episode.seasonNumber].push_back(&episode);
  }
  for (const auto& [season, untitled] : untitledBySeason) {
    if (run.cancelled()) return false;
    const SeasonList list = fetchSeasonMetadata(run, tmdbId, season, showName);
    if (!list.answered) return false;  // the rest waits with it for the next scan
    for (const Episode* episode : untitled) {
      const auto entry = std::find_if(list.episodes.begin(), list.episodes.end(), [&](const auto& item) {
        return item.episodeNumber == episode->episodeNumber;
      });
      if (entry == list.episodes.end()) continue;  // the list is final: this one stays untitled
      passOverStoreFailure([&] { store.write().updateEpisodeTitle(*episode->id, entry->title, entry->overview); });
      logger_.info(fmt::format("Named episode: {}", episodeLabel(showName, season, episode->episodeNumber)));
    }
  }
  return true;
}

// Each kind of link is written on its own, and an empty list is skipped altogether. For discs the
// genre and cast lines are left out of the log, while the links are still stored.
void LibraryScanner::linkShowMetadata(std::int64_t showId, const MetadataSource::Show& metadata, bool discLines,
                                      const std::string& shown) {
  SQLiteDataStore& store = *dependencies_.store;
  if (!metadata.genres.empty()) {
    passOverStoreFailure([&] { store.write().linkGenresToShow(showId, metadata.genres); });
    if (!discLines) logger_.info(fmt::format("Linked {} genre(s) to show: {}", metadata.genres.size(), shown));
  }
  if (!metadata.castMembers.empty()) {
    passOverStoreFailure([&] { store.write().linkPeopleToShow(showId, metadata.castMembers, "cast"); });
    if (!discLines) {
      logger_.info(fmt::format("Linked {} cast member(s) to show: {}", metadata.castMembers.size(), shown));
    }
  }
  if (!metadata.keywords.empty()) {
    passOverStoreFailure([&] { store.write().linkKeywordsToShow(showId, keywordInputs(metadata.keywords)); });
    logger_.info(fmt::format("Linked {} keyword(s) to {}: {}", metadata.keywords.size(),
                             discLines ? "BDMV show" : "show", shown));
  }
}

// Finishes a show stored while the service was not answering. With an id already known, only its
// episode names are outstanding; without one, the whole look-up is repeated. Leaving early keeps
// the pending mark, so each way of settling the show has to write another version.
void LibraryScanner::retryShowLookUp(ScanRun& run, const Show& pending) {
  if (!pending.id) return;
  SQLiteDataStore& store = *dependencies_.store;
  const std::int64_t id = *pending.id;
  const std::string shown = text::escapeControlCharacters(pending.title);
  if (pending.tmdbId) {
    // Found before: only episode lists were missing.
    if (!nameUntitledEpisodes(run, id, *pending.tmdbId, pending.title)) return;
    // Back to the version a show has before its refresh, which runs at once (from the cached
    // details) and raises it.
    passOverStoreFailure([&] { store.write().updateShowMetadataVersion(id, 0); });
    backfillShow(id, *pending.tmdbId);
    logger_.info(fmt::format("Look-up again completed the episodes of show: {}", shown));
    return;
  }
  const auto [metadata, stillPending] = lookUpShow(pending.title);
  if (stillPending) return;  // the mark stays; a later scan asks again
  // The id comparison keeps the show from being taken for its own duplicate. If this is record 12
  // and record 5 already holds the same TMDB id, the show counts as taken; if the search returns
  // record 12, it does not.
  const bool takenElsewhere = metadata && metadata->tmdbId && [&] {
    const auto existing = lookUpOrNothing([&] { return store.read().findShowByTmdbId(*metadata->tmdbId); });
    return existing && existing->id && *existing->id != id;
  }();
  if (!metadata || takenElsewhere) {
    // Nothing to complete it with (or its episodes would clash with the stored show's): the show
    // stays as its name made it, for good.
    passOverStoreFailure([&] { store.write().updateShowMetadataVersion(id, 0); });
    logger_.info(takenElsewhere ? fmt::format("Look-up again found show {} stored under another name", shown)
                                : fmt::format("Look-up again found nothing for show: {}", shown));
    return;
  }
  // Built with version 1, so storing it also clears the pending mark. The creation date is copied
  // back because showRecord sets it to now.
  Show record = showRecord(pending.title, metadata, false);
  record.id = id;
  record.createdAt = pending.createdAt;
  try {
    store.write().updateShow(record);
  } catch (const std::exception& failure) {
    stopIfStorageFailed(failure);
    logger_.warning(fmt::format("Failed to store the looked-up metadata of show: {}", shown));
    return;
  }
  linkShowMetadata(id, *metadata, false, shown);
  logger_.info(fmt::format("Look-up again completed show: {}", shown));
  // Its episodes were stored without a show to ask about: name them now.
  if (metadata->tmdbId && !nameUntitledEpisodes(run, id, *metadata->tmdbId, pending.title)) {
    passOverStoreFailure([&] { store.write().updateShowMetadataVersion(id, kMetadataLookupPending); });
  }
}

}  // namespace marquelle
