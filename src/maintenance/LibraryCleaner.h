#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "library/LibraryScanner.h"
#include "library/StateObservers.h"
#include "logging/AppLogger.h"
#include "maintenance/LibraryCleanerError.h"
#include "maintenance/MaintenanceRun.h"

namespace marquelle {

class SQLiteDataStore;
struct MediaFile;
class LocationsManager;
class VirtualPathMapper;
class ExcludedDirectoriesManager;

// Progress of a running clean-up scan.
struct CleanupProgress {
  std::string currentPath;        // virtual path of the record under test; empty in the final value
  std::int64_t filesChecked = 0;  // 1-based position of that record; totalFiles in the final value
  std::int64_t totalFiles = 0;    // records fetched at the start of the scan
  bool isComplete = false;
  bool operator==(const CleanupProgress&) const = default;
};

// A film or show that a clean-up would touch.
struct CleanupTitle {
  std::int64_t id = 0;
  std::string title;
  bool operator==(const CleanupTitle&) const = default;
};

// What a completed clean-up scan found. Each file id stands in at most one of the four id lists,
// in the order the store listed the records.
struct CleanupScanResult {
  std::vector<std::int64_t> orphanedFileIds;  // missing on disk, in an available location
  std::vector<CleanupTitle> affectedMovies;
  std::vector<CleanupTitle> affectedShows;
  std::vector<std::int64_t> deletedLocationFileIds;  // root names no configured location
  std::vector<CleanupTitle> affectedMoviesFromDeletedLocations;
  std::vector<CleanupTitle> affectedShowsFromDeletedLocations;
  std::vector<std::int64_t> excludedDirectoryFileIds;  // inside an excluded folder
  std::vector<CleanupTitle> affectedMoviesFromExcludedDirectories;
  std::vector<CleanupTitle> affectedShowsFromExcludedDirectories;
  std::vector<std::int64_t> imageFileIds;  // image files
  std::vector<CleanupTitle> affectedMoviesFromImageFiles;
  // Songs linked to the files of each of the first three lists, by title.
  std::vector<CleanupTitle> affectedSongs;
  std::vector<CleanupTitle> affectedSongsFromDeletedLocations;
  std::vector<CleanupTitle> affectedSongsFromExcludedDirectories;
  // Songs that no file record plays at all (left behind by a link that failed, or by an older
  // clean-up that kept them): removed by the confirmation with their albums and artists.
  std::vector<CleanupTitle> songsWithoutFiles;
  // What the confirmation takes with the listed files: the films, shows and songs every file of
  // which is listed (as they stand at the scan; songs without files not included).
  std::int64_t moviesLeftWithoutFiles = 0;
  std::int64_t showsLeftWithoutFiles = 0;
  std::int64_t songsLeftWithoutFiles = 0;

  // The titles of the first (at most) four entries of one list, for the confirmation dialog.
  std::vector<std::string> previewMovieTitles() const { return preview(affectedMovies); }
  std::vector<std::string> previewShowTitles() const { return preview(affectedShows); }
  std::vector<std::string> previewDeletedLocationMovieTitles() const {
    return preview(affectedMoviesFromDeletedLocations);
  }
  std::vector<std::string> previewDeletedLocationShowTitles() const {
    return preview(affectedShowsFromDeletedLocations);
  }
  std::vector<std::string> previewExcludedDirectoryMovieTitles() const {
    return preview(affectedMoviesFromExcludedDirectories);
  }
  std::vector<std::string> previewExcludedDirectoryShowTitles() const {
    return preview(affectedShowsFromExcludedDirectories);
  }
  // The number of file records a confirmation would remove.
  std::size_t totalFileCount() const {
    return orphanedFileIds.size() + deletedLocationFileIds.size() + excludedDirectoryFileIds.size() +
           imageFileIds.size();
  }
  // Everything a confirmation would remove by itself: the file records and the songs without files.
  std::size_t totalEntryCount() const { return totalFileCount() + songsWithoutFiles.size(); }

  bool operator==(const CleanupScanResult&) const = default;

