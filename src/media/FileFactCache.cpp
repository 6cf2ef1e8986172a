#include "media/FileFactCache.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>

namespace marquelle {

std::optional<FileIdentity> FileIdentity::of(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  FileIdentity identity;
  identity.size = static_cast<std::uintmax_t>(status.st_size);
  identity.modifiedNanoseconds =
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(status.st_mtim.tv_nsec);
  return identity;
}

FileFactCache::FileFactCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

FileFactCache& FileFactCache::shared() {
  static FileFactCache cache;
  return cache;
}

std::size_t FileFactCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<double> FileFactCache::lengthOf(const std::string& path, const Measure& measure) {
  return factOf<double>(path, &Entry::length, [&] {
    std::optional<double> length = measure();
    return Learned<double>{length, length.has_value()};
  });
}

MediaProbeResult FileFactCache::probeOf(const std::string& path, const Probe& probe) {
  // A probe either gives a result or throws: the optional is never empty here.
  return *factOf<MediaProbeResult>(path, &Entry::probe, [&] {
    Probed probed = probe();
    return Learned<MediaProbeResult>{std::move(probed.result), probed.keep};
  });
}

template <typename Fact>
std::optional<Fact> FileFactCache::factOf(const std::string& path, Slot<Fact> Entry::*slot,
                                          const std::function<Learned<Fact>()>& learn) {
  const std::optional<FileIdentity> identity = FileIdentity::of(path);
  if (!identity) return learn().fact;
  std::promise<std::optional<Fact>> learned;
  {
    std::unique_lock lock(mutex_);
    auto found = entries_.find(path);
    if (found != entries_.end() && !(found->second.identity == *identity)) {
      // Another version of the file is being looked at: this one is measured apart, not kept.
      if (found->second.learning()) {
        lock.unlock();
        return learn().fact;
      }
      entries_.erase(found);
      found = entries_.end();
    }
    if (found == entries_.end()) {
      evictLocked();
      Entry entry;
      entry.identity = *identity;
      found = entries_.emplace(path, std::move(entry)).first;
    }
    Entry& entry = found->second;
    entry.lastUse = ++uses_;
    Slot<Fact>& fact = entry.*slot;
    if (fact.kept) return fact.kept;
    if (fact.learning) {
      // Being measured by another caller: its answer is this one's.
      std::shared_future<std::optional<Fact>> learning = *fact.learning;
      lock.unlock();
      return learning.get();
    }
    fact.learning = learned.get_future().share();
  }
  // The entry stays while its fact is being learned: it is neither evicted nor replaced.
  const auto settle = [&](std::optional<Fact> kept) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(path);
    if (found == entries_.end()) return;
    Slot<Fact>& fact = found->second.*slot;
    fact.learning.reset();
    fact.kept = std::move(kept);
    if (found->second.empty()) entries_.erase(found);
  };
  Learned<Fact> measured;
  try {
    measured = learn();
  } catch (...) {
    // Those waiting for this measurement get its failure; the next caller measures again.
    settle(std::nullopt);
    learned.set_exception(std::current_exception());
    throw;
  }
  settle(measured.keep ? measured.fact : std::nullopt);
  learned.set_value(measured.fact);
  return measured.fact;
}

void FileFactCache::evictLocked() {
  while (entries_.size() >= capacity_) {
    auto oldest = entries_.end();
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      // Files with a fact still being learned stay: their callers wait on them.
      if (entry->second.learning()) continue;
      if (oldest == entries_.end() || entry->second.lastUse < oldest->second.lastUse) oldest = entry;
    }
    if (oldest == entries_.end()) return;
    entries_.erase(oldest);
  }
}

}  // namespace marquelle
