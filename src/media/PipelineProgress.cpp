#include "media/PipelineProgress.h"

#include <gst/app/gstappsink.h>

#include <algorithm>

namespace marquelle {

struct PipelineProgress::Counter {
  std::atomic<std::uint64_t> count{0};
  std::atomic<bool> live{true};

  void add() { count.fetch_add(1, std::memory_order_relaxed); }
};

namespace {

using CounterPtr = std::shared_ptr<PipelineProgress::Counter>;

// Each probe and handler holds the counter, released with the probe or the element.
gpointer hold(const CounterPtr& counter) { return new CounterPtr(counter); }
void release(gpointer data) { delete static_cast<CounterPtr*>(data); }
void releaseClosure(gpointer data, GClosure*) { release(data); }
PipelineProgress::Counter& counterOf(gpointer data) { return **static_cast<CounterPtr*>(data); }

GstPadProbeReturn onData(GstPad*, GstPadProbeInfo*, gpointer data) {
  PipelineProgress::Counter& counter = counterOf(data);
  if (!counter.live.load(std::memory_order_relaxed)) return GST_PAD_PROBE_REMOVE;
  counter.add();
  return GST_PAD_PROBE_OK;
}

void watchPad(GstPad* pad, const CounterPtr& counter) {
  // Without a scheduling flag the probe sees pushed buffers and pulled ones (a source's reads).
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    onData, hold(counter), release);
}

void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
  PipelineProgress::Counter& counter = counterOf(data);
  if (!counter.live.load()) return;
  counter.add();
  watchPad(pad, *static_cast<CounterPtr*>(data));
}

void watchElement(GstElement* element, const CounterPtr& counter) {
  g_signal_connect_data(element, "pad-added", G_CALLBACK(onPadAdded), hold(counter), releaseClosure,
                        static_cast<GConnectFlags>(0));
  gst::forEachObject(gst_element_iterate_pads(element), [&](gpointer pad) {
    watchPad(GST_PAD(pad), counter);
    return false;
  });
}

void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
  PipelineProgress::Counter& counter = counterOf(data);
  if (!counter.live.load()) return;
  counter.add();
  watchElement(element, *static_cast<CounterPtr*>(data));
}

}  // namespace

PipelineProgress::PipelineProgress(GstElement* root) : counter_(std::make_shared<Counter>()), root_(gst::retain(root)) {
  if (!root_) return;
  // The handler first, then the walk: an element added meanwhile may be watched twice (its signs
  // then count twice), but none is missed.
  if (GST_IS_BIN(root)) {
    elementAdded_ = g_signal_connect_data(root, "deep-element-added", G_CALLBACK(onElementAdded), hold(counter_),
                                          releaseClosure, static_cast<GConnectFlags>(0));
  }
  watchElement(root, counter_);
  if (GST_IS_BIN(root)) {
    gst::forEachObject(gst_bin_iterate_recurse(GST_BIN(root)), [&](gpointer element) {
      watchElement(GST_ELEMENT(element), counter_);
      return false;
    });
  }
}

PipelineProgress::~PipelineProgress() {
  counter_->live.store(false);
  if (root_ && elementAdded_ != 0) g_signal_handler_disconnect(root_.get(), elementAdded_);
}

std::uint64_t PipelineProgress::count() const { return counter_->count.load(std::memory_order_relaxed); }

namespace gst {

namespace {
constexpr GstClockTime kSlice = 20 * GST_MSECOND;
}  // namespace

GstStateChangeReturn waitForStateWhileProgressing(GstElement* element, GstState* current, GstState* pending,
                                                  ProgressWait& wait, const std::function<bool()>& giveUp) {
  GstState seenCurrent = GST_STATE_VOID_PENDING;
  GstState seenPending = GST_STATE_VOID_PENDING;
  for (;;) {
    GstState now = GST_STATE_VOID_PENDING;
    GstState next = GST_STATE_VOID_PENDING;
    const GstStateChangeReturn result = gst_element_get_state(element, &now, &next, kSlice);
    if (current != nullptr) *current = now;
    if (pending != nullptr) *pending = next;
    if (result != GST_STATE_CHANGE_ASYNC || (giveUp && giveUp())) return result;
    if (now != seenCurrent || next != seenPending) wait.progressed();
    seenCurrent = now;
    seenPending = next;
    if (wait.look() != ProgressWait::Verdict::going) return result;
  }
}

GstSample* pullWhileProgressing(GstElement* appSink, bool preroll, ProgressWait& wait) {
  GstAppSink* sink = GST_APP_SINK(appSink);
  for (;;) {
    GstSample* sample =
        preroll ? gst_app_sink_try_pull_preroll(sink, kSlice) : gst_app_sink_try_pull_sample(sink, kSlice);
    if (sample != nullptr) return sample;
    if (gst_app_sink_is_eos(sink)) return nullptr;
    if (wait.look() != ProgressWait::Verdict::going) return nullptr;
  }
}

}  // namespace gst

}  // namespace marquelle
