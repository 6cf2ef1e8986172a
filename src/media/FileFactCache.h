#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "media/MediaProbe.h"

namespace marquelle {

// A file as what was learned of it depends on it: its path, size and modification time. A file
// written again (a re-encoded song, a tag editor that rewrites it) is another identity, so it is
// looked at again; one merely read keeps what was learned.
struct FileIdentity {
  std::uintmax_t size = 0;
  std::int64_t modifiedNanoseconds = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;

  // None when the file cannot be looked at.
  static std::optional<FileIdentity> of(const std::string& path);
};

// What costs a read of a file to learn, learned once per file identity and kept, so every answer
// about the file gives that one fact and none pays for it again:
// - its length where it costs a read of the whole file (an MPEG audio stream without a frame
//   table is parsed through to count its frames: a second per hour of song on a quiet machine);
// - what a probe found (the discoverer reads the file's head, and for some files more: tens of
//   milliseconds at every start of a song without a frame table).
// Callers that ask for a fact being learned wait for it instead of reading the file a second time.
//
// Bounded: at most `capacity` files are kept, the one used longest ago going first (with all it
// holds); a measurement that gives nothing, or throws, is not kept (the next asks again); a file
// that cannot be looked at is measured without keeping anything.
//
// Concurrency: one mutex guards the table; measurements run on the asking thread, outside it.
class FileFactCache {
 public:
  static constexpr std::size_t kCapacity = 2048;

  explicit FileFactCache(std::size_t capacity = kCapacity);

  // The process's one table.
  static FileFactCache& shared();

  using Measure = std::function<std::optional<double>()>;
  // The length kept for `path` as it is now, else `measure`'s (kept when it gives one). Blocks
  // while the file is measured, by this caller or another.
  std::optional<double> lengthOf(const std::string& path, const Measure& measure);

  // A probe's result, and whether it may be kept: one that stands on a length it could not
  // measure is not (the next probe measures again).
  struct Probed {
    MediaProbeResult result;
    bool keep = true;
  };
  using Probe = std::function<Probed()>;
  // What the probe of `path` as it is now found, else `probe`'s (kept when it may be). Failures
  // reach the caller, and every caller waiting for that probe, as the exception it threw.
  MediaProbeResult probeOf(const std::string& path, const Probe& probe);

  // Files kept.
  std::size_t size() const;

 private:
  template <typename Fact>
  struct Slot {
    std::optional<Fact> kept;
    std::optional<std::shared_future<std::optional<Fact>>> learning;
  };
  struct Entry {
    FileIdentity identity;
    Slot<double> length;
    Slot<MediaProbeResult> probe;
    std::uint64_t lastUse = 0;

    bool learning() const { return length.learning || probe.learning; }
    bool empty() const { return !learning() && !length.kept && !probe.kept; }
  };
  // A fact as measured, and whether it may be kept.
  template <typename Fact>
  struct Learned {
    std::optional<Fact> fact;
    bool keep = false;
  };

  template <typename Fact>
  std::optional<Fact> factOf(const std::string& path, Slot<Fact> Entry::*slot,
                             const std::function<Learned<Fact>()>& learn);
  void evictLocked();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // guarded by mutex_
  std::uint64_t uses_ = 0;                // guarded by mutex_
};

}  // namespace marquelle
