#pragma once

#include <gst/gst.h>

#include <algorithm>
#include <atomic>

namespace marquelle::gst {

// The pipeline's playback position in seconds; 0 without a pipeline or when it cannot tell.
inline double positionSeconds(GstElement* pipeline) {
  gint64 nanoseconds = 0;
  if (pipeline == nullptr || !gst_element_query_position(pipeline, GST_FORMAT_TIME, &nanoseconds) ||
      nanoseconds < 0) {
    return 0;
  }
  return static_cast<double>(nanoseconds) / 1'000'000'000.0;
}

// Waits up to `timeout` for `element`'s state change to complete, as gst_element_get_state does, but
// in short slices so that a raised `giveUp` ends the wait within one slice (a stop or a quit never
// waits out a preroll). A wait given up answers GST_STATE_CHANGE_ASYNC, like one that timed out.
inline GstStateChangeReturn waitForState(GstElement* element, GstState* current, GstState* pending,
                                         GstClockTime timeout, const std::atomic<bool>& giveUp) {
  constexpr GstClockTime kSlice = 20 * GST_MSECOND;
  GstClockTime waited = 0;
  for (;;) {
    const GstClockTime slice = std::min(kSlice, timeout - waited);
    const GstStateChangeReturn result = gst_element_get_state(element, current, pending, slice);
    waited += slice;
    if (result != GST_STATE_CHANGE_ASYNC || waited >= timeout || giveUp.load()) return result;
  }
}

}  // namespace marquelle::gst
