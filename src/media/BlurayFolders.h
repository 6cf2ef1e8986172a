#pragma once

#include <cstdint>
#include <filesystem>

namespace marquelle {

// A Blu-ray disc copied to disk in BDMV layout is shown and played as one unit. These two tests
// are what the directory listing needs of such a folder; both block on the file system, so callers
// on I/O threads run them on the blocking pool.

// True when `folder` holds "BDMV/index.bdmv" (anything that exists at that path) and a directory
// "BDMV/STREAM". Never throws.
bool isBlurayFolder(const std::filesystem::path& folder);

// Total size in bytes of the regular files below `folder`, walking the whole tree. Hidden entries
// (names beginning with ".") are skipped and hidden folders are not entered; symbolic links are
// neither followed nor counted; entries that cannot be read are skipped. 0 when the folder cannot
// be walked. Never throws.
std::int64_t calculateDirectorySize(const std::filesystem::path& folder);

}  // namespace marquelle
