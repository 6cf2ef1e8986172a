// The media engine's own waits on a busy machine, beside the same work on the idle one in the same
// run: thumbnails, pushed starts and HLS first segments that succeed, and how long they took.
//
// - thumbnails: one at a time (as the generation queue makes them), 320x180, at five offsets of
//   each of two 1080p films (HEVC 10-bit in Matroska, H.264 in MP4);
// - pushed starts: four at once (a probe and a start, as a start request makes them, 1280x720 H.264
//   out) of a 1080p HEVC 10-bit + AAC film and a 1080p HEVC + FLAC film, each read to its first
//   picture and stopped;
// - HLS starts: sixteen, four at once, of a 720p H.264 + AAC film, each to its first segment.
//
// The films are 10 s long, made with ffmpeg at the first run (kept in the build's fixture cache).
// The loaded phase starts one `stress-ng --cpu 2` per core (in process groups of its own, stopped
// after), waits for the load to rise, and runs the same work.
//
//   build/bench/media/bench_waits_under_load [rounds (1)] [idle | loaded | both (both)]
//
// Target: beside one `stress-ng --cpu 2` per core every thumbnail and start succeeds, as idle.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "media/GStreamerHLSSession.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerThumbnailGenerator.h"
#include "media/GStreamerTranscodingSession.h"
#include "platform/Random.h"
#include "BenchArguments.h"
#include "MediaBench.h"

using namespace marquelle;
using namespace marquelle::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSeconds = 10;

fs::path film(const std::string& name, int width, int height, const std::vector<std::string>& encoding) {
  return patternFilm(name, width, height, 25, kSeconds, encoding);
}

const std::vector<std::string> kHevc10 = {"-c:v", "libx265", "-preset", "fast", "-b:v", "8M", "-pix_fmt",
                                          "yuv420p10le", "-x265-params", "log-level=error"};

fs::path hevc10Aac() {
  std::vector<std::string> encoding = kHevc10;
  encoding.insert(encoding.end(), {"-c:a", "aac"});
  return film("waits-hevc10-1080p-aac.mkv", 1920, 1080, encoding);
}
fs::path hevcFlac() {
  return film("waits-hevc-1080p-flac.mkv", 1920, 1080,
              {"-c:v", "libx265", "-preset", "fast", "-b:v", "8M", "-x265-params", "log-level=error", "-c:a", "flac"});
}
fs::path h264Aac1080() {
  return film("waits-h264-1080p-aac.mp4", 1920, 1080, {"-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac"});
}
fs::path h264Aac720() {
  return film("waits-h264-720p-aac.mp4", 1280, 720, {"-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac"});
}

// Successes of one kind of work, with the times of those that succeeded and the first failure.
struct Tally {
  std::mutex mutex;
  int tries = 0;
  int successes = 0;
  std::vector<double> seconds;
  std::string firstFailure;

  void record(bool ok, double took, const std::string& failure) {
    std::lock_guard lock(this->mutex);
    ++tries;
    if (ok) {
      ++successes;
      seconds.push_back(took);
    } else if (firstFailure.empty()) {
      firstFailure = failure;
    }
  }
  std::string line(const char* what) {
    std::lock_guard lock(this->mutex);
    double sum = 0;
    double longest = 0;
    for (const double s : seconds) {
      sum += s;
      longest = std::max(longest, s);
    }
    return fmt::format("{:<16} {:>3} of {:<3} succeeded  mean {:6.2f} s  longest {:6.2f} s{}", what, successes, tries,
                       seconds.empty() ? 0.0 : sum / static_cast<double>(seconds.size()), longest,
                       firstFailure.empty() ? "" : "  first failure: " + firstFailure);
  }
};

template <typename Work>
void timed(Tally& tally, Work work) {
  const auto began = Clock::now();
  try {
    work();
    tally.record(true, seconds(Clock::now() - began), "");
  } catch (const std::exception& error) {
    tally.record(false, seconds(Clock::now() - began), error.what());
  }
}

// `count` tasks, `together` at a time.
template <typename Task>
void inTurns(int count, int together, Task task) {
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int worker = 0; worker < together; ++worker) {
    workers.emplace_back([&] {
      for (int item = next++; item < count; item = next++) task(item);
    });
  }
  for (std::thread& worker : workers) worker.join();
}

