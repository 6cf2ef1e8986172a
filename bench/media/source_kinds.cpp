// Each common kind of film through the media engine, beside the same work done bare, in one run:
//
// - Burst: a session started on the file (as a start makes it: the file probed first, the client's
//   1080p size, the default bitrate and thread counts) hands out its first 5 s of media unpaced.
//   Frames per second over that burst, beside the same pipeline (the planner's own description of
//   the file, its app sinks replaced by fake sinks) run bare in a child process as gst-launch would
//   run it (GStreamer's own allocator settings and code generator), and beside the film's own
//   frame rate (real time).
// - Whole file: processor seconds for the whole file: the session (start to the end of its
//   streams, paced after the burst as a client receives it), the bare pipeline (unpaced), and
//   ffmpeg doing the same decode, scale and encode (libx264 with the session's settings and thread
//   counts, audio decoded and resampled to 48 kHz stereo float).
// - Start at an offset (the first film only): start to first frame at 30 s, session and bare.
//
//   build/bench/media/bench_source_kinds [all | 1,4,...] [rounds]   (by position; all kinds and 1 round unless given)
//
// Targets: burst at least 0.95x the bare pipeline and above real time; processor seconds per file
// at most 1.05x the bare pipeline's and ffmpeg's. Figures on a shared machine vary with its load,
// printed beside each kind.
#include <gst/gst.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "media/FallbackChannelPositions.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/MediaProbe.h"
#include "media/PipelinePlanner.h"
#include "support/MediaFixtures.h"
#include "BenchArguments.h"
#include "ChildProcess.h"
#include "MediaBench.h"

using namespace marquelle;
using namespace marquelle::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr double kBurstSeconds = 5.0;
constexpr double kOffsetSeconds = 30.0;

double selfCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpuOf(usage);
}

struct Kind {
  std::string name;
  std::string encoder;  // ffmpeg's
  std::string profile;
  std::string pixelFormat;
  int width;
  int height;
  int framesPerSecond;
  int seconds;
  std::string bitrate;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"1080p24 H.264 8-bit 4:2:0, 60 s", "libx264", "", "yuv420p", 1920, 1080, 24, 60, "8M"},
      {"1080p30 H.264 10-bit 4:2:0", "libx264", "high10", "yuv420p10le", 1920, 1080, 30, 10, "10M"},
      {"1080p30 H.264 10-bit 4:2:2", "libx264", "high422", "yuv422p10le", 1920, 1080, 30, 10, "10M"},
      {"1080p30 H.264 10-bit 4:4:4", "libx264", "high444", "yuv444p10le", 1920, 1080, 30, 10, "10M"},
      {"1080p24 HEVC 10-bit 4:2:0", "libx265", "", "yuv420p10le", 1920, 1080, 24, 10, "8M"},
      {"4K24 HEVC 10-bit 4:2:0 for a 1080p client", "libx265", "", "yuv420p10le", 3840, 2160, 24, 10, "15M"},
  };
  return all;
}

fs::path sourceFile(const Kind& kind) {
  std::vector<std::string> arguments =
      ffmpegPatternAndTone(kind.width, kind.height, kind.framesPerSecond, kind.seconds);
  arguments.insert(arguments.end(), {"-c:v", kind.encoder, "-preset",
                                     kind.encoder == "libx265" ? "ultrafast" : "veryfast", "-b:v", kind.bitrate, "-g",
                                     std::to_string(2 * kind.framesPerSecond), "-pix_fmt", kind.pixelFormat});
  if (!kind.profile.empty()) arguments.insert(arguments.end(), {"-profile:v", kind.profile});
  if (kind.encoder == "libx265") arguments.insert(arguments.end(), {"-x265-params", "log-level=error"});
  arguments.insert(arguments.end(), {"-c:a", "aac", "-ac", "2", std::string(testing::kProgramOutput)});
  std::string name = fmt::format("kind-{}x{}-{}-{}-{}-{}s.mp4", kind.width, kind.height, kind.framesPerSecond,
                                 kind.encoder, kind.pixelFormat, kind.seconds);
  return testing::programFixture(name, arguments, std::chrono::seconds(900));
}

TranscodingSessionOptions sessionOptions(const fs::path& file, const DetectedMediaFormat& format, double offset) {
  TranscodingSessionOptions options =
      h264SessionOptions("B0A51C00-0000-4000-8000-000000000001", file, format, 1920, 1080);
  options.startOffset = offset;
  return options;
}

// The session's pipeline with fake sinks in place of its app sinks.
std::string barePipeline(const DetectedMediaFormat& format) {
  const std::string description = planPipeline(format, h264Request(1920, 1080)).description.pipelineString;
  return std::regex_replace(description, std::regex(R"(appsink name=(\w+)( [a-z-]+=[^ ]+)*)"),
                            "fakesink name=$1 sync=false");
}

struct Run {
  double firstFrame = 0;  // seconds from the start
  double burstFps = 0;
  std::size_t frames = 0;
  double cpu = 0;  // processor seconds, whole file
  bool ok = false;
  std::string stopped;  // why a session ended before its end (e.g. the real-time rule)
};

