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

#include "logging/AppLogger.h"
#include "logging/LogText.h"

// The callbacks run inside libbluray's C code: none of them lets an exception out.

namespace marquelle {
namespace {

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
    return nullptr;  // out of memory: libbluray treats the folder as missing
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
    return nullptr;
  }
}

// ---- libbluray's own messages ----

// libbluray writes its messages to stderr unless given a handler. Opened through callbacks it
// also reports, on every open, that there is no disc image to read (there never is: the disc is
// a folder). Its messages go to the app log at debug level instead; the reader logs its own
// error when a disc does not open.
void forwardLibraryMessage(const char* message) {
  try {
    static const AppLogger logger("libbluray");
    std::string_view text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    logger.debug(logClientText(text));
  } catch (...) {
  }
}

}  // namespace

bluray* openBlurayFolderListedByName(const std::string& root) {
  static std::once_flag messagesForwarded;
  std::call_once(messagesForwarded, [] { bd_set_debug_handler(forwardLibraryMessage); });
  BLURAY* disc = bd_init();
  if (disc == nullptr) return nullptr;
  if (bd_open_files(disc, const_cast<std::string*>(&root), openFolder, openFile) == 0) {
    bd_close(disc);
    return nullptr;
  }
  return disc;
}

}  // namespace marquelle
