#pragma once

#include <exception>

#include "media/GStreamerMetadataExtractor.h"

namespace marquelle {

// Whether `error` is a discovery that ended for lack of progress (or at its ceiling): the file's
// open or reads do not return, so nothing else that reads the file would fare better.
inline bool discoveryTimedOut(const std::exception& error) {
  const auto* failed = dynamic_cast<const GStreamerMetadataError*>(&error);
  return failed != nullptr && failed->code() == GStreamerMetadataErrorCode::discoveryFailed &&
         failed->message().starts_with(kDiscoveryTimedOut);
}

}  // namespace marquelle
