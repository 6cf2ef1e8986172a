/*
 * Holds the list of library folders with their names and symbols, and saves each change to the
 * user defaults. The public operations wrap their work in mutate(), which hands a copy of the
 * current state to an overload taking State&, publishes the result and then tells the observers.
 * operationMutex_ is not recursive, so code inside an operation must call those State& overloads;
 * calling a public mutating method there would deadlock. Locks are taken in one order:
 * operationMutex_ first, then stateMutex_ for the short moment of reading or swapping the pointer.
 */
#include "config/LocationsManager.h"

#include <fmt/format.h>

#include "config/Bookmark.h"
#include "config/PathResolution.h"
#include "config/VirtualPathMapper.h"

namespace marquelle {
namespace {

// The index of the location at `path`; none (logged) when there is none.
std::optional<std::int64_t> indexForRemoval(const LocationsManager::State& state, const std::string& path,
                                            const AppLogger& logger) {
  // Compares the path text exactly, without the normalising that locationKey() does.
  const auto found = std::find_if(state.folders.begin(), state.folders.end(),
                                  [&](const BookmarkedFolder& folder) { return folder.path == path; });
  if (found == state.folders.end()) {
    logger.warning(fmt::format("Location not found for removal: {}", path));
    return std::nullopt;
  }
  return found - state.folders.begin();
}

constexpr BookmarkListTexts kTexts{
    "No saved bookmarks found",
    "Failed to resolve bookmark: ",
    "",
    "Loaded {} locations from bookmarks",
    "Failed to create bookmark for ",
    "",
    "Saved {} bookmarks",
};

// A stored dictionary of texts; anything else (or one value that is not a text) counts as absent.
std::map<std::string, std::string> readTextDictionary(const UserDefaults& defaults, std::string_view key) {
  const auto stored = defaults.value(key);
  std::map<std::string, std::string> out;
  if (!stored || !stored->is_object()) {
    return out;
  }
  // One value of another type drops the entries already read too, so callers get the whole
  // dictionary or an empty one.
  for (const auto& [name, value] : stored->items()) {
    if (!value.is_string()) {
      return {};
    }
    out.emplace(name, value.get<std::string>());
  }
  return out;
}

nlohmann::json asJson(const std::map<std::string, std::string>& dictionary) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, value] : dictionary) {
    out[name] = value;
  }
  return out;
}

}  // namespace

std::vector<std::string> LocationsManager::State::locations() const {
  std::vector<std::string> out;
  for (const auto& folder : folders) {
    if (folder.available) {
      out.push_back(folder.path);
    }
  }
  return out;
}

