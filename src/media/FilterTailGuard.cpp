#include "media/FilterTailGuard.h"

#include <gst/audio/audio.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "media/GstHandles.h"

namespace marquelle {
namespace {

// How far the filter may drift from the timeline before it takes audio as not following on.
constexpr GstClockTimeDiff kDiscontinuityTolerance = 5 * GST_MSECOND;

struct FilterTail {
  std::mutex mutex;
  GstPad* sinkPad = nullptr;  // owned by the filter, which outlives its probes
  unsigned silenceFrames = 0;  // enough to carry the filter's whole block out

  int rate = 0;
  int bytesPerFrame = 0;

  // The filter's run: from where its timeline starts, frames in and frames let out since.
  GstClockTime runStart = GST_CLOCK_TIME_NONE;
  std::uint64_t framesIn = 0;
  std::uint64_t framesOut = 0;
  // Set at the end of the stream: no more frames than this come out of the run.
  std::optional<std::uint64_t> outLimit;

  bool sendingSilence = false;
  bool tailAhead = false;     // the next buffer out is the filter's last of its old run
  bool inEndOfStream = false;  // every buffer out until the next one in is a last buffer
  bool inFormatChange = false;

  void resetRun() {
    runStart = GST_CLOCK_TIME_NONE;
    framesIn = 0;
    framesOut = 0;
  }

