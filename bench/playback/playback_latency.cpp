// Start-up latency and memory of video playback through the composed server over TLS.
//
//   build/bench/playback/bench_playback_latency [starts] [sequential]   (by position; 10 and 25 unless given)
//
// 1. Latency: for a 1080p30 H.264/AAC MP4 and a 1080p30 H.264/AAC Matroska file with an SRT track
//    (two cues, 1 s to 6.5 s), `starts` starts each, one after the other, by a logged-in client:
//    time from the request to the start answer and to the first video frame; the median, the first
//    start after launch shown apart. Beside them the media engine alone (a session started
//    directly with the start's probe result, request to first frame).
// 2. Memory: resident memory before and after `sequential` sessions played one after the other
//    (start, two seconds of stream, stop), once every stop has released its pipeline.
//
// Targets: first frame under 500 ms on an idle machine; resident memory after the sessions within
// 150 MB of before. The machine's load average is printed with the figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "composition/ServerComposition.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/TranscodingSessionManager.h"
#include "support/MediaFixtures.h"
#include "support/TempHome.h"
#include "BenchArguments.h"
#include "BenchServer.h"
#include "MachineLoad.h"
#include "TestPatternFilm.h"

using namespace marquelle;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

fs::path film(bool withSubtitles) {
  constexpr double kSeconds = 16;
  if (!withSubtitles) return bench::testPatternFilm("bench-1080p-16s.mp4", kSeconds, 1920, 1080, 30, 30, "ball");
  const std::string video = testing::videoTestSource(kSeconds, 1920, 1080, 30, "ball") + " ! " + testing::h264Encoder(30);
  const std::string audio = testing::audioTestSource(kSeconds, 48000, 2) + " ! audioconvert ! avenc_aac ! aacparse";
  testing::MediaFixtureSpec spec;
  spec.pipeline = video + " ! mux.  " + audio + " ! mux.  filesrc name=subtitles ! subparse ! mux.  matroskamux name=mux";
  spec.inputFiles["subtitles"] =
      "1\n00:00:01,000 --> 00:00:03,000\nFirst cue\n\n2\n00:00:04,500 --> 00:00:06,500\nSecond cue\n\n";
  return testing::mediaFixture("bench-1080p-16s-subtitles.mkv", spec);
}

struct StartTiming {
  double answerMs = 0;
  double firstFrameMs = 0;
  std::string error;
};

// Starts `path`, waits for the answer and the first frame, receives for `playSeconds` more, stops
// and waits for the end of the stream.
StartTiming playOnce(testing::WebSocketTestClient& client, const std::string& path, const std::string& id,
                     double playSeconds = 0) {
  StartTiming timing;
  MessageEnvelope start;
  start.mutable_start_playback_request()->set_path(path);
  start.mutable_start_playback_request()->set_subtitle_track_index(-1);
  const auto requested = Clock::now();
  client.send(bench::controlRequest(start, id));
  std::string sessionID;
  std::optional<Clock::time_point> firstFrame;
  while (sessionID.empty() || !firstFrame || Clock::now() - *firstFrame < std::chrono::duration<double>(playSeconds)) {
    MessageEnvelope envelope = client.receive(30s);
    if (envelope.has_start_playback_response()) {
      timing.answerMs = millisecondsSince(requested);
      if (!envelope.start_playback_response().error_message().empty()) {
        timing.error = envelope.start_playback_response().error_message();
        return timing;
      }
      sessionID = envelope.start_playback_response().session_id();
    } else if (envelope.has_video_frame_data() && !firstFrame) {
      firstFrame = Clock::now();
      timing.firstFrameMs = millisecondsSince(requested);
    }
  }
  MessageEnvelope stop;
  stop.mutable_stop_playback_request()->set_session_id(sessionID);
  client.send(bench::controlRequest(stop, id + "-stop"));
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    if (client.receive(10s).has_stream_end_of_stream()) break;
  }
  return timing;
}

