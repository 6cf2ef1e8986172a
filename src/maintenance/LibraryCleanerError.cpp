/*
 * Maps each cleaner error code to its fixed English message, with a general prefix for other
 * values.
 */
#include "maintenance/LibraryCleanerError.h"

namespace marquelle {

std::string_view fixedText(LibraryCleanerErrorCode code) {
  switch (code) {
    case LibraryCleanerErrorCode::cleanupInProgress:
      return "A cleanup scan is already in progress";
    case LibraryCleanerErrorCode::libraryScanInProgress:
      return "Cannot start cleanup while library scan is running";
    case LibraryCleanerErrorCode::validationInProgress:
      return "Cannot start cleanup while library validation is running";
    case LibraryCleanerErrorCode::noCleanupResultsPending:
      return "No cleanup results available to confirm";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return "Cleanup failed: ";
}

}  // namespace marquelle
