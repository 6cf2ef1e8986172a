/*
 * Creates and fills the temporary files of a log report. Failures become filesystem_error, except
 * in writeAll, which hands back the errno.
 */
#include "logging/LogReportFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/Random.h"

namespace marquelle::logreport {

int createExclusive(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    throwFileError("Cannot create file", file, errno);
  }
  return fd;
}

std::filesystem::path privateTemporaryFolder(const std::filesystem::path& base) {
  const auto folder = base / ("marquelle-reports-" + std::to_string(::geteuid()));
  // An existing folder is normal after the first report; the checks below decide whether it may be
  // used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throwFileError("Cannot create folder", folder, errno);
  }
  struct stat info {};
  // lstat describes a link itself, where stat would describe its target and let a link pass as a
  // folder.
  if (::lstat(folder.c_str(), &info) != 0) {
    throwFileError("Cannot inspect folder", folder, errno);
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    // Someone else's folder or a link under our name: never write a report through it.
    throwFileError("Temporary folder is not owned by this user", folder, EPERM);
  }
  // Covers a folder left with other permissions, such as 0755.
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    throwFileError("Cannot restrict folder", folder, errno);
  }
  return folder;
}

std::filesystem::path temporaryName(const std::filesystem::path& folder, std::string_view suffix) {
  return folder / ("marquelle-logs-" + makeUuidString() + std::string(suffix));
}

int writeAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    // write may accept part of the bytes: if 4 of 10 go out, the loop continues with the remaining
    // 6.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

void throwFileError(const char* what, const std::filesystem::path& file, int error) {
  throw std::filesystem::filesystem_error(what, file, std::error_code(error, std::generic_category()));
}

}  // namespace marquelle::logreport
