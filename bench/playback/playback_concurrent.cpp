// Clients play a 1080p30 H.264/AAC file at once through the composed server over TLS (eight by
// default). For each session: its start answer and first frame, whether the server stopped it
// (an end of stream that is not the natural one, e.g. the real-time rule), and media seconds
// delivered per wall second after the start-up burst (1.00 = real time); for the process (server
// and the receiving clients): CPU in cores and resident memory, and resident memory per session
// beside one bare decode+encode pipeline of the same file with the same thread counts, measured
// in a child process of its own.
//
// Then, once every session has stopped, the memory given back: resident memory 10 s after the last
// session ended beside the idle figure before the first one; with rounds > 1 the batch is played
// that many times over first (4 rounds of 12 are about 50 sessions).
//
// Last, the same number of `ffmpeg -re` doing the same decode and encode at once, as the reference
// for the real-time rates.
//
// Run: build/bench/playback/bench_playback_concurrent [seconds] [sessions] [rounds]   (by position; 20, 8 and 1
// unless given)
// Targets: no session stopped, each at 1.00x after its burst and all of a batch alike (the cores
// shared fairly), resident memory per session at most 1.2x a bare pipeline's, resident memory 10 s
// after the last session within 50 MB of idle. The machine's load average is printed with the figures.
#include <fmt/format.h>
#include <gst/gst.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "composition/ServerComposition.h"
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

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

long statusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

// The media engine's start-up burst: this much media goes out before pacing starts.
constexpr double kBurstSeconds = 5.0;

struct SessionResult {
  double videoSeconds = 0;
  double audioSeconds = 0;
  double wallSeconds = 0;
  double answerSeconds = 0;
  double startupSeconds = 0;
  double afterBurstRate = 0;  // media seconds per wall second after the burst
  std::uint64_t frames = 0;
  std::string stoppedBecause;  // the end message of a stream the server ended early
  std::string error;
};

// One client (one TLS connection) playing `count` sessions of the file at once: the server takes
// at most five connections from one address and four sessions from one client, so eight sessions
// come from a few clients with a few sessions each. Media after `kSteadyAfter` seconds of wall time
// from a session's first frame is past its burst and its catch-up to the burst's lead.
constexpr double kSteadyAfter = 2 * kBurstSeconds;

std::vector<SessionResult> play(std::uint16_t port, int index, int count, double seconds) {
  struct Progress {
    Clock::time_point requested;
    std::optional<Clock::time_point> first;
    std::optional<std::pair<Clock::time_point, double>> steady;
    double firstPts = 0, lastPts = 0, lastAudio = 0;
    Clock::time_point lastFrameAt;
    std::string sessionID;
    bool ended = false;
    SessionResult result;
  };
  std::vector<Progress> sessions(static_cast<std::size_t>(count));
  const auto results = [&] {
    std::vector<SessionResult> out;
    for (const Progress& p : sessions) out.push_back(p.result);
    return out;
  };
  try {
    const std::unique_ptr<testing::WebSocketTestClient> logged =
        bench::loggedInClient(port, bench::kServerPassword, "bench-" + std::to_string(index));
    if (!logged) throw std::runtime_error("login failed");
    testing::WebSocketTestClient& client = *logged;
    for (int i = 0; i < count; ++i) {
      MessageEnvelope start;
      start.set_request_id("start-" + std::to_string(i));
      start.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
      start.mutable_start_playback_request()->set_path("/Media/film.mp4");
      start.mutable_start_playback_request()->set_subtitle_track_index(-1);
      sessions[static_cast<std::size_t>(i)].requested = Clock::now();
      client.send(start);
    }
    const auto done = [&] {
      for (const Progress& p : sessions) {
        if (!p.ended && !(p.first && Clock::now() - *p.first >= std::chrono::duration<double>(seconds))) return false;
      }
      return true;
    };
    while (!done()) {
      MessageEnvelope envelope = client.receive(30s);
      if (envelope.has_start_playback_response()) {
        const std::string& id = envelope.correlation_id();
        Progress& p = sessions.at(std::stoul(id.substr(id.find('-') + 1)));
        p.result.answerSeconds = std::chrono::duration<double>(Clock::now() - p.requested).count();
        if (!envelope.start_playback_response().error_message().empty()) {
          p.result.error = envelope.start_playback_response().error_message();
          p.ended = true;
          continue;
        }
        p.sessionID = envelope.start_playback_response().session_id();
        continue;
      }
      auto owner = std::find_if(sessions.begin(), sessions.end(),
                                [&](const Progress& p) { return !p.sessionID.empty() && p.sessionID == envelope.correlation_id(); });
      if (owner == sessions.end()) continue;  // stream data that overtook its start answer is not counted
      Progress& p = *owner;
      if (envelope.has_video_frame_data()) {
        const double pts = envelope.video_frame_data().presentation_timestamp();
        const auto now = Clock::now();
        if (!p.first) {
          p.first = now;
          p.firstPts = pts;
          p.result.startupSeconds = std::chrono::duration<double>(now - p.requested).count();
        }
        p.lastPts = pts;
        p.lastFrameAt = now;
        if (!p.steady && now - *p.first >= std::chrono::duration<double>(kSteadyAfter)) p.steady = std::pair{now, pts};
        ++p.result.frames;
      } else if (envelope.has_audio_sample_data()) {
        p.lastAudio = envelope.audio_sample_data().presentation_timestamp();
      } else if (envelope.has_stream_end_of_stream()) {
        if (envelope.stream_end_of_stream().end_reason() != STREAM_END_REASON_NATURAL) {
          p.result.stoppedBecause = envelope.stream_end_of_stream().end_message();
        }
        p.ended = true;
      }
    }
    for (Progress& p : sessions) {
      if (!p.first) continue;
      p.result.wallSeconds = std::chrono::duration<double>(p.lastFrameAt - *p.first).count();
      p.result.videoSeconds = p.lastPts - p.firstPts;
      p.result.audioSeconds = p.lastAudio;
      if (p.steady) {
        const double wall = std::chrono::duration<double>(p.lastFrameAt - p.steady->first).count();
        if (wall > 0) p.result.afterBurstRate = (p.lastPts - p.steady->second) / wall;
      }
      MessageEnvelope stop;
      stop.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
      stop.mutable_stop_playback_request()->set_session_id(p.sessionID);
      client.send(stop);
    }
  } catch (const std::exception& error) {
    for (Progress& p : sessions) {
      if (p.result.error.empty() && !p.ended) p.result.error = error.what();
    }
  }
  return results();
}

