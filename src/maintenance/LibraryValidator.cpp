/*
 * Checks the library's video files and discs that have no recorded result, one after another, and
 * keeps a pass or a failure for each in a state file. A run reads the store, drops results whose
 * files are gone, queues what has no result, then validates, records and reports item by item.
 * Changes go to `results_` first; refreshResultsFromState() derives the counts and failures from
 * it, and publish() hands observers a copy. A generation number lets setProgress() ignore a
 * superseded run. Locks nest in the order `publishMutex_`, `controlMutex_`, `stateMutex_`.
 */
#include "maintenance/LibraryValidator.h"

#include <algorithm>
#include <condition_variable>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "config/VirtualPathMapper.h"
#include "maintenance/CurrentRoots.h"
#include "media/GStreamerBlurayTranscodingSession.h"
#include "media/GStreamerTranscodingSession.h"
#include "platform/MediaExtensions.h"
#include "platform/Text.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {

LibraryValidator::LibraryValidator(Dependencies dependencies, Options options)
    : dependencies_(std::move(dependencies)),
      options_(std::move(options)),
      stateFile_(options_.stateFile.empty() ? defaultValidationStateFile() : options_.stateFile) {
  {
    // The inner block gives the lock back before the refresh below: publish() takes `stateMutex_`
    // itself, and that mutex is not recursive.
    std::lock_guard lock(stateMutex_);
    results_ = loadValidationState(stateFile_);
  }
  refreshResultsFromState();
}

// The run's thread works through `this`, so it has to be dealt with before the members it uses are
// destroyed.
LibraryValidator::~LibraryValidator() { stopMaintenanceRun(worker_, activeRun_, controlMutex_); }

std::shared_future<void> LibraryValidator::startValidation() {
  // The start publishes while it holds the bookkeeping, so it takes the locks in the order a
  // run's progress change does (publishing first): a cancelled run still ending its item would
  // otherwise block it for good.
  std::lock_guard gate(libraryWorkStartMutex());
  // Held from here to the end, so no other thread can publish between the checks and the start.
  // publish() takes it again on this thread, which is why it is recursive. Observers are called
  // below with `controlMutex_` held as well: they may call state(), but not isValidationRunning()
  // or anything else that takes `controlMutex_`.
  std::lock_guard order(publishMutex_);
  std::lock_guard lock(controlMutex_);
  // A scanner or cleaner that was never set, or no longer exists, locks to null and refuses
  // nothing.
  if (const auto scanner = scanner_.lock(); scanner && scanner->isScanActive()) {
    throw LibraryValidatorError(LibraryValidatorErrorCode::libraryScanInProgress, "");
  }
  if (const auto cleaner = cleaner_.lock(); cleaner && cleaner->isCleanupInProgress()) {
    throw LibraryValidatorError(LibraryValidatorErrorCode::cleanupInProgress, "");
  }
  // cancelValidation() empties `activeRun_` at once, so a new run may start while the thread of a
  // cancelled one is still finishing its item. The new generation number keeps the two apart.
  if (activeRun_) throw LibraryValidatorError(LibraryValidatorErrorCode::validationInProgress, "");

  // Results held in memory but never written are dropped: the file is the truth.
  {
    std::lock_guard stateLock(stateMutex_);
    results_ = loadValidationState(stateFile_);
  }
  refreshResultsFromState();
  // Published before the run's thread starts, so it always comes before the run's own progress.
  publish([&](ValidatorState& state) {
    state.validationProgress = ValidationProgress{"Preparing validation...", 0, 0, false, state.successCount,
                                                  state.failureCount};
    state.lastRunFoundNothing = false;
    state.running = true;
  });
  logger_.info("Starting library validation");
  try {
    return startMaintenanceRun(
        worker_, activeRun_, controlMutex_, ++generation_, [this](MaintenanceRun& run) { performValidation(run); },
        [this](MaintenanceRun& run, const std::exception& e) {
          logger_.error(fmt::format("Library validation failed unexpectedly: {}", e.what()));
          setProgress(run.generation, std::nullopt);
        },
        [this] { publishRunning(); });
  } catch (const std::system_error&) {
    // No thread for the run: the validator must not look busy for ever.
    publish([](ValidatorState& state) {
      state.validationProgress.reset();
      state.running = false;
    });
    throw;
  }
}

