/*
 * Keeps the password's verifier in the key store and a copy of it in the shared state. A change
 * goes to the key store first and into the state only if that worked, so a failed write leaves
 * logins as they were. Setting and reloading hold operationMutex_ and notify observers after
 * releasing it. Password checks read a snapshot and do not wait for a save in progress.
 */
#include <fmt/format.h>

#include "config/PasswordVerifier.h"
#include "config/SettingsManager.h"
#include "platform/Text.h"

namespace marquelle {

bool SettingsManager::isPasswordSet() const { return snapshot()->verifier.has_value(); }

bool SettingsManager::checkPassword(std::string_view candidate) const {
  const auto state = snapshot();
  // With no verifier stored, every candidate is refused, the empty one included.
  return state->verifier && passwordVerifier::matches(*state->verifier, candidate);
}

std::optional<std::chrono::system_clock::time_point> SettingsManager::passwordSavedAt() const {
  if (!isPasswordSet()) return std::nullopt;
  return keychain_->passwordModifiedAt(kKeychainService, kKeychainAccount);
}

bool SettingsManager::setPassword(std::string_view newPassword) {
  bool changed = false;
  {
    std::lock_guard operation(operationMutex_);
    std::optional<std::string> verifier;
    try {
      if (newPassword.empty()) {
        // An empty password would let anyone in: it means "no password", and logins are refused.
        keychain_->removePassword(kKeychainService, kKeychainAccount);
      } else {
        verifier = passwordVerifier::make(newPassword, kPasswordIterations);
        keychain_->setPassword(kKeychainService, kKeychainAccount, *verifier);
      }
    } catch (const std::exception& failure) {
      logger_.error(fmt::format("Failed to store the server password: {}", failure.what()));
      return false;
    }
    // For an empty password the verifier is still absent here, which clears the one in the state.
    changed = update([&](State& s) { s.verifier = std::move(verifier); });
    // The length only, as the reader counts characters; never the password.
    logger_.info(fmt::format("Saved password (length: {})", text::graphemeCount(newPassword)));
  }
  if (changed) {
    observers_.notify();
  }
  return true;
}

void SettingsManager::reloadPassword() {
  bool changed = false;
  {
    std::lock_guard operation(operationMutex_);
    std::optional<std::string> verifier;
    try {
      verifier = keychain_->password(kKeychainService, kKeychainAccount);
    } catch (const std::exception& failure) {
      logger_.error(fmt::format("Failed to read the server password verifier: {}", failure.what()));
      // A failed read keeps the current verifier; it must not be mistaken for a removed password.
      return;
    }
    // setPassword has already updated the state, so reloading after this process's own save finds
    // no difference and stays silent.
    changed = update([&](State& s) { s.verifier = std::move(verifier); });
  }
  if (changed) {
    logger_.info("The server password was changed by another process");
    observers_.notify();
  }
}

// Runs once at creation, before anyone else can reach the manager.
void SettingsManager::convertClearPassword() {
  if (!defaults_->contains(kMasterPasswordKey)) {
    return;
  }
  const auto clear = defaults_->stringValue(kMasterPasswordKey);
  if (clear && !clear->empty()) {
    try {
      const std::string verifier = passwordVerifier::make(*clear, kPasswordIterations);
      keychain_->setPassword(kKeychainService, kKeychainAccount, verifier);
      std::lock_guard lock(stateMutex_);
      // Published states are shared with readers, so a copy is changed and swapped in.
      auto next = std::make_shared<State>(*state_);
      next->verifier = verifier;
      state_ = std::move(next);
    } catch (const std::exception& failure) {
      // Keep the clear value: removing it now would lose the password altogether.
      logger_.error(fmt::format("Failed to move the server password into the key store: {}", failure.what()));
      return;
    }
    logger_.info("Moved the server password from the settings file into the key store");
  }
  // Reached only when the key store holds the verifier or there was no usable text to move.
  defaults_->remove(kMasterPasswordKey);
}

}  // namespace marquelle
