#pragma once

#include <string_view>

#include "platform/Error.h"

namespace marquelle {

// Why a scan could not start, or a file record could not be made. what() is the fixed text
// followed by the message; only metadataExtractionFailed carries a message.
enum class LibraryScannerErrorCode {
  metadataExtractionFailed,
  scanInProgress,
  noLocationsConfigured,
  cleanupInProgress,
  validationInProgress,
};

std::string_view fixedText(LibraryScannerErrorCode code);

using LibraryScannerError = Error<LibraryScannerErrorCode>;

}  // namespace marquelle
