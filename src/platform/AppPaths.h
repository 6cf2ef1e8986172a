#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace marquelle {

// Where the server keeps its files. Every folder honours the XDG variables, so a test or a second
// instance can point a whole run elsewhere by setting them.
//
//   applicationSupport  $XDG_DATA_HOME (default ~/.local/share)/Marquelle: media.db, caches of data
//   caches              $XDG_CACHE_HOME (default ~/.cache)/Marquelle: "Logs" and other caches
//   configuration       $XDG_CONFIG_HOME (default ~/.config)/Marquelle: defaults.json
//   temporary           $TMPDIR, else /tmp
//   runtime             $XDG_RUNTIME_DIR, when it is an absolute path to a folder of this user that
//                       no one else may enter (the XDG rule); none otherwise
//
// The accessors compute the path from the environment each time they are called; ensure* variants
// also create the folder (and its parents) with mode 0700.
namespace AppPaths {

std::filesystem::path homeDirectory();
std::filesystem::path applicationSupportDirectory();
std::filesystem::path cachesDirectory();
std::filesystem::path configurationDirectory();
std::filesystem::path temporaryDirectory();
std::optional<std::filesystem::path> runtimeDirectory();

// The folder "Logs" inside the caches folder.
std::filesystem::path logsDirectory();

// Creates `folder` and any missing parents with mode 0700 and returns it. Throws
// std::filesystem::filesystem_error when it cannot.
const std::filesystem::path& ensureDirectory(const std::filesystem::path& folder);

// The server's own folders (application support, caches, configuration) as they should be at
// start-up: made (0700) when missing, and made 0700, with their direct sub-folders, when they
// are open to others (an older run, or a folder made by hand). A link, or a folder that is not
// this user's, is left as it is. Never throws. Returns one line for the log for each folder it
// changed or had to leave open.
std::vector<std::string> secureOwnFolders();

}  // namespace AppPaths
}  // namespace marquelle
