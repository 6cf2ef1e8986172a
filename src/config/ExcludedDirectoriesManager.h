#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/BookmarkList.h"
#include "config/ObserverList.h"
#include "logging/AppLogger.h"
#include "platform/UserDefaults.h"

namespace marquelle {

// The folders excluded from the library: files in them, or below them, are neither indexed nor
// kept. Kept across relaunches as bookmarks in the user defaults, like the locations. An excluded
// folder that is missing at start-up stays in the list (and keeps excluding its path), so a disk
// that is not attached does not lose its exclusions.
//
// Concurrency: mutating operations run one at a time under operationMutex_; isExcluded() and the
// other readers take the current immutable snapshot (state_, guarded by stateMutex_) from any
// thread. Observers are told after a change, outside both locks.
class ExcludedDirectoriesManager {
 public:
  static constexpr std::string_view kBookmarksKey = "com.ostrel.Marquelle.excludedDirectories";

  explicit ExcludedDirectoriesManager(std::shared_ptr<UserDefaults> defaults = UserDefaults::standard());

  // The excluded folders, in the order they were added.
  std::vector<std::string> excludedDirectories() const;

  // Adds the folder unless an entry with the same standardised path exists.
  void addExclusion(const std::string& path);
  void removeExclusion(std::int64_t index);
  // True when the path (existing or not) is an excluded folder or lies below one, after "." and
  // ".." segments and symbolic links are resolved on both sides. Logs nothing; touches the file
  // system (lstat, readlink), so keep it off network threads.
  bool isExcluded(std::string_view path) const;
  void stopAccessingAllResources();
  void loadBookmarks();
  void saveBookmarks();

  [[nodiscard]] ObserverToken observe(std::function<void()> observer) { return observers_.add(std::move(observer)); }

 private:
  using Folders = std::vector<BookmarkedFolder>;

  std::shared_ptr<const Folders> snapshot() const;
  void mutate(const std::function<void(Folders&)>& operation);
  void save(Folders& folders);

  AppLogger logger_{"ExcludedDirectoriesManager"};
  std::shared_ptr<UserDefaults> defaults_;
  std::mutex operationMutex_;  // serialises the mutating operations
  mutable std::mutex stateMutex_;
  std::shared_ptr<const Folders> state_;  // guarded by stateMutex_
  ObserverList observers_;
};

}  // namespace marquelle
