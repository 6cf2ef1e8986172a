#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/LocationsManager.h"

namespace marquelle {

class SQLiteDataStore;
class LibraryScanner;
class CleanupActivity;
class ValidationActivity;

// The library work a change of the locations must not overlap: a scan, a clean-up or a validation
// holds paths of the locations for as long as it runs.
struct LibraryWork {
  std::weak_ptr<SQLiteDataStore> store;
  std::weak_ptr<const LibraryScanner> scanner;
  std::weak_ptr<const CleanupActivity> cleaner;
  std::weak_ptr<const ValidationActivity> validator;
};

enum class LocationChange { rename, removal };

// Why `change` cannot happen now (the text a screen shows), or none. One rule for every change of
// the locations: refused while a scan (a cancelled one still finishing included), a clean-up or a
// validation runs.
std::optional<std::string> libraryWorkRefusal(const LibraryWork& work, LocationChange change);

// The locations manager's root mover for the library: a rename moves every stored path of the
// location (file records with their titles and links, play history) to the new root in the same
// store change that stores the name, so clients find each item under the new name at once and a
// later scan finds it indexed. Refused by libraryWorkRefusal(); none of that work starts while
// the move runs (it holds the start lock they all take).
LocationsManager::RootMover makeLibraryRootMover(LibraryWork work);

// The locations manager's removal guard for the library: a location goes unless
// libraryWorkRefusal() refuses; the files another location holds move to it (file records with
// their titles and links, play history) in the store change that removes the location, so they
// stay in the library with their history and the clean-up never offers them; and `afterRemoval`
// (the clean-up's scan of what the location left in the library) starts right after it with the
// moves made. All under the gate the starts of library work take (handed to `afterRemoval`), as a
// rename is: no scan starts between the check and the removal.
using AfterRemoval =
    std::function<void(const std::lock_guard<std::mutex>& gate, const LocationsManager::RootRenames& moves)>;
LocationsManager::RemovalGuard makeLibraryRemovalGuard(LibraryWork work, AfterRemoval afterRemoval);

}  // namespace marquelle
