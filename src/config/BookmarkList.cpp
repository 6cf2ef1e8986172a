/*
 * Moves a list of bookmarked folders between the user defaults and memory. Loading resolves each
 * stored bookmark and marks the folder available or not; saving makes new bookmarks for the
 * available ones and replaces the whole stored array. The caller supplies the key and log texts,
 * so several lists can share this code, and must do its own locking.
 */
#include "config/BookmarkList.h"

#include <fmt/format.h>

#include "config/Bookmark.h"

namespace marquelle {

std::optional<std::vector<BookmarkedFolder>> loadBookmarkList(const UserDefaults& defaults, std::string_view key,
                                                             const BookmarkListTexts& texts, const AppLogger& logger) {
  const auto stored = defaults.value(key);
  // One element that is not an object rejects the whole array. An empty array passes, and gives an
  // empty list rather than an absent one.
  const bool usable = stored && stored->is_array() &&
                      std::all_of(stored->begin(), stored->end(), [](const auto& element) { return element.is_object(); });
  if (!usable) {
    logger.debug(texts.nothingStored);
    return std::nullopt;
  }
  std::vector<BookmarkedFolder> folders;
  for (const auto& data : *stored) {
    const auto resolution = bookmark::resolve(data);
    if (resolution.status != bookmark::Resolution::Status::resolved) {
      logger.error(fmt::format("{}{}", texts.resolutionFailed, resolution.failure));
      // Only a missing folder has a usable path to keep. A malformed entry is dropped here, so the
      // next save writes the array without it.
      if (resolution.status == bookmark::Resolution::Status::missing) {
        folders.push_back({resolution.path, false, data});
      }
      continue;
    }
    // The old bookmark is kept for now; the next save replaces it, because the folder is
    // available.
    if (resolution.stale) {
      logger.warning(fmt::format("Bookmark is stale for: {}", resolution.path));
    }
    if (bookmark::startAccessing(resolution.path)) {
      if (!texts.entryLoaded.empty()) {
        logger.debug(fmt::format("{}{}", texts.entryLoaded, resolution.path));
      }
    } else {
      logger.warning(fmt::format("Failed to access security-scoped resource: {}", resolution.path));
    }
    folders.push_back({resolution.path, true, data});
  }
  // The text is only known at run time, hence fmt::runtime. The count includes unavailable
  // folders.
  logger.info(fmt::format(fmt::runtime(texts.loadSummary), folders.size()));
  return folders;
}

void saveBookmarkList(UserDefaults& defaults, std::string_view key, std::vector<BookmarkedFolder>& folders,
                      const BookmarkListTexts& texts, const AppLogger& logger) {
  nlohmann::json blobs = nlohmann::json::array();
  for (auto& folder : folders) {
    if (folder.available) {
      std::string failure;
      if (auto created = bookmark::create(folder.path, failure)) {
        folder.bookmark = std::move(*created);
        if (!texts.entrySaved.empty()) {
          logger.debug(fmt::format("{}{}", texts.entrySaved, folder.path));
        }
      } else {
        logger.error(fmt::format("{}{}: {}", texts.creationFailed, folder.path, failure));
      }
    }
    // A folder that never got a bookmark is left out, so three folders with one null bookmark
    // store two.
    if (!folder.bookmark.is_null()) {
      blobs.push_back(folder.bookmark);
    }
  }
  // Counted before the move below empties the array.
  const auto count = blobs.size();
  defaults.set(key, std::move(blobs));
  logger.info(fmt::format(fmt::runtime(texts.saveSummary), count));
}

}  // namespace marquelle
