#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace marquelle {

// Sizes of Blu-ray folders by absolute path. Walking a disc folder's tree is slow, so each folder's
// size is computed once per run of the server and then served from here; entries are never
// removed or refreshed.
//
// Concurrency: mutex_ guards cache_. It is held for one read or one write only, never while a
// size is computed, so two listings that miss at the same time both compute and the later write wins.
class BDMVSizeCache {
 public:
  std::optional<std::int64_t> cachedSize(const std::string& path) const;
  void storeSize(std::int64_t size, const std::string& path);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::int64_t> cache_;  // guarded by mutex_
};

}  // namespace marquelle
