/*
 * Turns an opened disc folder into store records. The disc's titles are classified first, and that
 * choice sends the folder down one of two paths: a film gives a single file record for the whole
 * disc, a season gives one file record per episode-length title, linked to an episode. Unclear
 * content is decided by the folder names instead. Both paths identify a disc by its virtual path
 * plus a "#bdmv" suffix and check it against run.knownFilePaths, so a disc that is already stored
 * is not added again. On the season path, titles must be filtered and sorted before they are
 * numbered.
 */
#include <algorithm>

#include <fmt/format.h>

#include "config/VirtualPathMapper.h"
#include "library/DiscRules.h"
#include "library/LibraryScanner.h"
#include "library/NameParsing.h"
#include "library/StoreCalls.h"
#include "media/BlurayContent.h"
#include "media/BlurayFolders.h"
#include "platform/Text.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {
namespace {

std::string_view contentName(BlurayContentType type) {
  switch (type) {
    case BlurayContentType::movie:
      return "movie";
    case BlurayContentType::tvSeason:
      return "tvSeason";
    case BlurayContentType::ambiguous:
      break;
  }
  return "ambiguous";
}

// Trailing slashes go first because filename() is empty for a path ending in one: "/discs/Film
// (2004)/" gives "Film (2004)". The size check keeps a lone "/" from being emptied.
std::string lastComponent(const std::string& folder) {
  std::string trimmed = folder;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return std::filesystem::path(trimmed).filename().string();
}

constexpr std::string_view kTitleSuffix = "#bdmv:title";

// The disc folder's virtual path of a "<folder>#bdmv:title<i>" record; empty for other paths.
std::string_view discOfTitlePath(std::string_view path) {
  // Searched from the end, so a folder whose own name happens to contain the marker is still
  // returned whole. A film record ends in plain "#bdmv", does not match and gives an empty view.
  const auto at = path.rfind(kTitleSuffix);
  if (at == std::string_view::npos) return {};
  return path.substr(0, at);
}

}  // namespace

void LibraryScanner::processBlurayDisc(ScanRun& run, const std::string& folder) {
  const std::string shownPath = text::escapeControlCharacters(folder);
  logger_.info(fmt::format("Processing BDMV disc at: {}", shownPath));
  std::unique_ptr<ScannedDisc> disc;
  try {
    // A thrown error and a null result are treated alike: the disc is logged and passed over, and
    // the scan goes on.
    disc = dependencies_.discOpener->open(folder);
  } catch (const std::exception&) {
    disc.reset();
  }
  if (!disc) {
    logger_.error(fmt::format("Failed to open BDMV disc at: {}", shownPath));
    return;
  }
  const auto titles = disc->titles(discs::kMinimumTitleSeconds);
  // The film path falls back on titles.front(), so an empty list must not get past this point.
  if (titles.empty()) {
    logger_.warning(fmt::format("No titles found on BDMV disc: {}", shownPath));
    return;
  }

  const BlurayContentType type = classifyBlurayContent(titles);
  const std::string folderName = text::escapeControlCharacters(lastComponent(folder));
  logger_.info(fmt::format("BDMV disc classified as {}: {} ({} title(s))", contentName(type), folderName,
                           titles.size()));
  switch (type) {
    case BlurayContentType::movie:
      processMovieBlurayDisc(run, folder, *disc, titles);
      return;
    case BlurayContentType::tvSeason:
      processTVSeasonBlurayDisc(run, folder, titles);
      return;
    case BlurayContentType::ambiguous:
      break;
  }
  logger_.info(fmt::format("Ambiguous BDMV content; falling back to directory name parsing for: {}", folderName));
  // Only the folders inside the location count: a location kept below "/srv/Season 1" does not
  // make its films episodes.
  const auto virtualFolder = dependencies_.virtualPathMapper->absoluteToVirtual(folder);
  // A folder without a virtual path goes to the film path, which logs the failure and stores
  // nothing.
  if (virtualFolder && discs::pathNamesSeason(componentsBelowLocation(*virtualFolder))) {
    processTVSeasonBlurayDisc(run, folder, titles);
  } else {
    processMovieBlurayDisc(run, folder, *disc, titles);
  }
}

