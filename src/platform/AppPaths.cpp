/*
 * Works out the per-user folders from environment variables and the password database, and creates
 * or restricts them on disk. The XDG-based folders go through one helper that falls back to a
 * place below the home folder, and nothing is cached, so a changed environment shows at the next
 * call. secureOwnFolders() ties the parts together: it creates each root first, then closes it to
 * others, then does the same for the folders directly inside, gathering log lines on the way.
 */
#include "platform/AppPaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

namespace marquelle::AppPaths {
namespace {

constexpr const char* kProductFolder = "Marquelle";

// An XDG variable counts only when it holds an absolute path (the XDG rule).
std::filesystem::path xdgOr(const char* variable, const char* fallbackBelowHome) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') {
    // With XDG_DATA_HOME=/srv/d the data folder becomes /srv/d/Marquelle; with the relative value
    // "d" it is .local/share/Marquelle below the home folder.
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
  // Reached when HOME is unset, empty or relative. The entry lives in storage getpwuid owns, so
  // the path is copied out before returning.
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

std::optional<std::filesystem::path> runtimeDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') {
    return std::nullopt;
  }
  struct stat info {};
  // stat follows links, so the target's type, owner and mode decide. One group or other bit is
  // enough to refuse: 0750 & 0077 leaves 0050.
  if (::stat(runtime, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 0077) != 0) {
    return std::nullopt;
  }
  return std::filesystem::path(runtime);
}

std::filesystem::path logsDirectory() { return cachesDirectory() / "Logs"; }

// Works from the outermost missing parent inwards. An existing folder keeps its mode. The result
// is the caller's own argument, so a reference kept from a temporary path would dangle.
const std::filesystem::path& ensureDirectory(const std::filesystem::path& folder) {
  std::error_code ignored;
  if (std::filesystem::is_directory(folder, ignored)) {
    return folder;
  }
  // The root is its own parent and a bare relative name has none; both end the recursion.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    ensureDirectory(folder.parent_path());
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    // Saved at once, since the is_directory call below may overwrite errno.
    const int error = errno;
    // Another thread or process may have made it meanwhile; anything else by that name is an error.
    if (error != EEXIST || !std::filesystem::is_directory(folder, ignored)) {
      throw std::filesystem::filesystem_error("Cannot create folder", folder,
                                              std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category()));
    }
  }
  return folder;
}

namespace {

// Makes one folder 0700 when it is open to others; a line for the log when it did, or could not.
std::optional<std::string> tighten(const std::filesystem::path& folder) {
  struct stat info {};
  // lstat looks at the name itself, so a link is reported rather than its target being changed.
  if (::lstat(folder.c_str(), &info) != 0) return std::nullopt;
  if (S_ISLNK(info.st_mode)) {
    return "Left " + folder.string() + " as it is: a link, not a folder of the server's own";
  }
  if (!S_ISDIR(info.st_mode) || (info.st_mode & 077) == 0) return std::nullopt;
  if (info.st_uid != ::geteuid()) {
    return "Left " + folder.string() + " as it is: it belongs to another user";
  }
  // Four octal digits and the terminator need five bytes; 0755 gives "0755".
  char previous[8];
  std::snprintf(previous, sizeof previous, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  if (::chmod(folder.c_str(), 0700) != 0) {
    return "Could not make " + folder.string() + " private (mode " + previous + "): " + std::strerror(errno);
  }
  return "Made " + folder.string() + " private: mode " + previous + " to 0700";
}

}  // namespace

std::vector<std::string> secureOwnFolders() {
  std::vector<std::string> lines;
  for (const std::filesystem::path& root : {applicationSupportDirectory(), cachesDirectory(), configurationDirectory()}) {
    try {
      ensureDirectory(root);
    } catch (const std::exception& error) {
      lines.push_back(std::string("Could not make the folder ") + root.string() + ": " + error.what());
      continue;
    }
    if (std::optional<std::string> line = tighten(root)) lines.push_back(std::move(*line));
    struct stat info {};
    if (::lstat(root.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;  // a link's target is not ours
    std::error_code error;
    for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
      // is_directory follows links, hence the second test. An error left here does not end the
      // loop, because increment sets the code anew.
      if (it->is_directory(error) && !it->is_symlink(error)) {
        if (std::optional<std::string> inner = tighten(it->path())) lines.push_back(std::move(*inner));
      }
    }
  }
  return lines;
}

}  // namespace marquelle::AppPaths
