#pragma once

#include <memory>

#include "config/LocationsManager.h"

namespace marquelle {

class SQLiteDataStore;
class LibraryScanner;
class CleanupActivity;
class ValidationActivity;

// What keeps the library in step with a location's new name.
struct LibraryWork {
  std::weak_ptr<SQLiteDataStore> store;
  std::weak_ptr<const LibraryScanner> scanner;
  std::weak_ptr<const CleanupActivity> cleaner;
  std::weak_ptr<const ValidationActivity> validator;
};

// The locations manager's root mover for the library: a rename moves every stored path of the
// location (file records with their titles and links, play history) to the new root in the same
// store change that stores the name, so clients find each item under the new name at once and a
// later scan finds it indexed. Refused while a scan, a clean-up or a validation runs, since each
// holds paths by the old name; none of them starts while the move runs (it holds the start lock
// they all take).
LocationsManager::RootMover makeLibraryRootMover(LibraryWork work);

}  // namespace marquelle
