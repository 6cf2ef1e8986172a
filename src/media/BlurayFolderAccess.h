#pragma once

#include <string>

struct bluray;

namespace marquelle {

// libbluray's view of a disc folder: files opened read-only below the folder, and every folder
// listed by name.
//
// libbluray builds its title list in the order a folder lists its playlist files, and from that
// list come the title numbers of disc paths ("#bdmv:title<n>"), which of two duplicate playlists
// is kept and, between equally good candidates, the main title. Read straight from the file
// system that order is the file system's own (newest first on tmpfs, by a hash of the name on
// ext4), so the same disc would number its titles differently once copied to another disk. Listed
// by name, the five-digit playlist files come in playlist-number order wherever the folder lies.
//
// Opens the disc folder `root` (the folder that holds BDMV) through these callbacks: the handle,
// or nullptr when libbluray cannot open it. libbluray keeps a pointer to `root`, which must
// outlive the handle. The caller holds BlurayDiscReader::metadataParserMutex() around this call,
// as around bd_open. Blocks on the file system.
bluray* openBlurayFolderListedByName(const std::string& root);

}  // namespace marquelle
