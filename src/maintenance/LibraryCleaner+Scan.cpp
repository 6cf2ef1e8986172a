/*
 * Checks the library's file records against the current locations, the excluded folders and the
 * disk, and publishes what could be cleaned up without deleting anything. performCleanupScan reads
 * the records, lets a ScanFindings object sort them one by one, then has finish turn the collected
 * ids into titles and counts. The result goes into pendingCleanupResults, where confirmCleanup
 * picks it up. Progress is reported under the run's generation, and a stop during sorting discards
 * the findings.
 */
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
#include "maintenance/CurrentRoots.h"
#include "maintenance/LibraryCleaner.h"
#include "media/BDMVPath.h"
#include "media/BlurayFolders.h"
#include "platform/Text.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {

namespace {

// Sets, so that two files of one film list it once. Films and shows are kept as ids and their
// titles looked up at the end; songs arrive with their titles, so these are stored at once.
struct TitleSets {
  std::set<std::int64_t> movies;
  std::set<std::int64_t> shows;
  std::map<std::int64_t, std::string> songs;  // id -> title
};

std::string escaped(std::string_view text) { return text::escapeControlCharacters(text); }

// The map yields songs by id and the stable sort keeps that order among equal titles: 2 "B", 4
// "A", 9 "A" becomes 4, 9, 2.
std::vector<CleanupTitle> songTitles(const TitleSets& sets) {
  std::vector<CleanupTitle> titles;
  for (const auto& [id, title] : sets.songs) titles.push_back({id, title});
  std::stable_sort(titles.begin(), titles.end(),
                   [](const CleanupTitle& a, const CleanupTitle& b) { return a.title < b.title; });
  return titles;
}

}  // namespace

// What the scan reads from the library before it looks at the disk.
struct LibraryCleaner::ScanRecords {
  std::vector<MediaFile> files;
  // Songs that nothing plays are findings of their own: clients must not be offered them.
  std::vector<Song> unplayableSongs;
};

// Sorts the file records, one at a time, into the clean-up's lists (missing, from a deleted
// location, in an excluded folder, images) with the titles they take along. A look-up of a
// record's titles that fails leaves that title out, and says so: the next scan looks again.
class LibraryCleaner::ScanFindings {
 public:
  // The reachable locations and root names are fixed for the whole scan, so all records are judged
  // against the same set. The store, mapper, exclusions and logger are held by reference and must
  // outlive this object.
  ScanFindings(const Dependencies& dependencies, const AppLogger& logger, std::vector<std::string> accessible,
               std::set<std::string> roots)
      : store_(*dependencies.store),
        mapper_(*dependencies.virtualPathMapper),
        excluded_(*dependencies.excludedDirectoriesManager),
        logger_(logger),
        accessible_(std::move(accessible)),
        roots_(std::move(roots)) {}

  void sort(const MediaFile& file);
  CleanupScanResult finish(const std::vector<Song>& unplayableSongs);

 private:
  // Where a record that is not an image stands, when it names a file of a location that can be looked at.
  std::optional<std::string> absolutePathToTest(const MediaFile& file, bool disc);
  void addLinkedTitles(std::int64_t fileId, TitleSets& sets);
  // The titles of the records `get` reads by id; a record that cannot be read is left out.
  template <typename Get>
  std::vector<CleanupTitle> titles(const std::set<std::int64_t>& ids, std::string_view what, Get get) const {
    // Follows the set, so titles come out in ascending id order. The try sits inside the loop so
    // that one failed look-up costs one title; an id for which get finds nothing is skipped
    // without a message.
    std::vector<CleanupTitle> found;
    for (const auto id : ids) {
      try {
        if (const auto record = get(store_.read(), id)) found.push_back({id, record->title});
      } catch (const std::exception& error) {
        dropped(what, id, error);
      }
    }
    return found;
  }
  std::vector<CleanupTitle> movieTitles(const std::set<std::int64_t>& ids) const;
  std::vector<CleanupTitle> showTitles(const std::set<std::int64_t>& ids) const;
  void countTitlesLeft(CleanupScanResult& result) const;
  // Says what a failed look-up leaves out.
  void dropped(std::string_view what, std::int64_t id, const std::exception& error) const {
    logger_.warning(fmt::format("Cleanup scan left out the {} {}: {}", what, id, error.what()));
  }