void thumbnails(int rounds, Tally& tally) {
  const GStreamerThumbnailGenerator generator;
  const std::vector<fs::path> films = {hevc10Aac(), h264Aac1080()};
  for (int round = 0; round < rounds; ++round) {
    for (const fs::path& file : films) {
      for (const double offset : {0.0, 2.0, 4.5, 7.0, 9.0}) {
        timed(tally, [&] {
          if (generator.generateThumbnail(file.string(), offset, 320, 180, 70).empty()) throw std::runtime_error("empty");
        });
      }
    }
  }
}

void pushedStarts(int rounds, Tally& tally) {
  const std::vector<fs::path> films = {hevc10Aac(), hevcFlac()};
  const int count = rounds * 4 * static_cast<int>(films.size());
  inTurns(count, 4, [&](int item) {
    const fs::path& file = films[static_cast<std::size_t>(item) % films.size()];
    std::shared_ptr<GStreamerTranscodingSession> session;
    timed(tally, [&] {
      const MediaProbeResult probed = GStreamerMetadataExtractor().probe(file.string());
      session = std::make_shared<GStreamerTranscodingSession>(
          h264SessionOptions(makeUuidString(), file, probed.formatFor(0, 0), 1280, 720));
      const TranscodingStreams streams = session->start();
      if (!streams.videoFrames->next(std::chrono::seconds(120))) throw std::runtime_error("no first picture");
    });
    if (session) session->stopAndWait();
  });
}

void hlsStarts(int rounds, Tally& tally) {
  const fs::path file = h264Aac720();
  const auto prober = std::make_shared<const GStreamerMetadataExtractor>();
  inTurns(rounds * 16, 4, [&](int) {
    const auto session =
        std::make_shared<GStreamerHLSSession>(makeUuidString(), file.string(), 0, 1280, 720, false, 400, prober);
    timed(tally, [&] { session->start(); });
    session->stop();
  });
}

void runPhase(const char* name, int rounds) {
  std::printf("-- %s (load %s)\n", name, loadAverage().c_str());
  Tally thumbnailTally;
  thumbnails(rounds, thumbnailTally);
  std::printf("%s  (load %s)\n", thumbnailTally.line("thumbnails").c_str(), loadAverage().c_str());
  Tally startTally;
  pushedStarts(rounds, startTally);
  std::printf("%s  (load %s)\n", startTally.line("pushed starts").c_str(), loadAverage().c_str());
  Tally hlsTally;
  hlsStarts(rounds, hlsTally);
  std::printf("%s  (load %s)\n", hlsTally.line("HLS starts").c_str(), loadAverage().c_str());
  std::fflush(stdout);
}

// One `stress-ng --cpu 2` per core, each in a process group of its own.
class Stress {
 public:
  Stress() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned core = 0; core < cores; ++core) {
      const pid_t child = fork();
      if (child == 0) {
        setsid();
        execlp("stress-ng", "stress-ng", "--cpu", "2", "--quiet", static_cast<char*>(nullptr));
        _exit(127);
      }
      if (child > 0) groups_.push_back(child);
    }
  }
  ~Stress() {
    for (const pid_t group : groups_) kill(-group, SIGTERM);
    for (const pid_t group : groups_) waitpid(group, nullptr, 0);
  }

 private:
  std::vector<pid_t> groups_;
};

}  // namespace

int main(int argc, char** argv) {
  const Arguments arguments(argc, argv, "bench_waits_under_load [rounds (1)] [idle | loaded | both (both)]");
  const int rounds = static_cast<int>(arguments.whole(1, 1, 1, 20, "rounds"));
  const std::string phases = arguments.has(2) ? std::string(arguments.at(2)) : "both";
  if (phases != "idle" && phases != "loaded" && phases != "both") arguments.fail("the phase must be idle, loaded or both");
  GStreamerInitializer::shared().initialize();
  // The films first, outside the measures.
  hevc10Aac();
  hevcFlac();
  h264Aac1080();
  h264Aac720();
  if (phases != "loaded") runPhase("idle", rounds);
  if (phases != "idle") {
    const Stress stress;
    // The load average follows the stress over a minute; the work waits a little for it to rise.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    runPhase("beside one stress-ng --cpu 2 per core", rounds);
  }
  return 0;
}
