#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "library/LibraryScannerError.h"
#include "library/MediaClassification.h"
#include "library/MediaDiscovery.h"
#include "library/MediaProbe.h"
#include "library/MetadataSource.h"
#include "library/MusicMetadata.h"
#include "library/ProbeAhead.h"
#include "library/ScannedDisc.h"
#include "library/StateObservers.h"
#include "logging/AppLogger.h"
#include "platform/SentenceEmbedder.h"
#include "store/LibraryRecords.h"

namespace marquelle {

class SQLiteDataStore;
class LocationsManager;
class VirtualPathMapper;
class ExcludedDirectoriesManager;

// Progress of a scan's item phase.
struct ScanProgress {
  std::string currentPath;       // the item being processed; empty once complete
  std::int64_t filesScanned = 0;  // 1-based position of that item; totalFiles when complete
  std::int64_t totalFiles = 0;    // items discovered (every accepted file, images too, and Blu-ray folders)
  bool isComplete = false;
  bool operator==(const ScanProgress&) const = default;
};

// Everything a screen shows of the scanner, as one consistent value.
struct ScannerState {
  std::optional<ScanProgress> currentProgress;  // present during the item phase and completion
  std::optional<std::string> discoveryScanPath;  // the location being walked during discovery
  std::optional<Timestamp> lastScanDate;         // when the last scan completed (not kept across launches)
  bool operator==(const ScannerState&) const = default;
};

// Starting a scan, a clean-up or a validation checks whether the others run; each start holds
// this one lock for its whole check, so two starts never look at each other at the same time
// (each service's check of another takes that service's own lock).
std::mutex& libraryWorkStartMutex();

// What the scanner needs to know of the library cleaner and validator, which must not run at the
// same time as a scan. They implement these; the scanner holds them weakly.
class CleanupActivity {
 public:
  virtual ~CleanupActivity() = default;
  virtual bool isCleanupInProgress() const = 0;
};

class ValidationActivity {
 public:
  virtual ~ValidationActivity() = default;
  // True while a validation task is held or validation progress is shown.
  virtual bool isValidationRunning() const = 0;
};

// Fills the library from the configured locations. A scan runs in phases: discovery of every
// location, loading of the paths already indexed, one item at a time (films, TV episodes and music
// are indexed, films and shows with metadata from the metadata source when one is given), the
// metadata back-fill (skipped when the scan was cancelled), and completion.
//
// The back-fill asks the metadata source again for at most 100 films and 100 shows per scan that
// were stored below the current metadata version with a TMDB id, links their keywords, fills a
// missing vote average (and a film's missing runtime) and raises them to the current version. It
// ends with the title embeddings: every film and show with an overview and no vector of the
// current embedding model gets one, stored with the model's label.
//
// A file counts as already indexed when its record has a duration and is linked to a title; such
// files are passed over without a probe or a look-up, so a second scan of an unchanged tree asks
// no provider and probes nothing. A file whose title could not be made is tried again next scan,
// and a stored record without a duration gets it once a probe finds one.
//
// A Blu-ray folder is opened with the disc library and judged by its titles of 120 s or more: a
// film disc becomes one "#bdmv" record (main title's length and playlist, the folder's size) linked
// to a film named by the folder; a season disc one "#bdmv:title<i>" record per episode-length
// title, numbered in playlist order, each linked to an episode. When the titles cannot tell, a
// season-like folder below the location makes it a season disc. Further discs of a season go on
// from the highest episode that another disc of that season already supplies.
//
// Audio files become artists, albums and songs from their tags, with the folders and the file name
// to fall back on; artists and albums are found again without regard to ASCII case. An album's
// cover is decided once: the embedded image of its first song that has one, saved as
// "AlbumArt/album_<id>.<png|jpg>" in the application-support folder, else a cover image beside
// the file. A file that is linked to a song already never gets a second one.
//
// Folder-name rules (film titles, show and season folders, music artist and album fall-backs)
// read only the folders below the file's location, never the location's own name or what lies
// above it.
//
// Created once at start-up, after GStreamer has been initialised:
//
//   auto scanner = std::make_shared<LibraryScanner>(LibraryScanner::Dependencies{
//       store, locationsManager, virtualPathMapper, excludedDirectoriesManager,
//       std::make_shared<GStreamerMediaProbe>(std::chrono::seconds(10)),
//       std::make_shared<ProviderMetadataSource>(providerManager)});
//   scanner->setLibraryCleaner(cleaner);      // once they exist
//   scanner->setLibraryValidator(validator);
//   auto token = scanner->observe([model](const ScannerState& state) { /* post to the GUI thread */ });
//
// Concurrency: startScan() and cancelScan() may be called from any thread (the GUI thread in the
// application) and never wait for scan work. Each scan runs on a thread of its own; a scan
// started while a cancelled one is still finishing its current item waits for that one to end
// before it begins, so two scans never overlap. `controlMutex_` guards the run bookkeeping
// (`activeRun_`, `worker_`); `stateMutex_` guards `state_` and `observers_`; `publishMutex_` (recursive) orders
// every change of the state together with its notification, so observers see the changes in the
// order they were made. The per-scan working sets (known paths, season cache) belong to the
// run's own object and are touched only by its thread.
class LibraryScanner {
 public:
  struct Dependencies {
    std::shared_ptr<SQLiteDataStore> store;
    std::shared_ptr<const LocationsManager> locationsManager;
    std::shared_ptr<VirtualPathMapper> virtualPathMapper;
    std::shared_ptr<const ExcludedDirectoriesManager> excludedDirectoriesManager;
    std::shared_ptr<MediaProbe> probe;
    // Absent: no metadata look-ups at all (every title is built from its name, and the back-fill
    // asks nothing).
    std::shared_ptr<MetadataSource> metadataSource;
    // The model of the title embeddings; absent: no embeddings are computed.
    std::shared_ptr<const SentenceEmbedder> embedder = std::make_shared<const SentenceEmbedder>();
    // Opens Blu-ray folders; the disc library unless replaced.
    std::shared_ptr<DiscOpener> discOpener = std::make_shared<BlurayDiscOpener>();
  };