  SQLiteDataStore& store_;
  VirtualPathMapper& mapper_;
  const ExcludedDirectoriesManager& excluded_;
  const AppLogger& logger_;
  const std::vector<std::string> accessible_;
  const std::set<std::string> roots_;
  CleanupScanResult result_;
  TitleSets missingTitles_, deletedTitles_, excludedTitles_;
  std::set<std::int64_t> imageMovies_;
};

// The order of the tests puts a record in one list at most: image, deleted location, excluded
// folder, then missing. The disk is tested last, and only for records under a current root.
// stillQualifies relies on the same order when the clean-up is confirmed.
void LibraryCleaner::ScanFindings::sort(const MediaFile& file) {
  const std::string& path = file.path;
  if (isImageRecord(path)) {
    if (!file.id) return;
    result_.imageFileIds.push_back(*file.id);
    try {
      // The file is already listed at this point, so a failed look-up loses only the film's title.
      if (const auto movie = store_.read().getMovieIdForFile(*file.id)) imageMovies_.insert(*movie);
    } catch (const std::exception& error) {
      dropped("film of image file", *file.id, error);
    }
    return;
  }
  const auto root = extractVirtualRoot(path);
  if (!root) {
    logger_.warning("Could not extract virtual root from path: " + escaped(path));
    return;
  }
  if (!roots_.contains(*root)) {
    logger_.debug(fmt::format("File from deleted location found: {} (root: {})", escaped(path), escaped(*root)));
    // Confirmation works by id, so a record without one is logged but cannot be listed.
    if (!file.id) return;
    result_.deletedLocationFileIds.push_back(*file.id);
    addLinkedTitles(*file.id, deletedTitles_);
    return;
  }
  const bool disc = parseBDMVPath(path).has_value();
  // No path means there is nothing left to test: the record was either filed as excluded by this
  // call or cannot be judged.
  const std::optional<std::string> absolute = absolutePathToTest(file, disc);
  if (!absolute) return;
  std::error_code error;
  const bool exists = disc ? isBlurayFolder(*absolute) : std::filesystem::exists(*absolute, error);
  if (exists || error) return;  // a file that cannot be tested is never called missing
  logger_.debug("Orphaned file found: " + escaped(path));
  if (!file.id) return;
  result_.orphanedFileIds.push_back(*file.id);
  addLinkedTitles(*file.id, missingTitles_);
}

// Besides resolving the path, this files excluded records itself. Exclusion is tested before
// reachability, so a file in an excluded folder is listed even while its location is unmounted.
// `disc` must come from parsing this same path, because the parse result is dereferenced
// unchecked.
std::optional<std::string> LibraryCleaner::ScanFindings::absolutePathToTest(const MediaFile& file, bool disc) {
  const std::string& path = file.path;
  const auto absolute = mapper_.virtualToAbsolute(disc ? parseBDMVPath(path)->cleanPath : path);
  if (!absolute) {
    logger_.warning("Could not convert virtual path to absolute: " + escaped(path));
    return std::nullopt;
  }
  if (excluded_.isExcluded(*absolute)) {
    logger_.debug("File in excluded directory found: " + escaped(path));
    if (file.id) {
      result_.excludedDirectoryFileIds.push_back(*file.id);
      addLinkedTitles(*file.id, excludedTitles_);
    }
    return std::nullopt;
  }
  // Without this test, unmounting a drive would make all its files look missing and offer their
  // records for removal.
  const bool inAccessibleLocation = std::any_of(
      accessible_.begin(), accessible_.end(),
      [&](const std::string& location) { return paths::isContained(*absolute, location); });
  if (!inAccessibleLocation) {
    logger_.debug("Skipping file in inaccessible location: " + escaped(path));
    return std::nullopt;
  }
  return absolute;
}

