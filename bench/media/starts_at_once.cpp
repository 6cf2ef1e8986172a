// Pushed starts begun together on a running server, as a server meets them, beside bare pipelines of
// the same plan begun at one instant in a warm process: where a start's first picture is late when
// several start at once.
//
// Blocks, each in a fresh process, take turns (the order turned round on every other pass):
//  - a server binary (this build's, and with --before= an older one): `count` clients logged in over
//    TLS; a burst sends one start from each at one instant (1080p H.264 + AAC in MP4, 10 s, asked at
//    1280x720 H.264) and times each first picture from that instant to its first video frame
//    received; each session then plays kPlay and is stopped, and the next burst begins kGap after
//    the last stop was answered: every burst follows the ends of the sessions before it, as starts
//    on a busy server do;
//  - bare: this program again as a child of its own that bounds the allocator's arenas as the server
//    does, sets up the media engine and runs the same bursts of `count` pipelines of the plan a
//    start makes for that request, each parsed, prerolled and set playing from the instant (as
//    gst-launch runs a pipeline), its first picture the first sample of the picture sink, each
//    played kPlay, the next burst kGap after.
// The first burst of each block warms its process and is not counted.
// Figures: first picture median and slowest per block and over all blocks of a kind, the median of
// the bursts' slowest, and each kind beside bare; the machine's load with each block.
//
//   build/bench/media/bench_starts_at_once [--before=<older marquelle-server>] [--rounds=5] [--count=8]
//                                          [--passes=2]
//
// Target: this build's median and slowest within 1.2x bare's.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "BenchArguments.h"
#include "BenchServer.h"
#include "ChildProcess.h"
#include "MediaBench.h"
#include "RunningServer.h"
#include "WebSocketTestClient.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GstHandles.h"
#include "platform/AllocatorArenas.h"

using namespace marquelle;
using namespace marquelle::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFilmSeconds = 10;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr auto kPlay = std::chrono::seconds(2);
constexpr auto kGap = std::chrono::seconds(1);
constexpr auto kFirstPictureLimit = std::chrono::seconds(60);

fs::path film() {
  return patternFilm("starts-at-once-1080p.mp4", 1920, 1080, 25, kFilmSeconds,
                     {"-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac"});
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double largest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// First pictures of counted bursts, in seconds.
struct Figures {
  std::vector<double> firstPictures;
  std::vector<double> burstSlowest;  // each burst's slowest
  int failures = 0;

  void addBurst(const std::vector<std::optional<double>>& burst) {
    std::vector<double> got;
    for (const std::optional<double>& first : burst) {
      if (first) got.push_back(*first);
      else ++failures;
    }
    firstPictures.insert(firstPictures.end(), got.begin(), got.end());
    if (!got.empty()) burstSlowest.push_back(largest(got));
  }
  void add(const Figures& other) {
    firstPictures.insert(firstPictures.end(), other.firstPictures.begin(), other.firstPictures.end());
    burstSlowest.insert(burstSlowest.end(), other.burstSlowest.begin(), other.burstSlowest.end());
    failures += other.failures;
  }
  double medianFirst() const { return median(firstPictures); }
  double slowest() const { return largest(firstPictures); }
  std::string line() const {
    return fmt::format("first picture median {:4.0f} ms, slowest {:4.0f} ms, bursts' slowest median {:4.0f} ms ({} "
                       "starts, {} failed)",
                       medianFirst() * 1000, slowest() * 1000, median(burstSlowest) * 1000, firstPictures.size(),
                       failures);
  }
};

// Runs `count` jobs on threads of their own, all begun at one instant; each answers its first
// picture's time from that instant, if it got one.
std::vector<std::optional<double>> together(int count,
                                            const std::function<std::optional<double>(int, Clock::time_point)>& job) {
  std::latch begin(1);
  std::vector<std::optional<double>> results(static_cast<std::size_t>(count));
  std::vector<std::thread> threads;
  Clock::time_point instant;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      begin.wait();
      results[static_cast<std::size_t>(i)] = job(i, instant);
    });
  }
  instant = Clock::now();
  begin.count_down();
  for (std::thread& thread : threads) thread.join();
  return results;
}

// ---- Bare pipelines, in a child process -------------------------------------------------------

