/*
 * Replaces files in one step, reads them whole and turns failures into text. Writing and reading
 * use raw descriptors and throw through one helper, which wraps the errno value in the generic
 * category. The two text functions take such errors apart again: one cuts the paths out of the
 * message, the other maps the errno value to a short phrase.
 */
#include "platform/FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

namespace marquelle {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& file, std::string_view contents) {
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  std::filesystem::path temporary;
  int fd = -1;
  std::random_device random;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // The temporary file sits in the target's own folder because rename cannot cross file systems.
    // A bare name such as "a.json" gives "./.a.json.tmp-123", with a new random number on each
    // attempt.
    temporary = folder / ("." + file.filename().string() + ".tmp-" + std::to_string(random()));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) {
      fail("Cannot create temporary file", temporary, errno);
    }
  }
  if (fd < 0) {
    fail("Cannot create temporary file", temporary, EEXIST);
  }
  std::size_t written = 0;
  // write may take fewer bytes than asked: with 10 bytes and a first result of 4, the next call
  // starts at offset 4 and asks for 6.
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      const int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      fail("Cannot write file", temporary, error);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail("Cannot flush file", temporary, error);
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail("Cannot replace file", file, error);
  }
  // The new file is already in place here, so a folder that cannot be opened or synced raises no
  // error.
  if (int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

std::string readWholeFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail("Cannot open file", file, errno);
  }
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      fail("Cannot read file", file, error);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string describeWithoutPaths(const std::filesystem::filesystem_error& error) {
  std::string text = error.what();
  for (const std::filesystem::path* path : {&error.path1(), &error.path2()}) {
    if (path->empty()) continue;
    // The leading space is cut along with the brackets, so no gap stays behind.
    const std::string shown = " [" + path->string() + "]";
    if (const std::size_t at = text.find(shown); at != std::string::npos) text.erase(at, shown.size());
  }
  return text;
}

std::string fileProblemInWords(const std::exception& error) {
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  if (system == nullptr) return error.what();
  const std::error_code code = system->code();
  // On Linux both categories carry errno values, so one switch serves errors from fail and from
  // the standard library.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    switch (code.value()) {
      case EISDIR: return "a folder has taken its place";
      case EACCES:
      case EPERM: return "permission was refused";
      case ENOSPC:
      case EDQUOT: return "the disk is full";
      case EROFS: return "the disk is read-only";
      case ENOENT:
      case ENOTDIR: return "its folder is missing";
      case EIO: return "the disk reported an error";
      case ENAMETOOLONG: return "its path is too long";
      case EMFILE:
      case ENFILE: return "too many files are open";
      default: break;
    }
  }
  std::string words = code.message();
  // A second capital marks an abbreviation and keeps the first: "Broken pipe" becomes "broken
  // pipe", "TLS failure" stays.
  if (!words.empty() && words[0] >= 'A' && words[0] <= 'Z' && (words.size() < 2 || !(words[1] >= 'A' && words[1] <= 'Z'))) {
    words[0] = static_cast<char>(words[0] - 'A' + 'a');
  }
  return words;
}

}  // namespace marquelle
