#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/ObserverList.h"
#include "config/ServerConfiguration.h"
#include "logging/AppLogger.h"
#include "platform/KeychainStore.h"
#include "platform/UserDefaults.h"

namespace marquelle {

// The administrator's server settings: the listener ports and switches the settings screen edits,
// the four validation messages it shows, the restart notice flag, and the server password.
//
// Listener values are read once at creation with the same reader as ServerConfiguration; the
// properties change only in memory until a save writes their group. Saved listener values take
// effect at the next start, which portDidChange and the "restart required" lines announce.
//
// The password is never kept in clear: setPassword() stores a salted PBKDF2-HMAC-SHA256 verifier
// in the key store (service "com.ostrel.Marquelle", account "masterPassword"), and
// checkPassword() compares in constant time. A clear password left in the defaults file by an
// older or hand-written file is turned into the verifier at creation and removed from the file.
//
// Concurrency: readable from any thread. Every operation runs under operationMutex_, so saves and
// setters never overlap; readers take the current immutable snapshot (state_, guarded by
// stateMutex_) and so always see a whole old or a whole new value. Observers are told after a
// change, outside both locks.
class SettingsManager {
 public:
  static constexpr std::string_view kMasterPasswordKey = "com.ostrel.Marquelle.masterPassword";
  static constexpr std::string_view kKeychainService = "com.ostrel.Marquelle";
  static constexpr std::string_view kKeychainAccount = "masterPassword";
  static constexpr std::uint32_t kPasswordIterations = 210'000;

  // Everything the settings screen binds to.
  struct Values {
    ServerConfiguration listeners;
    std::optional<std::string> portValidationError;
    std::optional<std::string> plainPortValidationError;
    std::optional<std::string> hlsPortValidationError;
    std::optional<std::string> httpPollPortValidationError;
    bool portDidChange = false;

    bool operator==(const Values&) const = default;
  };

  explicit SettingsManager(std::shared_ptr<UserDefaults> defaults = UserDefaults::standard(),
                           std::shared_ptr<KeychainStore> keychain = std::make_shared<KeychainStore>());

  Values values() const;
  // The listener values as they stood after reading at creation; saves compare against them.
  const ServerConfiguration& initialValues() const { return initial_; }

  std::uint16_t port() const { return snapshot()->values.listeners.port; }
  bool plainWSEnabled() const { return snapshot()->values.listeners.plainWSEnabled; }
  std::uint16_t plainPort() const { return snapshot()->values.listeners.plainPort; }
  bool hlsEnabled() const { return snapshot()->values.listeners.hlsEnabled; }
  std::uint16_t hlsPort() const { return snapshot()->values.listeners.hlsPort; }
  bool httpPollEnabled() const { return snapshot()->values.listeners.httpPollEnabled; }
  std::uint16_t httpPollPort() const { return snapshot()->values.listeners.httpPollPort; }
  std::optional<std::string> portValidationError() const { return snapshot()->values.portValidationError; }
  std::optional<std::string> plainPortValidationError() const { return snapshot()->values.plainPortValidationError; }
  std::optional<std::string> hlsPortValidationError() const { return snapshot()->values.hlsPortValidationError; }
  std::optional<std::string> httpPollPortValidationError() const {
    return snapshot()->values.httpPollPortValidationError;
  }
  bool portDidChange() const { return snapshot()->values.portDidChange; }

  // Setters store nothing in the defaults; observers hear of a change only when the value differs.
  void setPort(std::uint16_t value);
  void setPlainWSEnabled(bool value);
  void setPlainPort(std::uint16_t value);
  void setHLSEnabled(bool value);
  void setHLSPort(std::uint16_t value);
  void setHTTPPollEnabled(bool value);
  void setHTTPPollPort(std::uint16_t value);
  void setPortValidationError(std::optional<std::string> message);
  void setPlainPortValidationError(std::optional<std::string> message);
  void setHLSPortValidationError(std::optional<std::string> message);
  void setHTTPPollPortValidationError(std::optional<std::string> message);
  void setPortDidChange(bool value);

  void savePort();
  void savePlainWSSettings();
  void saveHLSSettings();
  void saveHTTPPollSettings();

  // True once a password has been set; while none is, every login is refused.
  bool isPasswordSet() const;
  // Replaces the password with a fresh verifier. An empty password removes it (no password set).
  // False when the key store could not be written (logged; the password stays as it was).
  bool setPassword(std::string_view newPassword);
  // Reads the verifier again from the key store, where another process of this user (the
  // command that sets the password without the window) may have written a new one.
  void reloadPassword();
  // When the password now set was saved (its verifier written); none while none is set.
  std::optional<std::chrono::system_clock::time_point> passwordSavedAt() const;
  // Constant-time check of a login's password; false when no password is set. CPU-bound (the key
  // derivation takes tens of milliseconds): call it off the network threads.
  bool checkPassword(std::string_view candidate) const;

  [[nodiscard]] ObserverToken observe(std::function<void()> observer) { return observers_.add(std::move(observer)); }

 private:
  struct State {
    Values values;
    std::optional<std::string> verifier;  // "pbkdf2-sha256$<iterations>$<salt>$<hash>"
  };

  std::shared_ptr<const State> snapshot() const;
  // Applies `change` to a copy of the state under operationMutex_ held by the caller, publishes
  // it and reports whether anything changed.
  bool update(const std::function<void(State&)>& change);
  void set(const std::function<void(State&)>& change);

  struct ListenerGroup;
  void saveListenerGroup(const ListenerGroup& group);
  void convertClearPassword();

  AppLogger logger_{"SettingsManager"};
  std::shared_ptr<UserDefaults> defaults_;
  std::shared_ptr<KeychainStore> keychain_;
  ServerConfiguration initial_;
  std::mutex operationMutex_;  // serialises setters and saves
  mutable std::mutex stateMutex_;
  std::shared_ptr<const State> state_;  // guarded by stateMutex_
  ObserverList observers_;
};

}  // namespace marquelle
