/*
 * Keeps folder sizes in a mutex-guarded map; the optional answer tells a path never stored from a
 * stored size of zero.
 */
#include "media/BDMVSizeCache.h"

namespace marquelle {

std::optional<std::int64_t> BDMVSizeCache::cachedSize(const std::string& path) const {
  std::lock_guard lock(mutex_);
  if (auto found = cache_.find(path); found != cache_.end()) {
    return found->second;
  }
  return std::nullopt;
}

void BDMVSizeCache::storeSize(std::int64_t size, const std::string& path) {
  std::lock_guard lock(mutex_);
  cache_[path] = size;
}

}  // namespace marquelle
