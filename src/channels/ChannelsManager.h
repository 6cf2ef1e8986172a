#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/Channel.h"
#include "channels/ProgramItem.h"
#include "channels/ProgrammingScheduler.h"
#include "channels/ProgrammingStore.h"
#include "config/ObserverList.h"
#include "config/VirtualPathMapper.h"
#include "logging/AppLogger.h"
#include "photos/PhotosLibrary.h"
#include "platform/UserDefaults.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {

// Owns the channel list: keeps it in the user defaults (key kChannelsKey, a JSON array of channel
// objects), has a video or music channel's 24-hour programming generated when it is created or
// changed and removed when it is deleted, and serves photo channels their shuffled picture
// collections (built once per channel and cached until the channel changes or its seed rotates).
//
// A stored channel that cannot be decoded is left out of the list but kept aside: it is logged
// and written back with every save, so one bad entry never costs the others or itself.
//
// Concurrency: one mutex, `mutex_`, guards the list, the kept-aside entries and the collection
// cache; every operation is safe from any thread (the window's thread, request handlers, the
// programming coordinator). Saves to the user defaults happen under it, in change order. The slow
// parts (schedule generation, folder walks) run outside it, on the calling thread, and their
// results are stored only when the channel they were made for is still listed unchanged. Lock
// order: `mutex_` before the programming store's. Observers are called outside the lock.
class ChannelsManager {
 public:
  static constexpr std::string_view kChannelsKey = "com.ostrel.Marquelle.channels";
  using Clock = std::function<Timestamp()>;

  // `dataStore` may be null (no library database: channels are kept, no programming is made);
  // `pathMapper` and `photosLibrary` may be null (photo collections are then unavailable).
  ChannelsManager(std::shared_ptr<UserDefaults> userDefaults, std::shared_ptr<SQLiteDataStore> dataStore,
                  std::shared_ptr<ProgrammingStore> programmingStore, std::shared_ptr<VirtualPathMapper> pathMapper,
                  std::shared_ptr<PhotosLibrary> photosLibrary, Clock clock = timestampNow,
                  ProgrammingScheduler::EngineSource engines = {});

  std::vector<Channel> channels() const;
  // Replaces the list in memory (not saved); observers hear of it only when it differs.
  void setChannels(std::vector<Channel> channels);
  std::optional<Channel> channel(const ChannelId& id) const;
  [[nodiscard]] ObserverToken observeChannels(std::function<void()> observer) { return observers_.add(std::move(observer)); }
  // Raw stored entries that could not be decoded (kept and written back with every save).
  std::vector<nlohmann::json> keptAsideEntries() const;

  // Throw ChannelError. The in-memory change stays when the save fails.
  void createChannel(Channel channel);
  void updateChannel(const Channel& channel);
  void deleteChannel(const ChannelId& id);

  // The channel's shuffled collection, or none when no path mapper or photo library is available.
  std::optional<std::vector<std::string>> getPhotoCollection(const Channel& channel);
  void invalidatePhotoCollection(const ChannelId& id);
  // A new random seed and a new start of the slide timeline for the listed channel with that id,
  // only while its seed and start still equal `channel`'s (so callers that saw the same order
  // rotate it once between them). Returns whether it rotated.
  bool rotatePhotoChannelSeed(const Channel& channel);

  // Stores `schedule` for `channel` only when the listed channel with its id still equals it, so
  // that an edit or deletion made meanwhile wins. Returns whether it was stored; throws the
  // programming store's error.
  bool saveScheduleIfUnchanged(const Channel& channel, std::vector<ProgramItem> schedule);

  const std::shared_ptr<ProgrammingStore>& programmingStore() const { return programmingStore_; }
  const std::shared_ptr<SQLiteDataStore>& dataStore() const { return dataStore_; }

 private:
  std::vector<Channel> loadChannels();
  void saveChannels(std::unique_lock<std::mutex>& lock);
  // Stores the channels, then releases `lock` and notifies observers (also when storing throws).
  void saveChannelsAndNotify(std::unique_lock<std::mutex>& lock);
  std::optional<std::size_t> indexOf(const ChannelId& id) const;  // needs mutex_
  void generateProgrammingForNewChannel(const Channel& channel);
  void removeProgrammingForChannel(const ChannelId& id);
  std::optional<std::vector<std::string>> buildPhotoCollection(const Channel& channel);
  static std::uint64_t freshSeed();

  const std::shared_ptr<UserDefaults> userDefaults_;
  const std::shared_ptr<SQLiteDataStore> dataStore_;
  const std::shared_ptr<ProgrammingStore> programmingStore_;
  const std::shared_ptr<VirtualPathMapper> pathMapper_;
  const std::shared_ptr<PhotosLibrary> photosLibrary_;
  const Clock clock_;
  const ProgrammingScheduler::EngineSource engines_;
  AppLogger logger_{"ChannelsManager"};
  ObserverList observers_;

  mutable std::mutex mutex_;
  std::vector<Channel> channels_;                                     // guarded by mutex_
  std::vector<nlohmann::json> keptAside_;                             // guarded by mutex_
  std::map<ChannelId, std::vector<std::string>> photoCollectionCache_;  // guarded by mutex_
  // Bumped by every invalidation, so a build that began before one never caches its stale list.
  std::uint64_t photoCacheGeneration_ = 0;  // guarded by mutex_
};

}  // namespace marquelle
