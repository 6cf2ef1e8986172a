// Pushed starts begun together, beside bare pipelines of the same plan begun at one instant in this
// same process: where a start's first picture is late when several start at once.
//
// Each round runs, in turn (the order turned round every other round):
//  - bare: `count` pipelines of the plan a start makes (1080p H.264 + AAC in MP4, 10 s, to 1280x720
//    H.264), parsed beforehand, set to PLAYING at one instant; the first frame is the first sample
//    of the picture sink;
//  - prerolled: the same, but each prerolled first as a start prerolls (PAUSED, waited for), then
//    PLAYING;
//  - every pad: as prerolled, with a counting probe on every pad of the pipeline (how the progress
//    watch used to count) while it prerolls;
//  - watched: as prerolled, the preroll waited for with the progress watch a start uses;
//  - sessions: `count` pushed sessions (the probe's result given, as a start request has it by
//    then) whose start() begins at one instant; the first frame is the first video frame out.
// The kinds take turns in a rotation (each follows each other as often), with a pause between:
// what one left to do as it stopped (threads ending, memory handed back) falls on all alike.
// Figures: first frame median and slowest of each, over all rounds, with the machine's load.
//
//   build/bench/media/bench_starts_at_once [rounds (5)] [count (8)]
//
// Target: sessions' median and slowest within 1.2x the prerolled bare pipelines' of the same run
// (prerolled as gst-launch runs a pipeline; set to PLAYING at once, eight bare pipelines of this
// plan were slower still on the machine this was written on).
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <latch>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/GstHandles.h"
#include "media/PipelineProgress.h"
#include "platform/Random.h"
#include "BenchArguments.h"
#include "MediaBench.h"

using namespace marquelle;
using namespace marquelle::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSeconds = 10;
constexpr auto kSettle = std::chrono::seconds(2);

fs::path film() {
  return patternFilm("starts-at-once-1080p.mp4", 1920, 1080, 25, kSeconds,
                     {"-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac"});
}

struct Figures {
  std::vector<double> firstFrames;  // seconds, of those that got one
  int failures = 0;

  std::string line(const char* what) const {
    std::vector<double> sorted = firstFrames;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
    const double slowest = sorted.empty() ? 0 : sorted.back();
    return fmt::format("{:<10} first frame median {:4.0f} ms  slowest {:4.0f} ms  ({} starts, {} failed)", what,
                       median * 1000, slowest * 1000, sorted.size(), failures);
  }
  double median() const {
    std::vector<double> sorted = firstFrames;
    std::sort(sorted.begin(), sorted.end());
    return sorted.empty() ? 0 : sorted[sorted.size() / 2];
  }
  double slowest() const { return firstFrames.empty() ? 0 : *std::max_element(firstFrames.begin(), firstFrames.end()); }
};

// Runs `count` jobs on threads of their own; each gets ready, then all begin at one instant.
// `ready` prepares job i; `go` runs it from the instant and answers its first frame's time, if any.
void together(int count, Figures& figures, const std::function<void(int)>& ready,
              const std::function<std::optional<double>(int, Clock::time_point)>& go) {
  std::latch prepared(count);
  std::latch begin(1);
  std::vector<std::optional<double>> results(static_cast<std::size_t>(count));
  std::vector<std::thread> threads;
  Clock::time_point instant;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      ready(i);
      prepared.count_down();
      begin.wait();
      results[static_cast<std::size_t>(i)] = go(i, instant);
    });
  }
  prepared.wait();
  instant = Clock::now();
  begin.count_down();
  for (std::thread& thread : threads) thread.join();
  for (const std::optional<double>& result : results) {
    if (result) {
      figures.firstFrames.push_back(*result);
    } else {
      ++figures.failures;
    }
  }
}

struct Bare {
  gst::ElementPtr pipeline;
  gst::ElementPtr videoSink;
};

