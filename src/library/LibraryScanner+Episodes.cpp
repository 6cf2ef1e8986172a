#include <fmt/format.h>

#include "library/LibraryScanner.h"
#include "library/StoreCalls.h"
#include "platform/Text.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {
namespace {

Show showRecord(const std::string& showName, const std::optional<MetadataSource::Show>& metadata) {
  Show show;
  show.createdAt = show.updatedAt = timestampNow();
  if (!metadata) {
    show.title = showName;
    show.metadataVersion = 0;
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
  const auto duration = extractDuration(absolutePath);
  MediaFile file;
  try {
    file = createOrUpdateFile(absolutePath, duration);
  } catch (const std::exception&) {
    logger_.error(fmt::format("Failed to create file record for: {}", text::escapeControlCharacters(absolutePath)));
    return;
  }

  const auto show = resolveShow(showName);
  if (!show) return;
  SQLiteDataStore& store = *dependencies_.store;

  std::vector<Episode> episodes;
  passOverStoreFailure([&] { episodes = store.read().getEpisodesForShow(*show->id); });
  const auto existing = std::find_if(episodes.begin(), episodes.end(), [&](const Episode& candidate) {
    return candidate.seasonNumber == season && candidate.episodeNumber == episode;
  });
  if (existing != episodes.end()) {
    if (!existing->id || !file.id) return;
    passOverStoreFailure([&] { store.write().linkEpisodeToFile(*existing->id, *file.id); });
    logger_.info(fmt::format("Linked file to existing episode: {}", label));
    return;
  }

  std::vector<MetadataSource::SeasonEpisode> seasonData;
  if (show->tmdbId) seasonData = fetchSeasonMetadata(run, *show->tmdbId, season, showName);
  // Matched by episode number alone: TMDB's season lists may number specials differently.
  const auto entry = std::find_if(seasonData.begin(), seasonData.end(), [&](const MetadataSource::SeasonEpisode& item) {
    return item.episodeNumber == episode;
  });

  Episode record;
  record.showId = *show->id;
  record.seasonNumber = season;
  record.episodeNumber = episode;
  if (entry != seasonData.end()) {
    record.title = entry->title;
    record.overview = entry->overview;
  }
  record.durationSeconds = duration;
  record.createdAt = record.updatedAt = timestampNow();
  Episode created;
  try {
    created = store.write().createEpisode(record);
  } catch (const std::exception&) {
    logger_.error(fmt::format("Failed to create episode record for: {}", label));
    return;
  }
  if (!created.id || !file.id) return;
  passOverStoreFailure([&] { store.write().linkEpisodeToFile(*created.id, *file.id); });
  logger_.info(fmt::format("Linked file to episode: {}", label));
}

std::optional<MetadataSource::Show> LibraryScanner::lookUpShow(const std::string& showName) {
  const auto& source = dependencies_.metadataSource;
  if (!source) return std::nullopt;
  try {
    auto found = source->searchShow(showName);
    if (!found) return std::nullopt;
    if (!found->tmdbId && !found->omdbId) return found;
    return source->showDetails(found->tmdbId, found->omdbId);
  } catch (const std::exception& failure) {
    logger_.debug(
        fmt::format("Show look-up failed for {}: {}", text::escapeControlCharacters(showName), failure.what()));
    return std::nullopt;
  }
}

std::optional<Show> LibraryScanner::resolveShow(const std::string& showName, bool discLines) {
  SQLiteDataStore& store = *dependencies_.store;
  const std::string shown = text::escapeControlCharacters(showName);
  std::optional<Show> show = lookUpOrNothing([&] { return store.read().findShowByExactTitle(showName); });
  if (!show) {
    const auto metadata = lookUpShow(showName);
    if (metadata && metadata->tmdbId) {
      show = lookUpOrNothing([&] { return store.read().findShowByTmdbId(*metadata->tmdbId); });
    }
    if (!show) {
      try {
        show = store.write().createShow(showRecord(showName, metadata));
      } catch (const std::exception&) {
        logger_.error(discLines ? fmt::format("Failed to create show record for BDMV: {}", shown)
                                  : fmt::format("Failed to create show record for: {}", shown));
        return std::nullopt;
      }
      if (show->id && metadata) {
        const std::int64_t showId = *show->id;
        if (!metadata->genres.empty()) {
          passOverStoreFailure([&] { store.write().linkGenresToShow(showId, metadata->genres); });
          if (!discLines) logger_.info(fmt::format("Linked {} genre(s) to show: {}", metadata->genres.size(), shown));
        }
        if (!metadata->castMembers.empty()) {
          passOverStoreFailure([&] { store.write().linkPeopleToShow(showId, metadata->castMembers, "cast"); });
          if (!discLines) {
            logger_.info(fmt::format("Linked {} cast member(s) to show: {}", metadata->castMembers.size(), shown));
          }
        }
        if (!metadata->keywords.empty()) {
          passOverStoreFailure([&] { store.write().linkKeywordsToShow(showId, keywordInputs(metadata->keywords)); });
          logger_.info(fmt::format("Linked {} keyword(s) to {}: {}", metadata->keywords.size(),
                                   discLines ? "BDMV show" : "show", shown));
        }
      }
    }
  }
  if (!show->id) {
    logger_.error(fmt::format("Show missing ID: {}", shown));
    return std::nullopt;
  }
  return show;
}

std::vector<MetadataSource::SeasonEpisode> LibraryScanner::fetchSeasonMetadata(ScanRun& run, const std::string& tmdbId,
                                                                               std::int64_t season,
                                                                               const std::string& showName) {
  const std::string key = fmt::format("{}-S{}", tmdbId, season);
  if (const auto cached = run.seasonMetadataCache.find(key); cached != run.seasonMetadataCache.end()) {
    return cached->second;
  }
  const auto& source = dependencies_.metadataSource;
  if (!source) return {};
  std::optional<std::vector<MetadataSource::SeasonEpisode>> episodes;
  try {
    episodes = source->seasonEpisodes(tmdbId, season);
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
  return *episodes;
}

}  // namespace marquelle
