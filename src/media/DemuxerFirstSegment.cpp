#include "media/DemuxerFirstSegment.h"

#include <mutex>
#include <optional>

#include "media/ElementWatch.h"

namespace marquelle {
namespace {

struct PadSegment {
  std::mutex mutex;
  std::optional<GstSegment> kept;  // guarded; the first segment since the start or the last flush
};

// The same segment but for an earlier start.
bool movesStartBack(const GstSegment& kept, const GstSegment& next) {
  return kept.format == GST_FORMAT_TIME && next.format == GST_FORMAT_TIME && next.start < kept.start &&
         next.rate == kept.rate && next.applied_rate == kept.applied_rate && next.flags == kept.flags &&
         next.base == kept.base && next.offset == kept.offset && next.stop == kept.stop && next.time == kept.time;
}

GstPadProbeReturn onEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& state = *static_cast<PadSegment*>(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr) return GST_PAD_PROBE_OK;
  if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
    std::lock_guard lock(state.mutex);
    state.kept.reset();
    return GST_PAD_PROBE_OK;
  }
  if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(event, &segment);
  std::lock_guard lock(state.mutex);
  if (!state.kept) {
    state.kept = *segment;
    return GST_PAD_PROBE_OK;
  }
  if (!movesStartBack(*state.kept, *segment)) {
    state.kept = *segment;
    return GST_PAD_PROBE_OK;
  }
  // Sent on as the kept one, not dropped: the pad stores the demuxer's segment and would send it
  // again before each buffer until one went through.
  GstEvent* kept = gst_event_new_segment(&*state.kept);
  gst_event_set_seqnum(kept, gst_event_get_seqnum(event));
  gst_event_unref(event);
  GST_PAD_PROBE_INFO_DATA(info) = kept;
  return GST_PAD_PROBE_OK;
}

void keepFirstSegment(GstPad* pad) {
  const auto events =
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH);
  gst_pad_add_probe(pad, events, &onEvent, new PadSegment,
                    [](gpointer data) { delete static_cast<PadSegment*>(data); });
}

}  // namespace

void keepFirstSegments(GstElement* demuxer) {
  if (demuxer == nullptr) return;
  gst::forEachSourcePad(demuxer, [](GstPad* pad, gst::Found) { keepFirstSegment(pad); });
}

}  // namespace marquelle
