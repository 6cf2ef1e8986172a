#pragma once

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "marquelle.pb.h"
#include "media/BoundedStream.h"
#include "media/RealtimeProgressMonitor.h"
#include "support/HangCap.h"

namespace marquelle::testing {

// A clock the test moves by hand: it stands still until advance() is called. Copies share the time.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1));
  MediaClock clock() const {
    return [now = now] { return *now; };
  }
  void advance(double seconds) {
    *now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  }
};

// Takes everything a stream delivers until it ends, at most `limit` elements, giving up after
// `timeout` without a new element (by default the hang cap: a stream that ends is read to its end
// however slowly a loaded machine makes it; pass a shorter time for a stream that stays open).
template <typename T>
std::vector<T> drain(BoundedStream<T>& stream, std::size_t limit = 100000,
                     std::chrono::milliseconds timeout = kHangCap) {
  std::vector<T> items;
  while (items.size() < limit) {
    auto next = stream.next(timeout);
    if (!next) break;
    items.push_back(std::move(*next));
  }
  return items;
}

struct DecodeResult {
  int decodedFrames = 0;
  int width = 0;
  int height = 0;
  std::string error;
};

// The session's frames as a client re-wraps them: an Annex-B byte stream, parameter sets from the
// initialization in front of the first frame, start codes in place of the length prefixes. Empty
// with `error` set when a frame's length prefixes do not add up.
inline std::vector<std::string> annexBAccessUnits(const StreamInitialization& init,
                                                  const std::vector<VideoFrameData>& frames, std::string& error) {
  const bool hevc = init.selected_video_codec() == VIDEO_CODEC_HEVC;
  const std::string startCode("\0\0\0\1", 4);
  std::vector<std::string> accessUnits;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::string au;
    if (i == 0) {
      if (hevc) au += startCode + init.vps_nal();
      au += startCode + init.sps_nal() + startCode + init.pps_nal();
    }
    const std::string& data = frames[i].nal_unit_data();
    std::size_t offset = 0;
    while (offset + 4 <= data.size()) {
      const auto* p = reinterpret_cast<const unsigned char*>(data.data() + offset);
      const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
      if (length == 0 || offset + 4 + length > data.size()) {
        error = "malformed length prefix";
        return {};
      }
      au += startCode + data.substr(offset + 4, length);
      offset += 4 + length;
    }
    if (offset != data.size()) {
      error = "trailing bytes after the last unit";
      return {};
    }
    accessUnits.push_back(std::move(au));
  }
  return accessUnits;
}

// Writes what a pushed session sent as a client's stream file: the parameter sets of its one
// initialization (nothing when it sent another count), then its frames, in Annex-B form.
inline void writeSentStream(const std::vector<StreamInitialization>& inits, const std::vector<VideoFrameData>& frames,
                            const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary);
  if (inits.size() != 1) return;
  std::string error;
  for (const std::string& unit : annexBAccessUnits(inits.front(), frames, error)) out << unit;
  EXPECT_EQ(error, "");
}

// Decodes the session's output with GStreamer, as a client would.
inline DecodeResult decodeLikeAClient(const StreamInitialization& init, const std::vector<VideoFrameData>& frames) {
  const bool hevc = init.selected_video_codec() == VIDEO_CODEC_HEVC;
  std::string wrapError;
  const std::vector<std::string> accessUnits = annexBAccessUnits(init, frames, wrapError);
  if (!wrapError.empty()) return {0, 0, 0, wrapError};

  const std::string description =
      hevc ? "appsrc name=src caps=video/x-h265,stream-format=byte-stream,alignment=au format=time ! h265parse ! "
             "avdec_h265 ! appsink name=sink sync=false"
           : "appsrc name=src caps=video/x-h264,stream-format=byte-stream,alignment=au format=time ! h264parse ! "
             "avdec_h264 ! appsink name=sink sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (pipeline == nullptr || error != nullptr) {
    DecodeResult failed{0, 0, 0, error ? error->message : "parse failed"};
    if (error) g_error_free(error);
    if (pipeline) gst_object_unref(pipeline);
    return failed;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  for (std::size_t i = 0; i < accessUnits.size(); ++i) {
    GstBuffer* buffer = gst_buffer_new_memdup(accessUnits[i].data(), accessUnits[i].size());
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(frames[i].presentation_timestamp() * 1e9);
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  DecodeResult result;
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
    if (result.decodedFrames == 0) {
      const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
      gst_structure_get_int(s, "width", &result.width);
      gst_structure_get_int(s, "height", &result.height);
    }
    ++result.decodedFrames;
    gst_sample_unref(sample);
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* decodeError = nullptr;
    gst_message_parse_error(message, &decodeError, nullptr);
    result.error = decodeError ? decodeError->message : "error";
    if (decodeError) g_error_free(decodeError);
    gst_message_unref(message);
  }
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return result;
}

}  // namespace marquelle::testing
