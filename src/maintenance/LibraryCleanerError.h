#pragma once

#include <string_view>

#include "platform/Error.h"

namespace marquelle {

// Why a clean-up scan could not start or a confirmation had nothing to apply.
enum class LibraryCleanerErrorCode {
  cleanupInProgress,
  libraryScanInProgress,
  validationInProgress,
  noCleanupResultsPending,
};

std::string_view fixedText(LibraryCleanerErrorCode code);

using LibraryCleanerError = Error<LibraryCleanerErrorCode>;

}  // namespace marquelle