// The media engine alone: one probe, then a session started with its result; request to first frame.
double engineFirstFrameMs(const fs::path& path, bool textTracks) {
  const auto requested = Clock::now();
  const MediaProbeResult probe = GStreamerMetadataExtractor().probe(path.string());
  TranscodingSessionOptions options;
  options.sessionID = "BENCH-ENGINE";
  options.filePath = path.string();
  options.codecPreference = CODEC_PREFERENCE_H264;
  if (textTracks) options.textSubtitleTrackIndices = {0};
  options.probedFormat = probe.formatFor(0, 0);
  auto session = std::make_shared<GStreamerTranscodingSession>(options);
  TranscodingStreams streams = session->start();
  const bool gotFrame = streams.videoFrames->next(30s).has_value();
  const double ms = millisecondsSince(requested);
  session->stopAndWait();
  return gotFrame ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Arguments arguments(argc, argv, "[starts (10)] [sequential (25)]");
  const int starts = static_cast<int>(arguments.whole(1, 10, 1, 1000, "starts"));
  const int sequential = static_cast<int>(arguments.whole(2, 25, 1, 1000, "sequential"));
  testing::TempHome home;
  const fs::path media = bench::loopbackMediaFolder(home);
  fs::copy_file(film(false), media / "film.mp4");
  fs::copy_file(film(true), media / "film.mkv");

  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 4});
  const std::uint16_t port = bench::startWithMedia(server, media);
  if (port == 0) return 1;
  const auto client = bench::loggedInClient(port, bench::kServerPassword, "bench");
  if (!client) {
    std::fprintf(stderr, "login failed\n");
    return 1;
  }

  std::printf("load average before: %s (%u cores)\n", bench::loadAverage().c_str(), std::thread::hardware_concurrency());
  int failures = 0;
  for (const auto& [label, path, local] : {std::tuple{"MP4 1080p H.264/AAC", "/Media/film.mp4", media / "film.mp4"},
                                           std::tuple{"MKV 1080p H.264/AAC + SRT", "/Media/film.mkv", media / "film.mkv"}}) {
    std::vector<double> answers, frames, engine;
    std::optional<StartTiming> firstAfterLaunch;
    for (int i = 0; i < starts; ++i) {
      const StartTiming timing = playOnce(*client, path, "start-" + std::to_string(i));
      if (!timing.error.empty()) {
        std::printf("%s: start %d FAILED: %s\n", label, i + 1, timing.error.c_str());
        ++failures;
        continue;
      }
      if (!firstAfterLaunch) firstAfterLaunch = timing;
      answers.push_back(timing.answerMs);
      frames.push_back(timing.firstFrameMs);
    }
    for (int i = 0; i < starts; ++i) engine.push_back(engineFirstFrameMs(local, std::string(label).find("SRT") != std::string::npos));
    std::printf("%s, %d starts through the server over TLS: start answer median %.0f ms, first frame median %.0f ms "
                "(first of the run: answer %.0f ms, frame %.0f ms); engine alone, request to first frame: median "
                "%.0f ms\n",
                label, starts, median(answers), median(frames), firstAfterLaunch ? firstAfterLaunch->answerMs : 0.0,
                firstAfterLaunch ? firstAfterLaunch->firstFrameMs : 0.0, median(engine));
  }

  // Memory across sessions played one after the other.
  // Measured once the latency runs' sessions have all stopped and released their pipelines.
  const std::shared_ptr<TranscodingSessionManager> registry = server.transcodingSessionManager();
  for (int i = 0; i < 200 && registry->sessionCount() > 0; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);
  const long before = residentKiB();
  for (int i = 0; i < sequential; ++i) {
    const StartTiming timing = playOnce(*client, "/Media/film.mp4", "seq-" + std::to_string(i), 2.0);
    if (!timing.error.empty()) {
      std::printf("sequential session %d FAILED: %s\n", i + 1, timing.error.c_str());
      ++failures;
    }
  }
  for (int i = 0; i < 200 && registry->sessionCount() > 0; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);
  const long after = residentKiB();
  std::printf("resident memory around %d sequential sessions: %.0f MiB before, %.0f MiB after (%+.0f MiB)\n",
              sequential, before / 1024.0, after / 1024.0, (after - before) / 1024.0);
  std::printf("load average after: %s\n", bench::loadAverage().c_str());
  server.stop();
  return failures == 0 ? 0 : 1;
}
