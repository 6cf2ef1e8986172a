// A file's length where the discoverer cannot give it for certain: measured by reading the file
// through, while that makes progress.
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "logging/LogText.h"
#include "media/FileFactCache.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GstHandles.h"
#include "media/MpegAudioFrameTable.h"
#include "media/PipelineProgress.h"
#include "media/WorkLeftRunning.h"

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
  PlayedSpan& span = **static_cast<std::shared_ptr<PlayedSpan>*>(data);
  std::lock_guard lock(span.mutex);
  if (span.first == GST_CLOCK_TIME_NONE || start < span.first) span.first = start;
  span.end = std::max(span.end, end);
  return GST_PAD_PROBE_OK;
}

// A sink that takes every buffer at once, with the probe that measures them. The probe shares
// the span: a pipeline left to end on its own (its read hung) may still write to it.
GstElement* measuringSink(const std::shared_ptr<PlayedSpan>& span) {
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (sink == nullptr) return nullptr;
  g_object_set(sink, "sync", FALSE, nullptr);
  gst::PadPtr pad(gst_element_get_static_pad(sink, "sink"));
  if (pad) {
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, widenSpan, new std::shared_ptr<PlayedSpan>(span),
                      [](gpointer data) { delete static_cast<std::shared_ptr<PlayedSpan>*>(data); });
  }
  return sink;
}

void release(GstElement* floating) {
  if (floating != nullptr) gst_object_unref(gst_object_ref_sink(floating));
}

// Plays `pipeline` (whose sinks measure `span`) to its end as fast as it goes, while it makes
// progress within `limits`; the span's length, or none with the reason logged. A pipeline whose
// source's open or read does not return is left to end on its own.
std::optional<double> spanToTheEnd(gst::ElementPtr pipeline, PlayedSpan& span, const ProgressLimits& limits,
                                   const AppLogger& logger, const std::string& what) {
  gst::BusPtr bus(gst_element_get_bus(pipeline.get()));
  std::optional<PipelineProgress> progress;
  progress.emplace(pipeline.get());
  ProgressWait wait(limits, progress->counter());
  const bool playing = gst::changeStateWhileProgressing(pipeline.get(), GST_STATE_PLAYING, wait).has_value();
  bool ended = false;
  bool failed = false;
  while (playing && !ended && !failed && wait.look() == ProgressWait::Verdict::going) {
    GstMessage* message = gst_bus_timed_pop_filtered(bus.get(), 20 * GST_MSECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (message == nullptr) continue;
    ended = GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    failed = !ended;
    gst_message_unref(message);
  }
  progress.reset();
  releasePipeline(std::move(pipeline), logger);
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

// An MPEG audio stream on its own (an MP3 or MP2 file, with or without tags): one audio stream of
// MPEG-1/2 audio, no video, and no container around it.
bool isBareMpegAudio(GstDiscovererInfo* info) {
  GList* videos = gst_discoverer_info_get_video_streams(info);
  const bool hasVideo = videos != nullptr;
  gst_discoverer_stream_info_list_free(videos);
  GList* audios = gst_discoverer_info_get_audio_streams(info);
  std::string audioCaps;
  if (audios != nullptr && audios->next == nullptr) {
    gst::CapsPtr caps(gst_discoverer_stream_info_get_caps(static_cast<GstDiscovererStreamInfo*>(audios->data)));
    audioCaps = gst::capsText(caps.get());
  }
  gst_discoverer_stream_info_list_free(audios);
  std::string topName;
  if (GstDiscovererStreamInfo* top = gst_discoverer_info_get_stream_info(info)) {
    gst::CapsPtr caps(gst_discoverer_stream_info_get_caps(top));
    if (caps && gst_caps_get_size(caps.get()) > 0) topName = gst_structure_get_name(gst_caps_get_structure(caps.get(), 0));
    gst_discoverer_stream_info_unref(top);
  }
  const bool mpegAudio = audioCaps.starts_with("audio/mpeg,") && audioCaps.find("mpegversion=(int)1") != std::string::npos;
  const bool bare = topName == "audio/mpeg" || topName == "application/x-id3" || topName == "application/x-apetag";
  return !hasVideo && mpegAudio && bare;
}

}  // namespace

GStreamerMetadataExtractor::Length GStreamerMetadataExtractor::lengthOf(const std::string& path, GstDiscovererInfo* info,
                                                                       double discovered) const {
  // Without a frame table the parser estimates the length from the bitrate of the frames it has
  // read so far, and how far it has read when the discoverer asks depends on its threads' timing
  // (a VBR MP3 of 10 s answered 9.3, 9.7, 10.0...); before 1.5 s of frames it gives none, and the
  // discoverer waits only a tenth of a second for one, so on a loaded machine there may be none.
  // The frames are counted instead, whatever the discoverer gave, once per version of the file (a
  // read of the whole file: an hour of song costs a second or more), and every later probe of it,
  // each start's included, gives that count.
  if (isBareMpegAudio(info) && !fileBeginsWithMpegAudioFrameTable(path)) {
    const std::optional<double> counted = FileFactCache::shared().lengthOf(path, [&]() -> std::optional<double> {
      const std::optional<double> parsed = parsedLength(path);
      if (parsed) {
        logger_.info(fmt::format("No frame table: the discoverer estimated {:.3f} s; the frames last {:.3f} s",
                                 discovered, *parsed));
      }
      return parsed;
    });
    if (counted) return {*counted, true};
    return {discovered, false};
  }
  return {discovered, true};
}

std::optional<double> GStreamerMetadataExtractor::playedLength(const std::string& path) const {
  const auto span = std::make_shared<PlayedSpan>();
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
  return spanToTheEnd(std::move(player), *span, limits_, logger_, "Played length of " + logClientText(path));
}

std::optional<double> GStreamerMetadataExtractor::parsedLength(const std::string& path) const {
  const auto span = std::make_shared<PlayedSpan>();
  gst::ElementPtr pipeline(gst_pipeline_new(nullptr));
  GstElement* source = gst_element_factory_make("filesrc", nullptr);
  GstElement* parser = gst_element_factory_make("parsebin", nullptr);
  GstElement* sink = measuringSink(span);
  if (!pipeline || source == nullptr || parser == nullptr || sink == nullptr) {
    release(source);
    release(parser);
    release(sink);
    return std::nullopt;
  }
  gst_object_ref_sink(pipeline.get());
  g_object_set(source, "location", path.c_str(), nullptr);
  gst_bin_add_many(GST_BIN(pipeline.get()), source, parser, sink, nullptr);
  if (!gst_element_link(source, parser)) return std::nullopt;
  // The parsed stream goes to the measuring sink; any other stays unlinked and ends the play.
  g_signal_connect(parser, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                     gst::PadPtr input(gst_element_get_static_pad(static_cast<GstElement*>(data), "sink"));
                     if (input && !gst_pad_is_linked(input.get())) gst_pad_link(pad, input.get());
                   }),
                   sink);
  return spanToTheEnd(std::move(pipeline), *span, limits_, logger_, "Frame length of " + logClientText(path));
}

}  // namespace marquelle