// One bare pipeline of the file: the same decode, conversion and encode a session runs, into fake
// sinks at the file's own pace, with the thread counts every session gets. Runs in a child process;
// prints the resident memory it added, in KiB.
int bareChild(const std::string& path, double seconds) {
  gst_init(nullptr, nullptr);
  const CodecThreadCounts threads =
      codecThreadCountsFor(std::max(1u, std::thread::hardware_concurrency()));
  const long before = statusKiB("VmRSS");
  const std::string description = fmt::format(
      "filesrc name=source ! qtdemux name=demux demux.video_0 ! queue ! h264parse ! avdec_h264 max-threads={} ! "
      "videoconvert ! video/x-raw,format=I420 ! x264enc bitrate=2000 tune=zerolatency speed-preset=veryfast "
      "bframes=0 threads={} ! h264parse ! fakesink sync=true demux.audio_0 ! queue ! aacparse ! avdec_aac ! "
      "audioconvert ! audioresample ! audio/x-raw,format=F32LE,channels=2,rate=48000 ! fakesink sync=true",
      threads.decoder, threads.encoder);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (error != nullptr) g_error_free(error);
  if (pipeline == nullptr) return 1;
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
  g_object_set(source, "location", path.c_str(), nullptr);
  gst_object_unref(source);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  long peak = 0;
  for (auto until = Clock::now() + std::chrono::duration<double>(seconds); Clock::now() < until;) {
    std::this_thread::sleep_for(250ms);
    peak = std::max(peak, statusKiB("VmRSS"));
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  std::printf("%ld\n", peak - before);
  return 0;
}

// Runs bareChild in a child process (this program with --bare) and returns its figure in KiB.
long bareResidentKiB(const fs::path& film, int sessions, double seconds) {
  const std::string output = bench::outputOfThisProgram(
      {"bench_playback_concurrent", "--bare", film.string(), std::to_string(sessions), std::to_string(seconds)});
  try {
    return std::stol(output);
  } catch (const std::exception&) {
    return -1;
  }
}

// The reference: as many `ffmpeg -re` as sessions, at once, doing the same decode and encode for
// the same seconds (the file read at its own rate, as a session is paced). Returns each one's
// speed as ffmpeg reports it (1.00 = real time), in the order they ended.
std::vector<double> ffmpegRealTimeRates(const fs::path& film, int count, double seconds) {
  const CodecThreadCounts threads = codecThreadCountsFor(std::max(1u, std::thread::hardware_concurrency()));
  struct Child {
    pid_t pid;
    int output;
  };
  std::vector<Child> children;
  for (int i = 0; i < count; ++i) {
    int fds[2];
    if (pipe(fds) != 0) break;
    const std::vector<std::string> arguments = {
        "ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-nostats", "-progress", "pipe:1", "-re", "-threads",
        std::to_string(threads.decoder), "-i", film.string(), "-t", fmt::format("{:.0f}", seconds), "-map", "0:v:0",
        "-map", "0:a:0", "-vf", "format=yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
        "-bf", "0", "-b:v", "2000k", "-threads", std::to_string(threads.encoder), "-c:a", "pcm_f32le", "-ar", "48000",
        "-ac", "2", "-f", "null", "-"};
    const pid_t child = fork();
    if (child == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      std::vector<char*> argv;
      for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execvp("ffmpeg", argv.data());
      _exit(127);
    }
    close(fds[1]);
    children.push_back({child, fds[0]});
  }
  std::vector<double> rates;
  for (const Child& child : children) {
    const std::string output = bench::readToEnd(child.output);
    int status = 0;
    waitpid(child.pid, &status, 0);
    // The last report's "speed=0.998x" (media seconds per wall second since it started).
    const std::size_t at = output.rfind("speed=");
    if (at == std::string::npos) continue;
    try {
      rates.push_back(std::stod(output.substr(at + 6)));
    } catch (const std::exception&) {
    }
  }
  return rates;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--bare") return bareChild(argv[2], std::stod(argv[4]));
  const bench::Arguments arguments(argc, argv, "[seconds (20)] [sessions (8)] [rounds (1)]");
  const double seconds = arguments.number(1, 20.0, 1, 3600, "seconds");
  const int sessions = static_cast<int>(arguments.whole(2, 8, 1, 64, "sessions"));
  const int rounds = static_cast<int>(arguments.whole(3, 1, 1, 100, "rounds"));
  testing::TempHome home;
  const fs::path media = bench::loopbackMediaFolder(home);
  const double fileSeconds = seconds + 10;
  fs::copy_file(bench::testPatternFilm("bench-1080p-" + std::to_string(static_cast<int>(fileSeconds)) + ".mp4",
                                       fileSeconds, 1920, 1080, 30, 30, "ball"),
                media / "film.mp4");

  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 4});
  const std::uint16_t port = bench::startWithMedia(server, media);
  if (port == 0) return 1;

  const std::shared_ptr<TranscodingSessionManager> registry = server.transcodingSessionManager();
  const auto untilStopped = [&] {
    for (int i = 0; i < 600 && registry->sessionCount() > 0; ++i) std::this_thread::sleep_for(50ms);
  };
  std::this_thread::sleep_for(1s);
  const long residentBefore = statusKiB("VmRSS");
  const long anonymousBefore = statusKiB("RssAnon");
  std::printf("load average before: %s (%u cores)\n", bench::loadAverage().c_str(), std::thread::hardware_concurrency());
  // Four sessions at most per client and five connections per address: spread over the clients.
  const int clients = std::max(1, std::min(4, sessions));
  long residentPeak = residentBefore;
  const auto playBatch = [&] {
    std::vector<std::vector<SessionResult>> perClient(static_cast<std::size_t>(clients));
    std::vector<std::thread> players;
    std::atomic<bool> playing{true};
    std::thread sampler([&] {
      while (playing.load()) {
        residentPeak = std::max(residentPeak, statusKiB("VmRSS"));
        std::this_thread::sleep_for(250ms);
      }
    });
    for (int c = 0; c < clients; ++c) {
      const int count = sessions / clients + (c < sessions % clients ? 1 : 0);
      players.emplace_back([&, c, count] { perClient[static_cast<std::size_t>(c)] = play(port, c, count, seconds); });
    }
    for (std::thread& player : players) player.join();
    playing.store(false);
    sampler.join();
    std::vector<SessionResult> batch;
    for (auto& group : perClient) batch.insert(batch.end(), group.begin(), group.end());
    return batch;
  };
  for (int round = 1; round < rounds; ++round) {
    playBatch();
    untilStopped();
  }
  const double cpuBefore = cpuSeconds();
  const auto wallBefore = Clock::now();
  const std::vector<SessionResult> results = playBatch();
  const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
  const double cpu = cpuSeconds() - cpuBefore;

  std::printf("%d concurrent 1080p30 H.264/AAC sessions from %d clients, %.0f s each after the first frame\n", sessions,
              clients, seconds);
  int failures = 0;
  int stopped = 0;
  for (int i = 0; i < sessions; ++i) {
    const SessionResult& r = results[static_cast<std::size_t>(i)];
    if (!r.error.empty()) {
      std::printf("session %d: FAILED: %s\n", i + 1, r.error.c_str());
      ++failures;
      continue;
    }
    std::printf("session %d: answer after %.2f s, first frame after %.2f s; %llu frames; video %.2f s + audio to "
                "%.2f s in %.2f s wall; %.2fx real time from %.0f s on%s%s\n",
                i + 1, r.answerSeconds, r.startupSeconds, static_cast<unsigned long long>(r.frames), r.videoSeconds,
                r.audioSeconds, r.wallSeconds, r.afterBurstRate, kSteadyAfter, r.stoppedBecause.empty() ? "" : "; STOPPED: ",
                r.stoppedBecause.c_str());
    if (!r.stoppedBecause.empty()) ++stopped;
  }
  std::printf("sessions stopped by the server: %d of %d\n", stopped, sessions);
  std::vector<double> rates;
  for (const SessionResult& r : results) {
    if (r.error.empty() && r.afterBurstRate > 0) rates.push_back(r.afterBurstRate);
  }
  std::sort(rates.begin(), rates.end());
  if (!rates.empty()) {
    std::printf("real-time rate after the burst across the batch: min %.2fx, median %.2fx, max %.2fx (spread %.2f)\n",
                rates.front(), rates[rates.size() / 2], rates.back(), rates.back() - rates.front());
  }
  std::printf("process CPU: %.2f cores over %.1f s (server and the receiving clients)\n", cpu / wall, wall);
  std::printf("resident memory: %.0f MiB before, %.0f MiB peak while playing, %.0f MiB now\n", residentBefore / 1024.0,
              residentPeak / 1024.0, statusKiB("VmRSS") / 1024.0);
  const double perSession = (residentPeak - residentBefore) / 1024.0 / sessions;
  const long bare = bareResidentKiB(media / "film.mp4", sessions, std::min(seconds, 12.0));
  std::printf("resident memory per session: %.0f MiB; one bare decode+encode pipeline of the file: %.0f MiB (%.2fx)\n",
              perSession, bare / 1024.0, bare > 0 ? perSession / (bare / 1024.0) : 0.0);
  // Memory given back: 10 s after the last session of the run has stopped.
  untilStopped();
  std::this_thread::sleep_for(10s);
  const long residentAfter = statusKiB("VmRSS");
  const long anonymousAfter = statusKiB("RssAnon");
  std::printf("resident memory, %d sessions in all (%d round(s)): idle %.0f MiB before the first, %.0f MiB 10 s after "
              "the last ended (%+.0f MiB)\n",
              sessions * rounds, rounds, residentBefore / 1024.0, residentAfter / 1024.0,
              (residentAfter - residentBefore) / 1024.0);
  std::printf("  of which heap and stacks (anonymous): %.0f MiB before, %.0f MiB after (%+.0f MiB); the rest is "
              "libraries' code and data loaded by the first sessions\n",
              anonymousBefore / 1024.0, anonymousAfter / 1024.0, (anonymousAfter - anonymousBefore) / 1024.0);
  {
    // What the allocator still holds free, and what trimming it once more would hand back.
    const struct mallinfo2 info = mallinfo2();
    std::printf("  allocator: %.1f MiB in use, %.1f MiB free in its arenas, %.1f MiB mapped directly\n",
                info.uordblks / 1048576.0, info.fordblks / 1048576.0, info.hblkhd / 1048576.0);
    const long anonymousUntrimmed = statusKiB("RssAnon");
    malloc_trim(0);
    std::printf("  a further trim now would give back %.0f MiB\n", (anonymousUntrimmed - statusKiB("RssAnon")) / 1024.0);
  }
  if (testing::programAvailable("ffmpeg")) {
    std::printf("load average before the reference: %s\n", bench::loadAverage().c_str());
    std::vector<double> reference = ffmpegRealTimeRates(media / "film.mp4", sessions, seconds);
    std::sort(reference.begin(), reference.end());
    const auto keeping = std::count_if(reference.begin(), reference.end(), [](double r) { return r >= 0.97; });
    if (!reference.empty()) {
      std::printf("reference, %d ffmpeg -re at once (same decode and encode, %.0f s): min %.2fx, median %.2fx, max "
                  "%.2fx; %ld of %d at 0.97x or more\n",
                  sessions, seconds, reference.front(), reference[reference.size() / 2], reference.back(),
                  static_cast<long>(keeping), sessions);
    }
  }
  std::printf("load average after: %s\n", bench::loadAverage().c_str());
  server.stop();
  return failures == 0 && stopped == 0 ? 0 : 1;
}