 private:
  static std::vector<std::string> preview(const std::vector<CleanupTitle>& titles);
};

// Everything a screen shows of the cleaner, as one consistent value.
struct CleanerState {
  std::optional<CleanupProgress> cleanupProgress;          // present while a scan runs (and 2 s after)
  std::optional<CleanupScanResult> pendingCleanupResults;  // last completed scan, awaiting confirmation
  bool operator==(const CleanerState&) const = default;
};

// What a confirmation removed.
struct CleanupSummary {
  std::int64_t missingFilesDeleted = 0;
  std::int64_t deletedLocationFilesDeleted = 0;
  std::int64_t excludedFilesDeleted = 0;
  std::int64_t imageFilesDeleted = 0;
  std::int64_t moviesDeleted = 0;
  std::int64_t showsDeleted = 0;
  std::int64_t songsDeleted = 0;  // with their last file, or found without files
  std::int64_t albumsDeleted = 0;
  std::int64_t artistsDeleted = 0;
  std::int64_t filesKept = 0;  // found valid again when re-checked just before removal
  bool cancelled = false;
  bool operator==(const CleanupSummary&) const = default;
};

// Finds the library records that should leave the library (files of removed locations, files in
// excluded folders, files gone from disk, image files, and songs that no file plays) and, once the
// administrator confirms, removes those records with the films, episodes, shows and songs they
// leave without files, and the albums and artists left without songs: clients are never offered
// a title that nothing plays. Only database records are removed: no file on disk is ever touched.
// A daily scheduler runs a scan (never a confirmation) at 03:00 local time.
//
// A location counts as available only when its folder is a readable, non-empty directory: an
// unmounted volume leaves an empty folder behind, and its files must never count as missing.
// The image rule reads the file's extension and the folder names below the location root only.
//
//   auto cleaner = std::make_shared<LibraryCleaner>(LibraryCleaner::Dependencies{
//       store, locationsManager, virtualPathMapper, excludedDirectoriesManager});
//   cleaner->setLibraryScanner(scanner);   scanner->setLibraryCleaner(cleaner);
//   cleaner->setLibraryValidator(validator);
//   cleaner->startScheduler();
//   auto token = cleaner->observe([](const CleanerState& state) { /* post to the GUI thread */ });
//
// Concurrency: one mutex for the run bookkeeping (`controlMutex_`: the running scan, its thread,
// the weak links) and one for the published state and observers (`stateMutex_`); changes are
// published in order under `publishMutex_`. Each scan runs on a thread of its own; the start
// checks and the store of the new run happen under `controlMutex_`, so two starts (screen and
// scheduler) never both pass. Each run has a generation number: a cancelled run never clears
// a newer run's progress. confirmCleanup() blocks (store work) and must not run on an I/O or
// GUI thread.
class LibraryCleaner final : public CleanupActivity, public std::enable_shared_from_this<LibraryCleaner> {
 public:
  struct Dependencies {
    std::shared_ptr<SQLiteDataStore> store;
    std::shared_ptr<const LocationsManager> locationsManager;
    std::shared_ptr<VirtualPathMapper> virtualPathMapper;
    std::shared_ptr<const ExcludedDirectoriesManager> excludedDirectoriesManager;
  };

  struct Options {
    // How long the final progress stays shown.
    std::chrono::milliseconds completionPause{2000};
    // The clock of the daily scheduler (tests move it); system_clock::now by default.
    std::function<std::chrono::system_clock::time_point()> now;
  };

  // Called after every change of the published state, on the thread that made it, in order.
  using Observer = StateObservers<CleanerState>::Observer;
  using ObserverToken = std::shared_ptr<void>;

  LibraryCleaner(Dependencies dependencies, Options options);
  explicit LibraryCleaner(Dependencies dependencies) : LibraryCleaner(std::move(dependencies), Options{}) {}
  // Stops the scheduler and a running scan, and waits for their threads.
  ~LibraryCleaner() override;
  LibraryCleaner(const LibraryCleaner&) = delete;
  LibraryCleaner& operator=(const LibraryCleaner&) = delete;

  // Starts a scan and returns at once; the future is ready when the scan has ended (completed,
  // failed or cancelled), including its final pause. Refusals, in this order, throw
  // LibraryCleanerError: libraryScanInProgress, validationInProgress, cleanupInProgress. Throws
  // std::system_error, with nothing changed, when no thread can be started.
  std::shared_future<void> startCleanupScan();
  // The same, for a caller that already holds libraryWorkStartMutex() (`gate`).
  std::shared_future<void> startCleanupScan(const std::lock_guard<std::mutex>& gate);
  // Cancels the running scan (if any) and clears the progress at once. The pending result stays.
  void cancelCleanupScan();

