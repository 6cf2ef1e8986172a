/*
 * Drives the metadata provider screen: the list, the delete question and the sheet where a
 * provider is added or edited. validateAndSave either saves at once, raises an alert, or starts a
 * check on a separate thread whose result returns through the poster to applyResult, which saves
 * on success. sheetGeneration_ links a result to the sheet that asked for it, so closing or
 * reopening the sheet makes older results void. providers_ is a copy of the manager's list,
 * refreshed by reload after own changes and when the manager reports one.
 */
#include "ui/ProvidersViewModel.h"

#include <thread>

#include <QDesktopServices>
#include <QUrl>

#include "platform/Random.h"
#include "platform/Text.h"
#include "providers/ProviderManager.h"

namespace marquelle::ui {

namespace {

// Holds pointers to string literals, which live as long as the program, so it can be copied and
// returned freely.
struct Kind {
  const char* displayName;
  const char* shortName;
  const char* iconName;  // a symbol of the bundled set
  const char* iconColor;
  bool requiresApiKey;
  const char* website;  // where a key is made, or the service's home page
};

// Has no default case, so a compiler that checks switches can point out a new type. LRCLib leaves
// through break to the final return, which also guarantees a result for any other value.
Kind kindOf(ProviderType type) {
  switch (type) {
    case ProviderType::tmdb:
      return {"The Movie Database (TMDB)", "TMDB", "film", "#007aff", true,
              "https://www.themoviedb.org/settings/api"};
    case ProviderType::omdb:
      return {"Open Movie Database (OMDB)", "OMDB", "movieclapper", "#007aff", true, "https://www.omdbapi.com/apikey.aspx"};
    case ProviderType::musicbrainz:
      return {"MusicBrainz", "MusicBrainz", "music.note.list", "#af52de", false, "https://musicbrainz.org/"};
    case ProviderType::lastfm:
      return {"Last.fm", "Last.fm", "music.note", "#af52de", true,
              "https://www.last.fm/api/account/create"};
    case ProviderType::lrclib:
      break;
  }
  return {"LRCLib (Lyrics)", "LRCLib", "quote.bubble", "#34c759", false, "https://lrclib.net/"};
}

// An unknown name falls back to TMDB, so kindInfo and selectType always have a type to work with.
ProviderType typeFrom(const QString& raw) {
  return providerTypeFromRawValue(raw.toStdString()).value_or(ProviderType::tmdb);
}

}  // namespace

ProvidersViewModel::ProvidersViewModel(std::shared_ptr<ProviderManager> manager,
                                       std::shared_ptr<const CredentialValidator> validator, QObject* parent)
    : QObject(parent), manager_(std::move(manager)), validator_(std::move(validator)) {
  // Without a manager the list stays empty and nothing is observed.
  if (!manager_) return;
  providers_ = manager_->providers();
  auto poster = poster_;
  // The list passed in is ignored: reload reads the manager again on the GUI thread, so several
  // reports in a row all end at the newest state. The callback uses its own copy of the poster and
  // touches the model only inside the posted step.
  observation_ = manager_->observeProviders(
      [poster, this](const std::vector<ProviderConfiguration>&) { poster.post([this] { reload(); }); });
}

// Builds the validator from the manager's own client and endpoints. The manager is copied, not
// moved, because the validator argument reads it too and the order in which arguments are
// evaluated is not fixed.
ProvidersViewModel::ProvidersViewModel(std::shared_ptr<ProviderManager> manager, QObject* parent)
    : ProvidersViewModel(manager,
                         manager ? std::make_shared<CredentialValidator>(manager->httpClient(), manager->endpoints())
                                 : nullptr,
                         parent) {}

ProvidersViewModel::~ProvidersViewModel() {
  // Detached first, so a reload already posted does not reach a model that is being destroyed.
  poster_.detach();
  observation_.reset();
}

QVariantMap ProvidersViewModel::kindInfo(const QString& type) {
  const Kind kind = kindOf(typeFrom(type));
  return {{"displayName", kind.displayName}, {"shortName", kind.shortName}, {"iconName", kind.iconName},
          {"iconColor", kind.iconColor},     {"requiresApiKey", kind.requiresApiKey},
          {"website", kind.website}};
}

bool ProvidersViewModel::openWebsite() const {
  return QDesktopServices::openUrl(QUrl(QString::fromLatin1(kindOf(selectedType_).website)));
}

QString ProvidersViewModel::maskedApiKey(const QString& key) {
  return QString::fromStdString(credentialForm::maskedKey(key.toStdString()));
}

void ProvidersViewModel::reload() {
  auto providers = manager_->providers();
  // save and confirmDelete reload directly and the manager's report may ask again; the second pass
  // finds equal lists and emits nothing.
  if (providers == providers_) return;
  providers_ = std::move(providers);
  emit providersChanged();
}

// Keeps the order of providers_, not that of types. The key goes into a row only in its masked
// form.
QVariantList ProvidersViewModel::rows(std::initializer_list<ProviderType> types) const {
  QVariantList list;
  for (const auto& provider : providers_) {
    if (std::find(types.begin(), types.end(), provider.type) == types.end()) continue;
    const Kind kind = kindOf(provider.type);
    list.append(QVariantMap{{"id", QString::fromStdString(provider.id)},
                            {"type", QString::fromUtf8(rawValue(provider.type))},
                            {"displayName", kind.displayName},
                            {"iconName", kind.iconName},
                            {"iconColor", kind.iconColor},
                            {"requiresApiKey", kind.requiresApiKey},
                            {"keyText", kind.requiresApiKey ? QStringLiteral("API Key: ") +
                                                                  maskedApiKey(QString::fromStdString(provider.apiKey))
                                                            : QStringLiteral("No API key required")}});
  }
  return list;
}

// A key made only of whitespace counts as none.
bool ProvidersViewModel::hasTMDBKey() const {
  return std::any_of(providers_.begin(), providers_.end(), [](const ProviderConfiguration& provider) {
    return provider.type == ProviderType::tmdb && !text::trimWhitespace(provider.apiKey).empty();
  });
}

QString ProvidersViewModel::deleteMessage() const {
  if (!providerToDelete_) return {};
  return QStringLiteral("Are you sure you want to delete the ") + kindOf(providerToDelete_->type).shortName +
         QStringLiteral(" provider?");
}

void ProvidersViewModel::requestDelete(const QString& id) {
  for (const auto& provider : providers_) {
    if (provider.id == id.toStdString()) {
      // Stores a copy, so the question keeps its provider even if reload replaces the list while
      // it is open. An id that is not listed leaves everything as it was.
      providerToDelete_ = provider;
      emit deleteChanged();
      return;
    }
  }
}

void ProvidersViewModel::confirmDelete() {
  // Must come before cancelDelete, which clears the provider whose id is needed here. With nothing
  // pending, no provider is removed.
  if (providerToDelete_) manager_->removeProvider(providerToDelete_->id);
  cancelDelete();
  reload();
}

void ProvidersViewModel::cancelDelete() {
  if (!providerToDelete_) return;
  providerToDelete_.reset();
  emit deleteChanged();
}

// The shared way to open and to cancel the sheet. Editing starts on the key form with the stored
// type and key; creating starts on the choice of type, with TMDB preset and no key.
void ProvidersViewModel::resetSheet(bool open, std::optional<ProviderConfiguration> editing) {
  // Every presentation is a new sheet: a check of an earlier one no longer applies.
  ++sheetGeneration_;
  sheetOpen_ = open;
  editing_ = std::move(editing);
  selectedType_ = editing_ ? editing_->type : ProviderType::tmdb;
  apiKey_ = editing_ ? QString::fromStdString(editing_->apiKey) : QString();
  showingKeyForm_ = editing_.has_value();
  extractionError_.clear();
  // Frees the form only: a check thread still running goes on and counts in checksInFlight_ until
  // it finishes.
  isValidating_ = false;
  emit sheetChanged();
  // Signals only if there was an alert or leftover text to clear.
  if (showValidationAlert_ || !alertTitle_.isEmpty() || !alertMessage_.isEmpty()) {
    showValidationAlert_ = false;
    alertTitle_.clear();
    alertMessage_.clear();
    emit alertChanged();
  }
}

void ProvidersViewModel::openCreate() { resetSheet(true, std::nullopt); }

void ProvidersViewModel::openEdit(const QString& id) {
  for (const auto& provider : providers_) {
    if (provider.id == id.toStdString()) {
      // resetSheet receives its own copy, so later changes to providers_ do not alter the sheet.
      resetSheet(true, provider);
      return;
    }
  }
}

void ProvidersViewModel::cancelSheet() { resetSheet(false, std::nullopt); }

void ProvidersViewModel::selectType(const QString& type) {
  selectedType_ = typeFrom(type);
  showingKeyForm_ = true;
  emit sheetChanged();
}

void ProvidersViewModel::back() {
  showingKeyForm_ = false;
  apiKey_.clear();
  extractionError_.clear();
  emit sheetChanged();
}

void ProvidersViewModel::setApiKey(const QString& key) {
  if (key == apiKey_) return;
  apiKey_ = key;
  // The error described the previous text, so it goes as soon as the text changes.
  extractionError_.clear();
  emit sheetChanged();
}

// Kinds without a key can be saved at any time; the others need something besides spaces.
bool ProvidersViewModel::canSave() const {
  if (!kindOf(selectedType_).requiresApiKey) return true;
  return !text::trimSpaces(apiKey_.toStdString()).empty();
}

void ProvidersViewModel::setShowValidationAlert(bool show) {
  if (show == showValidationAlert_) return;
  showValidationAlert_ = show;
  emit alertChanged();
}

void ProvidersViewModel::raiseAlert(const QString& title, const QString& message) {
  alertTitle_ = title;
  alertMessage_ = message;
  showValidationAlert_ = true;
  // Emitted even if an alert is already up, since its title and message may be new.
  emit alertChanged();
}

void ProvidersViewModel::validateAndSave() {
  // Return reaches here too: never while a check runs or the form cannot be saved.
  if (!sheetOpen_ || !showingKeyForm() || isValidating_ || !canSave()) return;
  if (!extractionError_.isEmpty()) {
    extractionError_.clear();
    emit sheetChanged();
  }
  switch (selectedType_) {
    case ProviderType::tmdb: {
      const std::string token = credentialForm::normalizeTMDBToken(apiKey_.toStdString());
      // A v3 key is recognised by its form and refused here, before any request is sent.
      if (credentialForm::classifyTMDBCredential(token) == TMDBCredentialKind::v3APIKey) {
        raiseAlert(QStringLiteral("Wrong Credential Type"), credentialForm::kWrongCredentialTypeMessage);
        return;
      }
      startCheck(ProviderType::tmdb, token);
      return;
    }
    case ProviderType::omdb: {
      // No value means the input holds no key to extract, and the text is checked as typed. An
      // empty value is reported in the form. A key that is found replaces the field's text, so the
      // user sees what is checked and saved.
      if (const auto key = credentialForm::extractAPIKey(apiKey_.toStdString())) {
        if (key->empty()) {
          extractionError_ = QStringLiteral("URL contains an empty API key value");
          emit sheetChanged();
          return;
        }
        apiKey_ = QString::fromStdString(*key);
        emit sheetChanged();
      }
      startCheck(ProviderType::omdb, apiKey_.toStdString());
      return;
    }
    case ProviderType::musicbrainz:
      // Needs no key and is saved without a check. Editing keeps the provider's id; a new one gets
      // a fresh UUID.
      save(ProviderConfiguration{editing_ ? editing_->id : makeUuidString(), ProviderType::musicbrainz, {}});
      return;
    case ProviderType::lastfm:
      startCheck(ProviderType::lastfm, apiKey_.toStdString());
      return;
    case ProviderType::lrclib:
      // There is no credential to test, so the check only asks whether the service is available.
      startCheck(ProviderType::lrclib, {});
      return;
  }
}

void ProvidersViewModel::startCheck(ProviderType type, std::string credential) {
  // Counts threads from earlier sheets too, since closing a sheet does not stop its check. Testing
  // and raising the counter are separate steps, so the limit relies on calls coming from one
  // thread.
  if (checksInFlight_->load() >= kMaxChecksInFlight) {
    raiseAlert(QStringLiteral("Validation Failed"),
               QStringLiteral("Earlier checks are still waiting for their services. Try again in a moment."));
    return;
  }
  ++*checksInFlight_;
  isValidating_ = true;
  emit sheetChanged();
  // The thread owns what it uses; the poster drops the result once this model is gone.
  std::thread([validator = validator_, inFlight = checksInFlight_, poster = poster_, this,
               sheet = sheetGeneration_, type, credential = std::move(credential)] {
    CredentialCheckResult result;
    // Reported as a failed result instead of returning early, so applyResult still ends the
    // validating state and tells the user.
    if (!validator) {
      result = {false, "Failed to build validation URL"};
    } else if (type == ProviderType::tmdb) {
      result = validator->validateTMDBToken(credential);
    } else if (type == ProviderType::omdb) {
      result = validator->validateOMDBKey(credential);
    } else if (type == ProviderType::lastfm) {
      result = validator->validateLastFmKey(credential);
    } else {
      result = validator->checkLRCLibAvailability();
    }
    // Lowered before posting and through the thread's own copy of the pointer, so the place is
    // freed even when the model is gone and the result is dropped.
    --*inFlight;
    poster.post([this, sheet, type, credential, result] { applyResult(sheet, type, credential, result); });
  }).detach();
}

void ProvidersViewModel::applyResult(unsigned long long sheet, ProviderType type, const std::string& credential,
                                     const CredentialCheckResult& result) {
  // A sheet that closed (or was replaced) while its check ran saves nothing.
  if (sheet != sheetGeneration_ || !sheetOpen_) return;
  isValidating_ = false;
  emit sheetChanged();
  const QString message = QString::fromStdString(result.message);
  // A reachable LRCLib is saved without a message; the other types raise an alert for success and
  // failure alike.
  if (type == ProviderType::lrclib) {
    if (!result.valid) {
      raiseAlert(QStringLiteral("Validation Failed"), message);
      return;
    }
  } else {
    raiseAlert(result.valid ? QStringLiteral("Validation Successful") : QStringLiteral("Validation Failed"), message);
    if (!result.valid) return;
    if (type == ProviderType::tmdb) {
      // Shows the normalized token in place of what was typed.
      apiKey_ = QString::fromStdString(credential);
      emit sheetChanged();
    }
  }
  // Saves the credential that was checked, not the field's present text, which may have changed
  // while the check ran.
  save(ProviderConfiguration{editing_ ? editing_->id : makeUuidString(), type,
                             type == ProviderType::lrclib ? std::string() : credential});
}

// Replaces the provider when the sheet was opened for editing, otherwise adds one. It closes the
// sheet by hand because resetSheet would also clear the alert applyResult has just raised.
void ProvidersViewModel::save(ProviderConfiguration configuration) {
  if (editing_)
    manager_->replaceProvider(std::move(configuration));
  else
    manager_->addProvider(std::move(configuration));
  // The sheet closes on save; the result alert stays raised for the screen to show.
  ++sheetGeneration_;
  sheetOpen_ = false;
  isValidating_ = false;
  emit sheetChanged();
  // Updates the rows at once, without waiting for the manager's report.
  reload();
}

}  // namespace marquelle::ui
