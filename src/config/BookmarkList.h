#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/AppLogger.h"
#include "platform/UserDefaults.h"

namespace marquelle {

// One folder of a bookmarked list (the locations, the excluded folders).
struct BookmarkedFolder {
  std::string path;        // as the folder chooser gave it; compared whole
  bool available = true;   // false while its folder is missing (an unmounted disk)
  nlohmann::json bookmark; // the last bookmark made or loaded for it; null when none could be made

  // Only what readers see counts; a renewed bookmark is no change.
  bool operator==(const BookmarkedFolder& other) const {
    return path == other.path && available == other.available;
  }
};

// The log texts of one list. Each is followed by the path, count or description.
struct BookmarkListTexts {
  std::string_view nothingStored;     // "No saved bookmarks found"
  std::string_view resolutionFailed;  // "Failed to resolve bookmark: "
  std::string_view entryLoaded;       // "" for none
  std::string_view loadSummary;       // "Loaded {} locations from bookmarks"
  std::string_view creationFailed;    // "Failed to create bookmark for "
  std::string_view entrySaved;        // "" for none
  std::string_view saveSummary;       // "Saved {} bookmarks"
};

// Reads the array of bookmarks under `key`, resolves each and starts access to it. Absent when
// nothing usable is stored (no array, or an element that is not a bookmark object), logged as
// "nothing stored". A bookmark whose folder is missing now stays in the list as unavailable,
// with its bookmark kept, so a disk that is not attached at start-up is not forgotten; one that is
// not a bookmark at all is skipped.
std::optional<std::vector<BookmarkedFolder>> loadBookmarkList(const UserDefaults& defaults, std::string_view key,
                                                             const BookmarkListTexts& texts, const AppLogger& logger);

// Makes a fresh bookmark for every available folder and writes the whole array under `key`. A
// folder whose bookmark cannot be made now (it vanished) keeps its previous bookmark when it has
// one; unavailable folders keep theirs. Updates each folder's `bookmark`.
void saveBookmarkList(UserDefaults& defaults, std::string_view key, std::vector<BookmarkedFolder>& folders,
                      const BookmarkListTexts& texts, const AppLogger& logger);

}  // namespace marquelle