void LibraryScanner::processMovieBlurayDisc(ScanRun& run, const std::string& folder, ScannedDisc& disc,
                                            const std::vector<BlurayTitleInfo>& titles) {
  const auto name = names::parseTitleAndYear(lastComponent(folder));
  logger_.info(fmt::format("Processing movie BDMV: {} ({})", text::escapeControlCharacters(name.title),
                           name.year ? std::to_string(*name.year) : "unknown year"));

  std::int32_t mainIndex = 0;
  try {
    // A negative answer or an exception both lead to index 0, so the cast to unsigned in the
    // search below never sees a negative number.
    mainIndex = std::max<std::int32_t>(disc.mainTitle(), 0);
  } catch (const std::exception&) {
    mainIndex = 0;
  }
  // Compared with the title's own index, not its place in the list, because short titles may be
  // absent from it. With titles 3 and 7 in the list and a main title of 5, nothing matches and
  // title 3, the first, is used.
  const auto chosen = std::find_if(titles.begin(), titles.end(), [&](const BlurayTitleInfo& title) {
    return title.index == static_cast<std::uint32_t>(mainIndex);
  });
  const BlurayTitleInfo& mainTitle = chosen != titles.end() ? *chosen : titles.front();

  const auto folderPath = dependencies_.virtualPathMapper->absoluteToVirtual(folder);
  if (!folderPath) {
    logger_.error(
        fmt::format("Failed to build virtual path for BDMV disc: {}", text::escapeControlCharacters(folder)));
    return;
  }
  const std::string discPath = *folderPath + "#bdmv";
  if (run.knownFilePaths.contains(discPath)) {
    logger_.debug(fmt::format("BDMV disc already indexed: {}", text::escapeControlCharacters(discPath)));
    return;
  }

  MediaFile record;
  record.path = discPath;
  record.durationSeconds = mainTitle.durationSeconds;
  // The size covers the whole disc folder, while duration and playlist describe the main title
  // alone.
  record.fileSizeBytes = calculateDirectorySize(folder);
  record.blurayPlaylist = static_cast<std::int64_t>(mainTitle.playlist);
  record.createdAt = timestampNow();
  record.updatedAt = timestampNow();
  MediaFile stored;
  try {
    stored = dependencies_.store->write().createOrGetFile(record);
  } catch (const std::exception& failure) {
    // Logged before the failure is handed on, so the path is on record whatever
    // stopIfStorageFailed does with it. If it returns, this disc alone is given up.
    logger_.error(fmt::format("Failed to create file record for BDMV: {}", text::escapeControlCharacters(discPath)));
    stopIfStorageFailed(failure);
    return;
  }
  resolveMovie(run, name.title, name.year, stored, true);
}

