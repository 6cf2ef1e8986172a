#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace marquelle::testing {

// A small tmpfs mounted on a folder (created when missing) and filled to its last block, so every
// write below it fails with "No space left on device" as on a full disk, while creating an empty
// file still works, as it does there. Mounting needs the privilege to mount: where the system
// refuses it, mounted() is false and refusal() says why, and the test skips. The mount is taken
// away (lazily) when the object is destroyed; destroy it before the folder's owner removes it.
class FullDisk {
 public:
  explicit FullDisk(std::filesystem::path folder, std::size_t sizeBytes = 256 * 1024);
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& refusal() const { return refusal_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Removes the filler: the disk has room again.
  void makeRoom();

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string refusal_;
};

class TempHome;

// A full disk for a death test in the "threadsafe" style, whose child runs the test again up to
// the death statement: the parent mounts the disk (in a home of its own) and hands its folder to
// the child in the environment; the child takes that folder instead of mounting another.
class FullDiskForDeathTest {
 public:
  FullDiskForDeathTest();
  ~FullDiskForDeathTest();
  FullDiskForDeathTest(const FullDiskForDeathTest&) = delete;
  FullDiskForDeathTest& operator=(const FullDiskForDeathTest&) = delete;

  // False when the parent could not mount a disk (the test skips with refusal()).
  bool usable() const { return !folder_.empty(); }
  const std::string& refusal() const { return refusal_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::unique_ptr<TempHome> home_;
  std::unique_ptr<FullDisk> disk_;
  std::filesystem::path folder_;
  std::string refusal_;
};

}  // namespace marquelle::testing