// Three separate tries, so a failed film look-up still lets the show and songs be recorded. An
// episode is followed to its show, and only the show is kept.
void LibraryCleaner::ScanFindings::addLinkedTitles(std::int64_t fileId, TitleSets& sets) {
  try {
    if (const auto movie = store_.read().getMovieIdForFile(fileId)) sets.movies.insert(*movie);
  } catch (const std::exception& error) {
    dropped("film of file", fileId, error);
  }
  try {
    if (const auto episode = store_.read().getEpisodeIdForFile(fileId)) {
      if (const auto show = store_.read().getShowIdForEpisode(*episode)) sets.shows.insert(*show);
    }
  } catch (const std::exception& error) {
    dropped("show of file", fileId, error);
  }
  try {
    for (const auto& song : store_.read().getSongsForFile(fileId)) {
      if (song.id) sets.songs.emplace(*song.id, song.title);
    }
  } catch (const std::exception& error) {
    dropped("songs of file", fileId, error);
  }
}

std::vector<CleanupTitle> LibraryCleaner::ScanFindings::movieTitles(const std::set<std::int64_t>& ids) const {
  return titles(ids, "title of film", [](auto&& library, std::int64_t id) { return library.getMovie(id); });
}

std::vector<CleanupTitle> LibraryCleaner::ScanFindings::showTitles(const std::set<std::int64_t>& ids) const {
  return titles(ids, "title of show", [](auto&& library, std::int64_t id) { return library.getShow(id); });
}

// The four lists are joined and the store asked once, because a title may have files in several: a
// film with one missing file and one in an excluded folder loses both only when the lists are
// taken together. With nothing listed, the counts keep their initial values.
void LibraryCleaner::ScanFindings::countTitlesLeft(CleanupScanResult& result) const {
  std::vector<std::int64_t> listed;
  for (const auto* ids : {&result.orphanedFileIds, &result.deletedLocationFileIds, &result.excludedDirectoryFileIds,
                          &result.imageFileIds}) {
    listed.insert(listed.end(), ids->begin(), ids->end());
  }
  if (listed.empty()) return;
  try {
    const auto left = store_.read().countTitlesLeftWithoutFiles(listed);
    result.moviesLeftWithoutFiles = left.movies;
    result.showsLeftWithoutFiles = left.shows;
    result.songsLeftWithoutFiles = left.songs;
  } catch (const std::exception& error) {
    // The question then counts only the files.
    logger_.warning(fmt::format("Cleanup scan could not count the titles left without files: {}", error.what()));
  }
}

// Call once, after the last sort: it moves the collected lists out of result_. The title look-ups
// happen here rather than per file, so a film with many files is read once for each list that
// names it.
CleanupScanResult LibraryCleaner::ScanFindings::finish(const std::vector<Song>& unplayableSongs) {
  CleanupScanResult result = std::move(result_);
  result.affectedMovies = movieTitles(missingTitles_.movies);
  result.affectedShows = showTitles(missingTitles_.shows);
  result.affectedMoviesFromDeletedLocations = movieTitles(deletedTitles_.movies);
  result.affectedShowsFromDeletedLocations = showTitles(deletedTitles_.shows);
  result.affectedMoviesFromExcludedDirectories = movieTitles(excludedTitles_.movies);
  result.affectedShowsFromExcludedDirectories = showTitles(excludedTitles_.shows);
  result.affectedMoviesFromImageFiles = movieTitles(imageMovies_);
  result.affectedSongs = songTitles(missingTitles_);
  result.affectedSongsFromDeletedLocations = songTitles(deletedTitles_);
  result.affectedSongsFromExcludedDirectories = songTitles(excludedTitles_);
  for (const auto& song : unplayableSongs) {
    if (song.id) result.songsWithoutFiles.push_back({*song.id, song.title});
  }
  countTitlesLeft(result);
  return result;
}

// Each step that returns false ends the scan before anything is published, leaving
// pendingCleanupResults as it was. Once sorting is done, a stop no longer holds the results back;
// it only shortens the closing pause.
void LibraryCleaner::performCleanupScan(MaintenanceRun& run) {
  logger_.info("Beginning cleanup scan");
  ScanRecords records;
  if (!readScanRecords(run, records)) return;
  const auto total = static_cast<std::int64_t>(records.files.size());
  logger_.info(fmt::format("Checking {} file(s) for existence on disk", total));
  ScanFindings findings = startFindings();
  if (!sortRecords(run, records.files, findings)) return;
  publishScanResult(run, findings.finish(records.unplayableSongs), total);
  holdFinalProgress(run);
}

