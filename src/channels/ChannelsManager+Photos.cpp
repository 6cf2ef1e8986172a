/*
 * Serves shuffled picture lists from a cache keyed by channel id and renews them when the order
 * changes. A lookup returns the cached list or builds one outside the lock, and caches it only if
 * no invalidation came in between. Rotation changes the seed and start under the lock, then
 * notifies, invalidates and rebuilds, in that order.
 */
#include "channels/ChannelsManager.h"

#include <fmt/format.h>

#include "channels/PhotoChannelScheduler.h"

namespace marquelle {

std::optional<std::vector<std::string>> ChannelsManager::buildPhotoCollection(const Channel& channel) {
  if (!pathMapper_ || !photosLibrary_) {
    logger_.warning("Cannot build photo collection: VirtualPathMapper or PhotosManager not available");
    return std::nullopt;
  }
  auto collection =
      PhotoChannelScheduler::buildCollection(channel.mediaPaths, channel.albumIdentifiers, *pathMapper_, *photosLibrary_);
  // The seed decides the order, so a cached list is out of date once the seed changes.
  seededShuffle(collection, channel.seed);
  return collection;
}

std::optional<std::vector<std::string>> ChannelsManager::getPhotoCollection(const Channel& channel) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    auto cached = photoCollectionCache_.find(channel.id);
    if (cached != photoCollectionCache_.end()) {
      return cached->second;
    }
    generation = photoCacheGeneration_;
  }
  // Built outside the lock: a folder walk must not hold up the list.
  auto collection = buildPhotoCollection(channel);
  if (collection) {
    std::lock_guard lock(mutex_);
    // If the build began at generation 4 and an invalidation made it 5, the list still goes to
    // this caller but is not cached. The counter is shared by all channels, so invalidating
    // another channel has the same effect, at the cost of a later rebuild.
    if (generation == photoCacheGeneration_) {
      photoCollectionCache_[channel.id] = *collection;
    }
  }
  return collection;
}

void ChannelsManager::invalidatePhotoCollection(const ChannelId& id) {
  {
    std::lock_guard lock(mutex_);
    photoCollectionCache_.erase(id);
    // Bumped even when nothing was cached, because a build may be under way.
    ++photoCacheGeneration_;
  }
  logger_.debug("Invalidated photo collection cache for channel: " + id);
}

bool ChannelsManager::rotatePhotoChannelSeed(const Channel& channel) {
  Channel rotated;
  {
    std::unique_lock lock(mutex_);
    auto index = indexOf(channel.id);
    if (!index) {
      lock.unlock();
      logger_.warning(fmt::format("Cannot rotate seed: channel not found ({})", channel.id));
      return false;
    }
    // Another caller rotated it since `channel` was read: that new order stands.
    if (channels_[*index].seed != channel.seed || channels_[*index].epochStart != channel.epochStart) {
      return false;
    }
    channels_[*index].seed = freshSeed();
    channels_[*index].epochStart = clock_();
    rotated = channels_[*index];
    try {
      saveChannels(lock);
    } catch (const std::exception& e) {
      // The new order holds in memory all the same, so its collection is rebuilt below.
      logger_.error(fmt::format("Failed to persist channel after seed rotation: {}", e.what()));
    }
  }
  observers_.notify();
  // Must come before the lookup, which would otherwise return the old order from the cache.
  invalidatePhotoCollection(rotated.id);
  getPhotoCollection(rotated);
  logger_.info(fmt::format("Rotated seed for photo channel: {} ({})", rotated.name, rotated.id));
  return true;
}

}  // namespace marquelle
