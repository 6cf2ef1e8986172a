/*
 * Gathers log lines into a temporary file, sends them to a submission service and holds the
 * outcome until it can be shown. startGathering() leaves the file in gatheredLogFileURL_ and opens
 * the sheet; submitGatheredLogs() works on that file and parks a reference id or an error text;
 * presentPendingResult() turns the parked value into an alert. Worker threads run on copies and
 * queue a lambda back to the model's thread, where the members change. isSubmitting_ keeps the two
 * steps from overlapping, and both share one worker_ thread.
 */
#include "ui/LogSubmissionModel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>

#include "logging/FileLogWriter.h"
#include "logging/LogCompressor.h"
#include "logging/LogSubmissionAPIClient.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"

namespace marquelle::ui {

namespace fs = std::filesystem;

LogSubmissionModel::LogSubmissionModel(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  // Each step left empty gets its default here, so the rest of the class can call them without a
  // test; calling an empty std::function would throw std::bad_function_call. The defaults store is
  // not filled in: defaults() resolves it on each use.
  if (!options_.gatherLogs) options_.gatherLogs = [](LogDuration duration) { return LogGatherer().gatherLogs(duration); };
  if (!options_.compress) options_.compress = [](const fs::path& file) { return LogCompressor().compress(file); };
  if (!options_.validateSize) options_.validateSize = [](const fs::path& file) { LogCompressor().validateSize(file); };
  if (!options_.submitLogs) {
    options_.submitLogs = [](const fs::path& file, const std::string& name, const std::string& email,
                             const std::string& context) {
      return LogSubmissionAPIClient().submitLogs(file, name, email, context);
    };
  }
  if (!options_.isServiceConfigured) {
    options_.isServiceConfigured = [] { return LogSubmissionAPIClient().isConfigured(); };
  }
  if (!options_.isLoggingEnabled) options_.isLoggingEnabled = [] { return FileLogWriter::shared().isEnabled(); };
  if (!options_.setLoggingEnabled) {
    options_.setLoggingEnabled = [](bool enabled) { FileLogWriter::shared().setEnabled(enabled); };
  }
  // Assigned directly, without a signal, since nothing can be connected to the model while it is
  // being constructed.
  isLoggingEnabled_ = options_.isLoggingEnabled();
  // The switch follows the stored flag, also when the writer turns itself off after a day.
  defaultsObservation_ = defaults()->observe([this, poster = poster_](const std::string& key) {
    // The observer gets every key the store reports and reacts to this one. It goes through the
    // poster instead of refreshing in place, because refreshLoggingEnabled() changes a property
    // and must run on the GUI thread.
    if (key == kLoggingEnabledKey) poster.post([this] { refreshLoggingEnabled(); });
  });
}

LogSubmissionModel::~LogSubmissionModel() {
  // The order matters: the refresh posted by the observer captures this, so that route is shut
  // before anything else is torn down. The worker is joined next, as destroying a joinable
  // std::thread ends the process, and the gathered file goes last, when no step can still be
  // reading it.
  poster_.detach();
  defaultsObservation_.reset();
  waitForWork();
  deleteTemporaryLogFiles(std::nullopt);
}

std::shared_ptr<UserDefaults> LogSubmissionModel::defaults() const {
  return options_.defaults ? options_.defaults : UserDefaults::standard();
}

QStringList LogSubmissionModel::durationLabels() const {
  QStringList labels;
  // Labels follow the order of kAllLogDurations, so a label's position is the index that
  // setSelectedDuration() takes. The length is passed explicitly, so the conversion does not
  // depend on a terminating null.
  for (LogDuration duration : kAllLogDurations) labels.append(QString::fromUtf8(displayName(duration).data(),
                                                                                 static_cast<qsizetype>(displayName(duration).size())));
  return labels;
}

void LogSubmissionModel::setSelectedDuration(int index) {
  // Refusing an index outside the list is what lets startGathering() index kAllLogDurations
  // without a check of its own.
  if (index < 0 || index >= static_cast<int>(kAllLogDurations.size()) || index == selectedDuration_) return;
  selectedDuration_ = index;
  emit selectedDurationChanged();
}

void LogSubmissionModel::setSubmitting(bool value) {
  if (value == isSubmitting_) return;
  isSubmitting_ = value;
  emit isSubmittingChanged();
}

void LogSubmissionModel::setContextSheet(bool value) {
  if (value == showContextSheet_) return;
  showContextSheet_ = value;
  emit showContextSheetChanged();
}

void LogSubmissionModel::setShowSuccessAlert(bool show) {
  if (show == showSuccessAlert_) return;
  showSuccessAlert_ = show;
  emit showSuccessAlertChanged();
}

void LogSubmissionModel::setShowErrorAlert(bool show) {
  if (show == showErrorAlert_) return;
  showErrorAlert_ = show;
  emit showErrorAlertChanged();
}

void LogSubmissionModel::setReferenceId(const QString& value) {
  if (value == referenceId_) return;
  referenceId_ = value;
  emit referenceIdChanged();
}

void LogSubmissionModel::setErrorMessage(const QString& value) {
  if (value == errorMessage_) return;
  errorMessage_ = value;
  emit errorMessageChanged();
}

void LogSubmissionModel::setIssueDescription(const QString& text) {
  // The limit counts graphemes, not bytes or UTF-16 units, so the cut does not split a combined
  // character. With 1000 stored and one more typed at the end, the cut text equals the stored one;
  // the signal is still sent, so the editor drops the extra character.
  std::string value = text.toStdString();
  if (text::graphemeCount(value) > static_cast<std::size_t>(kDescriptionLimit)) value = text::graphemePrefix(value, kDescriptionLimit);
  const QString limited = QString::fromStdString(value);
  if (limited == issueDescription_) {
    // The editor may still hold the longer text: tell it the stored one.
    if (limited != text) emit issueDescriptionChanged();
    return;
  }
  issueDescription_ = limited;
  emit issueDescriptionChanged();
}

int LogSubmissionModel::descriptionLength() const {
  // Counted the same way as the cut in setIssueDescription(), so a counter in the sheet agrees
  // with the limit and stops at 1000.
  return static_cast<int>(text::graphemeCount(issueDescription_.toStdString()));
}

QString LogSubmissionModel::savedName() const {
  // Read from the store on each call, with no copy in the model; a key that was never stored reads
  // as an empty string.
  return QString::fromStdString(defaults()->stringValue(kNameKey).value_or(""));
}

namespace {

std::string limitedContact(const QString& text) {
  std::string value = text.toStdString();
  if (text::graphemeCount(value) > static_cast<std::size_t>(LogSubmissionModel::kContactFieldLimit)) {
    value = text::graphemePrefix(value, LogSubmissionModel::kContactFieldLimit);
  }
  return value;
}

}  // namespace

void LogSubmissionModel::setSavedName(const QString& name) {
  const std::string value = limitedContact(name);
  // Compared after the cut: 300 characters whose first 254 are already stored write nothing, but
  // still signal so that the field returns to the stored text. A failed write is logged and sends
  // no signal, as the stored value has not changed.
  if (QString::fromStdString(value) == savedName()) {
    if (value != name.toStdString()) emit savedNameChanged();
    return;
  }
  try {
    defaults()->set(kNameKey, value);
  } catch (const std::exception& e) {
    logger_.error(std::string("Failed to store the contact name: ") + e.what());
    return;
  }
  emit savedNameChanged();
}

QString LogSubmissionModel::savedEmail() const {
  return QString::fromStdString(defaults()->stringValue(kEmailKey).value_or(""));
}

void LogSubmissionModel::setSavedEmail(const QString& email) {
  const std::string value = limitedContact(email);
  // Same rules as the name: the cut value is compared, and an over-long entry that ends up equal
  // to the stored one only resets the field.
  if (QString::fromStdString(value) == savedEmail()) {
    if (value != email.toStdString()) emit savedEmailChanged();
    return;
  }
  try {
    defaults()->set(kEmailKey, value);
  } catch (const std::exception& e) {
    logger_.error(std::string("Failed to store the contact e-mail: ") + e.what());
    return;
  }
  emit savedEmailChanged();
}

void LogSubmissionModel::setLoggingEnabled(bool enabled) {
  if (enabled == isLoggingEnabled_) return;
  options_.setLoggingEnabled(enabled);
  // The state is read back instead of assumed, so the property shows what the writer reports. If
  // the store observer also posts a refresh for this change, that one finds nothing new and sends
  // no second signal.
  refreshLoggingEnabled();
}

void LogSubmissionModel::refreshLoggingEnabled() {
  const bool enabled = options_.isLoggingEnabled();
  if (enabled == isLoggingEnabled_) return;
  isLoggingEnabled_ = enabled;
  emit isLoggingEnabledChanged();
}

void LogSubmissionModel::runInBackground(std::function<void()> work) {
  // Assigning to a std::thread that is still joinable ends the process, so the previous one is
  // joined first. The wait is short: both callers return while isSubmitting_ is set, and that flag
  // is cleared by a lambda which the previous worker queued as its last act.
  waitForWork();
  worker_ = std::thread(std::move(work));
}

void LogSubmissionModel::waitForWork() {
  if (worker_.joinable()) worker_.join();
}

void LogSubmissionModel::startGathering() {
  if (isSubmitting_ || showContextSheet_) return;
  setSubmitting(true);
  // Taken before the thread starts, so choosing another period while gathering runs does not
  // affect it.
  const LogDuration duration = kAllLogDurations[static_cast<std::size_t>(selectedDuration_)];
  QPointer<LogSubmissionModel> self(this);
  auto gather = options_.gatherLogs;
  runInBackground([this, self, gather, duration] {
    std::optional<fs::path> file;
    QString failure;
    try {
      file = gather(duration);
    } catch (const std::exception& e) {
      // An exception leaving a thread function would end the process, so it is carried back as
      // text. An empty file then marks the failure, even when the text itself is empty.
      failure = QString::fromUtf8(e.what());
    }
    // The model joins this thread before it goes, so it is still there for the post.
    QMetaObject::invokeMethod(
        this, [self, file, failure] {
          if (!self) return;
          self->setSubmitting(false);
          if (!file) {
            self->setErrorMessage(failure);
            self->setShowErrorAlert(true);
            return;
          }
          self->gatheredLogFileURL_ = file;
          // Each report starts with an empty description, while the name and e-mail come back from
          // the store.
          self->setIssueDescription(QString());
          // Said as the sheet opens, not after the form is filled in.
          if (const bool configured = self->options_.isServiceConfigured(); configured != self->serviceConfigured_) {
            self->serviceConfigured_ = configured;
            emit self->serviceConfiguredChanged();
          }
          self->setContextSheet(true);
        },
        Qt::QueuedConnection);
  });
}

void LogSubmissionModel::submitGatheredLogs() {
  // Without a gathered file there is nothing to send. Since the file is forgotten after each
  // attempt, a second one needs a new startGathering().
  if (!gatheredLogFileURL_ || isSubmitting_) return;
  setSubmitting(true);
  const fs::path gathered = *gatheredLogFileURL_;
  // The form is read here, on the GUI thread; the worker gets plain copies and does not touch the
  // model's members.
  const std::string name = savedName().toStdString();
  const std::string email = savedEmail().toStdString();
  const std::string context = issueDescription_.toStdString();
  QPointer<LogSubmissionModel> self(this);
  runInBackground([this, self, gathered, name, email, context, compress = options_.compress,
                   validate = options_.validateSize, submit = options_.submitLogs] {
    std::optional<fs::path> compressed;
    std::optional<QString> referenceId;
    QString failure;
    try {
      // Kept outside the try block so that a later failure still knows the file: if validate() or
      // submit() throws, compressed is set and gets deleted; if compress() throws, it stays empty
      // and only the gathered file goes. referenceId is set only when all three steps return.
      compressed = compress(gathered);
      validate(*compressed);
      referenceId = QString::fromStdString(submit(*compressed, name, email, context));
    } catch (const std::exception& e) {
      failure = QString::fromUtf8(e.what());
    }
    QMetaObject::invokeMethod(
        this, [self, compressed, referenceId, failure] {
          if (!self) return;
          self->setSubmitting(false);
          // The result is stored before the sheet closes, because setContextSheet(false) emits its
          // signal at once and a handler may call presentPendingResult() from there.
          if (referenceId) {
            self->pendingSuccessRefId_ = referenceId;
          } else {
            self->pendingErrorMessage_ = failure;
          }
          self->setContextSheet(false);
          self->deleteTemporaryLogFiles(compressed);
        },
        Qt::QueuedConnection);
  });
}

void LogSubmissionModel::cancelSheet() {
  // While an upload runs the worker is still reading the file, so the sheet and the file must
  // stay.
  if (isSubmitting_) return;
  setContextSheet(false);
  deleteTemporaryLogFiles(std::nullopt);
}

void LogSubmissionModel::presentPendingResult() {
  // Each result is shown once, as it is cleared here. With none held, as after a cancel, nothing
  // happens. The text is set before the alert opens, so the alert does not come up with the
  // previous one.
  if (pendingSuccessRefId_) {
    setReferenceId(*pendingSuccessRefId_);
    pendingSuccessRefId_.reset();
    setShowSuccessAlert(true);
  } else if (pendingErrorMessage_) {
    setErrorMessage(*pendingErrorMessage_);
    pendingErrorMessage_.reset();
    setShowErrorAlert(true);
  }
}

void LogSubmissionModel::deleteTemporaryLogFiles(const std::optional<fs::path>& extra) {
  // The error_code form of remove() reports failures without throwing, which matters because the
  // destructor calls this too. Clearing the path afterwards makes a repeated call harmless.
  std::error_code ignored;
  if (gatheredLogFileURL_) {
    fs::remove(*gatheredLogFileURL_, ignored);
    gatheredLogFileURL_.reset();
  }
  if (extra) fs::remove(*extra, ignored);
}

void LogSubmissionModel::copyReferenceId() const {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->clear();
    clipboard->setText(referenceId_);
  }
}

}  // namespace marquelle::ui
