#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QTimer>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "config/ObserverList.h"
#include "logging/AppLogger.h"
#include "library/LibraryScanner.h"
#include "maintenance/LibraryCleaner.h"
#include "maintenance/LibraryValidator.h"
#include "store/LibraryRecords.h"
#include "ui/GuiThreadPoster.h"
#include "ui/ScanStateThrottle.h"

namespace marquelle {
class ExcludedDirectoriesManager;
class LocationsManager;
class PhotosManager;
class ProviderManager;
class SQLiteDataStore;
class UserDefaults;
}  // namespace marquelle

namespace marquelle::ui {

// The Library screen's view of the library services: whether the library can be scanned at all
// (a location and a metadata provider), the counts of the overview, the scanner's progress, the
// excluded folders and the photo library switch. Buttons call straight into the services; a
// refusal reaches the screen as errorRaised(message), shown in its "Error" alert.
//
// Lives on the GUI thread. Service news is posted to it through GuiThreadPoster; the scanner's
// progress goes through a ScanStateThrottle, so a scan redraws the screen a few times a second
// rather than once per file. The statistics query and the wait for a scan run on the global
// thread pool, never on the GUI thread. The counts are reloaded as soon as a scan shows its
// completion, and again when it has ended.
class LibraryViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* mainModel READ mainModel WRITE setMainModel NOTIFY mainModelChanged)
  Q_PROPERTY(bool hasLocations READ hasLocations NOTIFY prerequisitesChanged)
  Q_PROPERTY(bool hasProviders READ hasProviders NOTIFY prerequisitesChanged)
  // Null until the first load succeeds and after a failed one; else the six counts by name.
  Q_PROPERTY(QVariant stats READ stats NOTIFY statsChanged)
  Q_PROPERTY(QString discoveryScanPath READ discoveryScanPath NOTIFY scanChanged)
  Q_PROPERTY(bool hasProgress READ hasProgress NOTIFY scanChanged)
  Q_PROPERTY(QString currentPath READ currentPath NOTIFY scanChanged)
  Q_PROPERTY(qint64 filesScanned READ filesScanned NOTIFY scanChanged)
  Q_PROPERTY(qint64 totalFiles READ totalFiles NOTIFY scanChanged)
  Q_PROPERTY(bool scanComplete READ scanComplete NOTIFY scanChanged)
  // The start buttons are disabled while any library work shows progress.
  Q_PROPERTY(bool busy READ busy NOTIFY scanChanged)
  Q_PROPERTY(QStringList excludedDirectories READ excludedDirectories NOTIFY excludedDirectoriesChanged)
  // The photo library's live state (the server's PhotosManager): the switch, access to the photo
  // folder (0 not asked yet, 2 denied, 3 granted: the numbering of the photo-access states) and
  // the folder served.
  Q_PROPERTY(bool photosEnabled READ photosEnabled WRITE setPhotosEnabled NOTIFY photosChanged)
  Q_PROPERTY(int photosAccess READ photosAccess NOTIFY photosChanged)
  Q_PROPERTY(QString photosFolder READ photosFolder NOTIFY photosChanged)
  // The clean-up: its progress, and the findings waiting for a decision (see cleanupResults()).
  Q_PROPERTY(bool cleanupAvailable READ cleanupAvailable NOTIFY mainModelChanged)
  Q_PROPERTY(bool hasCleanupProgress READ hasCleanupProgress NOTIFY cleanupChanged)
  Q_PROPERTY(QString cleanupPath READ cleanupPath NOTIFY cleanupChanged)
  Q_PROPERTY(qint64 cleanupChecked READ cleanupChecked NOTIFY cleanupChanged)
  Q_PROPERTY(qint64 cleanupTotal READ cleanupTotal NOTIFY cleanupChanged)
  Q_PROPERTY(bool cleanupComplete READ cleanupComplete NOTIFY cleanupChanged)
  Q_PROPERTY(QVariant cleanupResults READ cleanupResults NOTIFY cleanupChanged)
  // A confirmed deletion is running; the delete button waits for it.
  Q_PROPERTY(bool deletingRecords READ deletingRecords NOTIFY cleanupChanged)
  // The validation: the running run's progress (its counts include earlier runs' results), the
  // recorded totals, and the recorded failures ([{path, mediaTitle, errorDescription, id}], by path).
  Q_PROPERTY(bool validationAvailable READ validationAvailable NOTIFY mainModelChanged)
  Q_PROPERTY(bool hasValidationProgress READ hasValidationProgress NOTIFY validationChanged)
  Q_PROPERTY(QString validationPath READ validationPath NOTIFY validationChanged)
  Q_PROPERTY(qint64 filesValidated READ filesValidated NOTIFY validationChanged)
  Q_PROPERTY(qint64 validationTotal READ validationTotal NOTIFY validationChanged)
  Q_PROPERTY(qint64 progressSuccessCount READ progressSuccessCount NOTIFY validationChanged)
  Q_PROPERTY(qint64 progressFailureCount READ progressFailureCount NOTIFY validationChanged)
  Q_PROPERTY(bool hasValidationResults READ hasValidationResults NOTIFY validationChanged)
  Q_PROPERTY(qint64 validationSuccessCount READ validationSuccessCount NOTIFY validationChanged)
  Q_PROPERTY(qint64 validationFailureCount READ validationFailureCount NOTIFY validationChanged)
  Q_PROPERTY(QVariantList validationFailures READ validationFailures NOTIFY validationChanged)
  // The last run found nothing to validate (every video file already had a result, or none).
  Q_PROPERTY(bool validationFoundNothing READ validationFoundNothing NOTIFY validationChanged)
  // Set when the last run was stopped before its end: how far it got and what is left, e.g.
  // "Stopped: 30 of 36 validated, 6 left. Resume validates them."; empty otherwise.
  Q_PROPERTY(QString validationStoppedText READ validationStoppedText NOTIFY validationChanged)

 public:
  enum PhotosAccess { notDetermined = 0, restricted = 1, denied = 2, authorized = 3, limited = 4 };
  Q_ENUM(PhotosAccess)

  explicit LibraryViewModel(QObject* parent = nullptr);
  ~LibraryViewModel() override;

  QObject* mainModel() const { return mainModel_; }
  void setMainModel(QObject* model);

  bool hasLocations() const { return hasLocations_; }
  bool hasProviders() const { return hasProviders_; }
  QVariant stats() const;
  QString discoveryScanPath() const;
  bool hasProgress() const { return scannerState_.currentProgress.has_value(); }
  QString currentPath() const;
  qint64 filesScanned() const;
  qint64 totalFiles() const;
  bool scanComplete() const;
  bool busy() const;
  QStringList excludedDirectories() const { return excluded_; }
  bool photosEnabled() const { return photosEnabled_; }
  void setPhotosEnabled(bool enabled);
  int photosAccess() const { return photosAccess_; }
  QString photosFolder() const { return photosFolder_; }

  // Reloads the overview counts from the store, in the background.
  Q_INVOKABLE void loadLibraryStats();
  // Starts a scan; when it has ended (completed or cancelled) the counts are reloaded. A refusal,
  // and a scan that stopped because the library could not be saved, are reported through
  // errorRaised.
  Q_INVOKABLE void startScan();
  Q_INVOKABLE void cancelScan();
  // A folder the chooser handed back. One whose standardised path is already excluded is
  // reported through errorRaised and not added.
  Q_INVOKABLE void addExclusion(const QUrl& folder);
  Q_INVOKABLE void removeExclusion(int index);

  bool cleanupAvailable() const { return cleaner_ != nullptr; }
  bool hasCleanupProgress() const { return cleanerState_.cleanupProgress.has_value(); }
  QString cleanupPath() const;
  qint64 cleanupChecked() const;
  qint64 cleanupTotal() const;
  bool cleanupComplete() const;
  // The findings waiting for a decision, or undefined: {total (entries the delete button removes),
  // summary (the card's sentence), deleteQuestion (what the deletion's question says), files,
  // movies, shows, songs (linked to the files), songsWithoutFiles, moviesLeft, showsLeft, songsLeft
  // (what goes with the files), groups: [{title, description, records, summary, affected, titles,
  // more}]}.
  QVariant cleanupResults() const;
  bool deletingRecords() const { return deletingRecords_; }
  // A refusal is reported through errorRaised; the findings arrive through the cleaner's state.
  Q_INVOKABLE void startCleanupScan();
  Q_INVOKABLE void cancelCleanupScan();
  Q_INVOKABLE void dismissCleanupResults();
  // Deletes the pending findings' records in the background, once at a time; then the counts are
  // reloaded and cleanupCompleted reports how many records were actually removed.
  Q_INVOKABLE void deleteCleanupRecords();

  bool validationAvailable() const { return validator_ != nullptr; }
  bool hasValidationProgress() const { return validatorState_.validationProgress.has_value(); }
  QString validationPath() const;
  qint64 filesValidated() const;
  qint64 validationTotal() const;
  qint64 progressSuccessCount() const;
  qint64 progressFailureCount() const;
  bool hasValidationResults() const { return validatorState_.hasValidationResults; }
  qint64 validationSuccessCount() const { return validatorState_.successCount; }
  qint64 validationFailureCount() const { return validatorState_.failureCount; }
  bool validationFoundNothing() const { return validatorState_.lastRunFoundNothing; }
  QVariantList validationFailures() const;
  QString validationStoppedText() const;
  // A refusal is reported through errorRaised; the run reaches the screen through the validator's
  // state only.
  Q_INVOKABLE void startValidation();
  Q_INVOKABLE void cancelValidation();
  Q_INVOKABLE void clearValidationHistory();

 signals:
  void mainModelChanged();
  void prerequisitesChanged();
  void statsChanged();
  void scanChanged();
  void excludedDirectoriesChanged();
  void photosChanged();
  void errorRaised(const QString& message);
  void cleanupChanged();
  void cleanupCompleted(const QString& message);
  void validationChanged();
  // The counts were reloaded after a scan ended (tests wait for it).
  void scanFinished();

 private:
  void readPrerequisites();
  void readExclusions();
  void applyScannerState(const ScannerState& state);
  void takeScannerStates();
  void applyStats(std::optional<LibraryStats> stats);
  void readPhotos();
  void applyCleanerState(const CleanerState& state);
  void applyValidatorState(const ValidatorState& state);
  // The overview's counts, or none (said in the log: the overview is then hidden).
  static std::optional<LibraryStats> readLibraryStats(const std::shared_ptr<SQLiteDataStore>& store,
                                                      const AppLogger& logger);

  const AppLogger logger_{"LibraryViewModel"};
  GuiThreadPoster poster_{this};
  std::shared_ptr<ScanStateThrottle> scanThrottle_ = std::make_shared<ScanStateThrottle>();
  QTimer scanThrottleTimer_;
  QObject* mainModel_ = nullptr;
  std::shared_ptr<LocationsManager> locations_;
  std::shared_ptr<ExcludedDirectoriesManager> exclusions_;
  std::shared_ptr<ProviderManager> providers_;
  std::shared_ptr<SQLiteDataStore> store_;
  std::shared_ptr<LibraryScanner> scanner_;
  std::shared_ptr<LibraryCleaner> cleaner_;
  std::shared_ptr<LibraryValidator> validator_;
  std::shared_ptr<PhotosManager> photos_;
  std::vector<std::shared_ptr<void>> tokens_;
  bool hasLocations_ = false;
  bool hasProviders_ = false;
  std::optional<LibraryStats> stats_;
  ScannerState scannerState_;
  CleanerState cleanerState_;
  bool deletingRecords_ = false;
  ValidatorState validatorState_;
  // The run shown (or last shown): the results recorded before it started and the number of files
  // it set out to validate (known once it has listed them), and whether Stop ended it.
  struct ValidationRun {
    std::int64_t recordedBefore = 0;
    std::int64_t files = 0;
    bool stopped = false;
  } validationRun_;
  QStringList excluded_;
  bool photosEnabled_ = false;
  int photosAccess_ = notDetermined;
  QString photosFolder_;
};

}  // namespace marquelle::ui