void LibraryScanner::processTVSeasonBlurayDisc(ScanRun& run, const std::string& folder,
                                               const std::vector<BlurayTitleInfo>& titles) {
  const std::string shownFolder = text::escapeControlCharacters(folder);
  const auto folderPath = dependencies_.virtualPathMapper->absoluteToVirtual(folder);
  // Without a virtual path there are no components below a location to read, so the disc folder's
  // own name has to supply show and season.
  const auto [showName, season] = discs::parseDiscShowAndSeason(
      folderPath ? componentsBelowLocation(*folderPath) : std::vector<std::string>{lastComponent(folder)});
  logger_.info(fmt::format("Processing TV season BDMV: {} Season {} ({} episode(s))",
                           text::escapeControlCharacters(showName), season, titles.size()));

  auto episodes = discs::filterEpisodeLengthTitles(titles);
  if (episodes.empty()) {
    logger_.warning(fmt::format("No episode-length titles found on BDMV disc: {}", shownFolder));
    return;
  }
  // Episode numbers come from the position in this order, so sorting must precede the numbering
  // below. Playlists 802, 800, 801 become the third, first and second episode; titles sharing a
  // playlist keep their earlier order.
  std::stable_sort(episodes.begin(), episodes.end(),
                   [](const BlurayTitleInfo& a, const BlurayTitleInfo& b) { return a.playlist < b.playlist; });

  const auto show = resolveShow(run, showName, true);
  if (!show) return;
  SQLiteDataStore& store = *dependencies_.store;

  SeasonList seasonData;
  if (show->tmdbId) {
    // The list only supplies names and overviews. When the service did not answer, the episodes
    // are still stored, untitled, and the show is marked so that they can be named later.
    seasonData = fetchSeasonMetadata(run, *show->tmdbId, season, showName);
    if (!seasonData.answered) markSeasonsPending(run, *show);
  }
  // Each episode record gets an equal share of the folder's size, rounded down: 10 bytes over 3
  // episodes gives 3 each.
  const std::int64_t fileSize =
      calculateDirectorySize(folder) / std::max<std::int64_t>(static_cast<std::int64_t>(episodes.size()), 1);

  std::vector<Episode> existing;
  passOverStoreFailure([&] { existing = store.read().getEpisodesForShow(*show->id); });

  // A season spread over several discs: this disc's episodes follow the highest episode of the
  // season that another disc already supplies, unless this disc's own titles are numbered already.
  std::int64_t offset = 0;
  if (folderPath) {
    std::optional<std::int64_t> ownOffset;
    std::int64_t otherDiscsHighest = 0;
    for (const Episode& episode : existing) {
      if (episode.seasonNumber != season || !episode.id) continue;
      std::vector<MediaFile> files;
      passOverStoreFailure([&] { files = store.read().getFilesForEpisode(*episode.id); });
      for (const MediaFile& file : files) {
        const std::string_view disc = discOfTitlePath(file.path);
        // Files that are not disc titles are ignored, so ordinary video files of the same season
        // do not push this disc's numbers up.
        if (disc.empty()) continue;
        if (disc != *folderPath) {
          otherDiscsHighest = std::max(otherDiscsHighest, episode.episodeNumber);
          continue;
        }
        const auto position = std::find_if(episodes.begin(), episodes.end(), [&](const BlurayTitleInfo& title) {
          return file.path == fmt::format("{}{}{}", *folderPath, kTitleSuffix, title.index);
        });
        // The first title of this disc found linked to an episode fixes the numbering. If the
        // second title in order is linked to episode 6, the offset is 6 - 2 = 4 and the first
        // title is episode 5.
        if (position != episodes.end() && !ownOffset) {
          ownOffset = episode.episodeNumber - (position - episodes.begin() + 1);
        }
      }
    }
    // The disc's own numbering wins, which keeps its numbers steady on a rescan even when other
    // discs now hold higher ones. Otherwise, with episode 4 the highest on another disc, this one
    // starts at 5.
    offset = ownOffset.value_or(otherDiscsHighest);
  }

  for (std::size_t position = 0; position < episodes.size(); ++position) {
    const BlurayTitleInfo& title = episodes[position];
    // Counted from the position, not from the records made, so a title skipped as known still uses
    // up its number: offset 4 and position 2 give episode 7.
    const std::int64_t number = offset + static_cast<std::int64_t>(position) + 1;
    const std::string label =
        fmt::format("{} S{}E{}", text::escapeControlCharacters(showName), season, number);
    if (!folderPath) {
      logger_.error(fmt::format("Failed to build virtual path for BDMV episode: {}", shownFolder));
      continue;
    }
    // Must keep the same form as the comparison in the offset search and the suffix
    // discOfTitlePath cuts off. A change in one place alone would stop stored titles from being
    // recognised.
    const std::string path = fmt::format("{}{}{}", *folderPath, kTitleSuffix, title.index);
    if (run.knownFilePaths.contains(path)) {
      logger_.debug(fmt::format("BDMV episode already indexed: {}", text::escapeControlCharacters(path)));
      continue;
    }
    MediaFile record;
    record.path = path;
    record.durationSeconds = title.durationSeconds;
    record.fileSizeBytes = fileSize;
    record.blurayPlaylist = static_cast<std::int64_t>(title.playlist);
    record.createdAt = timestampNow();
    record.updatedAt = timestampNow();
    MediaFile file;
    try {
      file = store.write().createOrGetFile(record);
    } catch (const std::exception& failure) {
      logger_.error(
          fmt::format("Failed to create file record for BDMV episode: {}", text::escapeControlCharacters(path)));
      stopIfStorageFailed(failure);
      continue;
    }

    // The list was read before the loop and lacks the episodes created in it. That is enough,
    // because no number comes up twice in one pass.
    const auto match = std::find_if(existing.begin(), existing.end(), [&](const Episode& candidate) {
      return candidate.seasonNumber == season && candidate.episodeNumber == number;
    });
    if (match != existing.end()) {
      if (!match->id || !file.id) continue;
      passOverStoreFailure([&] { store.write().linkEpisodeToFile(*match->id, *file.id); });
      logger_.info(fmt::format("Linked BDMV file to existing episode: {}", label));
      continue;
    }

    // With no list, or a number beyond its end, the episode is stored without a title, which is
    // what nameUntitledEpisodes looks for later.
    const auto entry = std::find_if(seasonData.episodes.begin(), seasonData.episodes.end(),
                                    [&](const MetadataSource::SeasonEpisode& item) { return item.episodeNumber == number; });
    Episode episode;
    episode.showId = *show->id;
    episode.seasonNumber = season;
    episode.episodeNumber = number;
    if (entry != seasonData.episodes.end()) {
      episode.title = entry->title;
      episode.overview = entry->overview;
    }
    episode.durationSeconds = title.durationSeconds;
    episode.createdAt = timestampNow();
    episode.updatedAt = timestampNow();
    Episode created;
    try {
      created = store.write().createEpisode(episode);
    } catch (const std::exception& failure) {
      logger_.error(fmt::format("Failed to create episode record for BDMV: {}", label));
      stopIfStorageFailed(failure);
      continue;
    }
    if (!created.id || !file.id) continue;
    passOverStoreFailure([&] { store.write().linkEpisodeToFile(*created.id, *file.id); });
    logger_.info(fmt::format("Linked BDMV file to episode: {}", label));
  }
}

}  // namespace marquelle
