/*
 * Holds the settings in a shared State that readers take by pointer and writers replace as a
 * whole. Setters change memory only; the save methods write the current values to the stores and
 * flag a restart when they differ from those loaded at construction. operationMutex_ puts whole
 * operations in sequence, while stateMutex_ covers just the state pointer. Observers are notified
 * after the operation lock is released.
 */
#include "config/SettingsManager.h"

#include <fmt/format.h>

namespace marquelle {

// One listener group's switch, port, keys and log texts; the three optional listeners share one
// save procedure.
struct SettingsManager::ListenerGroup {
  // Pointers to members pick the fields, so one procedure can read any group's switch and port
  // from a ServerConfiguration.
  bool ServerConfiguration::*enabled;
  std::uint16_t ServerConfiguration::*port;
  std::string_view enabledKey;
  std::string_view portKey;
  std::string_view refusalText;
  std::string_view restartText;
  std::string_view savedText;
};

namespace {

// Saves go to the manager's store and, when that is another store, to the standard one, which is
// where the listeners read their configuration at the next start.
void storeEverywhere(UserDefaults& defaults, std::string_view key, const nlohmann::json& value) {
  defaults.set(key, value);
  const auto standard = UserDefaults::standard();
  // Compared by address, so a manager already working on the standard store does not write twice.
  if (standard.get() != &defaults) {
    standard->set(key, value);
  }
}

}  // namespace

SettingsManager::SettingsManager(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<KeychainStore> keychain)
    : defaults_(std::move(defaults)), keychain_(std::move(keychain)) {
  auto state = std::make_shared<State>();
  state->values.listeners = ServerConfiguration::load(*defaults_);
  // The reference for "restart required": later saves are compared with these values, not with the
  // previous save.
  initial_ = state->values.listeners;
  try {
    state->verifier = keychain_->password(kKeychainService, kKeychainAccount);
  } catch (const std::exception& failure) {
    // Construction goes on without a verifier, and checkPassword then refuses every candidate.
    logger_.error(fmt::format("Failed to read the server password verifier: {}", failure.what()));
  }
  state_ = std::move(state);
  // Must follow the assignment of state_, because the conversion copies the current state.
  convertClearPassword();
}

std::shared_ptr<const SettingsManager::State> SettingsManager::snapshot() const {
  // The lock covers only the copying of the pointer. A State is not modified once published, so
  // callers read it without a lock.
  std::lock_guard lock(stateMutex_);
  return state_;
}

SettingsManager::Values SettingsManager::values() const { return snapshot()->values; }

// Callers hold operationMutex_: two updates starting from the same snapshot would otherwise lose
// one of the changes. The result tells whether anything differed, and so whether to notify.
bool SettingsManager::update(const std::function<void(State&)>& change) {
  const auto current = snapshot();
  auto next = std::make_shared<State>(*current);
  change(*next);
  if (next->values == current->values && next->verifier == current->verifier) {
    return false;
  }
  std::lock_guard lock(stateMutex_);
  state_ = std::move(next);
  return true;
}

void SettingsManager::set(const std::function<void(State&)>& change) {
  bool changed = false;
  {
    std::lock_guard operation(operationMutex_);
    changed = update(change);
  }
  // Notified outside the lock, so an observer may call a setter or a save method in turn.
  if (changed) {
    observers_.notify();
  }
}

// No range check here: a port such as 80 can sit in memory while it is being edited, and savePort
// refuses it.
void SettingsManager::setPort(std::uint16_t value) {
  set([&](State& s) { s.values.listeners.port = value; });
}
void SettingsManager::setPlainWSEnabled(bool value) {
  set([&](State& s) { s.values.listeners.plainWSEnabled = value; });
}
void SettingsManager::setPlainPort(std::uint16_t value) {
  set([&](State& s) { s.values.listeners.plainPort = value; });
}
void SettingsManager::setHLSEnabled(bool value) {
  set([&](State& s) { s.values.listeners.hlsEnabled = value; });
}
void SettingsManager::setHLSPort(std::uint16_t value) {
  set([&](State& s) { s.values.listeners.hlsPort = value; });
}
void SettingsManager::setHTTPPollEnabled(bool value) {
  set([&](State& s) { s.values.listeners.httpPollEnabled = value; });
}
void SettingsManager::setHTTPPollPort(std::uint16_t value) {
  set([&](State& s) { s.values.listeners.httpPollPort = value; });
}
// The messages are part of the state, so setting or clearing one notifies observers like any other
// change.
void SettingsManager::setPortValidationError(std::optional<std::string> message) {
  set([&](State& s) { s.values.portValidationError = std::move(message); });
}
void SettingsManager::setPlainPortValidationError(std::optional<std::string> message) {
  set([&](State& s) { s.values.plainPortValidationError = std::move(message); });
}
void SettingsManager::setHLSPortValidationError(std::optional<std::string> message) {
  set([&](State& s) { s.values.hlsPortValidationError = std::move(message); });
}
void SettingsManager::setHTTPPollPortValidationError(std::optional<std::string> message) {
  set([&](State& s) { s.values.httpPollPortValidationError = std::move(message); });
}
void SettingsManager::setPortDidChange(bool value) {
  set([&](State& s) { s.values.portDidChange = value; });
}

void SettingsManager::savePort() {
  bool changed = false;
  {
    std::lock_guard operation(operationMutex_);
    const std::uint16_t port = snapshot()->values.listeners.port;
    if (!ServerConfiguration::isUsablePort(port)) {
      // Nothing is stored on refusal, and the port in memory stays as entered.
      logger_.warning(fmt::format("Attempted to save invalid port: {}", port));
      return;
    }
    storeEverywhere(*defaults_, ServerConfiguration::kPortKey, port);
    // The flag is raised here but not lowered: starting at 18080, saving 18090 sets it, and saving
    // 18080 again leaves it set. If it was already set, update reports no change and observers are
    // not called.
    if (port != initial_.port) {
      changed = update([](State& s) { s.values.portDidChange = true; });
      logger_.info(fmt::format("Port changed from {} to {}, restart required", initial_.port, port));
    }
    logger_.info(fmt::format("Saved port: {}", port));
  }
  if (changed) {
    observers_.notify();
  }
}

void SettingsManager::saveListenerGroup(const ListenerGroup& group) {
  bool changed = false;
  {
    std::lock_guard operation(operationMutex_);
    // One copy serves the whole save, so switch and port belong to the same state.
    const ServerConfiguration current = snapshot()->values.listeners;
    const bool enabled = current.*group.enabled;
    const std::uint16_t port = current.*group.port;
    storeEverywhere(*defaults_, group.enabledKey, enabled);
    // The port is checked and stored only for a listener that is switched on; with the switch off,
    // an unusable port is no reason to refuse.
    if (enabled) {
      if (!ServerConfiguration::isUsablePort(port)) {
        logger_.warning(fmt::format("{}{}", group.refusalText, port));
        return;
      }
      storeEverywhere(*defaults_, group.portKey, port);
    }
    // The port property counts even when the switch is off and the port was not stored.
    if (enabled != initial_.*group.enabled || port != initial_.*group.port) {
      changed = update([](State& s) { s.values.portDidChange = true; });
      logger_.info(group.restartText);
    }
    logger_.info(fmt::format("{}{}, port={}", group.savedText, enabled, port));
  }
  if (changed) {
    observers_.notify();
  }
}

void SettingsManager::savePlainWSSettings() {
  // The values follow the field order of ListenerGroup. Neighbouring fields share types, so
  // swapping the two keys or two of the texts would still compile.
  saveListenerGroup({&ServerConfiguration::plainWSEnabled, &ServerConfiguration::plainPort,
                     ServerConfiguration::kPlainWSEnabledKey, ServerConfiguration::kPlainPortKey,
                     "Attempted to save invalid plain WS port: ", "Plain WS settings changed, restart required",
                     "Saved plain WS settings: enabled="});
}

void SettingsManager::saveHLSSettings() {
  saveListenerGroup({&ServerConfiguration::hlsEnabled, &ServerConfiguration::hlsPort,
                     ServerConfiguration::kHLSEnabledKey, ServerConfiguration::kHLSPortKey,
                     "Attempted to save invalid HLS port: ", "HLS settings changed, restart required",
                     "Saved HLS settings: enabled="});
}

void SettingsManager::saveHTTPPollSettings() {
  // The keys have to be the ones ServerConfiguration::load reads, or the saved values would have
  // no effect at the next start.
  saveListenerGroup({&ServerConfiguration::httpPollEnabled, &ServerConfiguration::httpPollPort,
                     ServerConfiguration::kHTTPPollEnabledKey, ServerConfiguration::kHTTPPollPortKey,
                     "Attempted to save invalid HTTP poll port: ", "HTTP poll settings changed, restart required",
                     "Saved HTTP poll settings: enabled="});
}

}  // namespace marquelle
