/*
 * Puts a one-shot buffer probe on the demuxer's source pads and lets the first buffer through any
 * of them settle one verdict for the whole stream. The verdict and the callback live in a block
 * that the watcher and the probes own together, so a probe that fires after the watcher has gone
 * still finds valid memory and an empty callback.
 */
#include "media/UntimedStreamStart.h"

#include <mutex>

#include "media/ElementWatch.h"
#include "media/GstHandles.h"

namespace marquelle {

struct UntimedStreamStart::Shared {
  std::mutex mutex;
  bool decided = false;            // guarded
  bool untimed = false;            // guarded
  std::function<void()> onUntimed;  // guarded; emptied when the watcher goes
};

UntimedStreamStart::UntimedStreamStart(GstElement* demuxer, std::function<void()> onUntimed)
    : shared_(std::make_shared<Shared>()) {
  // Set before any probe goes on: from then on a streaming thread may read the block.
  shared_->onUntimed = std::move(onUntimed);
  if (demuxer == nullptr) return;
  if (gst::isDemuxer(demuxer)) {
    watchDemuxer(demuxer, shared_);
  } else {
    gst::forEachElement(demuxer, [shared = shared_](GstElement* element, gst::Found) {
      if (gst::isDemuxer(element)) watchDemuxer(element, shared);
    });
  }
}

UntimedStreamStart::~UntimedStreamStart() {
  std::lock_guard lock(shared_->mutex);
  // Taking the mutex also waits out a callback that is already running.
  shared_->onUntimed = nullptr;
}

bool UntimedStreamStart::untimed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->untimed;
}

void UntimedStreamStart::watchDemuxer(GstElement* demuxer, const std::shared_ptr<Shared>& shared) {
  static constexpr auto onBuffer = +[](GstPad*, GstPadProbeInfo* info, gpointer data) {
    Shared& state = **static_cast<std::shared_ptr<Shared>*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    std::lock_guard lock(state.mutex);
    if (!state.decided && buffer != nullptr) {
      state.decided = true;
      // Either time is enough: a buffer with only a decoding time counts as timed.
      state.untimed = !GST_BUFFER_PTS_IS_VALID(buffer) && !GST_BUFFER_DTS_IS_VALID(buffer);
      // Runs with the mutex held, so the callback must not call untimed() or destroy the watcher:
      // both lock the same mutex.
      if (state.untimed && state.onUntimed) state.onUntimed();
    }
    // Removes the probe, not the buffer, which flows on.
    return GST_PAD_PROBE_REMOVE;
  };
  gst::forEachSourcePad(demuxer, [shared](GstPad* pad, gst::Found) {
    // Each probe owns a heap copy of the shared pointer, which GStreamer deletes through the
    // notify when the probe goes.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onBuffer, new std::shared_ptr<Shared>(shared),
                      [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
  });
}

}  // namespace marquelle