// Harmless without a run: the progress is cleared again and no session is stopped. The run's
// thread is not waited for; it notices the stop request at its next check.
void LibraryValidator::cancelValidation() {
  std::optional<ActiveValidationSession> session;
  {
    std::lock_guard lock(controlMutex_);
    if (activeRun_) {
      activeRun_->stop.request_stop();
      activeRun_.reset();
    }
    session = std::move(activeSession_);
    // A moved-from optional still counts as holding a value, so it is emptied explicitly.
    activeSession_.reset();
  }
  // Published only after `controlMutex_` is released: taking `publishMutex_` while holding it
  // would reverse the lock order and could deadlock with setProgress().
  publish([](ValidatorState& state) {
    state.validationProgress.reset();
    state.running = false;
  });
  if (session) {
    // Stopped in the background; the run's thread stops it again (a no-op) when it unwinds.
    std::visit([](const auto& running) { running->stop(); }, *session);
  }
  logger_.info("Library validation cancelled");
}

// Does not stop a run. One that is already working through its queue carries on and writes the
// file anew with its next result.
void LibraryValidator::clearValidationHistory() {
  {
    std::lock_guard lock(stateMutex_);
    results_.clear();
  }
  refreshResultsFromState();
  publish([](ValidatorState& state) { state.lastRunFoundNothing = false; });
  // The error code overload keeps a failed removal from throwing; a file that does not exist is
  // not even an error.
  std::error_code ignored;
  std::filesystem::remove(stateFile_, ignored);
  logger_.info("Validation history cleared");
}

ValidatorState LibraryValidator::state() const {
  std::lock_guard lock(stateMutex_);
  return state_;
}

// A shown progress counts as running too, even when no run is registered. The two mutexes are
// taken one after the other, never nested.
bool LibraryValidator::isValidationRunning() const {
  {
    std::lock_guard lock(controlMutex_);
    if (activeRun_) return true;
  }
  return state().validationProgress.has_value();
}

// The current state is not sent to a new observer; it hears of changes from the next publish on,
// and state() gives what holds now.
LibraryValidator::ObserverToken LibraryValidator::observe(Observer observer) {
  std::lock_guard lock(stateMutex_);
  return observers_.add(std::move(observer));
}

void LibraryValidator::setLibraryScanner(std::weak_ptr<const LibraryScanner> scanner) {
  std::lock_guard lock(controlMutex_);
  scanner_ = std::move(scanner);
}

void LibraryValidator::setLibraryCleaner(std::weak_ptr<const CleanupActivity> cleaner) {
  std::lock_guard lock(controlMutex_);
  cleaner_ = std::move(cleaner);
}

// Applies `change` under `stateMutex_`, so `change` must not call state() or take that mutex in
// any other way. Observers are called after it is released, which lets them read state(), but
// still under `publishMutex_`, so that two threads cannot deliver their snapshots in the wrong
// order.
void LibraryValidator::publish(const std::function<void(ValidatorState&)>& change) {
  std::lock_guard order(publishMutex_);
  ValidatorState snapshot;
  std::vector<std::shared_ptr<Observer>> live;
  {
    std::lock_guard lock(stateMutex_);
    change(state_);
    snapshot = state_;
    // The shared pointers keep these observers alive for the calls below, even if a token is
    // dropped meanwhile.
    live = observers_.live();
  }
  for (const auto& observer : live) (*observer)(snapshot);
}

// Looks at `activeRun_` instead of simply publishing false, because a newer run may already hold
// the validator. `publishMutex_` spans the look and the publish: otherwise startValidation() could
// publish true in between and be overwritten by a stale false.
void LibraryValidator::publishRunning() {
  std::lock_guard order(publishMutex_);
  bool running = false;
  {
    std::lock_guard lock(controlMutex_);
    running = activeRun_ != nullptr;
  }
  publish([&](ValidatorState& state) { state.running = running; });
}

