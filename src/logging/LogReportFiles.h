#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// File helpers shared by the log report's steps.
namespace marquelle::logreport {

// Creates `file` exclusively (O_EXCL, no link followed), mode 0600, for writing. Throws
// std::filesystem::filesystem_error when it cannot.
int createExclusive(const std::filesystem::path& file);

// The report's own folder inside the temporary folder `base`: "marquelle-reports-<uid>", created
// 0700 and checked to be a real folder of this user (not a link), so the temporary files of a
// report sit in a 0700 folder even when `base` is the shared /tmp. Throws
// std::filesystem::filesystem_error when it cannot be made or is not ours.
std::filesystem::path privateTemporaryFolder(const std::filesystem::path& base);

// A fresh temporary file name "marquelle-logs-<UUID><suffix>" in `folder`.
std::filesystem::path temporaryName(const std::filesystem::path& folder, std::string_view suffix);

// Writes all of `bytes`; returns 0 or the errno of the failure.
int writeAll(int fd, std::string_view bytes) noexcept;

[[noreturn]] void throwFileError(const char* what, const std::filesystem::path& file, int error);

}  // namespace marquelle::logreport
