/*
 * Keeps measured file lengths in a mutex-guarded map from path to entry, each entry tied to the
 * size and modification time the file had when it was asked about. The first caller puts in an
 * entry without a length, measures with the lock released, then stores the length or removes the
 * entry. Callers that meet such an entry with the same identity wait on its shared future.
 */
#include "media/FileLengthCache.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>

namespace marquelle {

std::optional<FileIdentity> FileIdentity::of(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  FileIdentity identity;
  identity.size = static_cast<std::uintmax_t>(status.st_size);
  // Seconds and nanoseconds in one count: 5 s and 20 ns give 5'000'000'020.
  identity.modifiedNanoseconds =
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(status.st_mtim.tv_nsec);
  return identity;
}

FileLengthCache::FileLengthCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

FileLengthCache& FileLengthCache::shared() {
  static FileLengthCache cache;
  return cache;
}

std::size_t FileLengthCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<double> FileLengthCache::lengthOf(const std::string& path, const Measure& measure) {
  const std::optional<FileIdentity> identity = FileIdentity::of(path);
  if (!identity) return measure();
  std::promise<std::optional<double>> measured;
  {
    std::unique_lock lock(mutex_);
    if (auto found = entries_.find(path); found != entries_.end()) {
      Entry& entry = found->second;
      if (entry.identity == *identity) {
        entry.lastUse = ++uses_;
        if (entry.length) return entry.length;
        // Being measured by another caller: its answer is this one's.
        std::shared_future<std::optional<double>> measuring = entry.measuring;
        // The future is copied before unlocking, since the measuring thread may erase the entry
        // from then on.
        lock.unlock();
        return measuring.get();
      }
      // Another version of the file is being measured: this one is measured apart, not kept.
      if (!entry.length) {
        lock.unlock();
        return measure();
      }
      // emplace leaves an existing key as it is, so the outdated entry must go first.
      entries_.erase(found);
    }
    evictLocked();
    Entry entry;
    entry.identity = *identity;
    entry.measuring = measured.get_future().share();
    entry.lastUse = ++uses_;
    entries_.emplace(path, std::move(entry));
  }
  std::optional<double> length;
  try {
    length = measure();
  } catch (...) {
    // Those waiting for this measurement get its failure; the next caller measures again.
    const std::exception_ptr failure = std::current_exception();
    {
      std::lock_guard lock(mutex_);
      // Erased before the waiters are told, so a later caller starts anew instead of joining the
      // failed measurement.
      entries_.erase(path);
    }
    measured.set_exception(failure);
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(path); found != entries_.end() && !found->second.length) {
      if (length) {
        found->second.length = length;
      } else {
        entries_.erase(found);
      }
    }
  }
  measured.set_value(length);
  return length;
}

void FileLengthCache::evictLocked() {
  // Makes room for one more: with capacity 2 and last uses 5 and 3, the entry at 3 goes.
  while (entries_.size() >= capacity_) {
    auto oldest = entries_.end();
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      // Lengths still being measured stay: their callers wait on them.
      if (!entry->second.length) continue;
      if (oldest == entries_.end() || entry->second.lastUse < oldest->second.lastUse) oldest = entry;
    }
    // With every entry still being measured, the table grows past its capacity for a while.
    if (oldest == entries_.end()) return;
    entries_.erase(oldest);
  }
}

}  // namespace marquelle
