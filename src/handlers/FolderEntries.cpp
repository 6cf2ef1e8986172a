#include "handlers/FolderEntries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/Text.h"

namespace marquelle {

namespace {
constexpr std::size_t kChunk = 128;
constexpr std::size_t kReservedAtMost = 65536;
}  // namespace

FolderEntries::~FolderEntries() {
  helpers_.clear();  // withdrawn, or waited for: none works on the entries after this
  if (folderFd_ >= 0) ::close(folderFd_);
}

std::optional<std::error_code> FolderEntries::read(const std::filesystem::path& folder) {
  folderFd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd_ < 0) return std::error_code(errno, std::generic_category());
  // The stream reads through its own descriptor, so folderFd_ stays open for the details.
  const int streamFd = ::dup(folderFd_);
  if (streamFd < 0) return std::error_code(errno, std::generic_category());
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(streamFd), &::closedir);
  if (!stream) {
    const int failure = errno;
    ::close(streamFd);
    return std::error_code(failure, std::generic_category());
  }
  // Room for every entry the folder's size allows for (each takes at least 32 bytes of it on the
  // usual file systems), so the list is not copied as it grows.
  if (struct stat info {}; ::fstat(folderFd_, &info) == 0 && info.st_size > 0) {
    entries_.reserve(std::min<std::size_t>(static_cast<std::size_t>(info.st_size) / 32, kReservedAtMost));
  }
  for (;;) {
    errno = 0;
    const dirent* child = ::readdir(stream.get());
    if (child == nullptr) {
      if (errno != 0) return std::error_code(errno, std::generic_category());
      return std::nullopt;
    }
    if (child->d_name[0] == '.' || child->d_name[0] == '\0') continue;  // hidden, and "." and ".."
    FolderEntry entry;
    entry.rawName = child->d_name;
    if (child->d_type == DT_DIR) {
      entry.isDirectory = true;
    } else if (child->d_type == DT_REG) {
      entry.isRegular = true;
    } else {
      // A link (or an entry the file system did not type): what it leads to decides.
      entry.isLink = true;
      struct stat info {};
      if (::fstatat(folderFd_, child->d_name, &info, 0) == 0) {
        entry.isDirectory = S_ISDIR(info.st_mode);
        if (S_ISREG(info.st_mode)) entry.size = static_cast<std::int64_t>(info.st_size);
      }
    }
    entries_.push_back(std::move(entry));
  }
}

void FolderEntries::startDetails() {
  if (!pool_) return;
  const std::size_t count = std::min(kMaxHelpers, entries_.size() / kHelpedFrom);
  for (std::size_t helper = 0; helper < count; ++helper) {
    helpers_.push_back(std::make_unique<SideJob<void>>(pool_, [this] { workOnDetails(); }));
  }
}

void FolderEntries::finishDetails() {
  workOnDetails();
  // A helper the pool has not started has nothing left to do: asking for it withdraws it.
  std::exception_ptr failure;
  for (const auto& helper : helpers_) {
    try {
      helper->get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  helpers_.clear();
  if (failure) std::rethrow_exception(failure);
}

void FolderEntries::workOnDetails() {
  const std::size_t count = entries_.size();
  for (std::size_t start = nextSize_.fetch_add(kChunk); start < count; start = nextSize_.fetch_add(kChunk)) {
    for (std::size_t index = start; index < std::min(count, start + kChunk); ++index) {
      FolderEntry& entry = entries_[index];
      if (!entry.isRegular) continue;
      struct statx info {};
      if (::statx(folderFd_, entry.rawName.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_SIZE, &info) == 0 &&
          S_ISREG(info.stx_mode)) {
        entry.size = static_cast<std::int64_t>(info.stx_size);
      }
    }
  }
  for (std::size_t start = nextKey_.fetch_add(kChunk); start < count; start = nextKey_.fetch_add(kChunk)) {
    for (std::size_t index = start; index < std::min(count, start + kChunk); ++index) {
      FolderEntry& entry = entries_[index];
      entry.sortKey = text::isValidUtf8(entry.rawName) ? text::naturalSortKey(entry.rawName)
                                                       : text::naturalSortKey(text::sanitizeUtf8(entry.rawName));
    }
  }
}

}  // namespace marquelle