Bare parseBare(const std::string& description, const fs::path& file) {
  GError* error = nullptr;
  GstElement* parsed = gst_parse_launch(description.c_str(), &error);
  if (error != nullptr) g_error_free(error);
  Bare bare;
  if (parsed == nullptr) return bare;
  bare.pipeline.reset(GST_ELEMENT(gst_object_ref_sink(parsed)));
  gst::ElementPtr source(gst_bin_get_by_name(GST_BIN(parsed), "filesource"));
  if (source) g_object_set(source.get(), "location", file.c_str(), nullptr);
  // Nobody reads the sound here: it must not hold up the pictures.
  gst::ElementPtr audio(gst_bin_get_by_name(GST_BIN(parsed), "audiosink"));
  if (audio) g_object_set(audio.get(), "drop", TRUE, "max-buffers", 1u, nullptr);
  bare.videoSink.reset(gst_bin_get_by_name(GST_BIN(parsed), "videosink"));
  return bare;
}

std::optional<double> firstSample(const Bare& bare, Clock::time_point instant) {
  gst::SamplePtr sample(gst_app_sink_try_pull_sample(GST_APP_SINK(bare.videoSink.get()), 60 * GST_SECOND));
  if (!sample) return std::nullopt;
  return seconds(Clock::now() - instant);
}

enum class Preroll { none, plain, everyPad, watched };

void bareRound(const std::string& description, const fs::path& file, int count, Preroll preroll, Figures& figures) {
  std::vector<Bare> pipelines(static_cast<std::size_t>(count));
  together(
      count, figures,
      [&](int i) { pipelines[static_cast<std::size_t>(i)] = parseBare(description, file); },
      [&](int i, Clock::time_point instant) -> std::optional<double> {
        const Bare& bare = pipelines[static_cast<std::size_t>(i)];
        if (!bare.pipeline || !bare.videoSink) return std::nullopt;
        if (preroll == Preroll::plain) {
          gst_element_set_state(bare.pipeline.get(), GST_STATE_PAUSED);
          if (gst_element_get_state(bare.pipeline.get(), nullptr, nullptr, 60 * GST_SECOND) != GST_STATE_CHANGE_SUCCESS) {
            return std::nullopt;
          }
        } else if (preroll == Preroll::everyPad) {
          gst_element_set_state(bare.pipeline.get(), GST_STATE_PAUSED);
          auto counted = std::make_shared<std::atomic<std::uint64_t>>(0);
          gst::forEachObject(gst_bin_iterate_recurse(GST_BIN(bare.pipeline.get())), [&](gpointer element) {
            gst::forEachObject(gst_element_iterate_pads(GST_ELEMENT(element)), [&](gpointer pad) {
              gst_pad_add_probe(
                  GST_PAD(pad), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                  [](GstPad*, GstPadProbeInfo*, gpointer data) {
                    static_cast<std::atomic<std::uint64_t>*>(data)->fetch_add(1, std::memory_order_relaxed);
                    return GST_PAD_PROBE_OK;
                  },
                  new std::shared_ptr<std::atomic<std::uint64_t>>(counted),
                  [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<std::uint64_t>>*>(data); });
              return false;
            });
            return false;
          });
          if (gst_element_get_state(bare.pipeline.get(), nullptr, nullptr, 60 * GST_SECOND) != GST_STATE_CHANGE_SUCCESS) {
            return std::nullopt;
          }
        } else if (preroll == Preroll::watched) {
          gst_element_set_state(bare.pipeline.get(), GST_STATE_PAUSED);
          PipelineProgress progress(bare.pipeline.get());
          ProgressWait wait(ProgressLimits::hangAfter(std::chrono::seconds(10)), progress.counter());
          if (gst::waitForStateWhileProgressing(bare.pipeline.get(), nullptr, nullptr, wait) !=
              GST_STATE_CHANGE_SUCCESS) {
            return std::nullopt;
          }
        }
        gst_element_set_state(bare.pipeline.get(), GST_STATE_PLAYING);
        return firstSample(bare, instant);
      });
  for (Bare& bare : pipelines) {
    if (bare.pipeline) gst_element_set_state(bare.pipeline.get(), GST_STATE_NULL);
  }
}

