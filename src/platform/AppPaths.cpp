#include "platform/AppPaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace marquelle::AppPaths {
namespace {

constexpr const char* kProductFolder = "Marquelle";

// An XDG variable counts only when it holds an absolute path (the XDG rule).
std::filesystem::path xdgOr(const char* variable, const char* fallbackBelowHome) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') {
    return value;
  }
  return homeDirectory() / fallbackBelowHome;
}

}  // namespace

std::filesystem::path homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return home;
  }
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/tmp";
}

std::filesystem::path applicationSupportDirectory() {
  return xdgOr("XDG_DATA_HOME", ".local/share") / kProductFolder;
}

std::filesystem::path cachesDirectory() { return xdgOr("XDG_CACHE_HOME", ".cache") / kProductFolder; }

std::filesystem::path configurationDirectory() {
  return xdgOr("XDG_CONFIG_HOME", ".config") / kProductFolder;
}

std::filesystem::path temporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] == '/') {
    return tmp;
  }
  return "/tmp";
}

std::filesystem::path logsDirectory() { return cachesDirectory() / "Logs"; }

const std::filesystem::path& ensureDirectory(const std::filesystem::path& folder) {
  std::error_code ignored;
  if (std::filesystem::is_directory(folder, ignored)) {
    return folder;
  }
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    ensureDirectory(folder.parent_path());
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int error = errno;
    // Another thread or process may have made it meanwhile; anything else by that name is an error.
    if (error != EEXIST || !std::filesystem::is_directory(folder, ignored)) {
      throw std::filesystem::filesystem_error("Cannot create folder", folder,
                                              std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category()));
    }
  }
  return folder;
}

}  // namespace marquelle::AppPaths
