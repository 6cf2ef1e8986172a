#include "library/LibraryLocationChanges.h"

#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "library/LibraryScanner.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {

std::optional<std::string> libraryWorkRefusal(const LibraryWork& work, LocationChange change) {
  const std::string_view action = change == LocationChange::rename ? "Rename" : "Remove";
  const auto refusal = [&](std::string_view doing, std::string_view end) {
    return fmt::format("The library is being {}. {} the location when the {} has finished.", doing, action, end);
  };
  if (const auto scanner = work.scanner.lock(); scanner && scanner->isScanRunning()) {
    return refusal("scanned", "scan");
  }
  if (const auto cleaner = work.cleaner.lock(); cleaner && cleaner->isCleanupInProgress()) {
    return refusal("cleaned up", "clean-up");
  }
  if (const auto validator = work.validator.lock(); validator && validator->isValidationRunning()) {
    return refusal("validated", "validation");
  }
  return std::nullopt;
}

LocationsManager::RootMover makeLibraryRootMover(LibraryWork work) {
  return [work = std::move(work)](const LocationsManager::RootRenames& renames,
                                  const std::function<void()>& storeName) -> std::optional<std::string> {
    std::lock_guard gate(libraryWorkStartMutex());
    if (auto refusal = libraryWorkRefusal(work, LocationChange::rename)) return refusal;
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

LocationsManager::RemovalGuard makeLibraryRemovalGuard(LibraryWork work, AfterRemoval afterRemoval) {
  return [work = std::move(work), afterRemoval = std::move(afterRemoval)](
             const LocationsManager::RootRenames& moves,
             const std::function<void()>& remove) -> std::optional<std::string> {
    std::lock_guard gate(libraryWorkStartMutex());
    if (auto refusal = libraryWorkRefusal(work, LocationChange::removal)) return refusal;
    const auto store = work.store.lock();
    if (store && !moves.empty()) {
      auto write = store->write();
      write.atomically([&] {
        write.moveVirtualRoots(moves);
        remove();
      });
    } else {
      remove();
    }
    if (afterRemoval) afterRemoval(gate, moves);
    return std::nullopt;
  };
}

}  // namespace marquelle
