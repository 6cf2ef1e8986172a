// Start-up latency of video playback through the composed server over TLS, each figure beside the
// same work done by bare GStreamer pipelines in the same run:
//
// 1. The first start after launch: a server started in this process, a client that logs in and
//    starts a 1080p30 H.264/AAC MP4 at once; request to first video frame. Beside it: the same
//    pipeline a session of the file runs (the planner's own description), bare, in a fresh child
//    process (GStreamer initialised there), from its start to its first encoded frame.
// 2. Eight starts at once (two clients of four sessions each: one address may hold five
//    connections, one client four sessions): request to first video frame, median and worst; the
//    sessions play on until the last has its first frame. Beside it: eight of those bare pipelines
//    started at once in a child process (after one run of its own), each playing on likewise; and
//    eight that each probe the file first, as a start does, in a process set up as the server's.
//
//   build/bench/playback/bench_playback_starts [rounds]   (5 unless given)
//
// Targets: the server within 1.2x of the bare figures. The machine's load average is printed.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "composition/ServerComposition.h"
#include "media/FallbackChannelPositions.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/MediaProbe.h"
#include "media/PipelinePlanner.h"
#include "media/TranscodingSessionManager.h"
#include "support/MediaFixtures.h"
#include "support/TempHome.h"
#include "BenchArguments.h"
#include "BenchServer.h"
#include "ChildProcess.h"
#include "MachineLoad.h"
#include "TestPatternFilm.h"

using namespace marquelle;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kBurst = 8;

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double worst(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

fs::path film() { return bench::testPatternFilm("bench-1080p-16s.mp4", 16, 1920, 1080, 30, 30, "ball"); }

// ---- Bare pipelines (child processes) ----------------------------------------------------------------

// The very pipeline a session of the film runs (the planner's description for its probe, with the
// threads every session gets), without the server around it: no start path, push loop or client.
std::string sessionPipeline(const std::string& path) {
  const MediaProbeResult probed = GStreamerMetadataExtractor().probe(path);
  PipelineRequest request;
  request.subtitleTrackIndex = -1;
  request.threads = codecThreadCountsFor(std::max(1u, std::thread::hardware_concurrency()));
  return planPipeline(probed.formatFor(0, 0), request).description.pipelineString;
}

// One bare pipeline: built and set playing; its first encoded picture times it, after which it
// keeps playing as fast as it can (as a session does in its start-up burst) until `running` ends.
class BarePipeline {
 public:
  BarePipeline(const std::string& description, const std::string& path, Clock::time_point began = Clock::now())
      : began_(began) {
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    if (error != nullptr) g_error_free(error);
    if (pipeline_ == nullptr) return;
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline_), "filesource");
    g_object_set(source, "location", path.c_str(), nullptr);
    gst_object_unref(source);
    video_ = gst_bin_get_by_name(GST_BIN(pipeline_), "videosink");
    audio_ = gst_bin_get_by_name(GST_BIN(pipeline_), "audiosink");
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~BarePipeline() {
    if (pipeline_ == nullptr) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (video_ != nullptr) gst_object_unref(video_);
    if (audio_ != nullptr) gst_object_unref(audio_);
    gst_object_unref(pipeline_);
  }

  // Waits for the first encoded picture: ms since the pipeline was built (-1 on failure).
  double firstFrame() {
    if (video_ == nullptr) return -1;
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(video_), 30 * GST_SECOND);
    if (sample == nullptr) return -1;
    gst_sample_unref(sample);
    return milliseconds(Clock::now() - began_);
  }

  // Drains both sinks until `running` is false or the stream ends.
  void keepPlaying(const std::atomic<bool>& running) {
    while (running.load() && video_ != nullptr && audio_ != nullptr) {
      GstSample* picture = gst_app_sink_try_pull_sample(GST_APP_SINK(video_), 10 * GST_MSECOND);
      GstSample* sound = gst_app_sink_try_pull_sample(GST_APP_SINK(audio_), 0);
      if (picture != nullptr) gst_sample_unref(picture);
      if (sound != nullptr) gst_sample_unref(sound);
      if (picture == nullptr && gst_app_sink_is_eos(GST_APP_SINK(video_))) break;
    }
  }

 private:
  Clock::time_point began_;
  GstElement* pipeline_ = nullptr;
  GstElement* video_ = nullptr;
  GstElement* audio_ = nullptr;
};

