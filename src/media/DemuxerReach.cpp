#include "media/DemuxerReach.h"

namespace marquelle {
namespace {

// What one watched pad keeps: the figure shared by all pads and the pad's current segment.
struct PadWatch {
  std::shared_ptr<void> keepAlive;
  std::atomic<std::uint64_t>* furthest = nullptr;
  std::atomic<bool>* any = nullptr;
  GstSegment segment{};
  bool hasSegment = false;
};

void raise(std::atomic<std::uint64_t>& furthest, std::uint64_t value) {
  std::uint64_t seen = furthest.load(std::memory_order_relaxed);
  while (seen < value && !furthest.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

GstPadProbeReturn onPadData(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* watch = static_cast<PadWatch*>(data);
  if ((info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) != 0) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
      const GstSegment* segment = nullptr;
      gst_event_parse_segment(event, &segment);
      if (segment != nullptr) {
        gst_segment_copy_into(segment, &watch->segment);
        watch->hasSegment = true;
      }
    }
    return GST_PAD_PROBE_OK;
  }
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  GstClockTime position = GST_BUFFER_PTS(buffer);
  if (watch->hasSegment && watch->segment.format == GST_FORMAT_TIME) {
    position = gst_segment_to_stream_time(&watch->segment, GST_FORMAT_TIME, position);
    if (position == GST_CLOCK_TIME_NONE) return GST_PAD_PROBE_OK;
  }
  if (GST_BUFFER_DURATION_IS_VALID(buffer)) position += GST_BUFFER_DURATION(buffer);
  raise(*watch->furthest, position);
  watch->any->store(true, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

}  // namespace

DemuxerReach::DemuxerReach(GstElement* demuxer) : shared_(std::make_shared<Shared>()) {
  if (demuxer == nullptr) return;
  // Pads added later: the handler holds the shared figure until the demuxer goes.
  g_signal_connect_data(
      demuxer, "pad-added",
      G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
        watchPad(pad, *static_cast<std::shared_ptr<Shared>*>(data));
      }),
      new std::shared_ptr<Shared>(shared_),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Shared>*>(data); },
      static_cast<GConnectFlags>(0));
  GstIterator* pads = gst_element_iterate_src_pads(demuxer);
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(pads, &item)) {
      case GST_ITERATOR_OK:
        watchPad(GST_PAD(g_value_get_object(&item)), shared_);
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(pads);
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(pads);
}

void DemuxerReach::watchPad(GstPad* pad, const std::shared_ptr<Shared>& shared) {
  if (pad == nullptr || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto* watch = new PadWatch{shared, &shared->furthestNanoseconds, &shared->any};
  gst_segment_init(&watch->segment, GST_FORMAT_TIME);
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    &onPadData, watch, [](gpointer data) { delete static_cast<PadWatch*>(data); });
}

std::optional<double> DemuxerReach::furthestSeconds() const {
  if (!shared_->any.load(std::memory_order_relaxed)) return std::nullopt;
  return static_cast<double>(shared_->furthestNanoseconds.load(std::memory_order_relaxed)) / 1e9;
}

}  // namespace marquelle
