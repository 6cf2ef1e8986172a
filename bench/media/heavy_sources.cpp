// Heavy sources pushed, beside ffmpeg doing the same work in the same minutes:
//
// - ProRes 422 (1080p25, 10-bit 4:2:2, every picture a key frame) with 24-bit PCM in QuickTime;
// - HEVC 10-bit 4:2:0 (1080p25) with AAC in Matroska.
//
// Both are 10 s long and made with ffmpeg at the first run (kept in the build's fixture cache).
// Each round, for each source, in turns that swap their order every round:
//
// - the session: a pushed session at 1280x720 as a start makes it (the file probed first, H.264
//   out, the default bitrate, the server's thread counts), its pictures and sound read to the end
//   as a client reads them (the first 5 s unpaced, then in real time). Its whole time from start to
//   the end of its streams, over the film's length: at most 1.0x keeps real time (a session that
//   keeps up ends at about 0.5x). Also the speed of its unpaced burst, in times real time.
// - ffmpeg: `ffmpeg -i <film> -vf scale=1280:720 -c:v libx264 -preset veryfast -c:a pcm_f32le
//   -f null -`, its whole time over the film's length.
//
//   build/bench/media/bench_heavy_sources [rounds (3)] [prores | hevc | all]
//
// Target: the ProRes film pushed in at most 1.0x real time wherever ffmpeg's same work takes at
// most 0.8x. Figures on a shared machine follow its load, printed with each turn.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/MediaProbe.h"
#include "media/PipelinePlanner.h"
#include "support/MediaFixtures.h"
#include "BenchArguments.h"
#include "MediaBench.h"

using namespace marquelle;
using namespace marquelle::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kSeconds = 10;
constexpr int kFramesPerSecond = 25;
constexpr double kBurstSeconds = 5.0;  // the session's unpaced start

struct Source {
  std::string key;
  std::string name;
  std::string fileName;
  std::vector<std::string> encoding;  // ffmpeg's arguments after the two generated inputs
};

const std::vector<Source>& sources() {
  static const std::vector<Source> all = {
      {"prores", "ProRes 422 1080p25 + 24-bit PCM, QuickTime", "heavy-prores422-1080p25-pcm24.mov",
       {"-c:v", "prores_ks", "-profile:v", "2", "-c:a", "pcm_s24le"}},
      {"hevc", "HEVC 10-bit 4:2:0 1080p25 + AAC, Matroska", "heavy-hevc-main10-1080p25-aac.mkv",
       {"-c:v", "libx265", "-preset", "fast", "-b:v", "8M", "-pix_fmt", "yuv420p10le", "-x265-params",
        "log-level=error", "-c:a", "aac"}},
  };
  return all;
}

fs::path sourceFile(const Source& source) {
  return patternFilm(source.fileName, 1920, 1080, kFramesPerSecond, kSeconds, source.encoding);
}

struct SessionRun {
  bool ok = false;
  double wholeSeconds = 0;   // start to the end of its streams
  double burstSpeed = 0;     // media seconds per wall second over the unpaced burst
  std::size_t frames = 0;
  std::uint64_t sampleFrames = 0;
  std::string stopped;
};

SessionRun session(const fs::path& file, const DetectedMediaFormat& format) {
  SessionRun run;
  auto s = std::make_shared<GStreamerTranscodingSession>(
      h264SessionOptions("B0A51C00-0000-4000-8000-0000000000A7", file, format, 1280, 720));
  const auto start = Clock::now();
  const std::optional<TranscodingStreams> streams = startOrSayWhy(*s);
  if (!streams) return run;
  std::atomic<std::uint64_t> sampleFrames{0};
  std::thread sound([&] {
    while (auto samples = streams->audioSamples->next(std::chrono::seconds(60))) {
      sampleFrames += static_cast<std::uint64_t>(std::max(0, samples->sample_count()));
    }
  });
  std::optional<Clock::time_point> first;
  std::optional<Clock::time_point> burstEnd;
  const auto burstFrames = static_cast<std::size_t>(kBurstSeconds * kFramesPerSecond);
  while (auto frame = streams->videoFrames->next(std::chrono::seconds(60))) {
    const auto now = Clock::now();
    if (!first) first = now;
    run.frames += 1;
    if (run.frames == burstFrames) burstEnd = now;
  }
  sound.join();
  run.wholeSeconds = seconds(Clock::now() - start);
  if (const GStreamerTranscodingState state = s->state(); !state.message.empty()) run.stopped = state.message;
  s->stopAndWait();
  run.sampleFrames = sampleFrames;
  if (first && burstEnd) {
    run.burstSpeed = (static_cast<double>(burstFrames - 1) / kFramesPerSecond) / seconds(*burstEnd - *first);
  }
  run.ok = first.has_value();
  return run;
}

