/*
 * Controls the life of a cleanup scan and publishes its state, and holds the path rules that sort
 * records. A start checks for competing work and registers the run under controlMutex_; the run
 * then reports through setProgressIfCurrent(), which drops reports from a run that has been
 * replaced. State changes go through publish(), which hands observers a snapshot. Where
 * publishMutex_ is needed together with controlMutex_ or stateMutex_, it is taken first; keep that
 * order, or two threads can block each other.
 */
#include "maintenance/LibraryCleaner.h"

#include <dirent.h>
#include <unistd.h>

#include <fmt/format.h>

#include "config/PathResolution.h"
#include "library/MediaClassification.h"
#include "media/BDMVPath.h"
#include "platform/MediaExtensions.h"
#include "platform/Text.h"

namespace marquelle {

std::vector<std::string> CleanupScanResult::preview(const std::vector<CleanupTitle>& titles) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < titles.size() && i < 4; ++i) names.push_back(titles[i].title);
  return names;
}

LibraryCleaner::LibraryCleaner(Dependencies dependencies, Options options)
    : dependencies_(std::move(dependencies)), options_(std::move(options)) {}

// The scheduler goes first, because it could otherwise start another scan after the running one
// was stopped.
LibraryCleaner::~LibraryCleaner() {
  stopScheduler();
  stopMaintenanceRun(worker_, activeRun_, controlMutex_);
}

// Holds the library-wide start mutex across the checks and the start, so that jobs which take the
// same mutex cannot start in between.
std::shared_future<void> LibraryCleaner::startCleanupScan() {
  std::lock_guard gate(libraryWorkStartMutex());
  return startCleanupScan(gate);
}

std::shared_future<void> LibraryCleaner::startCleanupScan(const std::lock_guard<std::mutex>& /*gate*/) {
  std::unique_lock lock(controlMutex_);
  // The links are weak: a scanner or validator that no longer exists simply counts as idle.
  if (const auto scanner = scanner_.lock(); scanner && scanner->isScanActive()) {
    throw LibraryCleanerError(LibraryCleanerErrorCode::libraryScanInProgress, "");
  }
  if (const auto validator = validator_.lock(); validator && validator->isValidationRunning()) {
    throw LibraryCleanerError(LibraryCleanerErrorCode::validationInProgress, "");
  }
  // A cancelled run has already left activeRun_, so it does not cause a refusal even if its thread
  // is still finishing.
  if (activeRun_) throw LibraryCleanerError(LibraryCleanerErrorCode::cleanupInProgress, "");

  logger_.info("Starting cleanup scan...");
  // A cancelled scan may still be finishing its current record: the new one waits for it.
  return startMaintenanceRun(
      worker_, activeRun_, controlMutex_, ++generation_, [this](MaintenanceRun& run) { performCleanupScan(run); },
      [this](MaintenanceRun& run, const std::exception& e) {
        logger_.error(fmt::format("Cleanup scan failed: {}", e.what()));
        setProgressIfCurrent(run.generation, std::nullopt);
      });
}

void LibraryCleaner::cancelCleanupScan() {
  {
    std::lock_guard lock(controlMutex_);
    // Emptying activeRun_ before the progress is cleared makes the old run's later progress
    // reports fail isCurrentRun(), so they cannot bring the progress back. The lock ends before
    // publish(), which takes publishMutex_.
    if (activeRun_) {
      activeRun_->stop.request_stop();
      activeRun_.reset();
    }
  }
  publish([](CleanerState& state) { state.cleanupProgress.reset(); });
  logger_.info("Cleanup scan cancelled");
}

bool LibraryCleaner::isCurrentRun(std::uint64_t generation) const {
  std::lock_guard lock(controlMutex_);
  return activeRun_ && activeRun_->generation == generation;
}

