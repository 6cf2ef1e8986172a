#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "channels/ProgramItem.h"
#include "logging/AppLogger.h"
#include "platform/Error.h"
#include "store/VirtualRootRenames.h"

namespace marquelle {

enum class ProgrammingStoreErrorCode { encodingFailed };
std::string_view fixedText(ProgrammingStoreErrorCode code);  // "Failed to encode programming: "
using ProgrammingStoreError = Error<ProgrammingStoreErrorCode>;

// Every video and music channel's schedule, in memory and in "programming.json" in the
// application-support folder (the folder 0700, the file 0600, always replaced atomically). The
// file is read once, on a thread of its own started by the constructor; from the end of that read
// memory is authoritative and every save or removal rewrites the whole file.
//
// Reads (getSchedule) never wait for the first read. Saves and removals do wait for it, so a write
// that comes early can never replace schedules the file holds with a nearly empty memory.
//
// Concurrency: one mutex, `mutex_`, guards the schedules and the load state and is held across
// each file write, so writes reach the disk in the order their changes were made. The loader
// thread reads and decodes the file without it and installs the result under it; the destructor
// joins that thread.
class ProgrammingStore {
 public:
  // Reading more than this is refused (logged as a failed read); the file holds about one day per
  // channel, far below it.
  static constexpr std::uintmax_t kMaximumFileBytes = 64ull * 1024 * 1024;

  // The store on "programming.json" in the application-support folder.
  static std::shared_ptr<ProgrammingStore> makeStandard();
  static std::filesystem::path standardFile();

  explicit ProgrammingStore(std::filesystem::path file);
  ~ProgrammingStore();
  ProgrammingStore(const ProgrammingStore&) = delete;
  ProgrammingStore& operator=(const ProgrammingStore&) = delete;

  const std::filesystem::path& file() const { return file_; }
  bool isInitialLoadComplete() const;
  // Returns once the first read of the file has ended, at once when it has.
  void waitForInitialLoad();

  // The channel's schedule (a copy), empty when it has none.
  std::vector<ProgramItem> getSchedule(const ChannelId& channelId) const;
  // Replace the channel's schedule and rewrite the file. Throw ProgrammingStoreError when the file
  // cannot be written; memory keeps the change.
  void saveSchedule(const ChannelId& channelId, std::vector<ProgramItem> schedule);
  void removeSchedule(const ChannelId& channelId);
  // A location's new name: every programme whose file lies under a renamed root names it by its
  // new path (the rule of pathUnderRenamedRoot), and the file is rewritten once when any moved.
  // Returns how many moved. Throws ProgrammingStoreError as saveSchedule does.
  std::size_t moveVirtualRoots(const VirtualRootRenames& renames);

 private:
  void loadSchedules();
  void markInitialLoadComplete(std::unique_lock<std::mutex>& lock);
  void persistSchedules(std::unique_lock<std::mutex>& lock);
  void waitForInitialLoad(std::unique_lock<std::mutex>& lock);

  AppLogger logger_{"ProgrammingStore"};
  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::condition_variable loaded_;
  std::map<ChannelId, std::vector<ProgramItem>> schedules_;  // guarded by mutex_
  bool isInitialLoadComplete_ = false;                       // guarded by mutex_
  std::size_t loadWaiters_ = 0;                              // guarded by mutex_
  std::thread loader_;
};

}  // namespace marquelle
