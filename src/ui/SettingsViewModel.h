#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include "config/SettingsManager.h"
#include "ui/GuiThreadPoster.h"

namespace marquelle::ui {

// The model behind the Settings screen: the four port texts as typed (filtered to numerals and
// tested on every change, with the conflict messages kept in the settings manager), the listener
// switches (edited in the manager at once), the saves by group, the restart notice, and the
// server password.
//
// The password is only ever set or changed: the field starts empty, its text is handed to the
// manager (which keeps a verifier only) and emptied on save; the stored password is never read
// back, shown or logged. `passwordSet` says whether one is set, `passwordSavedText` when.
//
// Lives on the GUI thread. Manager changes are posted here; a property notifies only on change.
class SettingsViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString portText READ portText WRITE setPortText NOTIFY textsChanged)
  Q_PROPERTY(QString plainPortText READ plainPortText WRITE setPlainPortText NOTIFY textsChanged)
  Q_PROPERTY(QString hlsPortText READ hlsPortText WRITE setHlsPortText NOTIFY textsChanged)
  Q_PROPERTY(QString httpPollPortText READ httpPollPortText WRITE setHttpPollPortText NOTIFY textsChanged)
  Q_PROPERTY(bool plainWSEnabled READ plainWSEnabled WRITE setPlainWSEnabled NOTIFY managerChanged)
  Q_PROPERTY(bool hlsEnabled READ hlsEnabled WRITE setHlsEnabled NOTIFY managerChanged)
  Q_PROPERTY(bool httpPollEnabled READ httpPollEnabled WRITE setHttpPollEnabled NOTIFY managerChanged)
  Q_PROPERTY(QString portError READ portError NOTIFY managerChanged)
  Q_PROPERTY(QString plainPortError READ plainPortError NOTIFY managerChanged)
  Q_PROPERTY(QString hlsPortError READ hlsPortError NOTIFY managerChanged)
  Q_PROPERTY(QString httpPollPortError READ httpPollPortError NOTIFY managerChanged)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
  Q_PROPERTY(bool passwordRevealed READ passwordRevealed WRITE setPasswordRevealed NOTIFY passwordRevealedChanged)
  Q_PROPERTY(bool passwordSet READ passwordSet NOTIFY managerChanged)
  Q_PROPERTY(QString passwordSavedText READ passwordSavedText NOTIFY managerChanged)
  Q_PROPERTY(bool passwordFocusRequested READ passwordFocusRequested NOTIFY passwordFocusRequestedChanged)
  Q_PROPERTY(bool canSave READ canSave NOTIFY stateChanged)
  Q_PROPERTY(bool showRestartAlert READ showRestartAlert NOTIFY showRestartAlertChanged)

 public:
  static constexpr const char* kRangeMessage = "Port must be between 1024 and 65535";

  explicit SettingsViewModel(std::shared_ptr<SettingsManager> manager, QObject* parent = nullptr);
  ~SettingsViewModel() override;

  // Takes the manager's values as the texts and references again and clears the messages.
  Q_INVOKABLE void loadCurrentSettings();
  Q_INVOKABLE void saveAllChanges();  // the button (gated by canSave) and Return in the other port fields
  Q_INVOKABLE void saveFromButton();
  Q_INVOKABLE void commitPort();      // Return in the Secure WebSocket port field
  Q_INVOKABLE void commitPassword();  // Return in the password field
  Q_INVOKABLE void acknowledgeRestart();
  // Another screen sends the user to the password field (the Status screen's no-password notice);
  // the Settings screen focuses it and says it has.
  Q_INVOKABLE void requestPasswordFocus();
  Q_INVOKABLE void passwordFocusHandled();

  // The port value of a text: digits 0-9 only, not empty, at most 65535; leading zeros allowed.
  static std::optional<std::uint16_t> portValue(const QString& text);
  // Keeps only the characters Unicode classes as numeric.
  static QString filterPortText(const QString& text);

  QString portText() const { return portText_; }
  QString plainPortText() const { return plainPortText_; }
  QString hlsPortText() const { return hlsPortText_; }
  QString httpPollPortText() const { return httpPollPortText_; }
  void setPortText(const QString& text);
  void setPlainPortText(const QString& text);
  void setHlsPortText(const QString& text);
  void setHttpPollPortText(const QString& text);
  bool plainWSEnabled() const { return manager_->plainWSEnabled(); }
  bool hlsEnabled() const { return manager_->hlsEnabled(); }
  bool httpPollEnabled() const { return manager_->httpPollEnabled(); }
  void setPlainWSEnabled(bool on);
  void setHlsEnabled(bool on);
  void setHttpPollEnabled(bool on);
  QString portError() const { return text(manager_->portValidationError()); }
  QString plainPortError() const { return text(manager_->plainPortValidationError()); }
  QString hlsPortError() const { return text(manager_->hlsPortValidationError()); }
  QString httpPollPortError() const { return text(manager_->httpPollPortValidationError()); }
  QString password() const { return password_; }
  void setPassword(const QString& value);
  bool passwordRevealed() const { return passwordRevealed_; }
  void setPasswordRevealed(bool value);
  bool passwordSet() const { return manager_->isPasswordSet(); }
  QString passwordSavedText() const;
  // "Password saved today at 14:02." (or on another day's date); empty while none is set.
  static QString passwordSavedText(std::optional<std::chrono::system_clock::time_point> savedAt,
                                   std::chrono::system_clock::time_point now);
  bool passwordFocusRequested() const { return passwordFocusRequested_; }
  bool showRestartAlert() const { return showRestartAlert_; }

  bool isPortValid() const;
  bool isPlainPortValid() const;
  bool isHLSPortValid() const;
  bool isHTTPPollPortValid() const;
  bool anyModified() const;
  bool canSave() const;

 signals:
  void textsChanged();
  void managerChanged();
  void passwordChanged();
  void passwordRevealedChanged();
  void stateChanged();
  void showRestartAlertChanged();
  void passwordFocusRequestedChanged();

 private:
  enum class Listener { plain, hls, httpPoll };
  static QString text(const std::optional<std::string>& message) {
    return message ? QString::fromStdString(*message) : QString();
  }
  bool enabled(Listener listener) const;
  const QString& textOf(Listener listener) const;
  void setMessage(Listener listener, std::optional<std::string> message);
  // A port equal to another: only a listener that is on, with a port value, can be equal.
  bool clashes(std::optional<std::uint16_t> value, const QString& other, bool otherOn) const;
  bool listenerPortValid(Listener listener) const;
  void validatePort();
  void validateListener(Listener listener);
  void updateModified();
  void commitListener(Listener listener);
  void managerDidChange();
  void afterEdit();

  std::shared_ptr<SettingsManager> manager_;
  QString portText_, plainPortText_, hlsPortText_, httpPollPortText_;
  bool portIsModified_ = false, plainWSIsModified_ = false, hlsIsModified_ = false, httpPollIsModified_ = false;
  bool passwordRevealed_ = false;
  bool showRestartAlert_ = false;
  bool lastPortDidChange_ = false;
  bool lastCanSave_ = false;
  QString password_;
  bool originalPlainWSEnabled_ = false, originalHLSEnabled_ = true, originalHTTPPollEnabled_ = false;
  QString originalPlainPort_, originalHLSPort_, originalHTTPPollPort_;
  SettingsManager::Values lastValues_;
  bool lastPasswordSet_ = false;
  std::optional<std::chrono::system_clock::time_point> lastPasswordSavedAt_;
  bool passwordFocusRequested_ = false;
  GuiThreadPoster poster_{this};
  ObserverToken observation_;
};

}  // namespace marquelle::ui