  struct Options {
    // How long the completed progress stays shown before it is cleared.
    std::chrono::milliseconds completionPause{2000};
    // Threads that probe files ahead of the item being indexed; 0: one per core (at most 16).
    std::size_t probeThreads = 0;
  };

  // Called after every change of the observable state, with the new state, on the thread that
  // made the change (the scan thread, or the caller of cancelScan()), one change at a time and in
  // order. A GUI view model posts the value to its own thread. An observer may cancel a scan; it
  // must not block for long (the scan waits for it).
  using Observer = StateObservers<ScannerState>::Observer;
  using ObserverToken = std::shared_ptr<void>;

  explicit LibraryScanner(Dependencies dependencies, Options options);
  explicit LibraryScanner(Dependencies dependencies) : LibraryScanner(std::move(dependencies), Options{}) {}
  // Cancels a running scan and waits for its thread (at most the current item's work).
  ~LibraryScanner();
  LibraryScanner(const LibraryScanner&) = delete;
  LibraryScanner& operator=(const LibraryScanner&) = delete;

  // Starts a scan and returns at once; the future is ready when that scan has ended (completed or
  // cancelled). Refusals, checked in this order, throw LibraryScannerError: validationInProgress,
  // cleanupInProgress, scanInProgress, noLocationsConfigured. Throws std::system_error when the
  // system cannot start another thread. A scan that stopped because the library file cannot be
  // written (a full disk) ends with its future holding LibraryScannerError(storeFailed).
  std::shared_future<void> startScan();
  // Cancels the running scan, if any: its thread stops at its next check (the item being
  // processed is finished first). The observable progress is cleared at once. Never fails.
  void cancelScan();

  ScannerState state() const;
  std::optional<ScanProgress> currentProgress() const { return state().currentProgress; }
  std::optional<std::string> discoveryScanPath() const { return state().discoveryScanPath; }
  std::optional<Timestamp> lastScanDate() const { return state().lastScanDate; }
  // What the cleaner and the validator test before they start: progress or a discovery path shown.
  bool isScanActive() const;
  // True while any scan's thread still works, a cancelled one finishing its item included: what a
  // change to the library's stored paths must wait for.
  bool isScanRunning() const;

