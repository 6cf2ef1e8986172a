/*
 * Loads the stored channel list at construction and keeps it in step with the settings. Creating,
 * updating and deleting share one course: alter the list under the mutex, save it, release the
 * mutex, notify observers, then renew or drop the channel's programming or cached pictures.
 * Schedules are generated on the calling thread without the mutex and stored only after a fresh
 * comparison with the list. A failed save is thrown to the caller, while failed programming work
 * is only logged.
 */
#include "channels/ChannelsManager.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/FileUtil.h"
#include "platform/Random.h"

namespace marquelle {

ChannelsManager::ChannelsManager(std::shared_ptr<UserDefaults> userDefaults, std::shared_ptr<SQLiteDataStore> dataStore,
                                 std::shared_ptr<ProgrammingStore> programmingStore,
                                 std::shared_ptr<VirtualPathMapper> pathMapper,
                                 std::shared_ptr<PhotosLibrary> photosLibrary, Clock clock,
                                 ProgrammingScheduler::EngineSource engines)
    : userDefaults_(std::move(userDefaults)),
      dataStore_(std::move(dataStore)),
      programmingStore_(std::move(programmingStore)),
      pathMapper_(std::move(pathMapper)),
      photosLibrary_(std::move(photosLibrary)),
      clock_(std::move(clock)),
      engines_(std::move(engines)) {
  // Loaded before the lock is taken, because loadChannels locks `mutex_` itself to fill
  // `keptAside_` and the mutex is not recursive.
  auto loaded = loadChannels();
  std::lock_guard lock(mutex_);
  channels_ = std::move(loaded);
}

std::vector<Channel> ChannelsManager::loadChannels() {
  auto stored = userDefaults_->value(kChannelsKey);
  if (!stored) {
    logger_.info("No channels found in UserDefaults");
    return {};
  }
  nlohmann::json list = std::move(*stored);
  if (list.is_string()) {
    // A list written as JSON text (by hand or by an older writer).
    list = nlohmann::json::parse(list.get<std::string>(), nullptr, false);
  }
  // Text that is not valid JSON ends here too: parsing with exceptions off yields a discarded
  // value, which is not an array.
  if (!list.is_array()) {
    logger_.error("Failed to decode channels: the stored value is not a list of channels; it is kept as it was");
    std::lock_guard lock(mutex_);
    // Read from the settings again, since `stored` was moved from above and `list` may hold the
    // parsed text instead of the raw value.
    keptAside_.push_back(std::move(*userDefaults_->value(kChannelsKey)));
    return {};
  }
  // One instant for the whole load, so all entries without a stored start get the same one.
  const Timestamp now = clock_();
  std::vector<Channel> channels;
  std::vector<nlohmann::json> aside;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The try sits inside the loop so that a bad entry costs only itself: with ten entries and one
    // unreadable, nine are listed and one is kept aside.
    try {
      channels.push_back(channelFromJson(list[i], now));
    } catch (const std::exception& e) {
      logger_.error(fmt::format("Failed to decode channels: entry {} is kept aside: {}", i, e.what()));
      aside.push_back(list[i]);
    }
  }
  {
    std::lock_guard lock(mutex_);
    keptAside_ = std::move(aside);
  }
  logger_.info(fmt::format("Loaded {} channels from UserDefaults", channels.size()));
  return channels;
}

// The caller must hold `mutex_`, as the list and the kept-aside entries are read here. The unnamed
// parameter only makes callers present their lock.
void ChannelsManager::saveChannels(std::unique_lock<std::mutex>&) {
  nlohmann::json list = nlohmann::json::array();
  // The whole list is encoded before the settings are touched, so a channel that cannot be
  // encoded, such as one with a non-finite slide interval, leaves the stored value as it was.
  try {
    for (const auto& channel : channels_) {
      list.push_back(channelToJson(channel));
    }
  } catch (const std::exception& e) {
    logger_.error(fmt::format("Failed to encode channels: {}", e.what()));
    throw ChannelError(ChannelErrorCode::persistenceFailed, e.what());
  }
  // Kept-aside entries go after the channels, so they may change position in the stored array.
  for (const auto& entry : keptAside_) {
    list.push_back(entry);
  }
  try {
    userDefaults_->set(kChannelsKey, std::move(list));
  } catch (const std::exception& e) {
    logger_.error(fmt::format("Failed to save channels: {}", e.what()));
    // Shown in the window's alert: why, in words for a person.
    throw ChannelError(ChannelErrorCode::persistenceFailed,
                       fmt::format("the settings file {} could not be saved, because {}.",
                                   userDefaults_->file().string(), fileProblemInWords(e)));
  }
  logger_.info(fmt::format("Saved {} channels to UserDefaults", channels_.size()));
}

// `lock` must be held on entry and is released on return and on throw alike, so callers must not
// touch guarded members afterwards.
void ChannelsManager::saveChannelsAndNotify(std::unique_lock<std::mutex>& lock) {
  // The change holds in memory whether or not it could be stored, so observers hear of it either way.
  try {
    saveChannels(lock);
  } catch (...) {
    // Released before notifying, so that an observer can call channels() without deadlocking on
    // the mutex.
    lock.unlock();
    observers_.notify();
    throw;
  }
  lock.unlock();
  observers_.notify();
}

std::vector<Channel> ChannelsManager::channels() const {
  std::lock_guard lock(mutex_);
  return channels_;
}

