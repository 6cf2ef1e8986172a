#pragma once

#include <gst/gst.h>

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

}  // namespace marquelle::gst
