#include <fmt/format.h>

#include "config/PasswordVerifier.h"
#include "config/SettingsManager.h"
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace marquelle {
namespace {

// Characters as the reader counts them (grapheme clusters): "é" is one character whether it is
// written as one code point or as "e" and a combining accent.
// TODO(config): use text::graphemeCount once the platform text helpers provide it.
std::size_t characterCount(std::string_view value) {
  const icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), static_cast<int32_t>(value.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !clusters) {
    return static_cast<std::size_t>(unicode.countChar32());
  }
  clusters->setText(unicode);
  std::size_t count = 0;
  clusters->first();
  while (clusters->next() != icu::BreakIterator::DONE) {
    ++count;
  }
  return count;
}

}  // namespace

bool SettingsManager::isPasswordSet() const { return snapshot()->verifier.has_value(); }

bool SettingsManager::checkPassword(std::string_view candidate) const {
  const auto state = snapshot();
  return state->verifier && passwordVerifier::matches(*state->verifier, candidate);
}

void SettingsManager::setPassword(std::string_view newPassword) {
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
      return;
    }
    changed = update([&](State& s) { s.verifier = std::move(verifier); });
    // The length only, as the reader counts characters; never the password.
    logger_.info(fmt::format("Saved password (length: {})", characterCount(newPassword)));
  }
  if (changed) {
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
  defaults_->remove(kMasterPasswordKey);
}

}  // namespace marquelle
