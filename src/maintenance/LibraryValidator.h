#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "library/LibraryScanner.h"
#include "library/StateObservers.h"
#include "logging/AppLogger.h"
#include "maintenance/MaintenanceRun.h"
#include "maintenance/ValidationRecords.h"
#include "store/VirtualRootRenames.h"
#include "media/GStreamerTranscodingTypes.h"
#include "media/ProgressWait.h"

namespace marquelle {

class SQLiteDataStore;
class VirtualPathMapper;
struct MediaFile;
class GStreamerTranscodingSession;
class GStreamerBlurayTranscodingSession;

// Finds the library items that do not play: every video file and Blu-ray disc the library lists
// that has no recorded result yet is played through a real transcoding session (1920x1080 H.264
// at 2 Mbit/s, never entered in the playback session registry). An item passes once its video
// and its audio timestamps each span 10 s; it fails on the first stream error, after the time
// limit (30 s), or when it cannot be opened. Results persist in "validation-state.json", so an
// interrupted run resumes where it stopped; clearing the history makes the next run take all.
//
//   auto validator = std::make_shared<LibraryValidator>(LibraryValidator::Dependencies{store, mapper});
//   validator->setLibraryScanner(scanner);  validator->setLibraryCleaner(cleaner);
//   auto token = validator->observe([](const ValidatorState& state) { /* post to the GUI thread */ });
//
// Concurrency: `controlMutex_` guards the run bookkeeping (the running run, its thread, the
// session under validation, the weak links); `stateMutex_` guards the results and the published
// state; changes are published in order under `publishMutex_`, which is always taken before
// `controlMutex_` when both are held. Each run has a thread of its own
// and a generation number: a cancelled run never clears a newer run's task or progress. Targets
// are validated one at a time.
class LibraryValidator final : public ValidationActivity, public std::enable_shared_from_this<LibraryValidator> {
 public:
  struct Dependencies {
    std::shared_ptr<SQLiteDataStore> store;
    std::shared_ptr<VirtualPathMapper> virtualPathMapper;
  };

  struct Options {
    std::chrono::milliseconds completionPause{2000};
    // An item fails once its play has made no progress towards a verdict for this long (a slow
    // play on a busy machine is late, not broken), and in any case after
    // ProgressLimits::kCeilingStalls times it.
    std::chrono::milliseconds timeLimit{30000};
    double requiredSpanSeconds = 10.0;
    std::filesystem::path stateFile;  // empty: defaultValidationStateFile()
    // The clock the time limit is measured on; the steady clock when empty.
    ProgressLimits::Clock clock;
  };

  using Observer = StateObservers<ValidatorState>::Observer;
  using ObserverToken = std::shared_ptr<void>;
  // The session of the item under validation.
  using ActiveValidationSession =
      std::variant<std::shared_ptr<GStreamerTranscodingSession>, std::shared_ptr<GStreamerBlurayTranscodingSession>>;

  // Loads the state file.
  LibraryValidator(Dependencies dependencies, Options options);
  explicit LibraryValidator(Dependencies dependencies) : LibraryValidator(std::move(dependencies), Options{}) {}
  ~LibraryValidator() override;
  LibraryValidator(const LibraryValidator&) = delete;
  LibraryValidator& operator=(const LibraryValidator&) = delete;

  // Starts a run and returns at once; the future is ready when the run has ended. Refusals, in
  // this order, throw LibraryValidatorError: libraryScanInProgress, cleanupInProgress,
  // validationInProgress. Throws std::system_error, leaving the validator idle, when no thread
  // can be started.
  std::shared_future<void> startValidation();
  // Stops the run at once (its session is stopped in the background). Nothing is recorded for
  // the item under check, whatever its check reports after the stop.
  void cancelValidation();
  // Forgets every result and deletes the state file.
  void clearValidationHistory();

  ValidatorState state() const;
  std::optional<ValidationProgress> validationProgress() const { return state().validationProgress; }
  [[nodiscard]] ObserverToken observe(Observer observer);

  void setLibraryScanner(std::weak_ptr<const LibraryScanner> scanner);
  void setLibraryCleaner(std::weak_ptr<const CleanupActivity> cleaner);

  bool isValidationRunning() const override;

  // A location's new name: every recorded result whose file lies under a renamed root names it by
  // its new path (and an unresolved one is kept under it), and the state file is written again.
  void moveVirtualRoots(const VirtualRootRenames& renames);

  // Forgets the results of files the library no longer has (cleaned away) or that no current
  // location holds (left by a removed location), so the counts and failures shown are those of the
  // library's files. Reads the store and the file system: never on an I/O or GUI thread.
  void forgetResultsOfFilesGone();

  // ---- One item (LibraryValidator+Target.cpp); used by the run, public for tests ----
  // Returns when the target plays; throws ValidationRuntimeError (or the engine's start error)
  // when it does not, ValidationCancelled when `stop` is requested during the watch.
  void validateTarget(const ValidationTarget& target, std::stop_token stop);
  // The film's title, or "Show - S1E2: Episode", or "" (never throws).
  std::string mediaTitle(std::optional<std::int64_t> fileID);
  const std::filesystem::path& stateFile() const { return stateFile_; }

 private:
  void performValidation(MaintenanceRun& run);
  // The video files and discs of `files` that lie under current locations, by path; the others
  // (left by removed locations) are counted in `ofRemovedLocations`.
  std::vector<MediaFile> currentCandidates(std::vector<MediaFile> files, std::size_t& ofRemovedLocations) const;
  ValidationTarget targetFor(const MediaFile& file) const;
  // Forgets every result whose key is not in `keys`, and writes the state file when any went.
  void keepResultsOf(const std::set<std::string>& keys);
  void recordValidationResult(const ValidationTarget& target, bool success, const std::string& errorDescription);
  void waitForStreamValidation(const TranscodingStreams& streams, const std::string& sessionID, std::stop_token stop);
  void playAndJudge(ActiveValidationSession session, std::stop_token stop);
  // `foundNothing`: the run ends having found nothing to validate (published with the progress).
  void setProgress(std::uint64_t generation, std::optional<ValidationProgress> progress, bool foundNothing = false);
  // Writes the state file; a failure is logged (the results stay in memory).
  void persist(const ValidationState& snapshot);
  // Recomputes counts and failures from `results_` and publishes them.
  void refreshResultsFromState();
  void publish(const std::function<void(ValidatorState&)>& change);
  // Shows whether a run holds the validator, once a run's thread has let go of it.
  void publishRunning();
  ValidationProgress progressWith(std::string path, std::int64_t done, std::int64_t total, bool complete) const;

  const AppLogger logger_{"LibraryValidator"};
  const Dependencies dependencies_;
  const Options options_;
  const std::filesystem::path stateFile_;

  mutable std::mutex controlMutex_;
  std::shared_ptr<MaintenanceRun> activeRun_;  // guarded by controlMutex_
  std::thread worker_;                         // guarded by controlMutex_
  std::uint64_t generation_ = 0;               // guarded by controlMutex_
  std::optional<ActiveValidationSession> activeSession_;  // guarded by controlMutex_
  std::weak_ptr<const LibraryScanner> scanner_;    // guarded by controlMutex_
  std::weak_ptr<const CleanupActivity> cleaner_;  // guarded by controlMutex_

  std::recursive_mutex publishMutex_;
  mutable std::mutex stateMutex_;
  ValidationState results_;                         // guarded by stateMutex_
  ValidatorState state_;                            // guarded by stateMutex_
  StateObservers<ValidatorState> observers_;  // guarded by stateMutex_
};

}  // namespace marquelle