// Publishes a run's progress, or clears it when `progress` is empty. Suppose run 3 was cancelled:
// with no run active, its progress is dropped but its clearing goes through; once run 4 is active,
// both are ignored, along with `foundNothing`.
void LibraryValidator::setProgress(std::uint64_t generation, std::optional<ValidationProgress> progress,
                                   bool foundNothing) {
  // Held across the check and the publish. A progress that passes the check just before
  // cancelValidation() drops the run is thus published before the cancel's clearing, not after it.
  std::lock_guard order(publishMutex_);
  {
    std::lock_guard lock(controlMutex_);
    const bool current = activeRun_ && activeRun_->generation == generation;
    // A cancelled run leaves the progress alone once a newer run shows its own.
    if (progress ? !current : (activeRun_ && !current)) return;
  }
  publish([&](ValidatorState& state) {
    state.validationProgress = std::move(progress);
    if (foundNothing) state.lastRunFoundNothing = true;
  });
}

// Copies the counts from the published state, so a result shows up here only after
// refreshResultsFromState() has run. Takes `stateMutex_` through state(); the caller must not hold
// it.
ValidationProgress LibraryValidator::progressWith(std::string path, std::int64_t done, std::int64_t total,
                                                  bool complete) const {
  const auto current = state();
  return ValidationProgress{std::move(path), done, total, complete, current.successCount, current.failureCount};
}

void LibraryValidator::moveVirtualRoots(const VirtualRootRenames& renames) {
  constexpr std::string_view kUnresolved = "unresolved:";
  ValidationState snapshot;
  std::size_t moved = 0;
  {
    std::lock_guard lock(stateMutex_);
    // Built as a new collection because keys may change and cannot be altered in place. Should two
    // keys become equal, the later entry wins.
    ValidationState next;
    for (auto& [key, entry] : results_) {
      std::string newKey = key;
      if (entry.virtualPath) {
        if (auto to = pathUnderRenamedRoot(*entry.virtualPath, renames)) {
          entry.virtualPath = std::move(*to);
          ++moved;
        }
      }
      // A result whose path did not resolve is kept by that path.
      if (key.starts_with(kUnresolved)) {
        // Only the part after the prefix is a path. If the root "Films" becomes "Movies", the key
        // "unresolved:Films/a.mkv" turns into "unresolved:Movies/a.mkv"; keys without the prefix
        // stay as they are.
        if (auto to = pathUnderRenamedRoot(std::string_view(key).substr(kUnresolved.size()), renames)) {
          newKey = std::string(kUnresolved) + *to;
        }
      }
      next.insert_or_assign(std::move(newKey), std::move(entry));
    }
    results_ = std::move(next);
    snapshot = results_;
  }
  if (moved == 0) return;
  persist(snapshot);
  logger_.info(fmt::format("Moved {} validation result(s) to a location's new name", moved));
  refreshResultsFromState();
}

// Takes a copy of the results so that the file is written without `stateMutex_` held. The error
// must not escape: performValidation() records a pass inside its try block, and a throw from here
// would end in the handler that records the item as failed.
void LibraryValidator::persist(const ValidationState& snapshot) {
  try {
    saveValidationState(stateFile_, snapshot);
  } catch (const std::exception& e) {
    // The results stay in memory for this run; the next run starts again from the file.
    logger_.error(fmt::format("Failed to persist validation state: {}", e.what()));
  }
}

void LibraryValidator::refreshResultsFromState() {
  publish([&](ValidatorState& state) {
    // Called with stateMutex_ held by publish(): results_ may be read here.
    std::vector<ValidationFailure> failures;
    std::int64_t passes = 0;
    for (const auto& [key, entry] : results_) {
      if (entry.success) {
        ++passes;
        continue;
      }
      // An entry without a virtual path is listed by its key, so that the failure still has
      // something to show.
      failures.push_back({entry.virtualPath && !entry.virtualPath->empty() ? *entry.virtualPath : key,
                          entry.mediaTitle, entry.errorDescription});
    }
    std::stable_sort(failures.begin(), failures.end(),
                     [](const ValidationFailure& a, const ValidationFailure& b) { return a.path < b.path; });
    state.hasValidationResults = !results_.empty();
    state.successCount = passes;
    // Read before the next line moves the list away.
    state.failureCount = static_cast<std::int64_t>(failures.size());
    state.failureResults = std::move(failures);
  });
}

