/*
 * Prepares a seek that lands a lead before the wanted start, while the demuxer's pads are given
 * the start itself. armSeekLead computes both positions and sets up the pads but sends nothing.
 * The seek event travels separately, through sendSeekToDemuxer.
 */
#include "media/DemuxerSeekLead.h"

#include <algorithm>

#include "media/DemuxerReach.h"
#include "media/GstHandles.h"
#include "media/KeyFrameSeek.h"
#include "media/PreSeekHold.h"

namespace marquelle {

void startDemuxedSegmentsAt(GstElement* demuxer, gint64 startAt) {
  if (demuxer == nullptr) return;
  gst::ElementPtr found;
  if (gst::isDemuxer(demuxer)) {
    found.reset(GST_ELEMENT(gst_object_ref(demuxer)));
  } else if (GST_IS_BIN(demuxer)) {
    gst::forEachObject(gst_bin_iterate_recurse(GST_BIN(demuxer)), [&](gpointer object) {
      if (!gst::isDemuxer(GST_ELEMENT(object))) return false;
      found.reset(GST_ELEMENT(gst_object_ref(object)));
      return true;
    });
  }
  if (!found) return;
  // Reaches just the pads that exist now, so the demuxer must already have exposed its streams.
  gst::forEachObject(gst_element_iterate_src_pads(found.get()), [&](gpointer pad) {
    startFirstSegmentAt(GST_PAD(pad), startAt, true);
    return false;
  });
}

double offsetInDemuxerStreamTime(double offsetSeconds, const DemuxerReach& reach) {
  // With the earliest buffer at 1.4 s, an offset of 10 s becomes 11.4 s; before any buffer it
  // stays 10 s.
  return offsetSeconds + std::max(reach.earliestSeconds().value_or(0.0), 0.0);
}

// Gives `seek` away on every path, so the caller must not unref it afterwards.
bool sendSeekToDemuxer(GstElement* pipeline, GstEvent* seek) {
  const gst::ElementPtr demuxer{gst_bin_get_by_name(GST_BIN(pipeline), "demux")};
  if (!demuxer) return gst_element_send_event(pipeline, seek);
  if (!GST_IS_BIN(demuxer.get())) return gst_element_send_event(demuxer.get(), seek);
  gst::PadPtr output;
  gst::forEachObject(gst_element_iterate_src_pads(demuxer.get()), [&](gpointer pad) {
    output.reset(GST_PAD(gst_object_ref(pad)));
    return true;
  });
  if (!output) return gst_element_send_event(demuxer.get(), seek);
  // A seek travels upstream, so it enters the bin through one of its output pads.
  return gst_pad_send_event(output.get(), seek);
}

std::optional<LeadSeek> armSeekLead(GstElement* pipeline, double leadSeconds, double startSeconds) {
  const std::optional<gint64> startAt = exactSeekPosition(startSeconds);
  const std::optional<gint64> position = exactSeekPosition(startSeconds - leadSeconds);
  if (!startAt || !position) return std::nullopt;
  // For a start of 60 s and a lead of 2 s, the pads get 60 s and the seek position is 58 s.
  if (leadSeconds > 0) {
    gst::ElementPtr demuxer(gst_bin_get_by_name(GST_BIN(pipeline), "demux"));
    startDemuxedSegmentsAt(demuxer.get(), *startAt);
  }
  return LeadSeek{*startAt, *position};
}

}  // namespace marquelle
