#include "media/PipelineProgress.h"

#include <gst/app/gstappsink.h>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "media/WorkLeftRunning.h"

namespace marquelle {

struct PipelineProgress::Counter {
  std::atomic<std::uint64_t> count{0};
  std::atomic<bool> live{true};

  void add() { count.fetch_add(1, std::memory_order_relaxed); }
};

namespace {

using CounterPtr = std::shared_ptr<PipelineProgress::Counter>;

// Each probe holds the counter, released with the probe.
gpointer hold(const CounterPtr& counter) { return new CounterPtr(counter); }
void release(gpointer data) { delete static_cast<CounterPtr*>(data); }
PipelineProgress::Counter& counterOf(gpointer data) { return **static_cast<CounterPtr*>(data); }

GstPadProbeReturn onData(GstPad*, GstPadProbeInfo*, gpointer data) {
  PipelineProgress::Counter& counter = counterOf(data);
  if (!counter.live.load(std::memory_order_relaxed)) return GST_PAD_PROBE_REMOVE;
  counter.add();
  return GST_PAD_PROBE_OK;
}

// A source's reads count by their bytes: a slow disk's reads are progress however few they are.
GstPadProbeReturn onRead(GstPad*, GstPadProbeInfo* info, gpointer data) {
  PipelineProgress::Counter& counter = counterOf(data);
  if (!counter.live.load(std::memory_order_relaxed)) return GST_PAD_PROBE_REMOVE;
  std::uint64_t bytes = 0;
  if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info); buffer != nullptr && GST_IS_BUFFER(buffer)) {
    bytes = gst_buffer_get_size(buffer);
  } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info); list != nullptr) {
    bytes = gst_buffer_list_calculate_size(list);
  }
  counter.count.fetch_add(std::max<std::uint64_t>(bytes, 1), std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

// Where an element's work shows: the outputs of sources, demuxers, parsers, decoders and
// encoders, the inputs of sinks. Pads between them (queues, converters, caps filters) pass on what
// these see, and a pipeline pays for a probe on every buffer of every pad it has: on eight
// pipelines prerolling at once, counting at every pad made the preroll markedly slower.
enum class Role { none, source, worker, sink };

Role roleOf(GstElement* element) {
  if (GST_IS_BIN(element)) return Role::none;  // its children are watched themselves
  GstElementFactory* factory = gst_element_get_factory(element);
  const gchar* klass = factory != nullptr ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : "";
  const std::string_view kind = klass != nullptr ? klass : "";
  if (kind.find("Source") != std::string_view::npos) return Role::source;
  if (kind.find("Sink") != std::string_view::npos) return Role::sink;
  for (const std::string_view worker : {"Demux", "Parser", "Decoder", "Encoder", "Muxer"}) {
    if (kind.find(worker) != std::string_view::npos) return Role::worker;
  }
  return Role::none;
}

void watchPad(GstElement* element, GstPad* pad, const CounterPtr& counter) {
  const Role role = roleOf(element);
  if (role == Role::none || (role == Role::sink) != (GST_PAD_DIRECTION(pad) == GST_PAD_SINK)) return;
  // Without a scheduling flag the probe sees pushed buffers and pulled ones (a source's reads).
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    role == Role::source ? onRead : onData, hold(counter), release);
}

// Whether what a watch found is watched in turn: what was there at the start is; one added later
// counts as a sign itself and is watched while counting goes on. Each closure holds the counter
// as long as its element lives.
bool noteFound(PipelineProgress::Counter& counter, gst::Found found) {
  if (found == gst::Found::present) return true;
  if (!counter.live.load()) return false;
  counter.add();
  return true;
}

gst::Watch watchPads(GstElement* element, const CounterPtr& counter) {
  return gst::forEachPad(element, GST_PAD_UNKNOWN, [element, counter](GstPad* pad, gst::Found found) {
    if (noteFound(*counter, found)) watchPad(element, pad, counter);
  });
}

}  // namespace

PipelineProgress::PipelineProgress(GstElement* root) : counter_(std::make_shared<Counter>()), root_(gst::retain(root)) {
  if (!root_) return;
  // The root's own pads, then every element inside it, now and as bins add them.
  rootPads_ = watchPads(root, counter_);
  elements_ = gst::forEachElement(root, [counter = counter_](GstElement* element, gst::Found found) {
    if (noteFound(*counter, found)) watchPads(element, counter);
  });
}

PipelineProgress::~PipelineProgress() {
  counter_->live.store(false);
  elements_.stop();
  rootPads_.stop();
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

std::optional<GstStateChangeReturn> changeStateWhileProgressing(GstElement* element, GstState state,
                                                                ProgressWait& wait,
                                                                const std::function<bool()>& giveUp) {
  // Written by the change's thread before it ends, read here only once it has.
  auto result = std::make_shared<GstStateChangeReturn>(GST_STATE_CHANGE_FAILURE);
  const WorkOutcome outcome = runOrLeave(
      [held = std::make_shared<ElementPtr>(retain(element)), state, result] {
        *result = gst_element_set_state(held->get(), state);
      },
      [&] { return wait.look() != ProgressWait::Verdict::going || (giveUp && giveUp()); }, element);
  if (outcome != WorkOutcome::done) return std::nullopt;
  return *result;
}

// A change that was never begun (every place for work on a thread of its own held until the wait
// ended) says so instead, on the thread that asked for it.
std::string stateChangeLeftText(GstState state, const ProgressWait& wait) {
  if (lastWorkOutcome() == WorkOutcome::notBegun) {
    return fmt::format("The change to {} was not begun within {:.1f} s: {} (every place for work on a thread of its "
                       "own is held by opens or reads that do not return)",
                       gst_element_state_get_name(state), wait.elapsedSeconds(), wait.reason());
  }
  return fmt::format("The change to {} did not return after {:.1f} s: {} (its source's open or read does not "
                     "return; the change is left to end on its own)",
                     gst_element_state_get_name(state), wait.elapsedSeconds(), wait.reason());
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
