#include "ui/LibraryViewModel.h"

namespace marquelle::ui {

void LibraryViewModel::applyValidatorState(const ValidatorState& state) {
  if (state == validatorState_) return;
  // busy() also asks the validator whether a run exists, which turns true before its first state
  // arrives here and false only after its progress went: the start buttons are told whenever the
  // progress comes or goes and whenever a run starts or lets go of the validator.
  const bool busyChanged = state.validationProgress.has_value() != validatorState_.validationProgress.has_value() ||
                           state.running != validatorState_.running;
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

void LibraryViewModel::cancelValidation() {
  if (validator_) validator_->cancelValidation();
}

void LibraryViewModel::clearValidationHistory() {
  if (validator_) validator_->clearValidationHistory();
}

}  // namespace marquelle::ui
