#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace marquelle {

// A file as its length depends on it: its path, size and modification time. A file written again
// (a re-encoded song, a tag editor that rewrites it) is another identity, so its length is measured
// again; one merely read keeps it.
struct FileIdentity {
  std::uintmax_t size = 0;
  std::int64_t modifiedNanoseconds = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;

  // None when the file cannot be looked at.
  static std::optional<FileIdentity> of(const std::string& path);
};

// Lengths that cost a read of the whole file (an MPEG audio stream without a frame table is parsed
// through to count its frames: a second per hour of song on a quiet machine), measured once per
// file identity and kept, so every answer about the file gives that one length and none pays
// for it again. Callers that ask for a file being measured wait for that measurement instead of
// reading the file a second time.
//
// Bounded: at most `capacity` lengths are kept, the one used longest ago going first; a
// measurement that gives nothing is not kept (the next asks again); a file that cannot be looked
// at is measured without keeping anything.
//
// Concurrency: one mutex guards the table; measurements run on the asking thread, outside it.
class FileLengthCache {
 public:
  static constexpr std::size_t kCapacity = 2048;

  explicit FileLengthCache(std::size_t capacity = kCapacity);

  // The process's one table.
  static FileLengthCache& shared();

  using Measure = std::function<std::optional<double>()>;
  // The length kept for `path` as it is now, else `measure`'s (kept when it gives one). Blocks
  // while the file is measured, by this caller or another.
  std::optional<double> lengthOf(const std::string& path, const Measure& measure);

  std::size_t size() const;

 private:
  struct Entry {
    FileIdentity identity;
    std::optional<double> length;  // none while being measured
    std::shared_future<std::optional<double>> measuring;
    std::uint64_t lastUse = 0;
  };

  void evictLocked();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // guarded by mutex_
  std::uint64_t uses_ = 0;                // guarded by mutex_
};

}  // namespace marquelle
