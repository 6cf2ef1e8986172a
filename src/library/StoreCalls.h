#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "library/MetadataSource.h"
#include "store/LibraryRecords.h"

namespace marquelle {

// The reason, in words for the window, when a store failure means the library file cannot be
// written at all (the disk is full, a disk error, a read-only, unopenable or damaged file), as
// opposed to a failure of one record (a refused row); absent otherwise. Read from the SQLite
// result code the store's failure carries.
std::optional<std::string> storageFailureReason(const std::exception& failure);

// Throws LibraryScannerError(storeFailed) when `failure` means the library cannot be written: the
// scan stops rather than walk on through items none of which could be stored.
void stopIfStorageFailed(const std::exception& failure);

// Runs one store call whose failure the scanner passes over (a link that fails, a look-up that
// counts as "not found"): the store has logged the failure itself. True when the call succeeded.
template <typename Call>
bool passOverStoreFailure(Call&& call) {
  try {
    call();
    return true;
  } catch (const std::exception& failure) {
    stopIfStorageFailed(failure);
    return false;
  }
}

// A store look-up whose failure counts as "not found".
template <typename Call>
auto lookUpOrNothing(Call&& call) -> std::invoke_result_t<Call> {
  try {
    return call();
  } catch (const std::exception& failure) {
    stopIfStorageFailed(failure);
    return std::nullopt;
  }
}

// The store's keyword links for a title's provider keywords.
inline std::vector<KeywordInput> keywordInputs(const std::vector<MetadataSource::Keyword>& keywords) {
  std::vector<KeywordInput> inputs;
  inputs.reserve(keywords.size());
  for (const auto& keyword : keywords) inputs.push_back({keyword.name, keyword.tmdbId});
  return inputs;
}

}  // namespace marquelle