std::optional<double> bareStart(const std::string& description, const fs::path& file, Clock::time_point instant) {
  GError* error = nullptr;
  GstElement* parsed = gst_parse_launch(description.c_str(), &error);
  if (error != nullptr) g_error_free(error);
  if (parsed == nullptr) return std::nullopt;
  gst::ElementPtr pipeline(GST_ELEMENT(gst_object_ref_sink(parsed)));
  gst::ElementPtr source(gst_bin_get_by_name(GST_BIN(parsed), "filesource"));
  if (source) g_object_set(source.get(), "location", file.c_str(), nullptr);
  // Nobody reads the sound here: it must not hold up the pictures.
  gst::ElementPtr audio(gst_bin_get_by_name(GST_BIN(parsed), "audiosink"));
  if (audio) g_object_set(audio.get(), "drop", TRUE, "max-buffers", 1u, nullptr);
  gst::ElementPtr pictures(gst_bin_get_by_name(GST_BIN(parsed), "videosink"));
  std::optional<double> first;
  if (pictures) {
    gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
    if (gst_element_get_state(pipeline.get(), nullptr, nullptr, 60 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS) {
      gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
      gst::SamplePtr sample(gst_app_sink_try_pull_sample(GST_APP_SINK(pictures.get()), 60 * GST_SECOND));
      if (sample) first = seconds(Clock::now() - instant);
      // Played on as a session is, then ended.
      const auto until = Clock::now() + kPlay;
      while (sample && Clock::now() < until) {
        sample.reset(gst_app_sink_try_pull_sample(GST_APP_SINK(pictures.get()), GST_SECOND));
      }
    }
  }
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  return first;
}

// The child: prints the plan, then "first <seconds>" or "failed" for each counted start.
int runBare(const fs::path& file, int rounds, int count) {
  GStreamerInitializer::shared().initialize();
  const DetectedMediaFormat format = GStreamerMetadataExtractor().probe(file.string()).formatFor(0, 0);
  const std::string description = planPipeline(format, h264Request(kWidth, kHeight)).description.pipelineString;
  std::printf("plan: %s\n", description.c_str());
  for (int round = 0; round <= rounds; ++round) {
    const std::vector<std::optional<double>> burst =
        together(count, [&](int, Clock::time_point instant) { return bareStart(description, file, instant); });
    if (round > 0) {
      for (const std::optional<double>& first : burst) {
        if (first) std::printf("first %.6f\n", *first);
        else std::printf("failed\n");
      }
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(kGap);
  }
  return 0;
}

struct BareBlock {
  Figures figures;
  std::string plan;
};

BareBlock bareBlock(const fs::path& file, int rounds, int count) {
  // The server bounds its arenas first thing in main, before any thread allocates: so does the child.
  const std::string output = outputOfThisProgram(
      {"bench_starts_at_once", "--bare", file.string(), std::to_string(rounds), std::to_string(count)});
  BareBlock block;
  std::istringstream lines(output);
  std::vector<std::optional<double>> burst;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("plan: ", 0) == 0) {
      block.plan = line.substr(6);
    } else if (line.rfind("first ", 0) == 0 || line == "failed") {
      burst.push_back(line == "failed" ? std::nullopt : std::optional<double>(std::stod(line.substr(6))));
      if (static_cast<int>(burst.size()) == count) {
        block.figures.addBurst(burst);
        burst.clear();
      }
    }
  }
  if (!burst.empty()) block.figures.addBurst(burst);
  if (block.plan.empty()) std::fprintf(stderr, "the bare child printed no plan:\n%s\n", output.c_str());
  return block;
}

// ---- Starts over the wire -------------------------------------------------------------------

// One client's start of the film: the time from `instant` to its first video frame; then it plays
// kPlay and is stopped (the stop answered).
std::optional<double> startOnServer(testing::WebSocketTestClient& client, const std::string& requestID,
                                    Clock::time_point instant) {
  try {
    MessageEnvelope start;
    StartPlaybackRequest& request = *start.mutable_start_playback_request();
    request.set_path("/Media/film.mp4");
    request.set_subtitle_track_index(-1);
    request.set_codec_preference(CODEC_PREFERENCE_H264);
    request.set_output_width(kWidth);
    request.set_output_height(kHeight);
    client.send(controlRequest(start, requestID));
    std::string sessionID;
    std::optional<double> first;
    const auto deadline = Clock::now() + kFirstPictureLimit;
    while (!first && Clock::now() < deadline) {
      const MessageEnvelope envelope =
          client.receive(std::chrono::duration_cast<std::chrono::milliseconds>(kFirstPictureLimit));
      if (envelope.has_start_playback_response() && envelope.correlation_id() == requestID) {
        if (!envelope.start_playback_response().error_message().empty()) {
          std::fprintf(stderr, "start refused: %s\n", envelope.start_playback_response().error_message().c_str());
          return std::nullopt;
        }
        sessionID = envelope.start_playback_response().session_id();
      } else if (!sessionID.empty() && envelope.correlation_id() == sessionID) {
        if (envelope.has_video_frame_data()) first = seconds(Clock::now() - instant);
        if (envelope.has_stream_end_of_stream()) break;
      }
    }
    if (!sessionID.empty()) {
      // What arrives meanwhile is read and dropped, as a player would show it.
      const auto until = Clock::now() + kPlay;
      while (Clock::now() < until) client.receivesNothingWithin(std::chrono::milliseconds(50));
      MessageEnvelope stop;
      stop.mutable_stop_playback_request()->set_session_id(sessionID);
      client.request(stop);
    }
    return first;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "start failed: %s\n", error.what());
    return std::nullopt;
  }
}