// The file records are essential, so failing to read them ends the scan; failing to read the songs
// without files only leaves that list empty. A library with no files but with such songs is still
// scanned, since they are findings too.
bool LibraryCleaner::readScanRecords(MaintenanceRun& run, ScanRecords& records) {
  auto& store = *dependencies_.store;
  try {
    records.files = store.read().getAllFiles();
  } catch (const std::exception& e) {
    logger_.error(fmt::format("Cleanup scan failed: {}", e.what()));
    setProgressIfCurrent(run.generation, std::nullopt);
    return false;
  }
  try {
    records.unplayableSongs = store.read().getSongsWithoutFiles();
  } catch (const std::exception& error) {
    logger_.warning(
        fmt::format("Cleanup scan left out the songs without files: {}; the next scan looks again", error.what()));
  }
  if (records.files.empty() && records.unplayableSongs.empty()) {
    logger_.warning("No files found in database");
    return false;
  }
  return true;
}

LibraryCleaner::ScanFindings LibraryCleaner::startFindings() const {
  std::vector<std::string> accessible;
  for (const auto& location : dependencies_.locationsManager->locations()) {
    if (isLocationAccessible(location)) accessible.push_back(location);
  }
  logger_.info(fmt::format("Found {} accessible location(s)", accessible.size()));
  std::set<std::string> roots = CurrentRoots(*dependencies_.virtualPathMapper).names();
  logger_.info(fmt::format("Current virtual roots: {}", escaped(fmt::format("{}", fmt::join(roots, ", ")))));
  return ScanFindings(dependencies_, logger_, std::move(accessible), std::move(roots));
}

// Progress is set before each record is sorted and counts from 1: three files show 1, 2 and 3 of
// 3, still marked unfinished. Only publishScanResult sends the finished mark.
bool LibraryCleaner::sortRecords(MaintenanceRun& run, const std::vector<MediaFile>& files, ScanFindings& findings) {
  const auto total = static_cast<std::int64_t>(files.size());
  for (std::int64_t i = 0; i < total; ++i) {
    if (run.stop.stop_requested()) {
      setProgressIfCurrent(run.generation, std::nullopt);
      return false;
    }
    const MediaFile& file = files[static_cast<std::size_t>(i)];
    setProgressIfCurrent(run.generation, CleanupProgress{file.path, i + 1, total, false});
    findings.sort(file);
  }
  return true;
}

void LibraryCleaner::publishScanResult(MaintenanceRun& run, CleanupScanResult result, std::int64_t total) {
  // Formatted first, because the result is moved into the state below.
  const auto counts = fmt::format(
      "Cleanup scan complete: found {} missing file(s), {} deleted-location file(s), {} excluded-directory file(s), "
      "{} image file(s), {} song(s) without files",
      result.orphanedFileIds.size(), result.deletedLocationFileIds.size(), result.excludedDirectoryFileIds.size(),
      result.imageFileIds.size(), result.songsWithoutFiles.size());
  {
    // Held across both calls, so nothing else that takes this mutex can come between the results
    // and the finished progress.
    std::lock_guard order(publishMutex_);
    publish([&](CleanerState& state) { state.pendingCleanupResults = std::move(result); });
    setProgressIfCurrent(run.generation, CleanupProgress{"", total, total, true});
  }
  logger_.info(counts);
}

void LibraryCleaner::holdFinalProgress(MaintenanceRun& run) {
  // The final progress stays shown for a moment; a cancellation ends the pause at once.
  std::mutex pauseMutex;
  // The _any variant is needed for a wait that takes a stop token. Nothing notifies it and the
  // predicate is always false, so only the time-out or a stop ends the wait; the local mutex is
  // there just because the wait requires a lock.
  std::condition_variable_any pause;
  std::unique_lock pauseLock(pauseMutex);
  pause.wait_for(pauseLock, run.stop.get_token(), options_.completionPause, [] { return false; });
  setProgressIfCurrent(run.generation, std::nullopt);
}

}  // namespace marquelle
