#include "media/DemuxerSeekLead.h"

#include "media/GstHandles.h"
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
  gst::forEachObject(gst_element_iterate_src_pads(found.get()), [&](gpointer pad) {
    startFirstSegmentAt(GST_PAD(pad), startAt, true);
    return false;
  });
}

}  // namespace marquelle
