#include "media/BlurayFolderAccess.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libbluray/bluray.h>
#include <libbluray/filesystem.h>
#include <libbluray/log_control.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "logging/AppLogger.h"
#include "logging/LogText.h"

// The callbacks run inside libbluray's C code: none of them lets an exception out.

namespace marquelle {
namespace {

const AppLogger& accessLogger() {
  // Made once, before libbluray first calls back (openBlurayFolderListedByName).
  static const AppLogger logger("BlurayFolderAccess");
  return logger;
}

// What a callback leaves out when it fails inside (out of memory: the only way its code throws),
// logged as libbluray goes on without it: "<what> <path> (<reason>); <consequence>". Called from a
// catch block; never throws, since it runs inside libbluray's C code.
void logLeftOut(std::string_view what, const char* relativePath, std::string_view consequence) noexcept {
  const char* reason = "unknown failure";
  try {
    throw;
  } catch (const std::exception& error) {
    reason = error.what();
  } catch (...) {
    // Not a standard exception: nothing more to tell than "unknown failure".
  }
  try {
    accessLogger().warning(fmt::format("{} {} ({}); {}", what,
                                       logClientText(relativePath != nullptr ? relativePath : ""), reason,
                                       consequence));
  } catch (...) {
    // Without memory for the line: the fixed texts alone.
    accessLogger().warning(what);
    accessLogger().warning(consequence);
  }
}

std::string pathBelow(void* handle, const char* relativePath) {
  return *static_cast<const std::string*>(handle) + "/" + relativePath;
}

// ---- Folders: read whole when opened, then handed out by name ----

struct FolderListing {
  std::vector<std::string> names;
  std::size_t next = 0;
};

void closeFolder(BD_DIR_H* folder) {
  delete static_cast<FolderListing*>(folder->internal);
  delete folder;
}

int readFolder(BD_DIR_H* folder, BD_DIRENT* entry) {
  auto* listing = static_cast<FolderListing*>(folder->internal);
  if (listing->next >= listing->names.size()) return 1;
  const std::string& name = listing->names[listing->next++];
  const std::size_t length = std::min(name.size(), sizeof entry->d_name - 1);
  std::memcpy(entry->d_name, name.data(), length);
  entry->d_name[length] = '\0';
  return 0;
}

BD_DIR_H* openFolder(void* handle, const char* relativePath) {
  try {
    DIR* stream = ::opendir(pathBelow(handle, relativePath).c_str());
    if (stream == nullptr) return nullptr;
    auto listing = std::make_unique<FolderListing>();
    try {
      while (const dirent* entry = ::readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
          listing->names.emplace_back(entry->d_name);
        }
      }
    } catch (...) {
      ::closedir(stream);
      throw;
    }
    ::closedir(stream);
    std::sort(listing->names.begin(), listing->names.end());
    auto folder = std::make_unique<BD_DIR_H>();
    folder->internal = listing.release();
    folder->close = closeFolder;
    folder->read = readFolder;
    return folder.release();
  } catch (...) {
    logLeftOut("Could not list the disc folder", relativePath, "libbluray takes it for missing");
    return nullptr;
  }
}

// ---- Files: read-only descriptors ----

int descriptor(BD_FILE_H* file) { return static_cast<int>(reinterpret_cast<std::intptr_t>(file->internal)); }

void closeFile(BD_FILE_H* file) {
  ::close(descriptor(file));
  delete file;
}

int64_t seekFile(BD_FILE_H* file, int64_t offset, int32_t origin) {
  return ::lseek(descriptor(file), static_cast<off_t>(offset), origin);
}

int64_t tellFile(BD_FILE_H* file) { return ::lseek(descriptor(file), 0, SEEK_CUR); }

int endOfFile(BD_FILE_H* file) {
  struct stat info {};
  const off_t at = ::lseek(descriptor(file), 0, SEEK_CUR);
  if (at < 0 || ::fstat(descriptor(file), &info) != 0) return -1;
  return at >= info.st_size ? 1 : 0;
}

// As many bytes as asked for unless the file ends or fails first; what was read before a failure
// is returned.
int64_t readFile(BD_FILE_H* file, uint8_t* buffer, int64_t size) {
  int64_t got = 0;
  while (got < size) {
    const ssize_t result = ::read(descriptor(file), buffer + got, static_cast<std::size_t>(size - got));
    if (result < 0) {
      if (errno == EINTR) continue;
      return got > 0 ? got : -1;
    }
    if (result == 0) break;
    got += result;
  }
  return got;
}

int64_t writeFile(BD_FILE_H*, const uint8_t*, int64_t) { return -1; }  // a disc is read only

BD_FILE_H* openFile(void* handle, const char* relativePath) {
  try {
    const int fd = ::open(pathBelow(handle, relativePath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto* file = new (std::nothrow) BD_FILE_H{};
    if (file == nullptr) {
      ::close(fd);
      return nullptr;
    }
    file->internal = reinterpret_cast<void*>(static_cast<std::intptr_t>(fd));
    file->close = closeFile;
    file->seek = seekFile;
    file->tell = tellFile;
    file->eof = endOfFile;
    file->read = readFile;
    file->write = writeFile;
    return file;
  } catch (...) {
    logLeftOut("Could not open the disc file", relativePath, "libbluray takes it for missing");
    return nullptr;
  }
}

// ---- libbluray's own messages ----

const AppLogger& libraryLogger() {
  static const AppLogger logger("libbluray");
  return logger;
}

// libbluray writes its messages to stderr unless given a handler. Opened through callbacks it
// also reports, on every open, that there is no disc image to read (there never is: the disc is
// a folder). Its messages go to the app log at debug level instead; the reader logs its own
// error when a disc does not open.
void forwardLibraryMessage(const char* message) {
  std::string_view text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  try {
    libraryLogger().debug(logClientText(text));
  } catch (...) {
    // Without memory to escape it, the message is dropped: the reason is logged in its place.
    libraryLogger().debug(std::string_view("A libbluray message was dropped: out of memory"));
  }
}

}  // namespace

bluray* openBlurayFolderListedByName(const std::string& root) {
  static std::once_flag messagesForwarded;
  std::call_once(messagesForwarded, [] {
    // The loggers exist before any callback needs one, so none is made inside libbluray's code.
    accessLogger();
    libraryLogger();
    bd_set_debug_handler(forwardLibraryMessage);
  });
  BLURAY* disc = bd_init();
  if (disc == nullptr) return nullptr;
  if (bd_open_files(disc, const_cast<std::string*>(&root), openFolder, openFile) == 0) {
    bd_close(disc);
    return nullptr;
  }
  return disc;
}

}  // namespace marquelle
