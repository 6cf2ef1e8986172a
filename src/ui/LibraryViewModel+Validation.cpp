#include <algorithm>
#include <string_view>

#include "ui/LibraryText.h"
#include "ui/LibraryViewModel.h"

namespace marquelle::ui {

namespace {

// How the validator's progress reads while it lists the files of a run ("Preparing validation...",
// "Preparing validation queue..."); a file's path starts with "/".
constexpr std::string_view kPreparingProgress = "Preparing validation";

}  // namespace

void LibraryViewModel::applyValidatorState(const ValidatorState& state) {
  if (state == validatorState_) return;
  // busy() also asks the validator whether a run exists, which turns true before its first state
  // arrives here and false only after its progress went: the start buttons are told whenever the
  // progress comes or goes and whenever a run starts or lets go of the validator.
  const bool busyChanged = state.validationProgress.has_value() != validatorState_.validationProgress.has_value() ||
                           state.running != validatorState_.running;
  if (state.validationProgress) {
    if (!validatorState_.validationProgress) {
      validationRun_ = ValidationRun{state.successCount + state.failureCount, 0, false};
    }
    // Before the files are listed the progress counts the listing, not the files to validate; and
    // the results of files the library no longer has are forgotten then, before any is validated.
    if (state.validationProgress->currentPath.starts_with(kPreparingProgress)) {
      validationRun_.recordedBefore = state.successCount + state.failureCount;
    } else {
      validationRun_.files = state.validationProgress->totalFiles;
    }
  }
  validatorState_ = state;
  emit validationChanged();
  if (busyChanged) emit scanChanged();
}

QString LibraryViewModel::validationPath() const {
  const auto& progress = validatorState_.validationProgress;
  return progress ? QString::fromStdString(progress->currentPath) : QString();
}

qint64 LibraryViewModel::filesValidated() const {
  const auto& progress = validatorState_.validationProgress;
  return progress ? progress->filesValidated : 0;
}

qint64 LibraryViewModel::validationTotal() const {
  const auto& progress = validatorState_.validationProgress;
  return progress ? progress->totalFiles : 0;
}

qint64 LibraryViewModel::progressSuccessCount() const {
  const auto& progress = validatorState_.validationProgress;
  return progress ? progress->successCount : 0;
}

qint64 LibraryViewModel::progressFailureCount() const {
  const auto& progress = validatorState_.validationProgress;
  return progress ? progress->failureCount : 0;
}

QVariantList LibraryViewModel::validationFailures() const {
  QVariantList rows;
  for (const ValidationFailure& failure : validatorState_.failureResults) {
    rows.append(QVariantMap{{QStringLiteral("path"), QString::fromStdString(failure.path)},
                            {QStringLiteral("mediaTitle"), QString::fromStdString(failure.mediaTitle)},
                            {QStringLiteral("errorDescription"), QString::fromStdString(failure.errorDescription)},
                            {QStringLiteral("id"), QString::fromStdString(failure.id())}});
  }
  return rows;
}

void LibraryViewModel::startValidation() {
  if (!validator_) return;
  try {
    // The run reports through the validator's state; its end needs nothing from here.
    (void)validator_->startValidation();
  } catch (const std::exception& error) {
    emit errorRaised(QString::fromStdString(error.what()));
  }
}

QString LibraryViewModel::validationStoppedText() const {
  if (!validationRun_.stopped) return {};
  if (validationRun_.files == 0) {
    return QStringLiteral("Stopped before any file was validated. Resume validates the files without a result.");
  }
  // Results the stopped run recorded, also one that came in after Stop while its file was ending.
  const std::int64_t recorded = validatorState_.successCount + validatorState_.failureCount;
  const std::int64_t validated = std::clamp<std::int64_t>(recorded - validationRun_.recordedBefore, 0,
                                                          validationRun_.files);
  return marquelle::ui::validationStoppedText(validated, validationRun_.files);
}

void LibraryViewModel::cancelValidation() {
  if (!validator_) return;
  // A run in its last moment (every file done, the result shown briefly) has nothing left to stop.
  const auto& progress = validatorState_.validationProgress;
  if (progress && !progress->isComplete) {
    validationRun_.stopped = true;
    emit validationChanged();
  }
  validator_->cancelValidation();
}

void LibraryViewModel::clearValidationHistory() {
  if (!validator_) return;
  validationRun_.stopped = false;
  validator_->clearValidationHistory();
  emit validationChanged();
}

}  // namespace marquelle::ui
