#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/ExcludedDirectoriesManager.h"
#include "config/LocationsManager.h"
#include "config/PathResolution.h"
#include "config/VirtualPathMapper.h"
#include "maintenance/LibraryCleaner.h"
#include "media/BDMVPath.h"
#include "media/BlurayFolders.h"
#include "platform/Text.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {

namespace {

struct TitleSets {
  std::set<std::int64_t> movies;
  std::set<std::int64_t> shows;
  std::map<std::int64_t, std::string> songs;  // id -> title
};

}  // namespace

void LibraryCleaner::performCleanupScan(MaintenanceRun& run) {
  auto& store = *dependencies_.store;
  const auto escaped = [](std::string_view text) { return text::escapeControlCharacters(text); };
  logger_.info("Beginning cleanup scan");
  std::vector<MediaFile> files;
  try {
    files = store.read().getAllFiles();
  } catch (const std::exception& e) {
    logger_.error(fmt::format("Cleanup scan failed: {}", e.what()));
    setProgressIfCurrent(run.generation, std::nullopt);
    return;
  }
  // Songs that nothing plays are findings of their own: clients must not be offered them.
  std::vector<Song> unplayableSongs;
  try {
    unplayableSongs = store.read().getSongsWithoutFiles();
  } catch (const std::exception&) {
    // The store logged it; the next scan looks again.
  }
  if (files.empty() && unplayableSongs.empty()) {
    logger_.warning("No files found in database");
    return;
  }
  const auto total = static_cast<std::int64_t>(files.size());
  logger_.info(fmt::format("Checking {} file(s) for existence on disk", total));

  std::vector<std::string> accessible;
  for (const auto& location : dependencies_.locationsManager->locations()) {
    if (isLocationAccessible(location)) accessible.push_back(location);
  }
  logger_.info(fmt::format("Found {} accessible location(s)", accessible.size()));

  std::set<std::string> roots;
  for (const auto& root : dependencies_.virtualPathMapper->virtualRoots()) roots.insert(root.name);
  logger_.info(fmt::format("Current virtual roots: {}", escaped(fmt::format("{}", fmt::join(roots, ", ")))));

  CleanupScanResult result;
  TitleSets missingTitles, deletedTitles, excludedTitles;
  std::set<std::int64_t> imageMovies;
  const auto lookUpLinks = [&](std::int64_t fileId, TitleSets& sets) {
    try {
      if (const auto movie = store.read().getMovieIdForFile(fileId)) sets.movies.insert(*movie);
    } catch (const std::exception&) {
      // The store logged it; counts as no link.
    }
    try {
      if (const auto episode = store.read().getEpisodeIdForFile(fileId)) {
        if (const auto show = store.read().getShowIdForEpisode(*episode)) sets.shows.insert(*show);
      }
    } catch (const std::exception&) {
    }
    try {
      for (const auto& song : store.read().getSongsForFile(fileId)) {
        if (song.id) sets.songs.emplace(*song.id, song.title);
      }
    } catch (const std::exception&) {
    }
  };

  for (std::int64_t i = 0; i < total; ++i) {
    if (run.stop.stop_requested()) {
      setProgressIfCurrent(run.generation, std::nullopt);
      return;
    }
    const MediaFile& file = files[static_cast<std::size_t>(i)];
    const std::string& path = file.path;
    setProgressIfCurrent(run.generation, CleanupProgress{path, i + 1, total, false});

    if (isImageRecord(path)) {
      if (!file.id) continue;
      result.imageFileIds.push_back(*file.id);
      try {
        if (const auto movie = store.read().getMovieIdForFile(*file.id)) imageMovies.insert(*movie);
      } catch (const std::exception&) {
      }
      continue;
    }
    const auto root = extractVirtualRoot(path);
    if (!root) {
      logger_.warning("Could not extract virtual root from path: " + escaped(path));
      continue;
    }
    if (!roots.contains(*root)) {
      logger_.debug(fmt::format("File from deleted location found: {} (root: {})", escaped(path), escaped(*root)));
      if (!file.id) continue;
      result.deletedLocationFileIds.push_back(*file.id);
      lookUpLinks(*file.id, deletedTitles);
      continue;
    }
    const auto disc = parseBDMVPath(path);
    const auto absolute = dependencies_.virtualPathMapper->virtualToAbsolute(disc ? disc->cleanPath : path);
    if (!absolute) {
      logger_.warning("Could not convert virtual path to absolute: " + escaped(path));
      continue;
    }
    if (dependencies_.excludedDirectoriesManager->isExcluded(*absolute)) {
      logger_.debug("File in excluded directory found: " + escaped(path));
      if (!file.id) continue;
      result.excludedDirectoryFileIds.push_back(*file.id);
      lookUpLinks(*file.id, excludedTitles);
      continue;
    }
    const bool inAccessibleLocation = std::any_of(accessible.begin(), accessible.end(), [&](const std::string& location) {
      return paths::isContained(*absolute, location);
    });
    if (!inAccessibleLocation) {
      logger_.debug("Skipping file in inaccessible location: " + escaped(path));
      continue;
    }
    std::error_code error;
    const bool exists = disc ? isBlurayFolder(*absolute) : std::filesystem::exists(*absolute, error);
    if (exists || error) continue;  // a file that cannot be tested is never called missing
    logger_.debug("Orphaned file found: " + escaped(path));
    if (!file.id) continue;
    result.orphanedFileIds.push_back(*file.id);
    lookUpLinks(*file.id, missingTitles);
  }

  const auto movieTitles = [&](const std::set<std::int64_t>& ids) {
    std::vector<CleanupTitle> titles;
    for (const auto id : ids) {
      try {
        if (const auto movie = store.read().getMovie(id)) titles.push_back({id, movie->title});
      } catch (const std::exception&) {
      }
    }
    return titles;
  };
  const auto showTitles = [&](const std::set<std::int64_t>& ids) {
    std::vector<CleanupTitle> titles;
    for (const auto id : ids) {
      try {
        if (const auto show = store.read().getShow(id)) titles.push_back({id, show->title});
      } catch (const std::exception&) {
      }
    }
    return titles;
  };
  result.affectedMovies = movieTitles(missingTitles.movies);
  result.affectedShows = showTitles(missingTitles.shows);
  result.affectedMoviesFromDeletedLocations = movieTitles(deletedTitles.movies);
  result.affectedShowsFromDeletedLocations = showTitles(deletedTitles.shows);
  result.affectedMoviesFromExcludedDirectories = movieTitles(excludedTitles.movies);
  result.affectedShowsFromExcludedDirectories = showTitles(excludedTitles.shows);
  result.affectedMoviesFromImageFiles = movieTitles(imageMovies);
  const auto songTitles = [](const TitleSets& sets) {
    std::vector<CleanupTitle> titles;
    for (const auto& [id, title] : sets.songs) titles.push_back({id, title});
    std::stable_sort(titles.begin(), titles.end(),
                     [](const CleanupTitle& a, const CleanupTitle& b) { return a.title < b.title; });
    return titles;
  };
  result.affectedSongs = songTitles(missingTitles);
  result.affectedSongsFromDeletedLocations = songTitles(deletedTitles);
  result.affectedSongsFromExcludedDirectories = songTitles(excludedTitles);
  for (const auto& song : unplayableSongs) {
    if (song.id) result.songsWithoutFiles.push_back({*song.id, song.title});
  }
  std::vector<std::int64_t> listed;
  for (const auto* ids : {&result.orphanedFileIds, &result.deletedLocationFileIds, &result.excludedDirectoryFileIds,
                          &result.imageFileIds}) {
    listed.insert(listed.end(), ids->begin(), ids->end());
  }
  if (!listed.empty()) {
    try {
      const auto left = store.read().countTitlesLeftWithoutFiles(listed);
      result.moviesLeftWithoutFiles = left.movies;
      result.showsLeftWithoutFiles = left.shows;
      result.songsLeftWithoutFiles = left.songs;
    } catch (const std::exception&) {
      // The store logged it; the question then counts only the files.
    }
  }

  const auto counts = fmt::format(
      "Cleanup scan complete: found {} missing file(s), {} deleted-location file(s), {} excluded-directory file(s), "
      "{} image file(s), {} song(s) without files",
      result.orphanedFileIds.size(), result.deletedLocationFileIds.size(), result.excludedDirectoryFileIds.size(),
      result.imageFileIds.size(), result.songsWithoutFiles.size());
  {
    std::lock_guard order(publishMutex_);
    publish([&](CleanerState& state) { state.pendingCleanupResults = std::move(result); });
    setProgressIfCurrent(run.generation, CleanupProgress{"", total, total, true});
  }
  logger_.info(counts);

  // The final progress stays shown for a moment; a cancellation ends the pause at once.
  std::mutex pauseMutex;
  std::condition_variable_any pause;
  std::unique_lock pauseLock(pauseMutex);
  pause.wait_for(pauseLock, run.stop.get_token(), options_.completionPause, [] { return false; });
  setProgressIfCurrent(run.generation, std::nullopt);
}

}  // namespace marquelle
