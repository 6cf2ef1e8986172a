/*
 * Creates a folder or takes an existing one, then checks what lies at the path in either case;
 * each failure throws one text with the path and one without.
 */
#include "platform/PrivateFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace marquelle {

void ensurePrivateFolder(const std::filesystem::path& folder, std::string_view name) {
  // An existing entry is no failure yet; the checks below decide.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    // Copied before the formatting below can change errno.
    const std::string reason = std::strerror(errno);
    throw PrivateFolderError(fmt::format("Cannot create {} {}: {}", name, folder.string(), reason), reason);
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    const std::string reason = std::strerror(errno);
    throw PrivateFolderError(fmt::format("Cannot inspect {} {}: {}", name, folder.string(), reason), reason);
  }
  // One group or other bit is enough to refuse: 0750 & 0077 leaves 0050.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 0077) != 0) {
    throw PrivateFolderError(fmt::format("{} {} is not a private folder of this user", name, folder.string()),
                             fmt::format("the {} is not a private folder of this user", name));
  }
}

}  // namespace marquelle
