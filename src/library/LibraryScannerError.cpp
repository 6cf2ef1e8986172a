/*
 * Supplies the fixed wording for each way a scan can fail; the texts for the two codes that carry
 * a message end in a colon and a space, so the message can follow directly.
 */
#include "library/LibraryScannerError.h"

namespace marquelle {

std::string_view fixedText(LibraryScannerErrorCode code) {
  switch (code) {
    case LibraryScannerErrorCode::metadataExtractionFailed:
      return "Failed to extract metadata for: ";
    case LibraryScannerErrorCode::scanInProgress:
      return "A library scan is already in progress";
    case LibraryScannerErrorCode::noLocationsConfigured:
      return "No library locations are configured";
    case LibraryScannerErrorCode::cleanupInProgress:
      return "Cannot start scan while cleanup is in progress";
    case LibraryScannerErrorCode::validationInProgress:
      return "Cannot start scan while library validation is running";
    case LibraryScannerErrorCode::storeFailed:
      return "The library scan stopped because the library could not be saved: ";
  }
  // Reached only for a value that is none of the enumerators.
  return "Library scan failed: ";
}

}  // namespace marquelle
