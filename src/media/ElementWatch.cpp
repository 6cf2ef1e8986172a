#include "media/ElementWatch.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "media/GstHandles.h"

namespace marquelle::gst {

struct Watch::State {
  State() { g_weak_ref_init(&watched, nullptr); }
  ~State() { g_weak_ref_clear(&watched); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::uint64_t id = nextId();
  std::atomic<bool> stopped{false};
  GWeakRef watched;   // the bin or element the handler is on
  gulong handler = 0;  // set before the watch is handed out
  std::function<void(GstElement*, Found)> onElement;
  std::function<void(GstPad*, Found)> onPad;
  GstPadDirection direction = GST_PAD_UNKNOWN;

  static std::uint64_t nextId() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }
};

namespace {

using StatePtr = std::shared_ptr<Watch::State>;

// The ids of the watches that have handed an object over, kept on the object and freed with it.
using SeenBy = std::vector<std::uint64_t>;
std::mutex seenMutex;

GQuark seenQuark() {
  static const GQuark quark = g_quark_from_static_string("marquelle-element-watch-seen-by");
  return quark;
}

// True the first time watch `id` asks about `object`; it then counts as handed over.
bool firstSight(gpointer object, std::uint64_t id) {
  std::lock_guard lock(seenMutex);
  auto* seen = static_cast<SeenBy*>(g_object_get_qdata(G_OBJECT(object), seenQuark()));
  if (seen == nullptr) {
    seen = new SeenBy;
    g_object_set_qdata_full(G_OBJECT(object), seenQuark(), seen, [](gpointer data) { delete static_cast<SeenBy*>(data); });
  }
  if (std::find(seen->begin(), seen->end(), id) != seen->end()) return false;
  seen->push_back(id);
  return true;
}

bool handsOver(const Watch::State& state, gpointer object) {
  return !state.stopped.load(std::memory_order_acquire) && firstSight(object, state.id);
}

// The handler's hold on the watch, released when the handler goes (disconnected or disposed with
// its object).
gpointer hold(const StatePtr& state) { return new StatePtr(state); }
void release(gpointer data, GClosure*) { delete static_cast<StatePtr*>(data); }
const StatePtr& held(gpointer data) { return *static_cast<StatePtr*>(data); }

// Taken whole before any call: a change meanwhile restarts the iterator (what it gave before comes
// again and is not handed over twice), and no closure runs under the iterator's lock.
template <typename T>
std::vector<ObjectPtr<T>> collect(GstIterator* items) {
  std::vector<ObjectPtr<T>> found;
  forEachObject(items, [&](gpointer item) {
    found.push_back(retain(static_cast<T*>(item)));
    return false;
  });
  return found;
}

void visitElement(const StatePtr& state, GstElement* element, Found found);

void visitInside(const StatePtr& state, GstBin* bin, Found found) {
  for (const ElementPtr& element : collect<GstElement>(gst_bin_iterate_recurse(bin))) {
    visitElement(state, element.get(), found);
  }
}

void visitElement(const StatePtr& state, GstElement* element, Found found) {
  if (element == nullptr) return;
  if (handsOver(*state, element)) state->onElement(element, found);
  // A bin added with children already in it: they come with it.
  if (found == Found::added && GST_IS_BIN(element)) visitInside(state, GST_BIN(element), found);
}

void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
  visitElement(held(data), element, Found::added);
}

bool goes(const Watch::State& state, GstPad* pad) {
  return pad != nullptr && (state.direction == GST_PAD_UNKNOWN || GST_PAD_DIRECTION(pad) == state.direction);
}

void visitPad(const StatePtr& state, GstPad* pad, Found found) {
  if (goes(*state, pad) && handsOver(*state, pad)) state->onPad(pad, found);
}

void onPadAdded(GstElement*, GstPad* pad, gpointer data) { visitPad(held(data), pad, Found::added); }

GstIterator* padsOf(GstElement* element, GstPadDirection direction) {
  switch (direction) {
    case GST_PAD_SRC: return gst_element_iterate_src_pads(element);
    case GST_PAD_SINK: return gst_element_iterate_sink_pads(element);
    default: return gst_element_iterate_pads(element);
  }
}

// The state is whole before the handler can run: another thread may add an element at once.
void listen(const StatePtr& state, GstElement* watched, const char* signal, GCallback handler) {
  g_weak_ref_set(&state->watched, watched);
  state->handler = g_signal_connect_data(watched, signal, handler, hold(state), release, static_cast<GConnectFlags>(0));
}

}  // namespace

void Watch::stop() {
  if (!state_) return;
  state_->stopped.store(true, std::memory_order_release);
  if (auto* watched = static_cast<GObject*>(g_weak_ref_get(&state_->watched))) {
    if (g_signal_handler_is_connected(watched, state_->handler)) g_signal_handler_disconnect(watched, state_->handler);
    g_object_unref(watched);
  }
}

Watch forEachElement(GstElement* bin, std::function<void(GstElement*, Found)> each) {
  if (bin == nullptr || !GST_IS_BIN(bin)) return {};
  // Listening first, looking second: an element added between the two is seen by both and handed
  // over by whichever comes first.
  auto state = std::make_shared<Watch::State>();
  state->onElement = std::move(each);
  listen(state, bin, "deep-element-added", G_CALLBACK(onDeepElementAdded));
  visitInside(state, GST_BIN(bin), Found::present);
  return Watch(state);
}

Watch forEachPad(GstElement* element, GstPadDirection direction, std::function<void(GstPad*, Found)> each) {
  if (element == nullptr) return {};
  auto state = std::make_shared<Watch::State>();
  state->direction = direction;
  state->onPad = std::move(each);
  listen(state, element, "pad-added", G_CALLBACK(onPadAdded));
  for (const PadPtr& pad : collect<GstPad>(padsOf(element, direction))) visitPad(state, pad.get(), Found::present);
  return Watch(state);
}

namespace {

struct AnywhereWatch {
  std::uint64_t id = Watch::State::nextId();
  std::function<void(GstElement*)> each;
};

gboolean onElementAddedAnywhere(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
  if (count < 2 || !G_VALUE_HOLDS_OBJECT(&values[1])) return TRUE;
  auto* element = static_cast<GstElement*>(g_value_get_object(&values[1]));
  const auto& watch = *static_cast<AnywhereWatch*>(data);
  if (element != nullptr && firstSight(element, watch.id)) watch.each(element);
  return TRUE;  // stays for every later addition
}

}  // namespace

bool forEachElementAddedAnywhere(std::function<void(GstElement*)> each) {
  // The class must exist before its signal can be looked up; it is kept for the process's life.
  g_type_class_ref(GST_TYPE_BIN);
  const guint signal = g_signal_lookup("element-added", GST_TYPE_BIN);
  if (signal == 0) return false;
  auto* watch = new AnywhereWatch;
  watch->each = std::move(each);
  return g_signal_add_emission_hook(signal, 0, &onElementAddedAnywhere, watch,
                                    [](gpointer data) { delete static_cast<AnywhereWatch*>(data); }) != 0;
}

}  // namespace marquelle::gst
