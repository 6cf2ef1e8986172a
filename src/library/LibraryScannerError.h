#pragma once

#include <string_view>

#include "platform/Error.h"

namespace marquelle {

// Why a scan could not start, a file record could not be made, or a scan stopped. what() is the
// fixed text followed by the message; only metadataExtractionFailed and storeFailed carry one.
enum class LibraryScannerErrorCode {
  metadataExtractionFailed,
  scanInProgress,
  noLocationsConfigured,
  cleanupInProgress,
  validationInProgress,
  // The library file cannot be written (a full disk, a disk error, a read-only or damaged file):
  // the scan stops, since no further item could be stored either. The message says why, in
  // words that name no path.
  storeFailed,
};

std::string_view fixedText(LibraryScannerErrorCode code);

using LibraryScannerError = Error<LibraryScannerErrorCode>;

}  // namespace marquelle
