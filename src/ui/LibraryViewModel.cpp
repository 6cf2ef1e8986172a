/*
 * Keeps a screen's copy of the library services' state and passes its commands back to them.
 * setMainModel() takes the services from the window's composition, subscribes to them and then
 * reads their present state. After that, observers post the read and apply methods to the GUI
 * thread, where the ones defined here compare with the stored value and signal only a difference.
 * Slow work runs as pool tasks that hold their own shared pointers and post results back, so the
 * view model's members are touched on the GUI thread alone.
 */
#include "ui/LibraryViewModel.h"

#include <QDir>
#include <QThreadPool>

#include <fmt/format.h>

#include "composition/ServerComposition.h"
#include "config/ExcludedDirectoriesManager.h"
#include "config/LocationsManager.h"
#include "config/PathResolution.h"
#include "photos/PhotosManager.h"
#include "platform/AppPaths.h"
#include "platform/UserDefaults.h"
#include "providers/ProviderManager.h"
#include "store/SQLiteDataStore.h"
#include "ui/MainWindowModel.h"

namespace marquelle::ui {

LibraryViewModel::LibraryViewModel(QObject* parent) : QObject(parent) {
  // Single shot because takeScannerStates() starts the timer again itself, and only when the
  // throttle asks for another visit.
  scanThrottleTimer_.setSingleShot(true);
  connect(&scanThrottleTimer_, &QTimer::timeout, this, [this] { takeScannerStates(); });
}

// Posted functions capture `this`, so the poster is detached in the destructor body, which runs
// before any member is destroyed.
LibraryViewModel::~LibraryViewModel() { poster_.detach(); }

void LibraryViewModel::setMainModel(QObject* model) {
  if (model == mainModel_) return;
  mainModel_ = model;
  // The old subscriptions go before the service pointers are replaced, so news from the former
  // services stops feeding this object.
  tokens_.clear();
  auto* window = qobject_cast<MainWindowModel*>(model);
  if (window != nullptr) {
    auto& composition = window->composition();
    locations_ = composition.locationsManager();
    exclusions_ = composition.excludedDirectoriesManager();
    providers_ = composition.providerManager();
    store_ = composition.dataStore();
    scanner_ = composition.libraryScanner();
    cleaner_ = composition.libraryCleaner();
    validator_ = composition.libraryValidator();
    photos_ = composition.photosManager();
  }
  // The observers hold a copy of the poster and use `this` only inside the function they post, so
  // a callback on another thread reads no member of the view model.
  const auto poster = poster_;
  if (locations_) {
    tokens_.push_back(locations_->observe([poster, validator = validator_, this] {
      poster.post([this] { readPrerequisites(); });
      // The results of a removed location's files leave the validation's counts and failures.
      if (validator) {
        // The task owns a share of the validator and does not use the view model, so it can finish
        // after the screen is gone.
        QThreadPool::globalInstance()->start([validator] { validator->forgetResultsOfFilesGone(); });
      }
    }));
  }
  if (providers_) {
    tokens_.push_back(providers_->observeProviders(
        [poster, this](const std::vector<ProviderConfiguration>&) { poster.post([this] { readPrerequisites(); }); }));
  }
  if (exclusions_) tokens_.push_back(exclusions_->observe([poster, this] { poster.post([this] { readExclusions(); }); }));
  if (photos_) tokens_.push_back(photos_->observe([poster, this] { poster.post([this] { readPhotos(); }); }));
  if (scanner_) {
    // A new scanner gets a new throttle, shared with its observer. States still held from an
    // earlier scanner are therefore not applied as this one's.
    scanThrottle_ = std::make_shared<ScanStateThrottle>();
    tokens_.push_back(scanner_->observe([poster, throttle = scanThrottle_, this](const ScannerState& state) {
      // push() tells whether the GUI thread has to be called. When it returns false the state is
      // left in the throttle and no event is posted.
      if (throttle->push(state)) poster.post([this] { takeScannerStates(); });
    }));
    // Read after subscribing, so a change between the two steps is not missed. A state that
    // arrives both ways does no harm, since applyScannerState() ignores an equal one.
    applyScannerState(scanner_->state());
  }
  if (cleaner_) {
    tokens_.push_back(cleaner_->observe([poster, this](const CleanerState& state) {
      poster.post([this, state] { applyCleanerState(state); });
    }));
    applyCleanerState(cleaner_->state());
  }
  if (validator_) {
    tokens_.push_back(validator_->observe([poster, this](const ValidatorState& state) {
      poster.post([this, state] { applyValidatorState(state); });
    }));
    applyValidatorState(validator_->state());
  }
  readPrerequisites();
  readExclusions();
  readPhotos();
  // Sent even if readPhotos() found nothing different and stayed silent.
  emit photosChanged();
  emit mainModelChanged();
}

namespace {

// Whether the server ever asks this kind of service: film and show details (TMDB, OMDB) and
// lyrics (LRCLib). Music services can be configured but are never asked: music is described by
// the files' own tags.
bool isConsultedByTheServer(ProviderType type) {
  switch (type) {
    case ProviderType::tmdb:
    case ProviderType::omdb:
    case ProviderType::lrclib:
      return true;
    case ProviderType::musicbrainz:
    case ProviderType::lastfm:
      return false;
  }
  // Reached only by a value without a case above; such a type counts as not consulted.
  return false;
}

}  // namespace

void LibraryViewModel::readPrerequisites() {
  const bool locations = locations_ && !locations_->locations().empty();
  // Only a service a scan or a client can make the server ask counts.
  bool providers = false;
  if (providers_) {
    for (const ProviderConfiguration& provider : providers_->providers()) {
      // Once true it stays true: lastfm followed by tmdb gives true, while lastfm and musicbrainz
      // alone give false.
      providers = providers || isConsultedByTheServer(provider.type);
    }
  }
  if (locations == hasLocations_ && providers == hasProviders_) return;
  hasLocations_ = locations;
  hasProviders_ = providers;
  emit prerequisitesChanged();
}

void LibraryViewModel::readExclusions() {
  QStringList list;
  if (exclusions_) {
    for (const auto& path : exclusions_->excludedDirectories()) list.append(QString::fromStdString(path));
  }
  // The comparison includes order, which matters because removeExclusion() is given a position in
  // this list.
  if (list == excluded_) return;
  excluded_ = std::move(list);
  emit excludedDirectoriesChanged();
}

// Called both by the posted observer news and by the timer. It applies the states that are due
// now, in the order the throttle returns them, and sets the timer for the rest.
void LibraryViewModel::takeScannerStates() {
  std::optional<ScanStateThrottle::Clock::duration> retryIn;
  for (const auto& state : scanThrottle_->take(ScanStateThrottle::Clock::now(), retryIn)) applyScannerState(state);
  if (retryIn) {
    // Rounded up so the timer does not fire before the state is due: 2.3 ms waits 3 ms. The
    // minimum of 1 keeps a zero wait from becoming an immediate timeout.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*retryIn);
    scanThrottleTimer_.start(std::max<int>(1, static_cast<int>(wait.count())));
  }
}

void LibraryViewModel::applyScannerState(const ScannerState& state) {
  if (state == scannerState_) return;
  // True only on the step into completion, so repeated completed states load the counts once. It
  // must be worked out before scannerState_ is overwritten below.
  const bool completedNow = state.currentProgress && state.currentProgress->isComplete &&
                            !(scannerState_.currentProgress && scannerState_.currentProgress->isComplete);
  scannerState_ = state;
  emit scanChanged();
  // The completed scan shows its counts at once, not after the completion pause.
  if (completedNow) loadLibraryStats();
}

QVariant LibraryViewModel::stats() const {
  if (!stats_) return {};
  return QVariantMap{{QStringLiteral("movieCount"), qint64(stats_->movieCount)},
                     {QStringLiteral("showCount"), qint64(stats_->showCount)},
                     {QStringLiteral("episodeCount"), qint64(stats_->episodeCount)},
                     {QStringLiteral("artistCount"), qint64(stats_->artistCount)},
                     {QStringLiteral("albumCount"), qint64(stats_->albumCount)},
                     {QStringLiteral("songCount"), qint64(stats_->songCount)}};
}

QString LibraryViewModel::discoveryScanPath() const {
  return QString::fromStdString(scannerState_.discoveryScanPath.value_or(std::string()));
}

QString LibraryViewModel::currentPath() const {
  return scannerState_.currentProgress ? QString::fromStdString(scannerState_.currentProgress->currentPath) : QString();
}

qint64 LibraryViewModel::filesScanned() const {
  return scannerState_.currentProgress ? scannerState_.currentProgress->filesScanned : 0;
}

qint64 LibraryViewModel::totalFiles() const {
  return scannerState_.currentProgress ? scannerState_.currentProgress->totalFiles : 0;
}

bool LibraryViewModel::scanComplete() const {
  return scannerState_.currentProgress && scannerState_.currentProgress->isComplete;
}

bool LibraryViewModel::busy() const {
  // Progress that is already complete still counts as busy until its service withdraws it. The
  // validator is also asked directly, which covers a run whose state shows no progress.
  return scannerState_.currentProgress.has_value() || scannerState_.discoveryScanPath.has_value() ||
         cleanerState_.cleanupProgress.has_value() || validatorState_.validationProgress.has_value() ||
         (validator_ && validator_->isValidationRunning());
}

void LibraryViewModel::applyStats(std::optional<LibraryStats> stats) {
  // Two empty values are equal, so repeated failures send one signal at most; a failure after a
  // success clears the counts.
  if (stats == stats_) return;
  stats_ = stats;
  emit statsChanged();
}

// Static, with the store and logger passed in, so a pool thread can call it without reading
// members.
std::optional<LibraryStats> LibraryViewModel::readLibraryStats(const std::shared_ptr<SQLiteDataStore>& store,
                                                              const AppLogger& logger) {
  if (!store) return std::nullopt;
  try {
    return store->read().getLibraryStats();
  } catch (const std::exception& error) {
    logger.warning(fmt::format("The library's counts are hidden until they can be read again: {}", error.what()));
    return std::nullopt;
  }
}

void LibraryViewModel::loadLibraryStats() {
  if (!store_) return;
  const auto poster = poster_;
  QThreadPool::globalInstance()->start([poster, store = store_, logger = logger_, this] {
    const std::optional<LibraryStats> stats = readLibraryStats(store, logger);
    poster.post([this, stats] { applyStats(stats); });
  });
}

void LibraryViewModel::startScan() {
  if (!scanner_) return;
  // A shared_future because the task's lambda keeps a const copy of it, and only shared_future can
  // be copied and has a const get().
  std::shared_future<void> done;
  try {
    done = scanner_->startScan();
  } catch (const std::exception& error) {
    // A refused start ends here: no task is queued and scanFinished() is not emitted.
    emit errorRaised(QString::fromStdString(error.what()));
    return;
  }
  const auto poster = poster_;
  QThreadPool::globalInstance()->start([poster, done, store = store_, logger = logger_, this] {
    std::optional<QString> failure;
    try {
      // Blocks this pool thread until the scan ends, and rethrows the exception if the scan
      // failed.
      done.get();
    } catch (const std::exception& error) {
      failure = QString::fromStdString(error.what());  // the scan stopped: the library cannot be saved
    }
    const std::optional<LibraryStats> stats = readLibraryStats(store, logger);
    // The counts are applied first, so a handler of errorRaised() or scanFinished() already sees
    // the new ones. They are read after a failed scan too.
    poster.post([this, stats, failure] {
      applyStats(stats);
      if (failure) emit errorRaised(*failure);
      emit scanFinished();
    });
  });
}

void LibraryViewModel::cancelScan() {
  // Only passes the request on; the task queued by startScan() notices the end and emits
  // scanFinished().
  if (scanner_) scanner_->cancelScan();
}

void LibraryViewModel::addExclusion(const QUrl& folder) {
  if (!exclusions_ || !folder.isLocalFile()) return;
  const std::string chosen = folder.toLocalFile().toStdString();
  const std::string standardized = paths::standardized(chosen);
  for (const auto& path : exclusions_->excludedDirectories()) {
    // Both sides are standardised for the comparison only; the manager receives the path as it was
    // chosen. excluded_ is not changed here but in readExclusions(), once the manager's observer
    // reports the change.
    if (paths::standardized(path) == standardized) {
      emit errorRaised(QStringLiteral("This directory is already excluded from scanning"));
      return;
    }
  }
  exclusions_->addExclusion(chosen);
}

void LibraryViewModel::removeExclusion(int index) {
  if (exclusions_) exclusions_->removeExclusion(index);
}

void LibraryViewModel::readPhotos() {
  const bool enabled = photos_ && photos_->isEnabled();
  // The cast needs PhotosAuthorizationStatus to be numbered like PhotosAccess, since the screen
  // gets the bare number.
  const int access = photos_ ? static_cast<int>(photos_->authorizationStatus()) : notDetermined;
  const QString folder = QString::fromStdString(
      (photos_ ? photos_->photoFolder() : AppPaths::homeDirectory() / "Pictures").string());
  if (enabled == photosEnabled_ && access == photosAccess_ && folder == photosFolder_) return;
  photosEnabled_ = enabled;
  photosAccess_ = access;
  photosFolder_ = folder;
  emit photosChanged();
}

void LibraryViewModel::setPhotosEnabled(bool enabled) {
  if (!photos_) {
    emit photosChanged();  // nothing to switch: the control goes back
    return;
  }
  try {
    photos_->setEnabled(enabled);
  } catch (const std::exception& error) {
    // No return here: readPhotos() below must run after a failure as well, so the switch shows
    // what the manager really holds.
    emit errorRaised(QString::fromStdString(error.what()));
  }
  readPhotos();
  if (!enabled) return;
  // Turning it on asks for access (a test of the folder, off the GUI thread); without it the
  // switch turns itself off again.
  QThreadPool::globalInstance()->start([photos = photos_, logger = logger_] {
    const PhotosAuthorizationStatus status = photos->requestAuthorization();
    // Limited access is enough to keep the switch on; notDetermined, restricted and denied all
    // turn it off.
    if (status != PhotosAuthorizationStatus::authorized && status != PhotosAuthorizationStatus::limited) {
      try {
        photos->setEnabled(false);
      } catch (const std::exception& error) {
        // The switch is off in memory: photos are not served until the next start, which reads the
        // setting that could not be written.
        logger.warning(fmt::format(
            "The photo library is off until the next start (its setting could not be saved): {}", error.what()));
      }
    }
  });
}

}  // namespace marquelle::ui