  // Removes the records of the pending result (re-checking each file just before, so a file that
  // came back, or whose location came back, is kept) with the films, episodes, shows and songs
  // they leave without files and the albums and artists left without songs, then the songs that no
  // file plays, and clears the pending result. Each file's removal is one transaction; a failing
  // file is logged and skipped. Throws LibraryCleanerError(noCleanupResultsPending). A stop request
  // ends it between two files and leaves the pending result in place.
  CleanupSummary confirmCleanup(std::stop_token stop = {});
  // Drops the pending result unconfirmed (the administrator dismissed the findings).
  void clearPendingCleanupResults();

  // Starts the daily 03:00 scan (local time). Idempotent.
  void startScheduler();
  void stopScheduler();
  // Seconds from `now` to the next 03:00:00 local time (always above 0), daylight-saving safe.
  static double timeIntervalUntilNext3AM(std::chrono::system_clock::time_point now);

  CleanerState state() const;
  std::optional<CleanupProgress> cleanupProgress() const { return state().cleanupProgress; }
  std::optional<CleanupScanResult> pendingCleanupResults() const { return state().pendingCleanupResults; }
  [[nodiscard]] ObserverToken observe(Observer observer);

  void setLibraryScanner(std::weak_ptr<const LibraryScanner> scanner);
  void setLibraryValidator(std::weak_ptr<const ValidationActivity> validator);

  // True while the progress is shown or a scan runs.
  bool isCleanupInProgress() const override;

  // A readable, non-empty directory (see the class comment).
  static bool isLocationAccessible(const std::string& locationPath);
  // The first component of a virtual path (of the disc folder for a Blu-ray path), or absent.
  static std::optional<std::string> extractVirtualRoot(std::string_view virtualPath);
  // The image rule: an image extension, or (for a file that is neither video nor audio) a photo
  // folder name among the components below the location root.
  static bool isImageRecord(std::string_view virtualPath);

 private:
  // ---- The scan (LibraryCleaner+Scan.cpp) ----
  struct ScanRecords;
  class ScanFindings;
  void performCleanupScan(MaintenanceRun& run);
  // False when there is nothing to scan or the records cannot be read (said either way).
  bool readScanRecords(MaintenanceRun& run, ScanRecords& records);
  // The locations that can be looked at and the virtual roots, as the scan starts.
  ScanFindings startFindings() const;
  // False when the run was stopped.
  bool sortRecords(MaintenanceRun& run, const std::vector<MediaFile>& files, ScanFindings& findings);
  void publishScanResult(MaintenanceRun& run, CleanupScanResult result, std::int64_t total);
  void holdFinalProgress(MaintenanceRun& run);
  // ---- The confirmation (LibraryCleaner+Confirm.cpp) ----
  // Whether the record at `path` still belongs to the clean-up category of list `pass` (0 missing,
  // 1 deleted location, 2 excluded, 3 image), tested as the scan tests it.
  bool stillQualifies(int pass, const std::string& path, const std::set<std::string>& roots,
                      const std::vector<std::string>& accessibleLocations) const;
  // ---- The scheduler (LibraryCleaner+Scheduler.cpp) ----
  void schedulerLoop(std::stop_token stop);

  void publish(const std::function<void(CleanerState&)>& change);
  void setProgressIfCurrent(std::uint64_t generation, std::optional<CleanupProgress> progress);
  bool isCurrentRun(std::uint64_t generation) const;

  const AppLogger logger_{"LibraryCleaner"};
  const Dependencies dependencies_;
  const Options options_;

  mutable std::mutex controlMutex_;
  std::shared_ptr<MaintenanceRun> activeRun_;  // guarded by controlMutex_
  std::thread worker_;                         // guarded by controlMutex_
  std::uint64_t generation_ = 0;               // guarded by controlMutex_
  std::weak_ptr<const LibraryScanner> scanner_;         // guarded by controlMutex_
  std::weak_ptr<const ValidationActivity> validator_;  // guarded by controlMutex_

  std::mutex schedulerMutex_;
  std::jthread scheduler_;  // guarded by schedulerMutex_
  std::condition_variable_any schedulerWake_;

  std::recursive_mutex publishMutex_;
  mutable std::mutex stateMutex_;
  CleanerState state_;                              // guarded by stateMutex_
  StateObservers<CleanerState> observers_;  // guarded by stateMutex_
};

}  // namespace marquelle