void sessionRound(const fs::path& file, const DetectedMediaFormat& format, int count, Figures& figures) {
  std::vector<std::shared_ptr<GStreamerTranscodingSession>> sessions(static_cast<std::size_t>(count));
  together(
      count, figures,
      [&](int i) {
        sessions[static_cast<std::size_t>(i)] = std::make_shared<GStreamerTranscodingSession>(
            h264SessionOptions(makeUuidString(), file, format, 1280, 720));
      },
      [&](int i, Clock::time_point instant) -> std::optional<double> {
        try {
          const TranscodingStreams streams = sessions[static_cast<std::size_t>(i)]->start();
          if (!streams.videoFrames->next(std::chrono::seconds(60))) return std::nullopt;
          return seconds(Clock::now() - instant);
        } catch (const std::exception& error) {
          std::fprintf(stderr, "start failed: %s\n", error.what());
          return std::nullopt;
        }
      });
  for (const auto& session : sessions) session->stopAndWait();
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments arguments(argc, argv, "[rounds (5)] [count (8)]");
  const int rounds = static_cast<int>(arguments.whole(1, 5, 1, 1000, "rounds"));
  const int count = static_cast<int>(arguments.whole(2, 8, 1, 64, "count"));
  GStreamerInitializer::shared().initialize();
  const fs::path file = film();
  const DetectedMediaFormat format = GStreamerMetadataExtractor().probe(file.string()).formatFor(0, 0);
  const PipelinePlan plan = planPipeline(format, h264Request(1280, 720));
  const std::string description = plan.description.pipelineString;
  std::printf("%d at once, %d rounds; plan: %s\n", count, rounds, description.c_str());
  std::printf("load before: %s\n", loadAverage().c_str());

  Figures bare, prerolled, everyPad, watched, sessions;
  for (int round = 0; round < rounds; ++round) {
    const std::vector<std::function<void()>> kinds = {
        [&] { bareRound(description, file, count, Preroll::none, bare); },
        [&] { bareRound(description, file, count, Preroll::plain, prerolled); },
        [&] { bareRound(description, file, count, Preroll::everyPad, everyPad); },
        [&] { bareRound(description, file, count, Preroll::watched, watched); },
        [&] { sessionRound(file, format, count, sessions); },
    };
    // Each kind begins on a settled machine: what the one before left to do as it stopped (its
    // threads ending, memory handed back) is not charged to it.
    const auto settled = [](const std::function<void()>& kind) {
      kind();
      std::this_thread::sleep_for(kSettle);
    };
    for (std::size_t turn = 0; turn < kinds.size(); ++turn) {
      settled(kinds[(turn + static_cast<std::size_t>(round)) % kinds.size()]);
    }
  }
  std::printf("%s\n%s\n%s\n%s\n%s\n", bare.line("bare").c_str(), prerolled.line("prerolled").c_str(),
              everyPad.line("every pad").c_str(), watched.line("watched").c_str(), sessions.line("sessions").c_str());
  if (prerolled.median() > 0) {
    std::printf("sessions / prerolled: median %.2fx, slowest %.2fx; every pad / prerolled: median %.2fx, slowest "
                "%.2fx; watched / prerolled: median %.2fx, slowest %.2fx\n",
                sessions.median() / prerolled.median(), sessions.slowest() / prerolled.slowest(),
                everyPad.median() / prerolled.median(), everyPad.slowest() / prerolled.slowest(),
                watched.median() / prerolled.median(), watched.slowest() / prerolled.slowest());
  }
  std::printf("load after: %s\n", loadAverage().c_str());
  return 0;
}
