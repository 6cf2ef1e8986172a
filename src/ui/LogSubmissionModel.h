#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QStringList>

#include "logging/AppLogger.h"
#include "logging/LogGatherer.h"
#include "ui/GuiThreadPoster.h"

namespace marquelle {
class UserDefaults;
}

namespace marquelle::ui {

// The log report panel of the About screen: the file-logging switch, gathering the lines of a
// recent period, the "Submit Log Report" sheet and the upload, with the two result alerts.
//
// Lives on the GUI thread, where every property changes. Gathering, compression and the upload
// run on a worker thread (one at a time: isSubmitting disables both Submit buttons and Cancel
// while one runs) and post their outcome back. The temporary files are deleted on every way out
// of the sheet.
class LogSubmissionModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QStringList durationLabels READ durationLabels CONSTANT)
  Q_PROPERTY(int selectedDuration READ selectedDuration WRITE setSelectedDuration NOTIFY selectedDurationChanged)
  Q_PROPERTY(bool isSubmitting READ isSubmitting NOTIFY isSubmittingChanged)
  Q_PROPERTY(bool showContextSheet READ showContextSheet NOTIFY showContextSheetChanged)
  Q_PROPERTY(bool showSuccessAlert READ showSuccessAlert WRITE setShowSuccessAlert NOTIFY showSuccessAlertChanged)
  Q_PROPERTY(bool showErrorAlert READ showErrorAlert WRITE setShowErrorAlert NOTIFY showErrorAlertChanged)
  Q_PROPERTY(QString referenceId READ referenceId NOTIFY referenceIdChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(QString issueDescription READ issueDescription WRITE setIssueDescription NOTIFY issueDescriptionChanged)
  Q_PROPERTY(int descriptionLength READ descriptionLength NOTIFY issueDescriptionChanged)
  Q_PROPERTY(QString savedName READ savedName WRITE setSavedName NOTIFY savedNameChanged)
  Q_PROPERTY(QString savedEmail READ savedEmail WRITE setSavedEmail NOTIFY savedEmailChanged)
  Q_PROPERTY(bool isLoggingEnabled READ isLoggingEnabled WRITE setLoggingEnabled NOTIFY isLoggingEnabledChanged)
  Q_PROPERTY(bool serviceConfigured READ serviceConfigured NOTIFY serviceConfiguredChanged)

 public:
  static constexpr const char* kNameKey = "logSubmissionName";
  static constexpr const char* kEmailKey = "logSubmissionEmail";
  static constexpr const char* kLoggingEnabledKey = "fileLoggingEnabled";
  static constexpr int kDescriptionLimit = 1000;
  // The stored contact name and e-mail keep at most this many characters each.
  static constexpr int kContactFieldLimit = 254;

  // The steps, replaceable for tests; each defaults to the logging subsystem's own.
  struct Options {
    std::shared_ptr<UserDefaults> defaults;  // none: the standard store
    std::function<std::filesystem::path(LogDuration)> gatherLogs;
    std::function<std::filesystem::path(const std::filesystem::path&)> compress;
    std::function<void(const std::filesystem::path&)> validateSize;
    std::function<std::string(const std::filesystem::path&, const std::string& name, const std::string& email,
                              const std::string& context)>
        submitLogs;
    std::function<bool()> isLoggingEnabled;
    // Whether a log submission service is set: the sheet says so as it opens when none is.
    std::function<bool()> isServiceConfigured;
    std::function<void(bool)> setLoggingEnabled;
  };

  explicit LogSubmissionModel(Options options = {}, QObject* parent = nullptr);
  ~LogSubmissionModel() override;

  QStringList durationLabels() const;
  int selectedDuration() const { return selectedDuration_; }
  void setSelectedDuration(int index);
  bool isSubmitting() const { return isSubmitting_; }
  bool showContextSheet() const { return showContextSheet_; }
  bool showSuccessAlert() const { return showSuccessAlert_; }
  void setShowSuccessAlert(bool show);
  bool showErrorAlert() const { return showErrorAlert_; }
  void setShowErrorAlert(bool show);
  QString referenceId() const { return referenceId_; }
  QString errorMessage() const { return errorMessage_; }
  QString issueDescription() const { return issueDescription_; }
  // Keeps the first 1000 user-perceived characters.
  void setIssueDescription(const QString& text);
  int descriptionLength() const;
  QString savedName() const;
  void setSavedName(const QString& name);
  QString savedEmail() const;
  void setSavedEmail(const QString& email);
  bool isLoggingEnabled() const { return isLoggingEnabled_; }
  // Read each time the sheet opens.
  bool serviceConfigured() const { return serviceConfigured_; }
  void setLoggingEnabled(bool enabled);
  std::optional<std::filesystem::path> gatheredLogFile() const { return gatheredLogFileURL_; }

  // The submit row's button: gather, then open the sheet (or show the failure).
  Q_INVOKABLE void startGathering();
  // The sheet's Submit: compress, check the size, upload; the sheet closes either way.
  Q_INVOKABLE void submitGatheredLogs();
  // The sheet's Cancel.
  Q_INVOKABLE void cancelSheet();
  // The sheet has gone: show the held result.
  Q_INVOKABLE void presentPendingResult();
  Q_INVOKABLE void copyReferenceId() const;
  // Waits for a running step (tests, shutdown).
  void waitForWork();

 signals:
  void selectedDurationChanged();
  void isSubmittingChanged();
  void showContextSheetChanged();
  void showSuccessAlertChanged();
  void showErrorAlertChanged();
  void referenceIdChanged();
  void errorMessageChanged();
  void issueDescriptionChanged();
  void savedNameChanged();
  void savedEmailChanged();
  void isLoggingEnabledChanged();
  void serviceConfiguredChanged();

 private:
  void setSubmitting(bool value);
  void setContextSheet(bool value);
  void setReferenceId(const QString& value);
  void setErrorMessage(const QString& value);
  void deleteTemporaryLogFiles(const std::optional<std::filesystem::path>& extra);
  void runInBackground(std::function<void()> work);
  void refreshLoggingEnabled();
  std::shared_ptr<UserDefaults> defaults() const;

  Options options_;
  AppLogger logger_{"LogSubmissionView"};
  GuiThreadPoster poster_{this};
  int selectedDuration_ = 2;  // "Last 1 hour"
  bool isSubmitting_ = false;
  bool showContextSheet_ = false;
  bool showSuccessAlert_ = false;
  bool showErrorAlert_ = false;
  bool serviceConfigured_ = true;
  QString referenceId_;
  QString errorMessage_;
  QString issueDescription_;
  std::optional<std::filesystem::path> gatheredLogFileURL_;
  std::optional<QString> pendingSuccessRefId_;
  std::optional<QString> pendingErrorMessage_;
  bool isLoggingEnabled_ = false;
  std::shared_ptr<void> defaultsObservation_;
  std::thread worker_;
};

}  // namespace marquelle::ui