// Stores the result, replacing an earlier one under the same key, and writes the file after each
// item, so an interruption loses at most the item in hand.
void LibraryValidator::recordValidationResult(const ValidationTarget& target, bool success,
                                              const std::string& errorDescription) {
  ValidationStateEntry entry;
  entry.success = success;
  entry.errorDescription = success ? "" : errorDescription;
  entry.mediaTitle = mediaTitle(target.fileID);
  entry.validatedAt = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  entry.virtualPath = target.virtualPath;
  ValidationState snapshot;
  {
    std::lock_guard lock(stateMutex_);
    results_[target.stateKey] = std::move(entry);
    snapshot = results_;
  }
  persist(snapshot);
  refreshResultsFromState();
}

std::vector<MediaFile> LibraryValidator::currentCandidates(std::vector<MediaFile> files,
                                                           std::size_t& ofRemovedLocations) const {
  const CurrentRoots roots(*dependencies_.virtualPathMapper);
  std::vector<MediaFile> candidates;
  ofRemovedLocations = 0;
  for (auto& file : files) {
    // Disc paths count whatever their extension; other files need a video extension. This comes
    // before the location check, so a subtitle file in a removed location is not counted as left
    // out.
    const std::string extension = pathExtension(file.path);
    if (!parseBDMVPath(file.path) && (extension.empty() || !isVideoFileExtension(extension))) continue;
    // Its location was removed: the file is not the library's to play any more, and the clean-up
    // offers to remove its record.
    if (!roots.holds(file.path)) {
      ++ofRemovedLocations;
      continue;
    }
    candidates.push_back(std::move(file));
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const MediaFile& a, const MediaFile& b) { return a.path < b.path; });
  return candidates;
}

// For a disc with the clean path "Films/Disc", "Films/Disc" is what gets resolved, while
// "Films/Disc#bdmv" is what is shown and recorded. Both the run and forgetResultsOfFilesGone()
// take their keys from here; keys built differently would make keepResultsOf() discard good
// results.
ValidationTarget LibraryValidator::targetFor(const MediaFile& file) const {
  ValidationTarget target;
  target.fileID = file.id;
  target.bdmvInfo = parseBDMVPath(file.path);
  const std::string toResolve = target.bdmvInfo ? target.bdmvInfo->cleanPath : file.path;
  target.virtualPath = target.bdmvInfo ? target.bdmvInfo->cleanPath + "#bdmv" : file.path;
  target.absolutePath = dependencies_.virtualPathMapper->virtualToAbsolute(toResolve);
  target.stateKey =
      ValidationTarget::makeStateKey(target.absolutePath, target.bdmvInfo.has_value(), target.virtualPath);
  return target;
}

// With results for A, B and C and the keys A, C and D, only B is forgotten. An empty set forgets
// everything, so callers must pass the complete set of keys.
void LibraryValidator::keepResultsOf(const std::set<std::string>& keys) {
  ValidationState snapshot;
  std::size_t forgotten = 0;
  {
    std::lock_guard lock(stateMutex_);
    forgotten = std::erase_if(results_, [&](const auto& result) { return !keys.contains(result.first); });
    snapshot = results_;
  }
  if (forgotten == 0) return;
  persist(snapshot);
  logger_.info(fmt::format("Forgot the validation results of {} file(s) the library no longer has", forgotten));
  refreshResultsFromState();
}

void LibraryValidator::forgetResultsOfFilesGone() {
  std::vector<MediaFile> files;
  try {
    files = dependencies_.store->read().getAllFiles();
  } catch (const std::exception& e) {
    logger_.warning(fmt::format("Validation results kept as they were (the library could not be read): {}",
                                e.what()));
    // Going on with an empty list would wipe every result.
    return;
  }
  std::size_t ofRemovedLocations = 0;
  std::set<std::string> keys;
  for (const auto& file : currentCandidates(std::move(files), ofRemovedLocations)) {
    keys.insert(targetFor(file).stateKey);
  }
  keepResultsOf(keys);
}

