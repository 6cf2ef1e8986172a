// Transcoding throughput and start-up latency of GStreamerTranscodingSession on a 1080p30 H.264
// file, next to a bare GStreamer pipeline doing the same decode and encode.
//
//   build/bench/media/bench_media_transcode
//
// The clip is 5 s long so that every frame falls inside the session's 5 s start-up burst: the
// session delivers it unpaced, as fast as the pipeline produces it.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "media/GStreamerInitializer.h"
#include "media/GStreamerTranscodingSession.h"
#include "TestPatternFilm.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kBitrate = 8'000'000;

const std::filesystem::path& clip1080p() {
  static const std::filesystem::path path =
      marquelle::bench::testPatternFilm("bench-1080p30.mp4", 5.0, 1920, 1080, 30, 60, "smpte", std::chrono::seconds(300));
  return path;
}

void initialize() { marquelle::GStreamerInitializer::shared().initialize(); }

double secondsOf(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// The runs of one benchmark. Throughput counts from the first frame on: the probe and preroll
// before it are start-up latency, reported on their own.
struct Runs {
  double frames = 0;
  double seconds = 0;
  double firstFrameSeconds = 0;
  int count = 0;

  // One run from `start` to `end` that gave `pictures` encoded pictures, the first at `first`.
  void add(benchmark::State& state, Clock::time_point start, std::optional<Clock::time_point> first,
           Clock::time_point end, std::size_t pictures) {
    const double whole = secondsOf(end - start);
    state.SetIterationTime(whole);
    frames += static_cast<double>(pictures > 0 ? pictures - 1 : 0);
    seconds += first ? secondsOf(end - *first) : whole;
    firstFrameSeconds += first ? secondsOf(*first - start) : whole;
    ++count;
  }

  void report(benchmark::State& state) const {
    state.counters["fps"] = frames / seconds;
    state.counters["first_frame_ms"] = 1000.0 * firstFrameSeconds / count;
  }
};

// The session: start, take every frame until the stream ends.
void BM_SessionUnpaced(benchmark::State& state) {
  initialize();
  const auto path = clip1080p();
  Runs runs;
  for (auto _ : state) {
    marquelle::TranscodingSessionOptions options;
    options.sessionID = "BENCH000";
    options.filePath = path.string();
    options.codecPreference = CODEC_PREFERENCE_H264;
    options.targetBitrate = kBitrate;
    auto session = std::make_shared<marquelle::GStreamerTranscodingSession>(options);
    const auto start = Clock::now();
    marquelle::TranscodingStreams streams = session->start();
    std::optional<Clock::time_point> first;
    std::size_t frames = 0;
    while (auto frame = streams.videoFrames->next(std::chrono::seconds(30))) {
      if (!first) first = Clock::now();
      ++frames;
    }
    const auto end = Clock::now();
    session->stopAndWait();
    runs.add(state, start, first, end, frames);
  }
  runs.report(state);
  state.counters["frames"] = runs.frames / runs.count;
}

// The same decode and encode as a bare pipeline run to its end, as gst-launch would.
void BM_BarePipeline(benchmark::State& state) {
  initialize();
  const auto path = clip1080p();
  Runs runs;
  for (auto _ : state) {
    const std::string description =
        "filesrc name=source ! qtdemux name=demux "
        "demux.video_0 ! queue max-size-time=5000000000 max-size-buffers=0 max-size-bytes=0 ! h264parse ! avdec_h264 ! "
        "videoconvert ! video/x-raw,format=I420 ! x264enc bitrate=8000 tune=zerolatency speed-preset=veryfast "
        "bframes=0 key-int-max=105 ! h264parse config-interval=-1 ! "
        "video/x-h264,stream-format=byte-stream,alignment=au ! fakesink name=videosink sync=false signal-handoffs=false "
        "demux.audio_0 ! queue max-size-time=5000000000 max-size-buffers=0 max-size-bytes=0 ! aacparse ! avdec_aac ! "
        "audioconvert ! audioresample ! audio/x-raw,format=F32LE,channels=2,rate=48000 ! fakesink sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr || error != nullptr) {
      state.SkipWithError(error ? error->message : "parse failed");
      if (error) g_error_free(error);
      return;
    }
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
    g_object_set(source, "location", path.c_str(), nullptr);
    gst_object_unref(source);
    // Count encoded frames at the sink pad.
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "videosink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    struct Count {
      std::size_t frames = 0;
      std::optional<Clock::time_point> first;
    } count;
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
          auto* c = static_cast<Count*>(data);
          if (c->frames++ == 0) c->first = Clock::now();
          return GST_PAD_PROBE_OK;
        },
        &count, nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
    const auto start = Clock::now();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const auto end = Clock::now();
    const bool failed = message == nullptr || GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (failed) {
      state.SkipWithError("bare pipeline failed");
      return;
    }
    runs.add(state, start, count.first, end, count.frames);
  }
  runs.report(state);
}

// The probe alone: the share of start-up spent in the discoverer.
void BM_Probe(benchmark::State& state) {
  initialize();
  const auto path = clip1080p();
  for (auto _ : state) {
    marquelle::TranscodingSessionOptions options;
    options.sessionID = "PROBE000";
    options.filePath = path.string();
    marquelle::GStreamerTranscodingSession session(options);
    benchmark::DoNotOptimize(session.detectMediaFormat());
  }
}

}  // namespace

BENCHMARK(BM_Probe)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePipeline)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionUnpaced)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
