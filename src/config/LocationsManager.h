#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/BookmarkList.h"
#include "config/ObserverList.h"
#include "logging/AppLogger.h"
#include "platform/UserDefaults.h"

namespace marquelle {

// The library locations: the folders the administrator picked, each with an optional display
// name and symbol name, kept across relaunches as bookmarks in the user defaults.
//
// A location whose folder is missing at start-up (a disk that is not attached) stays in the list
// as unavailable with its name and symbol; it is left out of locations() (so nothing scans or
// serves it) until a later start finds it again.
//
// Concurrency: mutating operations run one at a time under operationMutex_ (the screens and
// start-up call them); readers on any thread take the current immutable snapshot (state_,
// guarded by stateMutex_), so they see a whole old or a whole new value. Observers are told after
// a change that readers can see, outside both locks.
class LocationsManager {
 public:
  static constexpr std::string_view kBookmarksKey = "com.ostrel.Marquelle.locationBookmarks";
  static constexpr std::string_view kDisplayNamesKey = "com.ostrel.Marquelle.locationDisplayNames";
  static constexpr std::string_view kIconsKey = "com.ostrel.Marquelle.locationIcons";
  static constexpr std::size_t kMaximumIconLength = 100;
  // Characters as the reader counts them.
  static constexpr std::size_t kMaximumDisplayNameLength = 100;

  struct Location {
    std::string path;
    bool available = true;
    bool operator==(const Location&) const = default;
  };

  // One consistent view of everything the manager holds.
  struct State {
    std::vector<BookmarkedFolder> folders;  // every location, in list order
    std::map<std::string, std::string> customDisplayNames;  // by location key
    std::map<std::string, std::string> customIcons;         // by location key
    // Grows with every change readers can see; the path mapper drops its cache when it moves.
    std::uint64_t generation = 0;

    // The available locations, in order.
    std::vector<std::string> locations() const;
  };

  // A virtual root whose name a rename changes: (old root name, new root name).
  using RootRenames = std::vector<std::pair<std::string, std::string>>;
  // Keeps what is stored under the virtual roots in step with a rename. Called during the rename,
  // after the new name passed every check, with the roots whose names change and `storeName`,
  // which stores the new name and shows it to readers: the mover calls it inside its own change
  // (so both happen or neither, and nothing the mover holds off sees the old name after the
  // move). It returns why the rename cannot happen now (then without calling storeName); a
  // throw keeps the old name.
  using RootMover =
      std::function<std::optional<std::string>(const RootRenames& renames, const std::function<void()>& storeName)>;

  // Decides whether a location may be removed now, for what holds the locations' paths: called
  // during removeLocationIfAllowed() with `remove`, which removes the location and shows the
  // change to readers, and the moves of the virtual paths the removal makes (see
  // VirtualPathMapper::movesOnRemoval: files another location holds go to it). The guard calls
  // `remove` inside its own hold and change (so nothing it holds off sees the location go half-way,
  // and a move that fails keeps the location), or returns why the location cannot go now (then
  // without calling it).
  using RemovalGuard =
      std::function<std::optional<std::string>(const RootRenames& moves, const std::function<void()>& remove)>;

  explicit LocationsManager(std::shared_ptr<UserDefaults> defaults = UserDefaults::standard());

  std::shared_ptr<const State> snapshot() const;
  // The available locations, in list order: what the scanner walks and clients browse.
  std::vector<std::string> locations() const { return snapshot()->locations(); }
  // Every location with its availability: what the locations screen lists.
  std::vector<Location> allLocations() const;
  std::map<std::string, std::string> customDisplayNames() const { return snapshot()->customDisplayNames; }
  std::map<std::string, std::string> customIcons() const { return snapshot()->customIcons; }

  // The key of a location's display name and symbol: its path without "." and ".." segments.
  static std::string locationKey(std::string_view path);

  void addLocation(const std::string& path);
  // `index` counts in allLocations().
  void removeLocationAt(std::int64_t index);
  void removeLocation(const std::string& path);
  // removeLocation() as the removal guard allows (always, without one): returns the guard's
  // refusal, none when the location went (or was not found, which is logged).
  std::optional<std::string> removeLocationIfAllowed(const std::string& path);
  // Set once the library exists.
  void setRemovalGuard(RemovalGuard guard);
  // Trimmed first. Returns why the name is refused (the text a screen shows; the refusal is also
  // logged), none when it is stored. A new name is a rename: the root mover, when one is set,
  // moves what is stored under the location's old virtual root in the same step.
  std::optional<std::string> setCustomDisplayName(std::string_view name, const std::string& path);
  // Set once the library exists; empty: a rename moves nothing.
  void setRootMover(RootMover mover);
  void setCustomIcon(std::optional<std::string_view> icon, const std::string& path);
  void cleanOrphanedMetadata();
  void stopAccessingAllResources();
  void loadBookmarks();
  void saveBookmarks();
  void removeMetadata(const std::string& path);
  std::string uniqueDisplayName(const std::string& path) const;

  [[nodiscard]] ObserverToken observe(std::function<void()> observer) { return observers_.add(std::move(observer)); }

 private:
  // Each operation edits a copy of the state and publishes it at the end.
  void mutate(const std::function<void(State&)>& operation);
  // Shows readers `state` before the operation ends (observers hear of it at the end).
  void publishStep(const State& state);

  void loadBookmarks(State& state);
  void saveBookmarks(State& state);
  std::optional<std::string> setCustomDisplayName(State& state, std::string_view name, const std::string& path);
  std::optional<std::string> renameLocation(State& state, std::string_view name, const std::string& path);
  std::optional<std::string> nameRefusal(const State& state, const std::string& trimmed, const std::string& path) const;
  void storeDisplayNames(const State& state);
  void removeMetadata(State& state, const std::string& path);
  void cleanOrphanedMetadata(State& state);
  void removeLocationAt(State& state, std::int64_t index);
  std::string uniqueDisplayName(const State& state, const std::string& path) const;

  AppLogger logger_{"LocationsManager"};
  std::shared_ptr<UserDefaults> defaults_;
  std::mutex operationMutex_;  // serialises the mutating operations
  RootMover rootMover_;        // guarded by operationMutex_
  RemovalGuard removalGuard_;  // guarded by operationMutex_
  mutable std::mutex stateMutex_;
  std::shared_ptr<const State> state_;  // guarded by stateMutex_
  ObserverList observers_;
};

}  // namespace marquelle
