#include "library/StoreCalls.h"

#include <charconv>
#include <string_view>

#include "library/LibraryScannerError.h"

namespace marquelle {

std::optional<std::string> storageFailureReason(const std::exception& failure) {
  // SQLite's failures end in "(code N)", N being the extended result code; the store keeps that
  // text in its own failure.
  const std::string_view text = failure.what();
  if (!text.ends_with(")")) return std::nullopt;
  const auto open = text.rfind("(code ");
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(open + 6, text.size() - open - 7);
  int code = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  switch (code & 0xff) {  // the primary result code
    case 13: return "the disk is full";                                     // SQLITE_FULL
    case 10: return "the disk could not be read or written";                // SQLITE_IOERR
    case 8: return "the library file is read-only";                        // SQLITE_READONLY
    case 3: return "the library file may not be written";                  // SQLITE_PERM
    case 14: return "the library file cannot be opened";                   // SQLITE_CANTOPEN
    case 11:                                                               // SQLITE_CORRUPT
    case 26: return "the library file is damaged";                         // SQLITE_NOTADB
    default: return std::nullopt;
  }
}

void stopIfStorageFailed(const std::exception& failure) {
  if (const auto* stopped = dynamic_cast<const LibraryScannerError*>(&failure)) {
    if (stopped->code() == LibraryScannerErrorCode::storeFailed) throw *stopped;  // already decided
    return;
  }
  if (auto reason = storageFailureReason(failure)) {
    throw LibraryScannerError(LibraryScannerErrorCode::storeFailed, std::move(*reason));
  }
}

}  // namespace marquelle