LocationsManager::LocationsManager(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {
  // mutate() dereferences the current snapshot, so an empty state must be in place before the
  // first operation runs.
  state_ = std::make_shared<const State>();
  mutate([&](State& state) {
    loadBookmarks(state);
    state.customDisplayNames = readTextDictionary(*defaults_, kDisplayNamesKey);
    state.customIcons = readTextDictionary(*defaults_, kIconsKey);
    // After the bookmarks: names of locations that did not load are orphans now. Locations
    // that are only unavailable keep theirs.
    cleanOrphanedMetadata(state);
  });
}

std::shared_ptr<const LocationsManager::State> LocationsManager::snapshot() const {
  std::lock_guard lock(stateMutex_);
  return state_;
}

std::vector<LocationsManager::Location> LocationsManager::allLocations() const {
  const auto state = snapshot();
  std::vector<Location> out;
  for (const auto& folder : state->folders) {
    out.push_back({folder.path, folder.available});
  }
  return out;
}

std::string LocationsManager::locationKey(std::string_view path) { return paths::standardized(path); }

// Runs one operation on a private copy, so readers keep the old snapshot until the pointer is
// swapped. The operation must not keep the State reference after it returns.
void LocationsManager::mutate(const std::function<void(State&)>& operation) {
  bool changed = false;
  {
    std::lock_guard guard(operationMutex_);
    const auto current = snapshot();
    State next = *current;
    operation(next);
    // An operation may have shown readers a step of its own (a rename does, inside the library's
    // change): the generation goes on from the latest.
    const auto latest = snapshot();
    // The last test compares pointers: a step published meanwhile counts as a change even if the
    // contents ended up as they began, because readers may have seen it.
    changed = next.folders != current->folders || next.customDisplayNames != current->customDisplayNames ||
              next.customIcons != current->customIcons || latest != current;
    // From generation 7, a plain change publishes 8. If the operation already showed a step as 8,
    // the final state becomes 9, so a generation readers have seen is not reused for different
    // contents.
    next.generation = latest->generation + (changed ? 1 : 0);
    // Published even without a visible change: renewed bookmarks are kept for the next save.
    auto published = std::make_shared<const State>(std::move(next));
    std::lock_guard lock(stateMutex_);
    state_ = std::move(published);
  }
  // Both locks are released by now, so an observer can read the snapshot or start another
  // operation without deadlocking.
  if (changed) {
    observers_.notify();
  }
}

// Must be called from inside an operation, with operationMutex_ held; otherwise a mutate() in
// progress could overwrite the step with its own copy.
void LocationsManager::publishStep(const State& state) {
  auto published = std::make_shared<State>(state);
  std::lock_guard lock(stateMutex_);
  // Counts on from the published state, since the operation's copy still carries the generation it
  // started with: two steps from 7 become 8 and 9.
  published->generation = state_->generation + 1;
  state_ = std::move(published);
}

void LocationsManager::loadBookmarks() {
  mutate([&](State& state) { loadBookmarks(state); });
}

void LocationsManager::loadBookmarks(State& state) {
  // When no list comes back, the folders already in the state stay as they are.
  if (auto folders = loadBookmarkList(*defaults_, kBookmarksKey, kTexts, logger_)) {
    state.folders = std::move(*folders);
  }
}

void LocationsManager::saveBookmarks() {
  mutate([&](State& state) { saveBookmarks(state); });
}

void LocationsManager::saveBookmarks(State& state) {
  saveBookmarkList(*defaults_, kBookmarksKey, state.folders, kTexts, logger_);
}

void LocationsManager::addLocation(const std::string& path) {
  mutate([&](State& state) {
    const bool known = std::any_of(state.folders.begin(), state.folders.end(),
                                   [&](const BookmarkedFolder& folder) { return folder.path == path; });
    if (known) {
      logger_.debug(fmt::format("Location already exists: {}", path));
      return;
    }
    // A failure here is only logged; the location is still added.
    if (!bookmark::startAccessing(path)) {
      logger_.warning(fmt::format("Failed to access security-scoped resource: {}", path));
    }
    state.folders.push_back({path, true, nullptr});
    // The State& overload stores the name without asking the root mover, unlike a rename through
    // the public method. If another location already shows "Music", a new folder called Music gets
    // "Music (2)".
    setCustomDisplayName(state, uniqueDisplayName(state, path), path);
    saveBookmarks(state);
    logger_.info(fmt::format("Added location: {}", path));
  });
}

void LocationsManager::removeLocationAt(std::int64_t index) {
  mutate([&](State& state) { removeLocationAt(state, index); });
}

void LocationsManager::removeLocationAt(State& state, std::int64_t index) {
  // The index is signed so that a negative one is caught here, before the cast to an unsigned
  // type.
  if (index < 0 || index >= static_cast<std::int64_t>(state.folders.size())) {
    logger_.warning(fmt::format("Invalid index for removal: {}", index));
    return;
  }
  // Copied, because the erase below destroys the folder that owns this string and the later steps
  // still need it.
  const std::string path = state.folders[static_cast<std::size_t>(index)].path;
  state.folders.erase(state.folders.begin() + index);
  bookmark::stopAccessing(path);
  removeMetadata(state, path);
  saveBookmarks(state);
  logger_.info(fmt::format("Removed location and stopped security scope access: {}", path));
}

void LocationsManager::removeLocation(const std::string& path) {
  mutate([&](State& state) {
    if (const auto index = indexForRemoval(state, path, logger_)) removeLocationAt(state, *index);
  });
}

std::optional<std::string> LocationsManager::removeLocationIfAllowed(const std::string& path) {
  std::optional<std::string> refusal;
  mutate([&](State& state) {
    const auto index = indexForRemoval(state, path, logger_);
    if (!index) return;
    // Refers to this operation's state and index, so the guard must run it before returning and at
    // most once: after the first call the same index means the next location. It publishes at once
    // so that readers see the removal while the guard still has its hold.
    const std::function<void()> remove = [&] {
      removeLocationAt(state, *index);
      publishStep(state);
    };
    if (!removalGuard_) {
      remove();
      return;
    }
    // A trial copy showing the list as it would be without the location, used only to work out
    // which virtual paths move. The real state stays untouched until the guard calls remove.
    State after = state;
    after.folders.erase(after.folders.begin() + static_cast<std::ptrdiff_t>(*index));
    after.customDisplayNames.erase(locationKey(path));
    // An empty result means the location went. On a refusal the state is unchanged, so mutate()
    // raises no generation and tells no observer.
    if ((refusal = removalGuard_(VirtualPathMapper::movesOnRemoval(state, after), remove))) {
      logger_.info(fmt::format("Removal of {} refused: {}", path, *refusal));
    }
  });
  return refusal;
}

void LocationsManager::setRemovalGuard(RemovalGuard guard) {
  std::lock_guard lock(operationMutex_);
  removalGuard_ = std::move(guard);
}

void LocationsManager::removeMetadata(const std::string& path) {
  mutate([&](State& state) { removeMetadata(state, path); });
}

void LocationsManager::removeMetadata(State& state, const std::string& path) {
  // Names and symbols are stored under the normalised path, so the same key must be used to erase
  // them.
  const std::string key = locationKey(path);
  state.customDisplayNames.erase(key);
  state.customIcons.erase(key);
  defaults_->set(kDisplayNamesKey, asJson(state.customDisplayNames));
  defaults_->set(kIconsKey, asJson(state.customIcons));
}

void LocationsManager::cleanOrphanedMetadata() {
  mutate([&](State& state) { cleanOrphanedMetadata(state); });
}

void LocationsManager::cleanOrphanedMetadata(State& state) {
  std::vector<std::string> keys;
  for (const auto& folder : state.folders) {
    keys.push_back(locationKey(folder.path));
  }
  const auto isOrphan = [&](const auto& entry) {
    return std::find(keys.begin(), keys.end(), entry.first) == keys.end();
  };
  // The settings are written only when an entry was actually dropped.
  if (const auto count = std::erase_if(state.customDisplayNames, isOrphan); count > 0) {
    defaults_->set(kDisplayNamesKey, asJson(state.customDisplayNames));
    logger_.info(fmt::format("Cleaned {} orphaned custom display names", count));
  }
  if (const auto count = std::erase_if(state.customIcons, isOrphan); count > 0) {
    defaults_->set(kIconsKey, asJson(state.customIcons));
    logger_.info(fmt::format("Cleaned {} orphaned custom icons", count));
  }
}

void LocationsManager::stopAccessingAllResources() {
  // Keeps locations from being added or removed during the loop, and keeps state_ from being
  // replaced, which is what keeps the folders alive while they are walked.
  std::lock_guard guard(operationMutex_);
  for (const auto& folder : snapshot()->folders) {
    bookmark::stopAccessing(folder.path);
  }
  logger_.debug("Stopped accessing all security-scoped resources");
}

}  // namespace marquelle