// The children. "describe" prints the session pipeline of the film (the probe needs the media
// engine, which would load plugins early in the others); "first" runs one pipeline in a fresh
// process (its plugins loaded by that run); "burst" one run first, then kBurst at once, each
// playing on until all have their first picture; "probed burst" likewise, in a process set up as
// the server's media engine is, each start probing the file first as a session start does. They
// print the first-picture times in ms, one a line.
int bareChild(const std::string& mode, const std::string& path, const std::string& description) {
  if (mode == "describe") {
    GStreamerInitializer::shared().initialize();
    GStreamerInitializer::shared().waitForWarmUp();
    std::printf("%s\n", sessionPipeline(path).c_str());
    std::fflush(stdout);
    _exit(0);
  }
  const bool probed = mode == "probed-burst";
  if (probed) {
    GStreamerInitializer::shared().initialize();
    GStreamerInitializer::shared().waitForWarmUp();
  } else {
    gst_init(nullptr, nullptr);
    // The planner's chains name the server's own element for channels without positions.
    registerFallbackChannelPositions();
  }
  if (mode == "first") {
    BarePipeline pipeline(description, path);
    std::printf("%.1f\n", pipeline.firstFrame());
    return 0;
  }
  BarePipeline(description, path).firstFrame();
  std::vector<double> times(kBurst, -1);
  std::atomic<int> waiting{kBurst};
  std::atomic<bool> running{true};
  std::vector<std::thread> threads;
  for (int i = 0; i < kBurst; ++i) {
    threads.emplace_back([&, i] {
      const Clock::time_point began = Clock::now();
      BarePipeline pipeline(probed ? sessionPipeline(path) : description, path, began);
      times[static_cast<std::size_t>(i)] = pipeline.firstFrame();
      if (--waiting == 0) running.store(false);
      pipeline.keepPlaying(running);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (double ms : times) std::printf("%.1f\n", ms);
  return 0;
}

// Runs a child and returns what it printed.
std::string runChild(const std::string& mode, const fs::path& path, const std::string& description) {
  return bench::outputOfThisProgram({"bench_playback_starts", "--bare", mode, path.string(), description});
}

std::vector<double> runBare(const std::string& mode, const fs::path& path, const std::string& description) {
  const std::string output = runChild(mode, path, description);
  std::vector<double> times;
  std::size_t at = 0;
  while (at < output.size()) {
    const std::size_t end = output.find('\n', at);
    try {
      times.push_back(std::stod(output.substr(at, end - at)));
    } catch (const std::exception&) {
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return times;
}

// ---- Through the server -------------------------------------------------------------------------------

std::unique_ptr<testing::WebSocketTestClient> loggedIn(std::uint16_t port, const std::string& device) {
  auto client = bench::loggedInClient(port, bench::kServerPassword, device);
  if (!client) throw std::runtime_error("login failed");
  return client;
}

// Sends `count` starts of the film at once over `client` and waits for each one's first frame;
// then stops them. The request-to-first-frame times in ms (-1 for a start that failed).
std::vector<double> startAtOnce(testing::WebSocketTestClient& client, int count, const std::string& tag) {
  std::vector<Clock::time_point> requested(static_cast<std::size_t>(count));
  std::vector<double> firstFrame(static_cast<std::size_t>(count), -1);
  std::vector<std::string> sessions(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    MessageEnvelope start;
    start.mutable_start_playback_request()->set_path("/Media/film.mp4");
    start.mutable_start_playback_request()->set_subtitle_track_index(-1);
    requested[static_cast<std::size_t>(i)] = Clock::now();
    client.send(bench::controlRequest(start, tag + "-" + std::to_string(i)));
  }
  int pending = count;
  for (auto until = Clock::now() + 60s; pending > 0 && Clock::now() < until;) {
    const MessageEnvelope envelope = client.receive(60s);
    if (envelope.has_start_playback_response()) {
      const std::string& id = envelope.correlation_id();
      const std::size_t index = std::stoul(id.substr(id.rfind('-') + 1));
      if (!envelope.start_playback_response().error_message().empty()) {
        std::fprintf(stderr, "start failed: %s\n", envelope.start_playback_response().error_message().c_str());
        --pending;
        continue;
      }
      sessions[index] = envelope.start_playback_response().session_id();
      continue;
    }
    if (!envelope.has_video_frame_data()) continue;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      if (sessions[i] == envelope.correlation_id() && firstFrame[i] < 0) {
        firstFrame[i] = milliseconds(Clock::now() - requested[i]);
        --pending;
      }
    }
  }
  for (const std::string& session : sessions) {
    if (session.empty()) continue;
    MessageEnvelope stop;
    stop.mutable_stop_playback_request()->set_session_id(session);
    client.send(bench::controlRequest(stop, "stop"));
  }
  return firstFrame;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--bare") return bareChild(argv[2], argv[3], argv[4]);
  const bench::Arguments arguments(argc, argv, "[rounds (5)]");
  const int rounds = static_cast<int>(arguments.whole(1, 5, 1, 1000, "rounds"));
  testing::TempHome home;
  const fs::path media = bench::loopbackMediaFolder(home);
  fs::copy_file(film(), media / "film.mp4");
  std::printf("load average before: %s (%u cores)\n", bench::loadAverage().c_str(), std::thread::hardware_concurrency());

  // 1. The first start after launch.
  std::string description = runChild("describe", media / "film.mp4", "");
  while (!description.empty() && description.back() == '\n') description.pop_back();
  if (description.empty()) {
    std::fprintf(stderr, "no pipeline for the film\n");
    return 1;
  }
  const std::vector<double> bareFirst = runBare("first", media / "film.mp4", description);
  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 4});
  const std::uint16_t port = bench::startWithMedia(server, media);
  if (port == 0) return 1;
  auto first = loggedIn(port, "bench-0");
  const std::vector<double> serverFirst = startAtOnce(*first, 1, "first");
  std::printf("first start after launch: through the server %.0f ms to the first frame; a bare pipeline in a fresh "
              "process %.0f ms (%.2fx)\n",
              serverFirst.at(0), bareFirst.empty() ? 0.0 : bareFirst[0],
              !bareFirst.empty() && bareFirst[0] > 0 ? serverFirst.at(0) / bareFirst[0] : 0.0);

  // 2. Eight at once, a few rounds, each beside a burst of bare pipelines.
  auto second = loggedIn(port, "bench-1");
  const std::shared_ptr<TranscodingSessionManager> registry = server.transcodingSessionManager();
  std::vector<double> serverAll, bareAll, probedAll;
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 400 && registry->sessionCount() > 0; ++i) std::this_thread::sleep_for(25ms);
    std::vector<double> halfA, halfB;
    std::thread other([&] { halfB = startAtOnce(*second, kBurst / 2, "b" + std::to_string(round)); });
    halfA = startAtOnce(*first, kBurst / 2, "a" + std::to_string(round));
    other.join();
    std::vector<double> times = halfA;
    times.insert(times.end(), halfB.begin(), halfB.end());
    for (double ms : times) (ms < 0 ? ++failures : 0);
    std::erase_if(times, [](double ms) { return ms < 0; });
    for (int i = 0; i < 400 && registry->sessionCount() > 0; ++i) std::this_thread::sleep_for(25ms);
    std::vector<double> bare = runBare("burst", media / "film.mp4", description);
    std::erase_if(bare, [](double ms) { return ms < 0; });
    std::vector<double> probedBare = runBare("probed-burst", media / "film.mp4", description);
    std::erase_if(probedBare, [](double ms) { return ms < 0; });
    std::printf("round %d: %d starts at once through the server: median %.0f ms, worst %.0f ms; %d bare pipelines at "
                "once: median %.0f ms, worst %.0f ms; probe and pipeline: median %.0f ms, worst %.0f ms\n",
                round + 1, kBurst, median(times), worst(times), kBurst, median(bare), worst(bare), median(probedBare),
                worst(probedBare));
    serverAll.insert(serverAll.end(), times.begin(), times.end());
    bareAll.insert(bareAll.end(), bare.begin(), bare.end());
    probedAll.insert(probedAll.end(), probedBare.begin(), probedBare.end());
  }
  std::printf("%d starts at once, over %d rounds: through the server median %.0f ms (worst %.0f); bare pipelines "
              "median %.0f ms (worst %.0f); ratio of medians %.2fx\n",
              kBurst, rounds, median(serverAll), worst(serverAll), median(bareAll), worst(bareAll),
              median(bareAll) > 0 ? median(serverAll) / median(bareAll) : 0.0);
  std::printf("  bare probe and pipeline, as a start does them without the server: median %.0f ms (worst %.0f); server "
              "against it %.2fx\n",
              median(probedAll), worst(probedAll), median(probedAll) > 0 ? median(serverAll) / median(probedAll) : 0.0);
  std::printf("load average after: %s\n", bench::loadAverage().c_str());
  server.stop();
  return failures == 0 ? 0 : 1;
}
