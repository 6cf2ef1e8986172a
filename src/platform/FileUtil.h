#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace marquelle {

// Writes `contents` to `file` so that readers see either the old file or the whole new one:
// a temporary file beside it (created exclusively, mode 0600), fsync, rename over the target,
// fsync of the folder. Throws std::filesystem::filesystem_error on failure and leaves the old
// file untouched.
void writeFileAtomically(const std::filesystem::path& file, std::string_view contents);

// Reads a whole file; throws std::filesystem::filesystem_error when it cannot be opened.
std::string readWholeFile(const std::filesystem::path& file);

// A file error's text without the paths it names ("filesystem error: Cannot write file: No space
// left on device"), for answers to clients, which never name the server's own paths.
std::string describeWithoutPaths(const std::filesystem::filesystem_error& error);

// Why a file could not be written or read, as words for the person at the window ("the disk is
// full", "a folder has taken its place"), from what a file operation threw; an error of another
// kind gives its own text. Meant to end a sentence: no capital, no full stop.
std::string fileProblemInWords(const std::exception& error);

}  // namespace marquelle