std::vector<nlohmann::json> ChannelsManager::keptAsideEntries() const {
  std::lock_guard lock(mutex_);
  return keptAside_;
}

void ChannelsManager::setChannels(std::vector<Channel> channels) {
  {
    std::lock_guard lock(mutex_);
    if (channels == channels_) {
      return;
    }
    channels_ = std::move(channels);
  }
  observers_.notify();
}

// Takes no lock itself; the index holds only while the caller keeps `mutex_`. Ids are compared
// exactly, case included, and the first match wins.
std::optional<std::size_t> ChannelsManager::indexOf(const ChannelId& id) const {
  auto found = std::find_if(channels_.begin(), channels_.end(), [&](const Channel& c) { return c.id == id; });
  if (found == channels_.end()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(found - channels_.begin());
}

std::optional<Channel> ChannelsManager::channel(const ChannelId& id) const {
  std::lock_guard lock(mutex_);
  auto index = indexOf(id);
  if (!index) {
    return std::nullopt;
  }
  return channels_[*index];
}

std::uint64_t ChannelsManager::freshSeed() {
  const auto bytes = secureRandomBytes(sizeof(std::uint64_t));
  std::uint64_t seed = 0;
  // Byte order does not matter here, since the bytes are random.
  std::memcpy(&seed, bytes.data(), sizeof seed);
  return seed;
}

void ChannelsManager::createChannel(Channel channel) {
  // Zero means no order chosen yet; a seed the caller supplied is kept.
  if (channel.channelType == ChannelType::photo && channel.seed == 0) {
    channel.seed = freshSeed();
  }
  {
    std::unique_lock lock(mutex_);
    channels_.push_back(channel);
    // When this throws, the channel stays in the list but the steps below do not run, so no
    // programming is generated.
    saveChannelsAndNotify(lock);
  }
  logger_.info(fmt::format("Created channel: {} ({})", channel.name, channel.id));
  if (channel.channelType != ChannelType::photo) {
    generateProgrammingForNewChannel(channel);
  }
}

void ChannelsManager::updateChannel(const Channel& channel) {
  {
    std::unique_lock lock(mutex_);
    auto index = indexOf(channel.id);
    if (!index) {
      throw ChannelError(ChannelErrorCode::channelNotFound, channel.id);
    }
    // Replaces every field, seed and start included, so the caller must pass a complete channel
    // and not just the changed parts.
    channels_[*index] = channel;
    saveChannelsAndNotify(lock);
  }
  logger_.info(fmt::format("Updated channel: {} ({})", channel.name, channel.id));
  if (channel.channelType == ChannelType::photo) {
    invalidatePhotoCollection(channel.id);
  } else {
    generateProgrammingForNewChannel(channel);
  }
}

void ChannelsManager::deleteChannel(const ChannelId& id) {
  Channel removed;
  {
    std::unique_lock lock(mutex_);
    auto index = indexOf(id);
    if (!index) {
      throw ChannelError(ChannelErrorCode::channelNotFound, id);
    }
    // Copied before the erase, because the name, type and id are still needed after the lock is
    // gone.
    removed = channels_[*index];
    channels_.erase(channels_.begin() + static_cast<std::ptrdiff_t>(*index));
    saveChannelsAndNotify(lock);
  }
  logger_.info(fmt::format("Deleted channel: {} ({})", removed.name, removed.id));
  if (removed.channelType == ChannelType::photo) {
    invalidatePhotoCollection(removed.id);
  } else {
    removeProgrammingForChannel(removed.id);
  }
}

// Errors end here in the log, so a channel can be created or updated successfully and still have
// no new programming. A null data store takes the same path through the throw below.
void ChannelsManager::generateProgrammingForNewChannel(const Channel& channel) {
  try {
    if (!dataStore_) {
      throw std::runtime_error("Library data not available");
    }
    ProgrammingScheduler scheduler(*dataStore_, engines_);
    auto schedule = scheduler.generate24HourSchedule(channel, clock_());
    // False means the channel was edited or deleted during generation, so this schedule is
    // dropped.
    if (!saveScheduleIfUnchanged(channel, std::move(schedule))) {
      logger_.info(fmt::format("Channel changed while its programming was generated, kept the newer change: {}",
                               channel.name));
      return;
    }
    logger_.info("Generated 24 hours of programming for channel: " + channel.name);
  } catch (const std::exception& e) {
    logger_.error(fmt::format("Failed to generate programming for channel {}: {}", channel.name, e.what()));
  }
}

void ChannelsManager::removeProgrammingForChannel(const ChannelId& id) {
  try {
    programmingStore_->removeSchedule(id);
    logger_.info("Removed programming for deleted channel: " + id);
  } catch (const std::exception& e) {
    logger_.error(fmt::format("Failed to remove programming for channel {}: {}", id, e.what()));
  }
}

bool ChannelsManager::saveScheduleIfUnchanged(const Channel& channel, std::vector<ProgramItem> schedule) {
  // Wait outside the lock: the first read of the programming file must not hold up the list.
  programmingStore_->waitForInitialLoad();
  // Held across both the comparison and the save, so no edit or deletion can slip in between them.
  std::lock_guard lock(mutex_);
  auto index = indexOf(channel.id);
  // The whole channel is compared, so even a changed name makes the schedule count as outdated.
  if (!index || !(channels_[*index] == channel)) {
    return false;
  }
  programmingStore_->saveSchedule(channel.id, std::move(schedule));
  return true;
}

}  // namespace marquelle