// Showing progress needs the run to be current; clearing it is also allowed when no run is active.
// If run 3 was cancelled and run 4 has started, both kinds of report from run 3 are dropped; with
// no run 4, its clearing still goes through.
void LibraryCleaner::setProgressIfCurrent(std::uint64_t generation, std::optional<CleanupProgress> progress) {
  // Held over check and publication, so a cancellation's clearing cannot fall between them and be
  // overwritten by old progress. publish() locks the same mutex again, which is why it is
  // recursive.
  std::lock_guard order(publishMutex_);
  // A run that was cancelled (or replaced) leaves the shown progress to whoever runs now.
  if (progress && !isCurrentRun(generation)) return;
  if (!progress) {
    std::lock_guard lock(controlMutex_);
    if (activeRun_ && activeRun_->generation != generation) return;
  }
  publish([&](CleanerState& state) { state.cleanupProgress = std::move(progress); });
}

CleanerState LibraryCleaner::state() const {
  std::lock_guard lock(stateMutex_);
  return state_;
}

bool LibraryCleaner::isCleanupInProgress() const {
  {
    std::lock_guard lock(controlMutex_);
    if (activeRun_) return true;
  }
  return state().cleanupProgress.has_value();
}

LibraryCleaner::ObserverToken LibraryCleaner::observe(Observer observer) {
  std::lock_guard lock(stateMutex_);
  return observers_.add(std::move(observer));
}

// Observers run outside stateMutex_, so they may call state(), but inside publishMutex_, so
// snapshots arrive in order and a slow observer delays the next change. The shared pointers in
// `live` keep each observer alive during its call.
void LibraryCleaner::publish(const std::function<void(CleanerState&)>& change) {
  std::lock_guard order(publishMutex_);
  CleanerState snapshot;
  std::vector<std::shared_ptr<Observer>> live;
  {
    std::lock_guard lock(stateMutex_);
    change(state_);
    snapshot = state_;
    live = observers_.live();
  }
  for (const auto& observer : live) (*observer)(snapshot);
}

void LibraryCleaner::setLibraryScanner(std::weak_ptr<const LibraryScanner> scanner) {
  std::lock_guard lock(controlMutex_);
  scanner_ = std::move(scanner);
}

void LibraryCleaner::setLibraryValidator(std::weak_ptr<const ValidationActivity> validator) {
  std::lock_guard lock(controlMutex_);
  validator_ = std::move(validator);
}

bool LibraryCleaner::isLocationAccessible(const std::string& locationPath) {
  // Read permission is needed to list the folder and execute permission to reach its entries. A
  // plain file that passes this test still fails at opendir.
  bool usable = ::access(locationPath.c_str(), R_OK | X_OK) == 0;
  if (usable) {
    // An empty folder is what an unmounted volume leaves behind.
    DIR* folder = ::opendir(locationPath.c_str());
    usable = false;
    if (folder != nullptr) {
      while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
          usable = true;
          break;
        }
      }
      ::closedir(folder);
    }
  }
  if (!usable) {
    AppLogger("LibraryCleaner").warning("Location is not accessible: " + text::escapeControlCharacters(locationPath));
  }
  return usable;
}

std::optional<std::string> LibraryCleaner::extractVirtualRoot(std::string_view virtualPath) {
  std::string path(virtualPath);
  if (const auto info = parseBDMVPath(virtualPath)) path = info->cleanPath;
  // Empty pieces are skipped, so a leading separator does not hide the root: /Films/a.mkv still
  // gives Films.
  for (const auto& piece : paths::components(path)) {
    if (!piece.empty()) return piece;
  }
  AppLogger("LibraryCleaner")
      .warning("Invalid virtual path (no components): " + text::escapeControlCharacters(virtualPath));
  return std::nullopt;
}

bool LibraryCleaner::isImageRecord(std::string_view virtualPath) {
  const auto info = parseBDMVPath(virtualPath);
  const std::string path = info ? info->cleanPath : std::string(virtualPath);
  // A disc path gets no extension, so a dot in the disc folder's name cannot make it look like an
  // image file.
  const std::string extension = info ? std::string() : pathExtension(path);
  if (!extension.empty()) {
    if (isImageFileExtension(extension)) return true;
    if (isVideoFileExtension(extension) || isAudioFileExtension(extension)) return false;
  }
  if (info) return false;  // a disc folder is video
  // Folder names below the location root: the first component is the location's own name.
  const auto pieces = paths::components(path);
  // The last component is the file's own name and is left out too: of four components, only those
  // at index 1 and 2 are tested.
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    if (isPhotoDirectoryName(pieces[i])) return true;
  }
  return false;
}

}  // namespace marquelle