// ---- The bare pipeline, in a child process ------------------------------------------------------

struct BareCount {
  Clock::time_point start;
  std::optional<Clock::time_point> first;
  std::optional<Clock::time_point> burstEnd;
  std::size_t frames = 0;
  std::size_t burstFrames = 0;
};

int bareChild(const std::string& file, const std::string& description, std::size_t burstFrames, double offset) {
  gst_init(nullptr, nullptr);
  // The planner's chains name the server's own element for channels without positions.
  registerFallbackChannelPositions();
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (error != nullptr || pipeline == nullptr) return 2;
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "filesource");
  g_object_set(source, "location", file.c_str(), nullptr);
  gst_object_unref(source);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "videosink");
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  BareCount count;
  count.burstFrames = burstFrames;
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) {
        auto* c = static_cast<BareCount*>(data);
        const auto now = Clock::now();
        if (c->frames == 0) c->first = now;
        c->frames += 1;
        if (c->frames == c->burstFrames) c->burstEnd = now;
        return GST_PAD_PROBE_OK;
      },
      &count, nullptr);
  gst_object_unref(pad);
  gst_object_unref(sink);
  const double cpuBefore = selfCpu();
  count.start = Clock::now();
  if (offset > 0) {
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND);
    gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                            static_cast<gint64>(offset * GST_SECOND));
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(bus, 600 * GST_SECOND,
                                                   static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool ok = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
  if (message != nullptr) gst_message_unref(message);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  const double cpu = selfCpu() - cpuBefore;
  if (!ok || !count.first) return 3;
  const double burst =
      count.burstEnd ? (count.burstFrames - 1) / seconds(*count.burstEnd - *count.first) : 0.0;
  std::printf("%.6f %.6f %zu %.6f\n", seconds(*count.first - count.start), burst, count.frames, cpu);
  return 0;
}

// The references run with the system's own allocator, whatever this process was started with
// (a GLIBC_TUNABLES or LD_PRELOAD given to try an allocator setting on the session alone).
void useTheSystemAllocator() {
  unsetenv("GLIBC_TUNABLES");
  unsetenv("LD_PRELOAD");
  unsetenv("MALLOC_CONF");
}

// Runs bareChild in a child process (this program with --bare) with the environment the process
// started with (GStreamer's own code generator setting).
Run bare(const fs::path& file, const std::string& description, std::size_t burstFrames, double offset,
         const std::optional<std::string>& originalOrcCode) {
  Run run;
  const std::string output = outputOfThisProgram(
      {"bench_source_kinds", "--bare", file.string(), description, std::to_string(burstFrames), std::to_string(offset)},
      [&] {
        useTheSystemAllocator();
        if (originalOrcCode) {
          setenv("ORC_CODE", originalOrcCode->c_str(), 1);
        } else {
          unsetenv("ORC_CODE");
        }
      });
  std::istringstream in(output);
  if (in >> run.firstFrame >> run.burstFps >> run.frames >> run.cpu) run.ok = true;
  return run;
}

// ---- The session, in this process ----------------------------------------------------------------

Run session(const fs::path& file, const DetectedMediaFormat& format, std::size_t burstFrames, double offset,
            bool wholeFile) {
  Run run;
  auto s = std::make_shared<GStreamerTranscodingSession>(sessionOptions(file, format, offset));
  const double cpuBefore = selfCpu();
  const auto start = Clock::now();
  const std::optional<TranscodingStreams> streams = startOrSayWhy(*s);
  if (!streams) return run;
  std::optional<Clock::time_point> first;
  std::optional<Clock::time_point> burstEnd;
  while (auto frame = streams->videoFrames->next(std::chrono::seconds(60))) {
    const auto now = Clock::now();
    if (!first) first = now;
    run.frames += 1;
    if (run.frames == burstFrames) burstEnd = now;
    if (!wholeFile) break;
  }
  if (const GStreamerTranscodingState state = s->state(); state.message.size() > 0) run.stopped = state.message;
  s->stopAndWait();
  run.cpu = selfCpu() - cpuBefore;
  if (!first) return run;
  run.firstFrame = seconds(*first - start);
  run.burstFps = burstEnd ? (burstFrames - 1) / seconds(*burstEnd - *first) : 0.0;
  run.ok = true;
  return run;
}

// ---- ffmpeg --------------------------------------------------------------------------------------

Run ffmpeg(const fs::path& file, const Kind& kind, const DetectedMediaFormat& format) {
  const CodecThreadCounts threads = threadCountsForSource(serverThreadCounts(), format);
  const ScaledDimensions scaled = planner::scaledDimensions(kind.width, kind.height, 1920, 1080);
  const std::string filter = scaled.needsScaling ? fmt::format("scale={}:{},format=yuv420p", scaled.width, scaled.height)
                                                 : std::string("format=yuv420p");
  const std::vector<std::string> arguments = {
      "ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-threads", std::to_string(threads.decoder), "-i",
      file.string(), "-map", "0:v:0", "-map", "0:a:0", "-vf", filter, "-c:v", "libx264", "-preset", "veryfast",
      "-tune", "zerolatency", "-bf", "0", "-g", std::to_string(planner::keyframeInterval(kind.framesPerSecond)),
      "-b:v", "2000k", "-threads", std::to_string(threads.encoder), "-c:a", "pcm_f32le", "-ar", "48000", "-ac", "2",
      "-f", "null", "-"};
  const ProgramTimes times = timeProgram(arguments, useTheSystemAllocator);
  Run run;
  run.ok = times.ok;
  run.cpu = times.cpuSeconds;
  run.burstFps = static_cast<double>(kind.seconds * kind.framesPerSecond) / times.wholeSeconds;
  return run;
}