  [[nodiscard]] ObserverToken observe(Observer observer);

  void setLibraryCleaner(std::weak_ptr<const CleanupActivity> cleaner);
  void setLibraryValidator(std::weak_ptr<const ValidationActivity> validator);

  // The photo-folder rule of discovery applied to a stored path.
  static bool isInPhotoDirectory(std::string_view path) { return marquelle::isInPhotoDirectory(path); }

 private:
  // One discovered item and the location whose walk found it.
  struct ScanItem {
    DiscoveredMedia media;
    std::string location;
  };

  // One scan: its cancellation, its completion signal and its working sets.
  struct ScanRun {
    std::stop_source stop;
    std::promise<void> ended;
    std::shared_future<void> endedFuture{ended.get_future().share()};
    std::exception_ptr failure;  // why the scan stopped early, handed to the future
    std::set<std::string> knownFilePaths;
    std::map<std::string, std::vector<MetadataSource::SeasonEpisode>> seasonMetadataCache;
    // Folders (as walked) whose video files name several different titles: each file is a film.
    std::set<std::string> multiTitleFolders;
    // What the probe threads found of the item being processed, when they probed it.
    std::optional<ProbeOutcome> probed;
    // Titles this scan marked for another look-up: asked again from the next scan on, not by
    // this scan's back-fill right after the failure.
    std::set<std::int64_t> moviesMarkedPending;
    std::set<std::int64_t> showsMarkedPending;
    // Seasons ("<tmdb id>-S<n>") whose episode list could not be had for a passing reason: not
    // asked again by this scan.
    std::set<std::string> seasonsNotAnswered;

    bool cancelled() const { return stop.stop_requested(); }
  };

  // ---- The driver (LibraryScanner.cpp) ----
  void performScan(ScanRun& run);
  void finishRun(const std::shared_ptr<ScanRun>& run);
  void publish(const std::function<void(ScannerState&)>& change, bool notifyAlways);
  void clearProgress();

  // ---- Items (LibraryScanner+Files.cpp) ----
  // The probe an item will need when it is processed (none for images, files outside every
  // location, indexed files and video files that cannot be classified).
  ProbeRequest plannedProbe(const ScanRun& run, const ScanItem& item);
  // The video files of each walked folder, for the one-film-per-folder rule.
  static std::set<std::string> foldersNamingSeveralTitles(const std::vector<ScanItem>& items);
  std::optional<MediaClassification> classify(const ScanRun& run, const ScanItem& item);
  void processMediaFile(ScanRun& run, const ScanItem& item);
  std::optional<double> extractDuration(ScanRun& run, const std::string& absolutePath);
  // The stored record of the file (made when missing; a stored record without a duration gets
  // the one given). Throws LibraryScannerError(metadataExtractionFailed) when the file lies in no
  // location, or the store's failure.
  MediaFile createOrUpdateFile(const std::string& absolutePath, std::optional<double> duration);

  // ---- Blu-ray folders (LibraryScanner+Discs.cpp) ----
  void processBlurayDisc(ScanRun& run, const std::string& folder);
  void processMovieBlurayDisc(ScanRun& run, const std::string& folder, ScannedDisc& disc,
                              const std::vector<BlurayTitleInfo>& titles);
  void processTVSeasonBlurayDisc(ScanRun& run, const std::string& folder, const std::vector<BlurayTitleInfo>& titles);

  // ---- Metadata back-fill (LibraryScanner+Backfill.cpp) ----
  void performMetadataBackfill(ScanRun& run);
  void backfillMovie(std::int64_t id, const std::string& tmdbId);
  void backfillShow(std::int64_t id, const std::string& tmdbId);

  // ---- Title embeddings (LibraryScanner+Embeddings.cpp) ----
  void computeEmbeddings(ScanRun& run);

  // ---- Music and album art (LibraryScanner+Music.cpp) ----
  void processAudioFile(ScanRun& run, const std::string& absolutePath, const std::string& virtualPath);
  music::InferredMusic inferMusicMetadata(ScanRun& run, const std::string& absolutePath,
                                          const std::string& virtualPath);
  void processMusicFile(const std::string& absolutePath, const music::InferredMusic& music);
  void resolveAlbumArt(const Album& album, const std::optional<std::string>& embeddedArtData,
                       const std::string& audioFilePath);
  std::optional<std::string> saveEmbeddedArt(const std::string& data, std::optional<std::int64_t> albumId);

