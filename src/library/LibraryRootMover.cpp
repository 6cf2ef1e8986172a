#include "library/LibraryRootMover.h"

#include <mutex>

#include "library/LibraryScanner.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {

LocationsManager::RootMover makeLibraryRootMover(LibraryRootMoverParts parts) {
  return [parts = std::move(parts)](const LocationsManager::RootRenames& renames,
                                    const std::function<void()>& storeName) -> std::optional<std::string> {
    std::lock_guard gate(libraryWorkStartMutex());
    if (const auto scanner = parts.scanner.lock(); scanner && scanner->isScanRunning()) {
      return "The library is being scanned. Rename the location when the scan has finished.";
    }
    if (const auto cleaner = parts.cleaner.lock(); cleaner && cleaner->isCleanupInProgress()) {
      return "The library is being cleaned up. Rename the location when the clean-up has finished.";
    }
    if (const auto validator = parts.validator.lock(); validator && validator->isValidationRunning()) {
      return "The library is being validated. Rename the location when the validation has finished.";
    }
    const auto store = parts.store.lock();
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