// Body of a run, on its own thread. Each way out clears the progress through setProgress(), which
// leaves a newer run's display alone.
void LibraryValidator::performValidation(MaintenanceRun& run) {
  const auto stop = run.stop.get_token();
  const auto escaped = [](std::string_view text) { return text::escapeControlCharacters(text); };
  std::vector<MediaFile> files;
  try {
    files = dependencies_.store->read().getAllFiles();
  } catch (const std::exception& e) {
    setProgress(run.generation, std::nullopt);
    logger_.error(fmt::format("Library validation failed unexpectedly: {}", e.what()));
    return;
  }
  std::size_t ofRemovedLocations = 0;
  const std::vector<MediaFile> candidates = currentCandidates(std::move(files), ofRemovedLocations);
  if (ofRemovedLocations > 0) {
    logger_.info(fmt::format("Left out {} video file(s) of removed locations: Clean Now removes them",
                             ofRemovedLocations));
  }
  const auto total = static_cast<std::int64_t>(candidates.size());
  setProgress(run.generation, progressWith("Preparing validation queue...", 0, total, false));

  std::vector<ValidationTarget> current;
  current.reserve(candidates.size());
  std::set<std::string> keys;
  for (std::int64_t i = 0; i < total; ++i) {
    if (stop.stop_requested()) {
      setProgress(run.generation, std::nullopt);
      return;
    }
    ValidationTarget target = targetFor(candidates[static_cast<std::size_t>(i)]);
    // Records that lead to the same key are validated once; the first in path order stands for
    // them.
    if (keys.insert(target.stateKey).second) current.push_back(std::move(target));
    // Limits how often observers are called: for 250 candidates the reports come at 1, 101, 201
    // and 250.
    if (i % 100 == 0 || i == total - 1) {
      setProgress(run.generation, progressWith("Preparing validation queue...", i + 1, total, false));
    }
  }
  // The counts the card shows are those of the files the library has now.
  keepResultsOf(keys);
  std::vector<ValidationTarget> targets;
  {
    std::lock_guard lock(stateMutex_);
    for (auto& target : current) {
      // A recorded failure keeps an item out of the queue just as a pass does; it is tried again
      // only once its result has been forgotten.
      if (!results_.contains(target.stateKey)) targets.push_back(std::move(target));
    }
  }
  if (targets.empty()) {
    logger_.info("No files require validation (all candidate files already validated)");
    setProgress(run.generation, std::nullopt, /*foundNothing=*/true);
    return;
  }

  const auto count = static_cast<std::int64_t>(targets.size());
  for (std::int64_t i = 0; i < count; ++i) {
    const auto& target = targets[static_cast<std::size_t>(i)];
    if (stop.stop_requested()) {
      setProgress(run.generation, std::nullopt);
      logger_.info("Validation stopped due to cancellation");
      return;
    }
    // Counts finished items: while the second of three plays, this shows 1 of 3, and the report
    // after its result shows 2 of 3. Only the last report is marked complete.
    setProgress(run.generation, progressWith(target.virtualPath, i, count, false));
    try {
      validateTarget(target, stop);
      recordValidationResult(target, true, "");
      logger_.info("Validation passed: " + escaped(target.virtualPath));
    } catch (const ValidationCancelled&) {
      setProgress(run.generation, std::nullopt);
      logger_.info("Validation cancelled while processing: " + escaped(target.virtualPath));
      return;
    } catch (const std::exception& e) {
      if (stop.stop_requested()) {
        // Cancelled while the item was being checked: its session may have been stopped under its
        // start, so the failure says nothing about the file, and the administrator may have moved
        // on (cleared the history, cleaned the library up). Nothing is recorded; the next run
        // takes the item again.
        setProgress(run.generation, std::nullopt);
        logger_.info("Validation cancelled while processing: " + escaped(target.virtualPath));
        return;
      }
      recordValidationResult(target, false, e.what());
      logger_.warning(fmt::format("Validation failed: {} ({})", escaped(target.virtualPath), escaped(e.what())));
    }
    setProgress(run.generation, progressWith(target.virtualPath, i + 1, count, i + 1 == count));
  }
  // The failures are those of all kept results, while `count` covers this run alone: two passes on
  // top of three older failures log 2 and 3.
  logger_.info(fmt::format("Library validation complete: validated {} file(s), failures: {}", count,
                           state().failureResults.size()));
  // Leaves the completed progress visible for a moment. Nothing notifies the condition and its
  // predicate is always false, so the wait ends when the pause is over or a stop is requested. The
  // mutex is there only because the wait needs a lock.
  std::mutex pauseMutex;
  std::condition_variable_any pause;
  std::unique_lock pauseLock(pauseMutex);
  pause.wait_for(pauseLock, stop, options_.completionPause, [] { return false; });
  setProgress(run.generation, std::nullopt);
}

}  // namespace marquelle
