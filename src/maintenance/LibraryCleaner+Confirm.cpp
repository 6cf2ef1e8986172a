/*
 * Deletes the records listed in the pending scan results, testing each one again first.
 * confirmCleanup copies those results, reads the current paths, roots and reachable locations
 * once, then works through four lists by pass number: 0 missing, 1 deleted location, 2 excluded
 * folder, 3 images. stillQualifies takes the same number to decide whether a record still belongs
 * in its list. Songs without files go last, and the pending results are cleared only when the run
 * reaches its end.
 */
#include <algorithm>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "config/ExcludedDirectoriesManager.h"
#include "config/LocationsManager.h"
#include "config/PathResolution.h"
#include "config/VirtualPathMapper.h"
#include "maintenance/CurrentRoots.h"
#include "maintenance/LibraryCleaner.h"
#include "media/BDMVPath.h"
#include "media/BlurayFolders.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {
namespace {

// Runs after the store has removed the records, so it only reports. A title that was unlinked but
// not deleted gets one line: if file 7 leaves movie 3 and 3 is not in deletedMovieIds, only the
// unlinking is logged. Deleted songs are left to logMusicRemoval.
void logRemoval(const AppLogger& logger, std::int64_t fileId, const FileRecordRemoval& removal) {
  // The store removes a file's records in one transaction; these lines tell what went, title by
  // title, in the order the records depend on one another.
  auto deleted = [](const std::vector<std::int64_t>& ids, std::int64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  for (const auto movie : removal.unlinkedMovieIds) {
    logger.debug(fmt::format("Unlinked file {} from movie {}", fileId, movie));
    if (!deleted(removal.deletedMovieIds, movie)) continue;
    logger.info(fmt::format("Deleting empty movie {}", movie));
    logger.debug(fmt::format("Deleted genres for movie {}", movie));
    logger.debug(fmt::format("Deleted people for movie {}", movie));
    logger.debug(fmt::format("Deleted play history for movie {}", movie));
    logger.info(fmt::format("Deleted movie {}", movie));
  }
  for (const auto episode : removal.unlinkedEpisodeIds) {
    logger.debug(fmt::format("Unlinked file {} from episode {}", fileId, episode));
    if (!deleted(removal.deletedEpisodeIds, episode)) continue;
    logger.info(fmt::format("Deleting empty episode {}", episode));
    logger.debug(fmt::format("Deleted play history for episode {}", episode));
    logger.info(fmt::format("Deleted episode {}", episode));
  }
  for (const auto show : removal.deletedShowIds) {
    logger.info(fmt::format("Deleting empty show {}", show));
    logger.debug(fmt::format("Deleted genres for show {}", show));
    logger.debug(fmt::format("Deleted people for show {}", show));
    logger.info(fmt::format("Deleted show {}", show));
  }
  for (const auto song : removal.unlinkedSongIds) {
    logger.debug(fmt::format("Unlinked file {} from song {}", fileId, song));
  }
  logger.debug(fmt::format("Deleted file record {}", fileId));
}

void logMusicRemoval(const AppLogger& logger, const FileRecordRemoval& removal) {
  for (const auto song : removal.deletedSongIds) logger.info(fmt::format("Deleted song {}", song));
  for (const auto album : removal.deletedAlbumIds) logger.info(fmt::format("Deleted empty album {}", album));
  for (const auto artist : removal.deletedArtistIds) logger.info(fmt::format("Deleted empty artist {}", artist));
}

void addMusic(CleanupSummary& summary, const FileRecordRemoval& removal) {
  summary.songsDeleted += static_cast<std::int64_t>(removal.deletedSongIds.size());
  summary.albumsDeleted += static_cast<std::int64_t>(removal.deletedAlbumIds.size());
  summary.artistsDeleted += static_cast<std::int64_t>(removal.deletedArtistIds.size());
}

}  // namespace

// Repeats the tests of ScanFindings::sort in the same order, so a record qualifies for one pass at
// most; change the two together. A record that has moved to another list since the scan is
// refused: one listed as missing (pass 0) whose folder is now excluded returns false and waits for
// the next scan.
bool LibraryCleaner::stillQualifies(int pass, const std::string& path, const std::set<std::string>& roots,
                                    const std::vector<std::string>& accessibleLocations) const {
  if (pass == 3) return isImageRecord(path);
  if (isImageRecord(path)) return false;
  const auto root = extractVirtualRoot(path);
  if (!root) return false;
  const bool rootGone = !roots.contains(*root);
  if (pass == 1) return rootGone;
  if (rootGone) return false;
  const auto disc = parseBDMVPath(path);
  const auto absolute = dependencies_.virtualPathMapper->virtualToAbsolute(disc ? disc->cleanPath : path);
  if (!absolute) return false;
  const bool excluded = dependencies_.excludedDirectoriesManager->isExcluded(*absolute);
  if (pass == 2) return excluded;
  if (excluded) return false;
  const bool available = std::any_of(accessibleLocations.begin(), accessibleLocations.end(),
                                     [&](const std::string& location) { return paths::isContained(*absolute, location); });
  // On an unmounted location every file looks absent, so nothing there may count as missing.
  if (!available) return false;
  std::error_code error;
  // A plain file whose test fails sets error and is not taken as missing; the disc test leaves
  // error clear.
  const bool exists = disc ? isBlurayFolder(*absolute) : std::filesystem::exists(*absolute, error);
  return !exists && !error;
}

CleanupSummary LibraryCleaner::confirmCleanup(std::stop_token stop) {
  // A copy, because the pointers in passes refer to its lists throughout the loop, whatever
  // happens to the shared state meanwhile.
  const auto pending = state().pendingCleanupResults;
  if (!pending) throw LibraryCleanerError(LibraryCleanerErrorCode::noCleanupResultsPending, "");
  auto& store = *dependencies_.store;
  logger_.info(fmt::format("Confirming cleanup of {} file(s)...", pending->totalFileCount()));

  // Each file is tested again just before its records go: a file that came back (or whose
  // location was mounted or added again) keeps its records.
  std::map<std::int64_t, std::string> pathsById;
  for (const auto& file : store.read().getAllFiles()) {
    if (file.id) pathsById.emplace(*file.id, file.path);
  }
  const std::set<std::string> roots = CurrentRoots(*dependencies_.virtualPathMapper).names();
  std::vector<std::string> accessible;
  for (const auto& location : dependencies_.locationsManager->locations()) {
    if (isLocationAccessible(location)) accessible.push_back(location);
  }

  CleanupSummary summary;
  // The order here, in counters and in the pass numbers of stillQualifies must stay the same.
  const std::vector<std::int64_t>* passes[] = {&pending->orphanedFileIds, &pending->deletedLocationFileIds,
                                               &pending->excludedDirectoryFileIds, &pending->imageFileIds};
  std::int64_t* counters[] = {&summary.missingFilesDeleted, &summary.deletedLocationFilesDeleted,
                              &summary.excludedFilesDeleted, &summary.imageFilesDeleted};
  for (int pass = 0; pass < 4; ++pass) {
    for (const auto fileId : *passes[pass]) {
      // Checked before each file. Removals already made stand and are counted in the returned
      // summary, and the results stay pending.
      if (stop.stop_requested()) {
        logger_.info("Cleanup confirmation cancelled");
        summary.cancelled = true;
        return summary;
      }
      const auto path = pathsById.find(fileId);
      // An id whose record was not among those just read has no path to test and goes straight to
      // the store.
      if (path != pathsById.end() && !stillQualifies(pass, path->second, roots, accessible)) {
        logger_.info(fmt::format("Keeping file {}: it no longer needs cleaning up", fileId));
        ++summary.filesKept;
        continue;
      }
      // A failure costs only this file: it is logged, and the loop goes on to the next one.
      try {
        const auto removal = store.write().removeFileRecord(fileId);
        logRemoval(logger_, fileId, removal);
        logMusicRemoval(logger_, removal);
        addMusic(summary, removal);
        ++*counters[pass];
        summary.moviesDeleted += static_cast<std::int64_t>(removal.deletedMovieIds.size());
        // The scan lists no shows for image files, and the summary does not count them here
        // either.
        if (pass != 3) summary.showsDeleted += static_cast<std::int64_t>(removal.deletedShowIds.size());
      } catch (const std::exception& e) {
        logger_.error(fmt::format("{} {}: {}", pass == 3 ? "Failed to delete image file" : "Failed to delete file",
                                  fileId, e.what()));
      }
    }
  }
  if (!pending->songsWithoutFiles.empty()) {
    if (stop.stop_requested()) {
      logger_.info("Cleanup confirmation cancelled");
      summary.cancelled = true;
      return summary;
    }
    std::vector<std::int64_t> songIds;
    for (const auto& song : pending->songsWithoutFiles) songIds.push_back(song.id);
    try {
      const auto removal = store.write().removeSongsWithoutFiles(songIds);
      logMusicRemoval(logger_, removal);
      addMusic(summary, removal);
    } catch (const std::exception& e) {
      logger_.error(fmt::format("Failed to delete songs without files: {}", e.what()));
    }
  }
  logger_.info(fmt::format(
      "Cleanup complete: deleted {} missing file(s), {} deleted-location file(s), {} excluded-directory file(s), {} "
      "image file(s), {} movie(s), {} show(s), {} song(s), {} album(s), {} artist(s)",
      summary.missingFilesDeleted, summary.deletedLocationFilesDeleted, summary.excludedFilesDeleted,
      summary.imageFilesDeleted, summary.moviesDeleted, summary.showsDeleted, summary.songsDeleted,
      summary.albumsDeleted, summary.artistsDeleted));
  // Also reached when some removals failed; those records need a new scan before they can be
  // confirmed again.
  publish([](CleanerState& state) { state.pendingCleanupResults.reset(); });
  return summary;
}

// Drops the findings without deleting anything; until another scan publishes, confirmCleanup
// throws noCleanupResultsPending.
void LibraryCleaner::clearPendingCleanupResults() {
  publish([](CleanerState& state) { state.pendingCleanupResults.reset(); });
}

}  // namespace marquelle
