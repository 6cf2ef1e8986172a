/*
 * Holds the list of excluded folders, stores it as bookmarks and answers whether a path falls
 * under one of them. Changes go through mutate(), which edits a copy under the operation lock,
 * publishes it and then notifies observers. Queries work on the published list without waiting for
 * a running change.
 */
#include "config/ExcludedDirectoriesManager.h"

#include <fmt/format.h>

#include "config/Bookmark.h"
#include "config/PathResolution.h"

namespace marquelle {
namespace {

// Filled by position, so the order must be that of the BookmarkListTexts fields. The two summaries
// each need one {} for the count.
constexpr BookmarkListTexts kTexts{
    "No saved exclusion bookmarks found",
    "Failed to resolve exclusion bookmark: ",
    "Loaded exclusion bookmark: ",
    "Loaded {} exclusions from bookmarks",
    "Failed to create exclusion bookmark for ",
    "Created exclusion bookmark for: ",
    "Saved {} exclusion bookmarks",
};

}  // namespace

ExcludedDirectoriesManager::ExcludedDirectoriesManager(std::shared_ptr<UserDefaults> defaults)
    : defaults_(std::move(defaults)) {
  // Must be set before loading, because mutate() dereferences the current list.
  state_ = std::make_shared<const Folders>();
  loadBookmarks();
}

std::shared_ptr<const ExcludedDirectoriesManager::Folders> ExcludedDirectoriesManager::snapshot() const {
  std::lock_guard lock(stateMutex_);
  return state_;
}

std::vector<std::string> ExcludedDirectoriesManager::excludedDirectories() const {
  std::vector<std::string> out;
  for (const auto& folder : *snapshot()) {
    out.push_back(folder.path);
  }
  return out;
}

// `operation` runs with operationMutex_ held, which is not recursive, so it must not call mutate()
// or a method that does. If it throws, nothing is published.
void ExcludedDirectoriesManager::mutate(const std::function<void(Folders&)>& operation) {
  bool changed = false;
  {
    std::lock_guard guard(operationMutex_);
    const auto current = snapshot();
    Folders next = *current;
    operation(next);
    // Equality ignores the bookmarks themselves, so a save that only renews them is published but
    // notifies nobody.
    changed = next != *current;
    auto published = std::make_shared<const Folders>(std::move(next));
    std::lock_guard lock(stateMutex_);
    state_ = std::move(published);
  }
  if (changed) {
    observers_.notify();
  }
}

void ExcludedDirectoriesManager::loadBookmarks() {
  mutate([&](Folders& folders) {
    // When nothing usable is stored, the list in memory stays as it is.
    if (auto loaded = loadBookmarkList(*defaults_, kBookmarksKey, kTexts, logger_)) {
      folders = std::move(*loaded);
    }
  });
}

void ExcludedDirectoriesManager::saveBookmarks() {
  // Goes through mutate() because saving also writes the renewed bookmarks into the entries.
  mutate([&](Folders& folders) { save(folders); });
}

// For use inside a mutate() operation, where saveBookmarks() would lock operationMutex_ a second
// time.
void ExcludedDirectoriesManager::save(Folders& folders) {
  saveBookmarkList(*defaults_, kBookmarksKey, folders, kTexts, logger_);
}

void ExcludedDirectoriesManager::addExclusion(const std::string& path) {
  mutate([&](Folders& folders) {
    // Unlike locations, "/a/Extras" and "/a/Extras/" are one exclusion.
    const std::string standardized = paths::standardized(path);
    const bool known = std::any_of(folders.begin(), folders.end(), [&](const BookmarkedFolder& folder) {
      return paths::standardized(folder.path) == standardized;
    });
    if (known) {
      logger_.debug(fmt::format("Directory already excluded: {}", path));
      return;
    }
    const bool accessible = bookmark::startAccessing(path);
    if (!accessible) {
      logger_.warning(fmt::format("Failed to access security-scoped resource: {}", path));
    }
    // Added even when access failed. The path is kept as given, and the null bookmark is filled in
    // by save() if one can be made.
    folders.push_back({path, true, nullptr});
    save(folders);
    if (accessible) {
      logger_.info(fmt::format("Added exclusion with security scope: {}", path));
    }
  });
}

void ExcludedDirectoriesManager::removeExclusion(std::int64_t index) {
  mutate([&](Folders& folders) {
    // Checked while signed, so a negative index is refused instead of becoming a huge unsigned
    // one.
    if (index < 0 || index >= static_cast<std::int64_t>(folders.size())) {
      logger_.warning(fmt::format("Invalid index for removal: {}", index));
      return;
    }
    // Copied because the erase destroys the entry, and the path is still needed afterwards.
    const std::string path = folders[static_cast<std::size_t>(index)].path;
    folders.erase(folders.begin() + index);
    bookmark::stopAccessing(path);
    save(folders);
    logger_.info(fmt::format("Removed exclusion and stopped security scope access: {}", path));
  });
}

bool ExcludedDirectoriesManager::isExcluded(std::string_view path) const {
  const auto folders = snapshot();
  // With no exclusions the file system is not touched.
  if (folders->empty()) {
    return false;
  }
  const auto resolved = paths::resolved(path);
  if (!resolved) {
    return false;
  }
  const auto pathParts = paths::components(*resolved);
  for (const auto& folder : *folders) {
    // Resolved anew on each call, so a link that now points elsewhere is followed to its new
    // target. A folder that can't be resolved excludes nothing.
    const auto excluded = paths::resolved(folder.path);
    if (!excluded) {
      continue;
    }
    const auto excludedParts = paths::components(*excluded);
    // Whole components are compared, so "/media/Extras" covers "/media/Extras/a.mkv" but not
    // "/media/Extras2".
    if (pathParts.size() >= excludedParts.size() &&
        std::equal(excludedParts.begin(), excludedParts.end(), pathParts.begin())) {
      return true;
    }
  }
  return false;
}

void ExcludedDirectoriesManager::stopAccessingAllResources() {
  // Keeps the list from being replaced while it is walked.
  std::lock_guard guard(operationMutex_);
  for (const auto& folder : *snapshot()) {
    bookmark::stopAccessing(folder.path);
  }
  logger_.debug("Stopped accessing all security-scoped exclusion resources");
}

}  // namespace marquelle
