/*
 * Provides a disk without free space by mounting a small tmpfs and writing a filler file until
 * writes fail. The death-test variant shares one such disk between a parent and its re-run child
 * through an environment variable. Whoever finds the variable set uses that folder and mounts
 * nothing.
 */
#include "support/FullDisk.h"

#include "support/TempHome.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace marquelle::testing {

FullDisk::FullDisk(std::filesystem::path folder, std::size_t sizeBytes) : folder_(std::move(folder)) {
  std::error_code ignored;
  std::filesystem::create_directories(folder_, ignored);
  const std::string options = "size=" + std::to_string(sizeBytes) + ",mode=0700";
  if (::mount("marquelle-full-disk", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    refusal_ = std::string("mounting a small tmpfs is not permitted here: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
  const int fd = ::open((folder_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    refusal_ = std::string("cannot fill the small tmpfs: ") + std::strerror(errno);
    return;
  }
  // Whole pages go first for speed; each loop ends at the first write that stores nothing.
  const std::vector<char> block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // A partial last block: whatever bytes are left.
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

FullDisk::~FullDisk() {
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

void FullDisk::makeRoom() {
  std::error_code ignored;
  std::filesystem::remove(folder_ / ".filler", ignored);
}

namespace {
constexpr const char* kHandedFolder = "MARQUELLE_TEST_FULL_DISK_FOLDER";
}  // namespace

FullDiskForDeathTest::FullDiskForDeathTest() {
  if (const char* handed = std::getenv(kHandedFolder)) {
    folder_ = handed;
    return;
  }
  // home_ is declared before disk_, so the disk is unmounted before the home is destroyed.
  home_ = std::make_unique<TempHome>();
  disk_ = std::make_unique<FullDisk>(home_->root() / "full");
  if (!disk_->mounted()) {
    refusal_ = disk_->refusal();
    return;
  }
  folder_ = disk_->folder();
  ::setenv(kHandedFolder, folder_.c_str(), 1);
}

FullDiskForDeathTest::~FullDiskForDeathTest() {
  // Only the process that made the disk clears the variable; a child that was handed the folder
  // has no disk_.
  if (disk_) ::unsetenv(kHandedFolder);
}

}  // namespace marquelle::testing
