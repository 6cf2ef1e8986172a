// A file's length where the discoverer cannot give it for certain: measured by reading the file
// through, while that makes progress.
#include <gst/gst.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "logging/LogText.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GstHandles.h"
#include "media/PipelineProgress.h"

namespace marquelle {
namespace {

// The stretch of time the buffers reaching the sinks cover: from the earliest start to the latest
// end. Written on the streaming threads, read once they have stopped.
struct PlayedSpan {
  std::mutex mutex;
  GstClockTime first = GST_CLOCK_TIME_NONE;  // guarded by mutex
  GstClockTime end = 0;                      // guarded by mutex
};

GstPadProbeReturn widenSpan(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  const GstClockTime start = GST_BUFFER_PTS(buffer);
  const GstClockTime end = start + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
  auto* span = static_cast<PlayedSpan*>(data);
  std::lock_guard lock(span->mutex);
  if (span->first == GST_CLOCK_TIME_NONE || start < span->first) span->first = start;
  span->end = std::max(span->end, end);
  return GST_PAD_PROBE_OK;
}

// A sink that takes every buffer at once, with the probe that measures them.
GstElement* measuringSink(PlayedSpan& span) {
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (sink == nullptr) return nullptr;
  g_object_set(sink, "sync", FALSE, nullptr);
  gst::PadPtr pad(gst_element_get_static_pad(sink, "sink"));
  if (pad) gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, widenSpan, &span, nullptr);
  return sink;
}

void release(GstElement* floating) {
  if (floating != nullptr) gst_object_unref(gst_object_ref_sink(floating));
}

// Plays `pipeline` (whose sinks measure `span`) to its end as fast as it goes, while it makes
// progress within `limits`; the span's length, or none with the reason logged.
std::optional<double> spanToTheEnd(GstElement* pipeline, PlayedSpan& span, const ProgressLimits& limits,
                                   const AppLogger& logger, const std::string& what) {
  gst::BusPtr bus(gst_element_get_bus(pipeline));
  std::optional<PipelineProgress> progress;
  progress.emplace(pipeline);
  ProgressWait wait(limits, progress->counter());
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  bool ended = false;
  bool failed = false;
  while (!ended && !failed && wait.look() == ProgressWait::Verdict::going) {
    GstMessage* message = gst_bus_timed_pop_filtered(bus.get(), 20 * GST_MSECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (message == nullptr) continue;
    ended = GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    failed = !ended;
    gst_message_unref(message);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  progress.reset();
  std::lock_guard lock(span.mutex);
  if (!ended || span.first == GST_CLOCK_TIME_NONE || span.end <= span.first) {
    logger.info(fmt::format("{} not measured: {}", what,
                            failed  ? "the pipeline failed"
                            : ended ? "no timed buffer"
                                    : "it did not end (" + wait.reason() + ")"));
    return std::nullopt;
  }
  return static_cast<double>(span.end - span.first) / 1e9;
}

}  // namespace

std::optional<double> GStreamerMetadataExtractor::playedLength(const std::string& path) const {
  PlayedSpan span;
  gst::ElementPtr player(gst_element_factory_make("playbin", nullptr));
  GstElement* videoSink = measuringSink(span);
  GstElement* audioSink = measuringSink(span);
  gst::CharPtr uri(gst_filename_to_uri(path.c_str(), nullptr));
  if (!player || videoSink == nullptr || audioSink == nullptr || !uri) {
    release(videoSink);
    release(audioSink);
    return std::nullopt;
  }
  gst_object_ref_sink(player.get());
  // Pictures and sound only: subtitles and visualisations say nothing of the length.
  constexpr guint kVideoAndAudio = 0x1 | 0x2;
  g_object_set(player.get(), "uri", uri.get(), "video-sink", videoSink, "audio-sink", audioSink, "flags",
               kVideoAndAudio, nullptr);
  return spanToTheEnd(player.get(), span, limits_, logger_, "Played length of " + logClientText(path));
}

}  // namespace marquelle
