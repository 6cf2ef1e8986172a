#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <set>

#include <fmt/format.h>

#include "config/LocationsManager.h"
#include "config/PathResolution.h"
#include "config/VirtualPathMapper.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"

namespace marquelle {
namespace {

// True when every character is a letter, mark or digit of any script (general categories L, M,
// N) or one of `extra`. Invalid UTF-8 is never valid.
bool onlyAlphanumericsAnd(std::string_view value, std::string_view extra) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  const auto length = static_cast<int32_t>(value.size());
  int32_t offset = 0;
  while (offset < length) {
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    if (c < 0) {
      return false;
    }
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0) {
      continue;
    }
    if (c >= 0x80 || extra.find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool hasControlCharacter(std::string_view value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  const auto length = static_cast<int32_t>(value.size());
  int32_t offset = 0;
  while (offset < length) {
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    if (c >= 0 && u_charType(c) == U_CONTROL_CHAR) {
      return true;
    }
  }
  return false;
}

// Why a trimmed name cannot name a location: any text may, but for what would break the virtual
// path the location is browsed by (a "/", "." or ".."), text no one can see or type (control
// characters), and names longer than a screen shows.
std::optional<std::string> nameRuleRefusal(const std::string& name) {
  if (name.empty()) {
    return "A location name cannot be empty.";
  }
  if (hasControlCharacter(name)) {
    return "A location name cannot contain tabs, line breaks or other control characters.";
  }
  if (name.find('/') != std::string::npos) {
    return "A location name cannot contain \"/\": clients browse the locations as folders.";
  }
  if (name == "." || name == "..") {
    return "A location name cannot be \".\" or \"..\".";
  }
  if (text::graphemeCount(name) > LocationsManager::kMaximumDisplayNameLength) {
    return fmt::format("A location name can have at most {} characters.", LocationsManager::kMaximumDisplayNameLength);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> LocationsManager::setCustomDisplayName(std::string_view name, const std::string& path) {
  std::optional<std::string> refusal;
  mutate([&](State& state) { refusal = renameLocation(state, name, path); });
  return refusal;
}

void LocationsManager::setRootMover(RootMover mover) {
  std::lock_guard guard(operationMutex_);
  rootMover_ = std::move(mover);
}

std::optional<std::string> LocationsManager::nameRefusal(const State& state, const std::string& trimmed,
                                                         const std::string& path) const {
  if (std::optional<std::string> reason = nameRuleRefusal(trimmed)) {
    return reason;
  }
  // Two locations never share a display name: clients browse the locations by it.
  const std::string ownKey = locationKey(path);
  for (const auto& folder : state.folders) {
    const std::string otherKey = locationKey(folder.path);
    if (otherKey == ownKey) {
      continue;
    }
    const auto named = state.customDisplayNames.find(otherKey);
    const std::string other = named != state.customDisplayNames.end() ? named->second : paths::lastComponent(folder.path);
    if (text::nfc(other) == text::nfc(trimmed)) {
      return fmt::format("Another location is already named \"{}\". Two locations cannot share a name.", trimmed);
    }
  }
  return std::nullopt;
}

void LocationsManager::storeDisplayNames(const State& state) {
  nlohmann::json stored = nlohmann::json::object();
  for (const auto& [key, value] : state.customDisplayNames) {
    stored[key] = value;
  }
  defaults_->set(kDisplayNamesKey, std::move(stored));
}

std::optional<std::string> LocationsManager::setCustomDisplayName(State& state, std::string_view name,
                                                                  const std::string& path) {
  const std::string trimmed = text::trimWhitespace(name);
  if (std::optional<std::string> reason = nameRefusal(state, trimmed, path)) {
    logger_.warning(fmt::format("Display name refused for {}: {}", path, *reason));
    return reason;
  }
  state.customDisplayNames[locationKey(path)] = trimmed;
  storeDisplayNames(state);
  logger_.debug(fmt::format("Set custom display name '{}' for {}", trimmed, path));
  return std::nullopt;
}

std::optional<std::string> LocationsManager::renameLocation(State& state, std::string_view name,
                                                            const std::string& path) {
  const std::string trimmed = text::trimWhitespace(name);
  const auto refuse = [&](std::string reason) {
    logger_.warning(fmt::format("Display name refused for {}: {}", path, reason));
    return std::optional<std::string>(std::move(reason));
  };
  if (std::optional<std::string> reason = nameRefusal(state, trimmed, path)) {
    return refuse(std::move(*reason));
  }
  // The roots as the stored paths name them, also those of locations that are unavailable now:
  // their records keep their paths until the disk comes back.
  const auto everyRoot = [](State roots) {
    for (auto& folder : roots.folders) folder.available = true;
    return VirtualPathMapper::rootTable(roots);
  };
  State renamed = state;
  renamed.customDisplayNames[locationKey(path)] = trimmed;
  const auto before = everyRoot(state);
  const auto after = everyRoot(renamed);
  RootRenames renames;
  for (std::size_t index = 0; index < before.size() && index < after.size(); ++index) {
    if (before[index].virtualName != after[index].virtualName) {
      renames.emplace_back(before[index].virtualName, after[index].virtualName);
    }
  }

  const auto previousNames = state.customDisplayNames;
  // With a mover, readers see the new name inside its change; otherwise at the operation's end.
  const bool moving = !renames.empty() && rootMover_;
  bool stored = false;
  bool settingsFailed = false;
  // The settings file first: a name it cannot take is shown nowhere.
  const std::function<void()> storeName = [&] {
    try {
      storeDisplayNames(renamed);
    } catch (...) {
      settingsFailed = true;
      throw;
    }
    state.customDisplayNames = renamed.customDisplayNames;
    if (moving) publishStep(state);
    stored = true;
  };
  try {
    if (!moving) {
      storeName();
    } else if (std::optional<std::string> refusal = rootMover_(renames, storeName)) {
      return refuse(std::move(*refusal));
    } else if (!stored) {
      storeName();
    }
  } catch (const std::exception& failure) {
    // The library's change was undone with the failure; the name goes back everywhere else.
    if (stored) {
      state.customDisplayNames = previousNames;
      publishStep(state);
      try {
        storeDisplayNames(state);
      } catch (const std::exception& undoFailure) {
        logger_.error(fmt::format("The settings file keeps the new name of {} although the rename failed: {}", path,
                                  undoFailure.what()));
      }
    }
    if (settingsFailed) {
      logger_.error(fmt::format("The settings file could not take the new name of {}: {}", path, failure.what()));
      return refuse(fmt::format("The location keeps its name: the settings file {} could not be saved, because {}.",
                                defaults_->file().string(), fileProblemInWords(failure)));
    }
    return refuse(fmt::format("The library could not be moved to the new name: {}", failure.what()));
  }
  for (const auto& [from, to] : renames) {
    logger_.info(fmt::format("Location renamed: clients now see \"{}\" as \"{}\"", from, to));
  }
  logger_.debug(fmt::format("Set custom display name '{}' for {}", trimmed, path));
  return std::nullopt;
}

void LocationsManager::setCustomIcon(std::optional<std::string_view> icon, const std::string& path) {
  mutate([&](State& state) {
    const std::string key = locationKey(path);
    if (!icon) {
      state.customIcons.erase(key);
    } else {
      // An unusable symbol name changes nothing and is not worth a log line: the picker only
      // offers valid ones.
      const std::string trimmed = text::trimWhitespace(*icon);
      if (trimmed.empty() || text::graphemeCount(trimmed) > kMaximumIconLength ||
          !onlyAlphanumericsAnd(trimmed, ".-")) {
        return;
      }
      state.customIcons[key] = trimmed;
    }
    nlohmann::json stored = nlohmann::json::object();
    for (const auto& [name, value] : state.customIcons) {
      stored[name] = value;
    }
    defaults_->set(kIconsKey, std::move(stored));
  });
}

std::string LocationsManager::uniqueDisplayName(const std::string& path) const {
  return uniqueDisplayName(*snapshot(), path);
}

std::string LocationsManager::uniqueDisplayName(const State& state, const std::string& path) const {
  const std::string base = paths::lastComponent(path);
  // Names compare as the reader sees them: canonically equivalent texts are one name.
  std::set<std::string> taken;
  for (const auto& folder : state.folders) {
    if (folder.path == path) {
      continue;
    }
    const auto named = state.customDisplayNames.find(locationKey(folder.path));
    taken.insert(text::nfc(named != state.customDisplayNames.end() ? named->second : paths::lastComponent(folder.path)));
  }
  if (!taken.contains(text::nfc(base))) {
    return base;
  }
  for (int counter = 2;; ++counter) {
    std::string candidate = fmt::format("{} ({})", base, counter);
    if (!taken.contains(text::nfc(candidate))) {
      return candidate;
    }
  }
}

}  // namespace marquelle
