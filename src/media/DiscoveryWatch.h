#pragma once

#include <gst/gst.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logging/AppLogger.h"
#include "media/GstHandles.h"
#include "media/PipelineProgress.h"
#include "media/ProgressWait.h"

namespace marquelle {

// Ends a synchronous discovery that hangs. The discoverer's own time limit runs on the clock from
// its start, so a probe that reads slowly on a busy machine fails like a stuck one; this watch
// follows the discoverer's pipeline instead (from its source's set-up on), and when nothing has
// progressed for the stall limit, or the ceiling is reached, posts an error on that pipeline's bus,
// which ends the discovery at once with GST_DISCOVERER_ERROR. The discoverer's own limit is then
// only a backstop beyond the ceiling.
//
// A discovery whose reads no longer return cannot end, even on that error: the discoverer's
// clean-up waits for its streaming threads. run() therefore runs the discovery on a thread of its
// own, and the caller answers once the watch has ended it, whether or not it returned.
//
// Concurrency: a watchdog thread of its own judges the wait every few milliseconds; `mutex_`
// guards what the source set-up (on whichever thread the discoverer runs it) hands over.
class DiscoveryWatch {
 public:
  // `logger` (copied) says when the watch ends a discovery.
  DiscoveryWatch(ProgressLimits limits, const AppLogger& logger);

  // Runs `discover` (one synchronous discovery that calls watch() as it sets up its source) on a
  // thread of its own, and waits for it for as long as the watch lets it go on, and a moment more
  // for it to return on the watch's error. False when it did not: it is left to end on its own
  // (WorkLeftRunning.h), or was not begun for want of a place (lastWorkOutcome() tells which), and
  // must own everything it uses, `watch` included.
  static bool run(const std::shared_ptr<DiscoveryWatch>& watch, std::function<void()> discover);
  ~DiscoveryWatch();
  DiscoveryWatch(const DiscoveryWatch&) = delete;
  DiscoveryWatch& operator=(const DiscoveryWatch&) = delete;

  // The discoverer's time limit: beyond the ceiling, so the watch decides.
  GstClockTime discovererTimeout() const;
  // The discoverer set up its source: watch the pipeline it is in.
  void watch(GstElement* source);
  // The discovery returned: stop watching.
  void finish();
  // Whether the watch ended the discovery, and why ("no progress for 10 s", ...).
  bool ended() const;
  std::string reason() const;

 private:
  void run(std::stop_token stop);

  const ProgressLimits limits_;
  const AppLogger logger_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  gst::ElementPtr pipeline_;                   // guarded
  std::unique_ptr<PipelineProgress> progress_;  // guarded
  bool ended_ = false;                          // guarded
  std::string reason_;                          // guarded
  std::jthread watchdog_;
};

}  // namespace marquelle
