/*
 * Keeps the first failure only: once the flag is set, later messages return before they are
 * parsed.
 */
#include "media/PipelineFailureNote.h"

#include "media/PipelineBusWatch.h"

namespace marquelle {

void PipelineFailureNote::note(GstMessage* message) {
  if (failed()) return;
  std::optional<std::string> text = PipelineBusWatch::failureText(message);
  if (!text) return;
  std::lock_guard lock(mutex_);
  // Two posting threads may both pass the check above; the second to lock stops here.
  if (failure_) return;
  failure_ = std::move(text);
  failed_.store(true, std::memory_order_release);
}

std::optional<std::string> PipelineFailureNote::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

}  // namespace marquelle