  GstClockTime expectedTime() const {
    if (!GST_CLOCK_TIME_IS_VALID(runStart) || rate <= 0) return GST_CLOCK_TIME_NONE;
    return runStart + gst_util_uint64_scale_int(framesIn, GST_SECOND, rate);
  }
};

void deleteTail(gpointer data) { delete static_cast<FilterTail*>(data); }

// Data into the filter: keep its bookkeeping as it keeps it itself.
void noteBufferIn(FilterTail& tail, GstBuffer* buffer) {
  if (tail.sendingSilence || tail.bytesPerFrame <= 0) return;
  tail.inEndOfStream = false;
  tail.inFormatChange = false;
  tail.outLimit.reset();
  const GstClockTime time = GST_BUFFER_PTS(buffer);
  const GstClockTime expected = tail.expectedTime();
  const bool breaks = GST_BUFFER_IS_DISCONT(buffer) ||
                      (GST_CLOCK_TIME_IS_VALID(expected) &&
                       std::llabs(GST_CLOCK_DIFF(time, expected)) > kDiscontinuityTolerance);
  if (breaks) {
    // The filter empties itself only when it had a timeline and something in it.
    tail.tailAhead = GST_CLOCK_TIME_IS_VALID(expected) && tail.framesIn > 0;
    tail.resetRun();
    tail.runStart = time;
  } else if (!GST_CLOCK_TIME_IS_VALID(tail.runStart)) {
    tail.runStart = time;
  }
  tail.framesIn += gst_buffer_get_size(buffer) / static_cast<std::size_t>(tail.bytesPerFrame);
}

void sendSilenceBeforeTheEnd(FilterTail& tail, std::unique_lock<std::mutex>& lock) {
  if (tail.framesIn == 0 || tail.bytesPerFrame <= 0 || tail.rate <= 0) return;
  const GstClockTime time = tail.expectedTime();
  GstBuffer* silence = gst_buffer_new_and_alloc(static_cast<gsize>(tail.silenceFrames) * tail.bytesPerFrame);
  gst_buffer_memset(silence, 0, 0, gst_buffer_get_size(silence));
  GST_BUFFER_PTS(silence) = time;
  GST_BUFFER_DURATION(silence) = gst_util_uint64_scale_int(tail.silenceFrames, GST_SECOND, tail.rate);
  tail.outLimit = tail.framesIn;
  tail.sendingSilence = true;
  GstPad* pad = tail.sinkPad;
  lock.unlock();
  // The filter's chain runs here, on this streaming thread; its output passes the output probe,
  // which cuts it at the run's length.
  gst_pad_chain(pad, silence);
  lock.lock();
  tail.sendingSilence = false;
}

GstPadProbeReturn onFilterInput(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& tail = *static_cast<FilterTail*>(data);
  std::unique_lock lock(tail.mutex);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    noteBufferIn(tail, GST_PAD_PROBE_INFO_BUFFER(info));
    return GST_PAD_PROBE_OK;
  }
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_EOS:
      sendSilenceBeforeTheEnd(tail, lock);
      tail.outLimit.reset();
      tail.inEndOfStream = true;
      tail.resetRun();
      break;
    case GST_EVENT_CAPS: {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      GstAudioInfo audio;
      if (caps != nullptr && gst_audio_info_from_caps(&audio, caps)) {
        tail.rate = GST_AUDIO_INFO_RATE(&audio);
        tail.bytesPerFrame = GST_AUDIO_INFO_BPF(&audio);
      }
      // A new format empties a filter that holds something; whatever comes out while the
      // filter takes the format in is that last buffer (and its run is over).
      tail.inFormatChange = true;
      break;
    }
    default:
      break;
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onFilterOutput(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& tail = *static_cast<FilterTail*>(data);
  std::lock_guard lock(tail.mutex);
  if (tail.inEndOfStream) return GST_PAD_PROBE_DROP;
  if (tail.inFormatChange) {
    tail.resetRun();
    return GST_PAD_PROBE_DROP;
  }
  if (tail.tailAhead) {
    tail.tailAhead = false;
    return GST_PAD_PROBE_DROP;
  }
  if (tail.bytesPerFrame <= 0) return GST_PAD_PROBE_OK;
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  std::uint64_t frames = gst_buffer_get_size(buffer) / static_cast<std::size_t>(tail.bytesPerFrame);
  if (tail.outLimit) {
    const std::uint64_t allowed = *tail.outLimit > tail.framesOut ? *tail.outLimit - tail.framesOut : 0;
    if (allowed == 0) return GST_PAD_PROBE_DROP;
    if (frames > allowed) {
      buffer = gst_buffer_make_writable(buffer);
      gst_buffer_resize(buffer, 0, static_cast<gssize>(allowed * tail.bytesPerFrame));
      GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale_int(allowed, GST_SECOND, tail.rate);
      GST_PAD_PROBE_INFO_DATA(info) = buffer;
      frames = allowed;
    }
  }
  tail.framesOut += frames;
  return GST_PAD_PROBE_OK;
}

void guard(GstElement* filter) {
  GstPad* sink = gst_element_get_static_pad(filter, "sink");
  GstPad* source = gst_element_get_static_pad(filter, "src");
  if (sink != nullptr && source != nullptr) {
    guint length = 0;
    g_object_get(filter, "length", &length, nullptr);
    // The filter works in blocks of about four kernel lengths and holds half a kernel back.
    auto* inputState = new FilterTail;
    inputState->sinkPad = sink;
    inputState->silenceFrames = std::max(6u * length, 4096u);
    gst_pad_add_probe(sink,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      onFilterInput, inputState, deleteTail);
    // Both probes share the state; the input probe owns it and the filter's pads go together.
    gst_pad_add_probe(source, GST_PAD_PROBE_TYPE_BUFFER, onFilterOutput, inputState, nullptr);
  }
  if (sink != nullptr) gst_object_unref(sink);
  if (source != nullptr) gst_object_unref(source);
}

}  // namespace

int guardFilterTails(GstElement* pipeline) {
  if (pipeline == nullptr || !GST_IS_BIN(pipeline)) return 0;
  std::vector<gst::ElementPtr> filters;
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(elements, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory != nullptr &&
            g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "audiowsinclimit") == 0) {
          filters.emplace_back(GST_ELEMENT(gst_object_ref(element)));
        }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(elements);
        filters.clear();
        break;
      case GST_ITERATOR_ERROR:
      case GST_ITERATOR_DONE:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
  for (const gst::ElementPtr& filter : filters) guard(filter.get());
  return static_cast<int>(filters.size());
}

}  // namespace marquelle
