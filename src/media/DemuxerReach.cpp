#include "media/DemuxerReach.h"

#include <algorithm>

#include "media/ElementWatch.h"
#include "media/GstHandles.h"

namespace marquelle {
namespace {

// What one watched pad keeps: the figure shared by all pads and the pad's current segment.
struct PadWatch {
  std::shared_ptr<void> keepAlive;
  std::atomic<std::uint64_t>* furthest = nullptr;
  std::atomic<std::uint64_t>* earliest = nullptr;
  std::atomic<std::uint64_t>* soonestEnd = nullptr;
  std::atomic<bool>* any = nullptr;
  GstSegment segment{};
  bool hasSegment = false;
};

void raise(std::atomic<std::uint64_t>& furthest, std::uint64_t value) {
  std::uint64_t seen = furthest.load(std::memory_order_relaxed);
  while (seen < value && !furthest.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

void lower(std::atomic<std::uint64_t>& earliest, std::uint64_t value) {
  std::uint64_t seen = earliest.load(std::memory_order_relaxed);
  while (seen > value && !earliest.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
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
        if (segment->format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID(segment->stop)) {
          const guint64 end = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, segment->stop);
          if (end != GST_CLOCK_TIME_NONE) lower(*watch->soonestEnd, end);
        }
      }
    }
    return GST_PAD_PROBE_OK;
  }
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  GstClockTime position = GST_BUFFER_PTS(buffer);
  if (watch->hasSegment && watch->segment.format == GST_FORMAT_TIME) {
    // A buffer before its segment's start still tells where its stream begins (a transport
    // stream's segment starts with its first picture, and the sound may begin a moment before).
    guint64 begins = 0;
    if (gst_segment_to_stream_time_full(&watch->segment, GST_FORMAT_TIME, position, &begins) != 1) begins = 0;
    lower(*watch->earliest, begins);
    position = gst_segment_to_stream_time(&watch->segment, GST_FORMAT_TIME, position);
    if (position == GST_CLOCK_TIME_NONE) return GST_PAD_PROBE_OK;
  } else {
    lower(*watch->earliest, position);
  }
  if (GST_BUFFER_DURATION_IS_VALID(buffer)) position += GST_BUFFER_DURATION(buffer);
  raise(*watch->furthest, position);
  watch->any->store(true, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

}  // namespace

DemuxerReach::DemuxerReach(GstElement* demuxer) : shared_(std::make_shared<Shared>()) {
  if (demuxer == nullptr) return;
  // A bin that picks its own demuxer (decodebin) gives decoded streams, which its decoders clip
  // to their segments: the demuxer it picks is watched as well, as it is added.
  gst::forEachElement(demuxer, [shared = shared_](GstElement* element, gst::Found) {
    if (gst::isDemuxer(element)) watchPads(element, shared);
  });
  watchPads(demuxer, shared_);
}

void DemuxerReach::watchPads(GstElement* demuxer, const std::shared_ptr<Shared>& shared) {
  // Each probe holds the shared figure until its pad goes.
  gst::forEachSourcePad(demuxer, [shared](GstPad* pad, gst::Found) { watchPad(pad, shared); });
}

void DemuxerReach::watchPad(GstPad* pad, const std::shared_ptr<Shared>& shared) {
  auto* watch = new PadWatch{shared, &shared->furthestNanoseconds, &shared->earliestNanoseconds,
                             &shared->soonestEndNanoseconds, &shared->any};
  gst_segment_init(&watch->segment, GST_FORMAT_TIME);
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    &onPadData, watch, [](gpointer data) { delete static_cast<PadWatch*>(data); });
}

std::optional<double> DemuxerReach::furthestSeconds() const {
  if (!shared_->any.load(std::memory_order_relaxed)) return std::nullopt;
  return static_cast<double>(shared_->furthestNanoseconds.load(std::memory_order_relaxed)) / 1e9;
}

std::optional<double> DemuxerReach::earliestSeconds() const {
  const std::uint64_t earliest = shared_->earliestNanoseconds.load(std::memory_order_relaxed);
  if (earliest == UINT64_MAX) return std::nullopt;
  return static_cast<double>(earliest) / 1e9;
}

std::optional<double> DemuxerReach::soonestEndSeconds() const {
  const std::uint64_t end = shared_->soonestEndNanoseconds.load(std::memory_order_relaxed);
  if (end == UINT64_MAX) return std::nullopt;
  return static_cast<double>(end) / 1e9;
}

double endForStarts(double lengthSeconds, const DemuxerReach& reach) {
  const std::optional<double> soonest = reach.soonestEndSeconds();
  if (!soonest) return lengthSeconds;
  // In the players' count, from where the streams begin in the demuxer's stream time.
  const double end = *soonest - std::max(reach.earliestSeconds().value_or(0.0), 0.0);
  return end < lengthSeconds && end >= lengthSeconds - kStreamsEndTogetherSeconds ? end : lengthSeconds;
}

}  // namespace marquelle
