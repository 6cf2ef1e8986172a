#include "library/LibraryScanner.h"

#include <condition_variable>
#include <system_error>

#include <fmt/format.h>

#include "config/ExcludedDirectoriesManager.h"
#include "config/LocationsManager.h"
#include "platform/Text.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {

LibraryScanner::LibraryScanner(Dependencies dependencies, Options options)
    : dependencies_(std::move(dependencies)), options_(options) {}

LibraryScanner::~LibraryScanner() {
  std::thread worker;
  {
    std::lock_guard lock(controlMutex_);
    if (activeRun_) activeRun_->stop.request_stop();
    worker = std::move(worker_);
  }
  // The latest thread first waits for every earlier (cancelled) one, so joining it is enough.
  if (worker.joinable()) worker.join();
}

std::mutex& libraryWorkStartMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_future<void> LibraryScanner::startScan() {
  std::lock_guard gate(libraryWorkStartMutex());
  std::lock_guard lock(controlMutex_);
  if (const auto validator = validator_.lock(); validator && validator->isValidationRunning()) {
    throw LibraryScannerError(LibraryScannerErrorCode::validationInProgress, "");
  }
  if (const auto cleaner = cleaner_.lock(); cleaner && cleaner->isCleanupInProgress()) {
    throw LibraryScannerError(LibraryScannerErrorCode::cleanupInProgress, "");
  }
  if (activeRun_) throw LibraryScannerError(LibraryScannerErrorCode::scanInProgress, "");
  if (dependencies_.locationsManager->locations().empty()) {
    throw LibraryScannerError(LibraryScannerErrorCode::noLocationsConfigured, "");
  }
  logger_.info("Starting library scan...");

  auto run = std::make_shared<ScanRun>();
  // A cancelled scan may still be finishing its current item: the new one waits for it to end.
  // Held apart so that it goes back to worker_ if no thread can be started.
  auto previous = std::make_shared<std::thread>(std::move(worker_));
  try {
    worker_ = std::thread([this, run, previous] {
      if (previous->joinable()) previous->join();
      try {
        performScan(*run);
      } catch (const LibraryScannerError& failure) {
        // The library cannot be written: the scan stops and its waiter is told why.
        logger_.error(fmt::format("Library scan stopped: {}", failure.what()));
        run->failure = std::current_exception();
        clearProgress();
      } catch (const std::exception& failure) {
        logger_.error(fmt::format("Library scan failed: {}", failure.what()));
        clearProgress();
      } catch (...) {
        logger_.error("Library scan failed with an unknown error");
        clearProgress();
      }
      finishRun(run);
    });
  } catch (const std::system_error&) {
    worker_ = std::move(*previous);
    throw;
  }
  activeRun_ = run;
  latestEnded_ = run->endedFuture;
  return run->endedFuture;
}

void LibraryScanner::finishRun(const std::shared_ptr<ScanRun>& run) {
  {
    std::lock_guard lock(controlMutex_);
    if (activeRun_ == run) activeRun_.reset();
  }
  run->knownFilePaths.clear();
  run->seasonMetadataCache.clear();
  run->multiTitleFolders.clear();
  if (run->failure) {
    run->ended.set_exception(run->failure);
  } else {
    run->ended.set_value();
  }
}

void LibraryScanner::cancelScan() {
  {
    std::lock_guard lock(controlMutex_);
    if (activeRun_) {
      activeRun_->stop.request_stop();
      activeRun_.reset();
    }
  }
  clearProgress();
  logger_.info("Library scan cancelled");
}

void LibraryScanner::clearProgress() {
  publish([](ScannerState& state) {
    state.currentProgress.reset();
    state.discoveryScanPath.reset();
  }, true);
}

ScannerState LibraryScanner::state() const {
  std::lock_guard lock(stateMutex_);
  return state_;
}

bool LibraryScanner::isScanRunning() const {
  std::lock_guard lock(controlMutex_);
  // A scan waits for the one before it, so the latest one ends last.
  return activeRun_ != nullptr ||
         (latestEnded_.valid() && latestEnded_.wait_for(std::chrono::seconds(0)) != std::future_status::ready);
}

bool LibraryScanner::isScanActive() const {
  std::lock_guard lock(stateMutex_);
  return state_.currentProgress.has_value() || state_.discoveryScanPath.has_value();
}

LibraryScanner::ObserverToken LibraryScanner::observe(Observer observer) {
  std::lock_guard lock(stateMutex_);
  return observers_.add(std::move(observer));
}

void LibraryScanner::setLibraryCleaner(std::weak_ptr<const CleanupActivity> cleaner) {
  std::lock_guard lock(controlMutex_);
  cleaner_ = std::move(cleaner);
}

void LibraryScanner::setLibraryValidator(std::weak_ptr<const ValidationActivity> validator) {
  std::lock_guard lock(controlMutex_);
  validator_ = std::move(validator);
}