ProgramTimes ffmpeg(const fs::path& file) {
  return timeProgram({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-i", file.string(), "-vf",
                      "scale=1280:720", "-c:v", "libx264", "-preset", "veryfast", "-c:a", "pcm_f32le", "-f", "null",
                      "-"});
}

void printSession(const SessionRun& run) {
  if (!run.ok) {
    std::printf("   session: FAILED\n");
    return;
  }
  std::printf("   session: %.1f s (%.2fx real time), burst %.2fx real time, %zu of %d pictures, %.2f s of sound%s%s\n",
              run.wholeSeconds, run.wholeSeconds / kSeconds, run.burstSpeed, run.frames, kSeconds * kFramesPerSecond,
              static_cast<double>(run.sampleFrames) / 48000.0, run.stopped.empty() ? "" : "; stopped: ",
              run.stopped.c_str());
}

void printFfmpeg(const ProgramTimes& run) {
  std::printf("   ffmpeg:  %.1f s (%.2fx real time), %.1f processor seconds%s\n", run.wholeSeconds,
              run.wholeSeconds / kSeconds, run.cpuSeconds, run.ok ? "" : " FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Arguments arguments(argc, argv, "[rounds (3)] [prores | hevc | all]");
  const int rounds = static_cast<int>(arguments.whole(1, 3, 1, 100, "rounds"));
  const std::string chosen = arguments.has(2) ? std::string(arguments.at(2)) : std::string("all");
  if (chosen != "all" && chosen != "prores" && chosen != "hevc") arguments.fail("the source must be prores, hevc or all");
  if (!testing::programAvailable("ffmpeg")) {
    std::fprintf(stderr, "ffmpeg is needed to make the films and to compare with\n");
    return 1;
  }
  GStreamerInitializer::shared().initialize();
  GStreamerInitializer::shared().waitForWarmUp();
  const CodecThreadCounts threads = serverThreadCounts();
  std::printf("%u cores; session threads: encoder %d, decoder %d, converter %d (before the source's own plan)\n",
              std::thread::hardware_concurrency(), threads.encoder, threads.decoder, threads.converter);
  for (const Source& source : sources()) {
    if (chosen != "all" && chosen != source.key) continue;
    const fs::path file = sourceFile(source);
    const DetectedMediaFormat format = GStreamerMetadataExtractor().probe(file.string()).formatFor(0, 0);
    const PipelinePlan plan = planPipeline(format, h264Request(1280, 720));
    std::printf("\n%s (%d s, %s)\n   %s\n", source.name.c_str(), kSeconds, format.videoCodec.c_str(),
                plan.description.pipelineString.c_str());
    for (int round = 1; round <= rounds; ++round) {
      std::printf("  round %d; load average %s\n", round, loadAverage().c_str());
      // The two turns swap their order every round, so both meet the machine's load alike.
      if (round % 2 == 1) {
        printSession(session(file, format));
        printFfmpeg(ffmpeg(file));
      } else {
        printFfmpeg(ffmpeg(file));
        printSession(session(file, format));
      }
      std::fflush(stdout);
    }
  }
  std::printf("\nload average after: %s\n", loadAverage().c_str());
  return 0;
}
