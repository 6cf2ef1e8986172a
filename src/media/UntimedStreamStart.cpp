#include "media/UntimedStreamStart.h"

#include <mutex>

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
  shared_->onUntimed = std::move(onUntimed);
  if (demuxer == nullptr) return;
  if (gst::isDemuxer(demuxer)) {
    watchDemuxer(demuxer, shared_);
  } else if (GST_IS_BIN(demuxer)) {
    g_signal_connect_data(
        demuxer, "deep-element-added",
        G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
          if (gst::isDemuxer(element)) watchDemuxer(element, *static_cast<std::shared_ptr<Shared>*>(data));
        }),
        new std::shared_ptr<Shared>(shared_),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Shared>*>(data); },
        static_cast<GConnectFlags>(0));
  }
}

UntimedStreamStart::~UntimedStreamStart() {
  std::lock_guard lock(shared_->mutex);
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
      state.untimed = !GST_BUFFER_PTS_IS_VALID(buffer) && !GST_BUFFER_DTS_IS_VALID(buffer);
      if (state.untimed && state.onUntimed) state.onUntimed();
    }
    return GST_PAD_PROBE_REMOVE;
  };
  static constexpr auto watchPad = +[](GstPad* pad, const std::shared_ptr<Shared>& state) {
    if (pad == nullptr || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onBuffer, new std::shared_ptr<Shared>(state),
                      [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
  };
  g_signal_connect_data(
      demuxer, "pad-added",
      G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
        watchPad(pad, *static_cast<std::shared_ptr<Shared>*>(data));
      }),
      new std::shared_ptr<Shared>(shared),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Shared>*>(data); },
      static_cast<GConnectFlags>(0));
  gst::forEachObject(gst_element_iterate_src_pads(demuxer), [&](gpointer pad) {
    watchPad(GST_PAD(pad), shared);
    return false;
  });
}

}  // namespace marquelle