void LibraryScanner::publish(const std::function<void(ScannerState&)>& change, bool notifyAlways) {
  std::lock_guard order(publishMutex_);
  ScannerState snapshot;
  std::vector<std::shared_ptr<Observer>> live;
  {
    std::lock_guard lock(stateMutex_);
    const ScannerState before = state_;
    change(state_);
    if (!notifyAlways && before == state_) return;
    snapshot = state_;
    live = observers_.live();
  }
  for (const auto& observer : live) {
    try {
      (*observer)(snapshot);
    } catch (const std::exception& failure) {
      logger_.error(fmt::format("Scan state observer failed: {}", failure.what()));
    }
  }
}

void LibraryScanner::performScan(ScanRun& run) {
  // The list is taken once: later changes do not affect this scan.
  const std::vector<std::string> locations = dependencies_.locationsManager->locations();
  logger_.info(fmt::format("Beginning library scan of {} location(s)", locations.size()));

  // Discovery.
  DiscoveryRules rules;
  if (const auto excluded = dependencies_.excludedDirectoriesManager) {
    rules.isExcluded = [excluded](const std::string& path) { return excluded->isExcluded(path); };
  }
  std::vector<ScanItem> items;
  // Locations may lie inside one another: each file is walked by the location that lists it.
  const std::vector<LocationWalk> walks = planLocationWalks(locations);
  for (std::size_t index = 0; index < locations.size(); ++index) {
    const std::string& location = locations[index];
    if (run.cancelled()) {
      publish([](ScannerState& state) { state.discoveryScanPath.reset(); }, false);
      return;
    }
    if (walks[index].heldBy) {
      logger_.info(fmt::format("Not walking {}: it lies in {}, which lists its files",
                               text::escapeControlCharacters(location),
                               text::escapeControlCharacters(*walks[index].heldBy)));
      continue;
    }
    rules.listedElsewhere = walks[index].listedElsewhere;
    publish([&](ScannerState& state) { state.discoveryScanPath = location; }, false);
    for (auto& found : discoverMediaFiles(location, rules, logger_, run.stop.get_token())) {
      items.push_back(ScanItem{std::move(found), location});
    }
  }
  publish([](ScannerState& state) { state.discoveryScanPath.reset(); }, false);
  // A walk stops early when the scan is cancelled: its list is partial, so the scan ends here
  // rather than complete over it.
  if (run.cancelled()) return;
  logger_.info(fmt::format("Discovered {} media items", items.size()));
  run.multiTitleFolders = foldersNamingSeveralTitles(items);

  // Paths already indexed: a record with a duration that is linked to a title.
  try {
    run.knownFilePaths = dependencies_.store->read().getIndexedFilePaths();
  } catch (const std::exception&) {
    run.knownFilePaths.clear();  // the store logged it; every file is processed again
  }
  logger_.info(fmt::format("Pre-loaded {} known file path(s) from database", run.knownFilePaths.size()));

  // Items, one at a time and in order; the files they need probed are probed ahead, in parallel.
  std::optional<ProbeAhead> probing;
  if (dependencies_.probe) {
    std::vector<ProbeRequest> requests;
    requests.reserve(items.size());
    for (const auto& item : items) requests.push_back(plannedProbe(run, item));
    const std::size_t workers = options_.probeThreads > 0 ? options_.probeThreads : ProbeAhead::defaultWorkers();
    probing.emplace(*dependencies_.probe, std::move(requests), workers, 2 * workers, run.stop.get_token());
  }
  const auto total = static_cast<std::int64_t>(items.size());
  for (std::int64_t index = 0; index < total; ++index) {
    if (run.cancelled()) {
      publish([](ScannerState& state) { state.currentProgress.reset(); }, true);
      return;
    }
    const ScanItem& item = items[static_cast<std::size_t>(index)];
    publish([&](ScannerState& state) {
      state.currentProgress = ScanProgress{item.media.path, index + 1, total, false};
    }, true);
    try {
      if (item.media.kind == DiscoveredMedia::Kind::blurayDisc) {
        processBlurayDisc(run, item.media.path);
      } else {
        run.probed = probing ? probing->take(static_cast<std::size_t>(index)) : std::nullopt;
        processMediaFile(run, item);
        run.probed.reset();
      }
    } catch (const LibraryScannerError& failure) {
      if (failure.code() == LibraryScannerErrorCode::storeFailed) throw;
      logger_.error(fmt::format("Failed to process {}: {}", text::escapeControlCharacters(item.media.path),
                                failure.what()));
    } catch (const std::exception& failure) {
      // The item steps handle their own failures; this only keeps one item from ending the scan.
      logger_.error(
          fmt::format("Failed to process {}: {}", text::escapeControlCharacters(item.media.path), failure.what()));
    }
  }
  probing.reset();

  // Titles stored before their metadata was complete, then the title embeddings.
  if (!run.cancelled()) performMetadataBackfill(run);

  // Completion (also when cancellation arrived during the last item).
  publish([&](ScannerState& state) {
    state.currentProgress = ScanProgress{"", total, total, true};
    state.lastScanDate = timestampNow();
  }, true);
  logger_.info(fmt::format("Library scan completed. Processed {} items.", total));
  {
    std::mutex pauseMutex;
    std::condition_variable_any pause;
    std::unique_lock lock(pauseMutex);
    pause.wait_for(lock, run.stop.get_token(), options_.completionPause, [] { return false; });
  }
  publish([](ScannerState& state) { state.currentProgress.reset(); }, true);
}

}  // namespace marquelle
