// The disc chain's speed on a whole clip: the pipeline a Blu-ray session runs (as
// GStreamerBlurayTranscodingSession builds it for a client of 1280x720, H.264 out, the default
// bitrate, the server's thread counts), fed the clip's M2TS file straight from the disk instead of
// from the disc reader, its sinks taking every buffer at once. So the figure is the chain's own
// frames per second, unpaced: a session keeps real time while it stays above the clip's 24.
//
// The clip: 60 s of ffmpeg's test pattern at 1080p24 in H.264 (8 Mbit/s) with a stereo AC-3 tone,
// in 192-byte M2TS packets as a disc holds them; made with ffmpeg at the first run (kept in the
// build's fixture cache).
//
//   build/bench/media/bench_disc_chain [rounds (3)]
//
// Figures on a shared machine follow its load, printed with each round.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gst/gst.h>

#include "media/GStreamerBlurayTranscodingSession.h"
#include "media/GStreamerInitializer.h"
#include "media/PipelinePlanner.h"
#include "BenchArguments.h"
#include "MediaBench.h"

using namespace marquelle;
using namespace marquelle::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kSeconds = 60;
constexpr int kFramesPerSecond = 24;

fs::path discClip() {
  return patternFilm("disc-chain-1080p24-h264-ac3.m2ts", 1920, 1080, kFramesPerSecond, kSeconds,
                     {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "8M", "-pix_fmt", "yuv420p", "-c:a", "ac3",
                      "-b:a", "192k", "-f", "mpegts", "-mpegts_m2ts_mode", "1"});
}

// The session's description with its app source reading the file and its app sinks taking
// everything at once.
std::string fromFile(std::string description) {
  description = std::regex_replace(description, std::regex("appsrc name=src [^!]*caps=(\"[^\"]*\") !"),
                                   "filesrc name=src ! capsfilter caps=$1 !");
  return std::regex_replace(description, std::regex("appsink name=(\\w+)( [a-z-]+=[^ ]+)*"),
                            "fakesink name=$1 sync=false");
}

struct Run {
  bool ok = false;
  long frames = 0;
  double wholeSeconds = 0;
  double cpuSeconds = 0;
};

Run runOnce(const std::string& description, const fs::path& clip) {
  Run run;
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (pipeline == nullptr || error != nullptr) {
    std::fprintf(stderr, "cannot build the chain: %s\n", error != nullptr ? error->message : "unknown");
    if (error != nullptr) g_error_free(error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return run;
  }
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  g_object_set(source, "location", clip.c_str(), nullptr);
  gst_object_unref(source);
  std::atomic<long> frames{0};
  GstElement* videoSink = gst_bin_get_by_name(GST_BIN(pipeline), "videosink");
  GstPad* pad = gst_element_get_static_pad(videoSink, "sink");
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) {
        ++*static_cast<std::atomic<long>*>(data);
        return GST_PAD_PROBE_OK;
      },
      &frames, nullptr);
  gst_object_unref(pad);
  gst_object_unref(videoSink);

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto began = Clock::now();
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                                   static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  run.wholeSeconds = seconds(Clock::now() - began);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  run.cpuSeconds = cpuOf(after) - cpuOf(before);
  run.ok = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
  if (message != nullptr) gst_message_unref(message);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  run.frames = frames.load();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments arguments(argc, argv, "bench_disc_chain [rounds]");
  const long rounds = arguments.whole(1, 3, 1, 100, "rounds");
  GStreamerInitializer::shared().initialize();
  const fs::path clip = discClip();

  BlurayTranscodingOptions options;
  options.sessionID = "D15C0000-0000-4000-8000-000000000001";
  options.codecPreference = CODEC_PREFERENCE_H264;
  options.outputWidth = 1280;
  options.outputHeight = 720;
  options.sourceAudioChannels = 2;
  options.selectedAudioCodecName = "ac3";
  options.videoCodecName = "h264";
  const std::string description =
      fromFile(GStreamerBlurayTranscodingSession::buildPipelineDescription(options, PlannerEnvironment::registry()));
  std::printf("chain: %s\n", description.c_str());
  const CodecThreadCounts threads = serverThreadCounts();
  std::printf("server thread counts: encoder %d, decoder %d, converter %d\n", threads.encoder, threads.decoder,
              threads.converter);
  for (long round = 1; round <= rounds; ++round) {
    const std::string load = loadAverage();
    const Run run = runOnce(description, clip);
    std::printf("round %ld: %s, %ld pictures in %.1f s = %.1f fps (%.2fx real time), %.1f processor s; load %s\n",
                round, run.ok ? "to the end" : "FAILED", run.frames, run.wholeSeconds,
                run.wholeSeconds > 0 ? run.frames / run.wholeSeconds : 0.0,
                run.wholeSeconds > 0 ? run.frames / run.wholeSeconds / kFramesPerSecond : 0.0, run.cpuSeconds,
                load.c_str());
    std::fflush(stdout);
  }
  return 0;
}
