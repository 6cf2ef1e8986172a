#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// File helpers shared by the log report's steps.
namespace marquelle::logreport {

// Creates `file` exclusively (O_EXCL, no link followed), mode 0600, for writing. Throws
// std::filesystem::filesystem_error when it cannot.
int createExclusive(const std::filesystem::path& file);

// A fresh temporary file name "marquelle-logs-<UUID><suffix>" in `folder`.
std::filesystem::path temporaryName(const std::filesystem::path& folder, std::string_view suffix);

// Writes all of `bytes`; returns 0 or the errno of the failure.
int writeAll(int fd, std::string_view bytes) noexcept;

[[noreturn]] void throwFileError(const char* what, const std::filesystem::path& file, int error);

}  // namespace marquelle::logreport
