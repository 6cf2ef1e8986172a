#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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
// memory is authoritative and every save or removal replaces the whole file.
//
// Each channel's schedule is also kept as the text it has in the file (schedulefile): a save turns
// only its own channel's schedule into text, outside the lock, and the file is put together from
// the texts kept, so what a save costs does not grow with the other channels' schedules.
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
  // The largest file the store reads or writes. A save that would make the file larger is refused
  // with its reason (memory keeps the change), so that the store never writes a file it would
  // refuse to read at the next start; a larger file found there is refused as a failed read. A
  // day of clips under two seconds takes about 20 MB per channel.
  static constexpr std::uintmax_t kMaximumFileBytes = 256ull * 1024 * 1024;

  // The store on "programming.json" in the application-support folder.
  static std::shared_ptr<ProgrammingStore> makeStandard();
  static std::filesystem::path standardFile();

  explicit ProgrammingStore(std::filesystem::path file, std::uintmax_t maximumFileBytes = kMaximumFileBytes);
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
  using Schedules = std::map<ChannelId, std::vector<ProgramItem>>;
  using Texts = std::map<ChannelId, std::string>;

  void loadSchedules();
  void markInitialLoadComplete(std::unique_lock<std::mutex>& lock);
  void persistSchedules(std::unique_lock<std::mutex>& lock);
  void waitForInitialLoad(std::unique_lock<std::mutex>& lock);

  AppLogger logger_{"ProgrammingStore"};
  const std::filesystem::path file_;
  const std::uintmax_t maximumFileBytes_;
  mutable std::mutex mutex_;
  std::condition_variable loaded_;
  Schedules schedules_;                                      // guarded by mutex_
  Texts texts_;  // each schedule as the file holds it; guarded by mutex_
  bool isInitialLoadComplete_ = false;                       // guarded by mutex_
  std::size_t loadWaiters_ = 0;                              // guarded by mutex_
  std::thread loader_;
};

}  // namespace marquelle