  // ---- Films (LibraryScanner+Movies.cpp) ----
  void processMovieFile(ScanRun& run, const std::string& absolutePath, const std::string& title,
                        std::optional<std::int64_t> year);
  // `discLines`: the log lines name a Blu-ray film ("... to BDMV movie: ").
  void resolveMovie(ScanRun& run, const std::string& title, std::optional<std::int64_t> year, const MediaFile& file,
                    bool discLines = false);
  // What the metadata source said of a title: its metadata, or nothing; `pending` when it could
  // not answer for a passing reason (the title is then marked for another look-up).
  struct MovieLookUp {
    std::optional<MetadataSource::Movie> metadata;
    bool pending = false;
  };
  MovieLookUp lookUpMovie(const std::string& title, std::optional<std::int64_t> year);
  void linkMovieMetadata(std::int64_t movieId, const MetadataSource::Movie& metadata, std::string_view kind,
                         const std::string& shown);
  // A film marked for another look-up: completed from the metadata found, joined to the stored film
  // of the same TMDB id, or kept as its name made it when the services know nothing of it.
  void retryMovieLookUp(const Movie& pending);

  // ---- TV (LibraryScanner+Episodes.cpp) ----
  void processTVShowFile(ScanRun& run, const std::string& absolutePath, const std::string& showName,
                         std::int64_t season, std::int64_t episode);
  // `discLines`: the log lines of a Blu-ray season (only the keyword line, "... to BDMV show: ").
  std::optional<Show> resolveShow(ScanRun& run, const std::string& showName, bool discLines = false);
  struct ShowLookUp {
    std::optional<MetadataSource::Show> metadata;
    bool pending = false;
  };
  ShowLookUp lookUpShow(const std::string& showName);
  void linkShowMetadata(std::int64_t showId, const MetadataSource::Show& metadata, bool discLines,
                        const std::string& shown);
  // A show marked for another look-up. Without a TMDB id: completed from the metadata found, or kept
  // as its name made it (when the services know nothing of it, or another stored show has its TMDB
  // id). With one (found before, or just now): its untitled episodes are named from their seasons'
  // lists; the mark stays while a list cannot be had for a passing reason.
  void retryShowLookUp(ScanRun& run, const Show& pending);
  // The episode list of one season, from this scan's cache or asked. `answered` is false when it
  // could not be had for a passing reason (the list is then empty and the season is not asked
  // again by this scan).
  struct SeasonList {
    std::vector<MetadataSource::SeasonEpisode> episodes;
    bool answered = true;
  };
  SeasonList fetchSeasonMetadata(ScanRun& run, const std::string& tmdbId, std::int64_t season,
                                 const std::string& showName);
  // Marks a show whose season list could not be had, so that a later scan names its episodes.
  void markSeasonsPending(ScanRun& run, const Show& show);
  // Names the show's untitled episodes from their seasons' lists; false when a list could not be
  // had for a passing reason (or the scan was cancelled), which keeps the show marked.
  bool nameUntitledEpisodes(ScanRun& run, std::int64_t showId, const std::string& tmdbId,
                            const std::string& showName);

  const AppLogger logger_{"LibraryScanner"};
  const Dependencies dependencies_;
  const Options options_;

  mutable std::mutex controlMutex_;
  std::shared_ptr<ScanRun> activeRun_;  // guarded by controlMutex_; the scan that has not been cancelled
  std::thread worker_;                  // guarded by controlMutex_; the latest scan's thread
  std::shared_future<void> latestEnded_;  // guarded by controlMutex_; ready when the latest scan has ended
  std::weak_ptr<const CleanupActivity> cleaner_;        // guarded by controlMutex_
  std::weak_ptr<const ValidationActivity> validator_;  // guarded by controlMutex_

  std::recursive_mutex publishMutex_;
  mutable std::mutex stateMutex_;
  ScannerState state_;                                        // guarded by stateMutex_
  StateObservers<ScannerState> observers_;            // guarded by stateMutex_
};

}  // namespace marquelle
