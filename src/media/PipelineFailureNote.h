#pragma once

#include <gst/gst.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace marquelle {

// The first failure a pipeline reports on its bus, in PipelineBusWatch::failureText's words (an
// error, or a link the description asked for that could not be made), noted from a synchronous bus
// handler as the message is posted. A wait on the pipeline (its preroll) asks failed() between its
// slices and ends at once: a pipeline that failed does not finish its state change, it only stops
// making progress.
//
// Concurrency: note() runs on whichever thread posts; one mutex guards the text, an atomic flag
// answers failed() without it.
class PipelineFailureNote {
 public:
  void note(GstMessage* message);
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  std::optional<std::string> failure() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;  // guarded
  std::atomic<bool> failed_{false};
};

}  // namespace marquelle
