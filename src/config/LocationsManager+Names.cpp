#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <set>

#include <fmt/format.h>

#include "config/LocationsManager.h"
#include "config/PathResolution.h"
#include "platform/Text.h"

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

}  // namespace

void LocationsManager::setCustomDisplayName(std::string_view name, const std::string& path) {
  mutate([&](State& state) { setCustomDisplayName(state, name, path); });
}

void LocationsManager::setCustomDisplayName(State& state, std::string_view name, const std::string& path) {
  const std::string trimmed = text::trimWhitespace(name);
  if (trimmed.empty()) {
    logger_.warning(fmt::format("Cannot set empty display name for {}", path));
    return;
  }
  if (!onlyAlphanumericsAnd(trimmed, " -_'()")) {
    logger_.warning(fmt::format("Invalid characters in display name: {}", trimmed));
    return;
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
      logger_.warning(fmt::format("Display name already used by another location: {}", trimmed));
      return;
    }
  }
  state.customDisplayNames[ownKey] = trimmed;
  nlohmann::json stored = nlohmann::json::object();
  for (const auto& [key, value] : state.customDisplayNames) {
    stored[key] = value;
  }
  defaults_->set(kDisplayNamesKey, std::move(stored));
  logger_.debug(fmt::format("Set custom display name '{}' for {}", trimmed, path));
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