Figures serverBlock(const fs::path& binary, const fs::path& file, int rounds, int count) {
  Figures figures;
  RunningServer server(binary, file);
  std::vector<std::unique_ptr<testing::WebSocketTestClient>> clients;
  for (int i = 0; i < count; ++i) {
    // A server's first start makes its key pair, which a loaded machine makes slow; until then its
    // TLS listener hangs up: a connection that fails is tried again, for up to two minutes.
    for (int attempt = 0; attempt < 480 && clients.size() <= static_cast<std::size_t>(i); ++attempt) {
      try {
        // Each from an address of its own: the server takes five connections from one.
        auto client = std::make_unique<testing::WebSocketTestClient>(server.port(), fmt::format("127.0.0.{}", 10 + i));
        MessageEnvelope login;
        login.mutable_login_request()->set_password(kServerPassword);
        login.mutable_login_request()->set_device_name(fmt::format("bench-start-{}", i));
        login.mutable_login_request()->set_device_identifier(fmt::format("BENCH-START-{}", i));
        const LoginResponse answer = client->request(login).login_response();
        if (answer.success()) clients.push_back(std::move(client));
        else std::fprintf(stderr, "login refused: %s\n", answer.error_message().c_str());
      } catch (const std::exception& error) {
        if (attempt % 40 == 39) std::fprintf(stderr, "connection failed: %s\n", error.what());
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    }
    if (clients.size() <= static_cast<std::size_t>(i)) return figures;
  }
  for (int round = 0; round <= rounds; ++round) {
    const std::vector<std::optional<double>> burst = together(count, [&](int i, Clock::time_point instant) {
      return startOnServer(*clients[static_cast<std::size_t>(i)], fmt::format("start-{}-{}", round, i), instant);
    });
    if (round > 0) figures.addBurst(burst);
    std::this_thread::sleep_for(kGap);
  }
  return figures;
}

struct Kind {
  std::string name;
  std::optional<fs::path> binary;  // none: bare pipelines
  Figures figures;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--bare") {
    boundAllocatorArenas();
    const Arguments arguments(argc, argv, "--bare <film> <rounds> <count>");
    return runBare(argv[2], static_cast<int>(arguments.whole(3, 5, 1, 1000, "rounds")),
                   static_cast<int>(arguments.whole(4, 8, 1, 64, "count")));
  }
  const Arguments arguments(argc, argv, "[--before=<older marquelle-server>] [--rounds=5] [--count=8] [--passes=2]");
  std::vector<Kind> kinds;
  int rounds = 5;
  int count = 8;
  int passes = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const std::string_view value = std::string_view(argument).substr(argument.find('=') + 1);
    if (argument.rfind("--before=", 0) == 0) kinds.push_back({"before", fs::path(value), {}});
    else if (argument.rfind("--rounds=", 0) == 0) rounds = static_cast<int>(arguments.whole(value, 1, 1000, "--rounds"));
    else if (argument.rfind("--count=", 0) == 0) count = static_cast<int>(arguments.whole(value, 1, 16, "--count"));
    else if (argument.rfind("--passes=", 0) == 0) passes = static_cast<int>(arguments.whole(value, 1, 100, "--passes"));
    else arguments.fail("unknown option \"" + argument + "\"");
  }
  kinds.push_back({"bare", std::nullopt, {}});
  kinds.push_back({"this build", fs::path(MARQUELLE_SERVER_BINARY), {}});
  ::setenv("MARQUELLE_LOOPBACK_ONLY", "1", 1);

  const fs::path file = film();
  std::printf("%d starts at once, %d counted bursts per block after one that warms it, %d passes; %u cores\n", count,
              rounds, passes, std::thread::hardware_concurrency());
  std::string plan;
  for (int pass = 0; pass < passes; ++pass) {
    for (std::size_t turn = 0; turn < kinds.size(); ++turn) {
      Kind& kind = kinds[pass % 2 == 0 ? turn : kinds.size() - 1 - turn];
      const std::string load = loadAverage();
      Figures figures;
      if (kind.binary) {
        figures = serverBlock(*kind.binary, file, rounds, count);
      } else {
        BareBlock bare = bareBlock(file, rounds, count);
        figures = bare.figures;
        plan = bare.plan;
      }
      std::printf("  pass %d %-10s %s [load %s -> %s]\n", pass + 1, kind.name.c_str(), figures.line().c_str(),
                  load.c_str(), loadAverage().c_str());
      std::fflush(stdout);
      kind.figures.add(figures);
    }
  }
  std::printf("bare plan: %s\n\nall passes:\n", plan.c_str());
  const Figures& bare = std::find_if(kinds.begin(), kinds.end(), [](const Kind& k) { return !k.binary; })->figures;
  for (const Kind& kind : kinds) {
    std::printf("  %-10s %s\n", kind.name.c_str(), kind.figures.line().c_str());
  }
  if (bare.medianFirst() > 0) {
    for (const Kind& kind : kinds) {
      if (!kind.binary) continue;
      std::printf("  %-10s / bare: median %.2fx, slowest %.2fx, bursts' slowest median %.2fx\n", kind.name.c_str(),
                  kind.figures.medianFirst() / bare.medianFirst(), kind.figures.slowest() / bare.slowest(),
                  median(kind.figures.burstSlowest) / median(bare.burstSlowest));
    }
  }
  std::printf("load after: %s\n", loadAverage().c_str());
  return 0;
}
