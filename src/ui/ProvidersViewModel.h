#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>

#include "providers/CredentialValidation.h"
#include "providers/ProviderTypes.h"
#include "ui/GuiThreadPoster.h"

namespace marquelle {
class ProviderManager;
}

namespace marquelle::ui {

// The model behind the Providers screen and its add-provider sheet: the configured providers by
// what they supply, the TMDB notice, deleting with confirmation, and the sheet's two steps (kind
// list, key form) with the credential checks.
//
// A check runs on a thread of its own (at most kMaxChecksInFlight at once) and its result is
// posted here. A result is applied only to the sheet it was started from: once that sheet has
// closed (cancel, save, or another sheet opened) the result is dropped and nothing is saved. The
// configuration saved is the one whose credential the service accepted, whatever was typed since.
//
// Lives on the GUI thread; the manager's changes are posted here; properties notify on change.
class ProvidersViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList movieProviders READ movieProviders NOTIFY providersChanged)
  Q_PROPERTY(QVariantList musicProviders READ musicProviders NOTIFY providersChanged)
  Q_PROPERTY(QVariantList lyricsProviders READ lyricsProviders NOTIFY providersChanged)
  Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY providersChanged)
  Q_PROPERTY(bool hasTMDBKey READ hasTMDBKey NOTIFY providersChanged)
  Q_PROPERTY(QString deleteMessage READ deleteMessage NOTIFY deleteChanged)
  Q_PROPERTY(bool confirmingDelete READ confirmingDelete NOTIFY deleteChanged)
  Q_PROPERTY(bool sheetOpen READ sheetOpen NOTIFY sheetChanged)
  Q_PROPERTY(bool editing READ editing NOTIFY sheetChanged)
  Q_PROPERTY(bool showingKeyForm READ showingKeyForm NOTIFY sheetChanged)
  Q_PROPERTY(QString selectedType READ selectedType NOTIFY sheetChanged)
  Q_PROPERTY(QString apiKey READ apiKey WRITE setApiKey NOTIFY sheetChanged)
  Q_PROPERTY(QString extractionError READ extractionError NOTIFY sheetChanged)
  Q_PROPERTY(bool isValidating READ isValidating NOTIFY sheetChanged)
  Q_PROPERTY(bool canSave READ canSave NOTIFY sheetChanged)
  Q_PROPERTY(bool showValidationAlert READ showValidationAlert WRITE setShowValidationAlert NOTIFY alertChanged)
  Q_PROPERTY(QString validationAlertTitle READ validationAlertTitle NOTIFY alertChanged)
  Q_PROPERTY(QString validationAlertMessage READ validationAlertMessage NOTIFY alertChanged)

 public:
  static constexpr int kMaxChecksInFlight = 4;

  ProvidersViewModel(std::shared_ptr<ProviderManager> manager, std::shared_ptr<const CredentialValidator> validator,
                     QObject* parent = nullptr);
  // Checks through the manager's HTTP client against the service addresses of its settings.
  explicit ProvidersViewModel(std::shared_ptr<ProviderManager> manager, QObject* parent = nullptr);
  ~ProvidersViewModel() override;

  // Presentation of a kind, by raw value.
  Q_INVOKABLE static QVariantMap kindInfo(const QString& type);
  Q_INVOKABLE static QString maskedApiKey(const QString& key);
  // Opens the selected kind's web page (where its key is made) in the desktop's browser.
  Q_INVOKABLE bool openWebsite() const;

  Q_INVOKABLE void requestDelete(const QString& id);
  Q_INVOKABLE void confirmDelete();
  Q_INVOKABLE void cancelDelete();

  Q_INVOKABLE void openCreate();
  Q_INVOKABLE void openEdit(const QString& id);
  Q_INVOKABLE void cancelSheet();
  Q_INVOKABLE void selectType(const QString& type);
  Q_INVOKABLE void back();
  Q_INVOKABLE void validateAndSave();

  QVariantList movieProviders() const { return rows({ProviderType::tmdb, ProviderType::omdb}); }
  QVariantList musicProviders() const { return rows({ProviderType::musicbrainz, ProviderType::lastfm}); }
  QVariantList lyricsProviders() const { return rows({ProviderType::lrclib}); }
  bool isEmpty() const { return providers_.empty(); }
  bool hasTMDBKey() const;
  QString deleteMessage() const;
  bool confirmingDelete() const { return providerToDelete_.has_value(); }
  bool sheetOpen() const { return sheetOpen_; }
  bool editing() const { return editing_.has_value(); }
  bool showingKeyForm() const { return editing_.has_value() || showingKeyForm_; }
  QString selectedType() const { return QString::fromUtf8(rawValue(selectedType_)); }
  QString apiKey() const { return apiKey_; }
  void setApiKey(const QString& key);
  QString extractionError() const { return extractionError_; }
  bool isValidating() const { return isValidating_; }
  bool canSave() const;
  bool showValidationAlert() const { return showValidationAlert_; }
  void setShowValidationAlert(bool show);
  QString validationAlertTitle() const { return alertTitle_; }
  QString validationAlertMessage() const { return alertMessage_; }

 signals:
  void providersChanged();
  void deleteChanged();
  void sheetChanged();
  void alertChanged();

 private:
  QVariantList rows(std::initializer_list<ProviderType> types) const;
  void reload();
  void resetSheet(bool open, std::optional<ProviderConfiguration> editing);
  void raiseAlert(const QString& title, const QString& message);
  void startCheck(ProviderType type, std::string credential);
  void applyResult(unsigned long long sheet, ProviderType type, const std::string& credential,
                   const CredentialCheckResult& result);
  void save(ProviderConfiguration configuration);

  std::shared_ptr<ProviderManager> manager_;
  std::shared_ptr<const CredentialValidator> validator_;
  std::vector<ProviderConfiguration> providers_;
  std::optional<ProviderConfiguration> providerToDelete_;
  bool sheetOpen_ = false;
  unsigned long long sheetGeneration_ = 0;  // a new one for every presentation
  std::optional<ProviderConfiguration> editing_;
  ProviderType selectedType_ = ProviderType::tmdb;
  QString apiKey_;
  bool showingKeyForm_ = false;
  QString extractionError_;
  bool isValidating_ = false;
  bool showValidationAlert_ = false;
  QString alertTitle_;
  QString alertMessage_;
  std::shared_ptr<std::atomic<int>> checksInFlight_ = std::make_shared<std::atomic<int>>(0);
  GuiThreadPoster poster_{this};
  std::shared_ptr<void> observation_;
};

}  // namespace marquelle::ui
