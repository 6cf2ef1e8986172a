#include "library/LibraryLocationChanges.h"

#include <mutex>

#include "library/LibraryScanner.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {

LocationsManager::RootMover makeLibraryRootMover(LibraryWork work) {
  return [work = std::move(work)](const LocationsManager::RootRenames& renames,
                                  const std::function<void()>& storeName) -> std::optional<std::string> {
    std::lock_guard gate(libraryWorkStartMutex());
    if (const auto scanner = work.scanner.lock(); scanner && scanner->isScanRunning()) {
      return "The library is being scanned. Rename the location when the scan has finished.";
    }
    if (const auto cleaner = work.cleaner.lock(); cleaner && cleaner->isCleanupInProgress()) {
      return "The library is being cleaned up. Rename the location when the clean-up has finished.";
    }
    if (const auto validator = work.validator.lock(); validator && validator->isValidationRunning()) {
      return "The library is being validated. Rename the location when the validation has finished.";
    }
    const auto store = work.store.lock();
    if (!store) {
      storeName();
      return std::nullopt;
    }
    auto write = store->write();
    write.atomically([&] {
      write.moveVirtualRoots(renames);
      storeName();
    });
    return std::nullopt;
  };
}

}  // namespace marquelle