std::string ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}x", a / b) : std::string("-"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--bare") {
    return bareChild(argv[2], argv[3], std::stoul(argv[4]), std::stod(argv[5]));
  }
  std::optional<std::string> originalOrcCode;
  if (const char* value = std::getenv("ORC_CODE")) originalOrcCode = value;
  std::vector<std::size_t> chosen;
  const bench::Arguments arguments(argc, argv, "[all | kind,kind,... (1 to " + std::to_string(kinds().size()) + ")] [rounds (1)]");
  if (argc > 1 && std::string(argv[1]) != "all") {
    std::stringstream list(argv[1]);
    for (std::string item; std::getline(list, item, ',');)
      chosen.push_back(static_cast<std::size_t>(
          arguments.whole(item, 1, static_cast<long>(kinds().size()), "each kind") - 1));
  } else {
    for (std::size_t i = 0; i < kinds().size(); ++i) chosen.push_back(i);
  }
  const int rounds = static_cast<int>(arguments.whole(2, 1, 1, 100, "rounds"));
  const bool haveFfmpeg = testing::programAvailable("ffmpeg");
  if (!haveFfmpeg) {
    std::fprintf(stderr, "ffmpeg is needed to make the films\n");
    return 1;
  }
  GStreamerInitializer::shared().initialize();
  GStreamerInitializer::shared().waitForWarmUp();
  const char* orc = std::getenv("ORC_CODE");
  std::printf("%u cores; the session's code generator: %s; the bare pipeline's: %s\n",
              std::thread::hardware_concurrency(), orc ? orc : "on", originalOrcCode ? originalOrcCode->c_str() : "on");

  for (const std::size_t index : chosen) {
    if (index >= kinds().size()) continue;
    const Kind& kind = kinds()[index];
    const fs::path file = sourceFile(kind);
    const DetectedMediaFormat format = GStreamerMetadataExtractor().probe(file.string()).formatFor(0, 0);
    const std::string description = barePipeline(format);
    const auto burstFrames = static_cast<std::size_t>(kBurstSeconds * kind.framesPerSecond);
    const std::size_t allFrames = static_cast<std::size_t>(kind.seconds) * static_cast<std::size_t>(kind.framesPerSecond);
    for (int round = 1; round <= rounds; ++round) {
      std::printf("\n%d. %s (%zu frames), round %d; load average %s\n", static_cast<int>(index + 1), kind.name.c_str(),
                  allFrames, round, loadAverage().c_str());
      // The bare pipeline and the session alternate, so both meet the machine's load alike.
      const Run b = bare(file, description, burstFrames, 0, originalOrcCode);
      const Run s = session(file, format, burstFrames, 0, true);
      const Run f = ffmpeg(file, kind, format);
      if (!b.ok || !s.ok) {
        std::printf("   FAILED: bare %s, session %s\n", b.ok ? "ok" : "failed", s.ok ? "ok" : "failed");
        continue;
      }
      std::printf("   burst: session %.1f fps, bare %.1f fps (%s), real time %d fps (%s)\n", s.burstFps, b.burstFps,
                  ratio(s.burstFps, b.burstFps).c_str(), kind.framesPerSecond,
                  ratio(s.burstFps, kind.framesPerSecond).c_str());
      std::printf("   frames: session %zu, bare %zu of %zu; first frame: session %.0f ms, bare %.0f ms\n", s.frames,
                  b.frames, allFrames, 1000 * s.firstFrame, 1000 * b.firstFrame);
      if (!s.stopped.empty()) std::printf("   the session stopped early: %s\n", s.stopped.c_str());
      std::printf("   processor seconds for the file: session %.1f, bare %.1f (%s), ffmpeg %.1f (%s; %.1f fps)%s\n",
                  s.cpu, b.cpu, ratio(s.cpu, b.cpu).c_str(), f.cpu, ratio(s.cpu, f.cpu).c_str(), f.burstFps,
                  f.ok ? "" : " FFMPEG FAILED");
      if (index == 0) {
        const Run bo = bare(file, description, burstFrames, kOffsetSeconds, originalOrcCode);
        const Run so = session(file, format, burstFrames, kOffsetSeconds, false);
        std::printf("   start at %.0f s, to first frame: session %.0f ms, bare %.0f ms (%s)\n", kOffsetSeconds,
                    1000 * so.firstFrame, 1000 * bo.firstFrame, ratio(so.firstFrame, bo.firstFrame).c_str());
      }
    }
  }
  std::printf("\nload average after: %s\n", loadAverage().c_str());
  return 0;
}
