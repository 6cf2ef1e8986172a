#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "library/MediaProbe.h"

namespace marquelle {

// What the scanner measures of one item before it indexes it.
struct ProbeRequest {
  enum class Kind { none, duration, musicTags };
  Kind kind = Kind::none;
  std::string path;  // absolute
};

// What a probe found, or why it failed.
struct ProbeOutcome {
  std::string path;
  std::optional<double> duration;
  std::optional<MusicTagResult> tags;
  std::optional<std::string> failure;  // the probe's failure text; no value then
};

// Probes the files of a scan a little ahead of the item being indexed, on threads of its own: the
// media engine works on the next files in parallel while the scan thread stores and looks up one
// item at a time, in order. Probing runs at most `window` requests past the last one taken, so
// the outcomes waiting in memory stay few.
//
// Concurrency: `mutex_` guards every field below it; the workers wait on `changed_` for requests
// within the window and take() waits on it for an outcome. stop() (and the destructor) lets the
// probes already running finish, starts no more, and joins the workers.
class ProbeAhead {
 public:
  // No probe starts once `cancelled` is requested (those running finish).
  ProbeAhead(MediaProbe& probe, std::vector<ProbeRequest> requests, std::size_t workers, std::size_t window,
             std::stop_token cancelled = {});
  ~ProbeAhead();
  ProbeAhead(const ProbeAhead&) = delete;
  ProbeAhead& operator=(const ProbeAhead&) = delete;

  // The outcome of request `index` (waits for its probe); nothing for a request of kind none or
  // after stop(). Indexes must be taken in increasing order; taking one moves the window on.
  std::optional<ProbeOutcome> take(std::size_t index);
  void stop();

  // The number of probe threads a scan uses on this machine: one per core, at most 16.
  static std::size_t defaultWorkers();

 private:
  void work();

  MediaProbe& probe_;
  const std::size_t window_;
  const std::stop_token cancelled_;
  std::vector<std::thread> workers_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ProbeRequest> requests_;               // guarded by mutex_
  std::vector<std::optional<ProbeOutcome>> outcomes_;  // guarded by mutex_; emptied as taken
  std::size_t next_ = 0;                              // guarded by mutex_; the next request to start
  std::size_t taken_ = 0;                             // guarded by mutex_; the request last asked for
  bool stopped_ = false;                              // guarded by mutex_
  // Wakes the waiters when the scan is cancelled (declared last: gone before what it touches).
  std::optional<std::stop_callback<std::function<void()>>> wakeOnCancel_;
};

}  // namespace marquelle
