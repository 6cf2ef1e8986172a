#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "media/BDMVPath.h"
#include "platform/Error.h"

namespace marquelle {

// Progress of a validation run. The counts are the totals over all recorded results.
struct ValidationProgress {
  std::string currentPath;
  std::int64_t filesValidated = 0;
  std::int64_t totalFiles = 0;
  bool isComplete = false;
  std::int64_t successCount = 0;
  std::int64_t failureCount = 0;
  bool operator==(const ValidationProgress&) const = default;
};

// One recorded failure as the library screen lists it.
struct ValidationFailure {
  std::string path;
  std::string mediaTitle;
  std::string errorDescription;
  std::string id() const { return path + "|" + mediaTitle + "|" + errorDescription; }
  bool operator==(const ValidationFailure&) const = default;
};

// One recorded result, as kept in "validation-state.json".
struct ValidationStateEntry {
  bool success = false;
  std::string errorDescription;  // "" for a pass
  std::string mediaTitle;        // "" when the file has no film or episode
  std::chrono::system_clock::time_point validatedAt;  // whole seconds
  std::optional<std::string> virtualPath;
  bool operator==(const ValidationStateEntry&) const = default;
};

using ValidationState = std::map<std::string, ValidationStateEntry>;

// One queued item: a video file, or a Blu-ray disc folder (all titles of one disc are one item).
struct ValidationTarget {
  std::optional<std::int64_t> fileID;
  std::string virtualPath;                 // a disc's: the folder's path + "#bdmv"
  std::optional<std::string> absolutePath;  // absent when the path does not resolve
  std::optional<BDMVPathInfo> bdmvInfo;
  std::string stateKey;

  // The key a result is stored under: the absolute path (+ "#bdmv" for a disc), or
  // "unresolved:" + the virtual path.
  static std::string makeStateKey(const std::optional<std::string>& absolutePath, bool isDisc,
                                  const std::string& virtualPath);
};

// Everything a screen shows of the validator, as one consistent value.
struct ValidatorState {
  std::optional<ValidationProgress> validationProgress;
  std::vector<ValidationFailure> failureResults;  // sorted by path (byte order)
  std::int64_t successCount = 0;
  std::int64_t failureCount = 0;
  bool hasValidationResults = false;
  // The last run found nothing to validate: every video file of the library already had a result,
  // or there was none. Cleared when a run starts and when the history is cleared.
  bool lastRunFoundNothing = false;
  // A run holds the validator: from its start until its thread has let go of it (a cancelled run
  // at once). Its progress goes a moment before that, so this tells watchers when it ends.
  bool running = false;
  bool operator==(const ValidatorState&) const = default;
};

// Why a validation could not start.
enum class LibraryValidatorErrorCode { validationInProgress, libraryScanInProgress, cleanupInProgress };
std::string_view fixedText(LibraryValidatorErrorCode code);
using LibraryValidatorError = Error<LibraryValidatorErrorCode>;

// A failure of one item's play-through; what() is exactly the message.
class ValidationRuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by the check of one item when the run was cancelled.
class ValidationCancelled : public std::runtime_error {
 public:
  ValidationCancelled() : std::runtime_error("Validation cancelled") {}
};

// The state file: reading gives an empty state when the file is missing, unreadable or malformed
// (a malformed file is logged and left until the next save replaces it). Writing replaces the file
// atomically, readable by the owner only; throws std::runtime_error on failure. Paths that are not
// valid UTF-8 survive a round trip.
ValidationState loadValidationState(const std::filesystem::path& file);
void saveValidationState(const std::filesystem::path& file, const ValidationState& state);
// The default location: "validation-state.json" in the application-support folder.
std::filesystem::path defaultValidationStateFile();

}  // namespace marquelle
