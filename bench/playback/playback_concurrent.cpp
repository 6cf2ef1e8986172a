// Four clients play a 1080p30 H.264/AAC file at once through the composed server over TLS. For
// each session: media seconds delivered per wall second after its first frame (1.00 = real time);
// for the process (server and the four receiving clients): CPU in cores and resident memory.
//
// Run: build/bench/playback/bench_playback_concurrent [seconds=12] [sessions=4]
// (The media engine sends a start-up burst of a few seconds of media first, so video seconds
// minus wall seconds shows its size; beyond it a session that keeps up runs at 1.00x.)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WebSocketTestClient.h"
#include "config/LocationsManager.h"
#include "config/SettingsManager.h"
#include "composition/ServerComposition.h"
#include "support/MediaFixtures.h"
#include "support/TempHome.h"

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

struct SessionResult {
  double videoSeconds = 0;
  double audioSeconds = 0;
  double wallSeconds = 0;
  double startupSeconds = 0;
  std::uint64_t frames = 0;
  std::string error;
};

SessionResult play(std::uint16_t port, int index, double seconds) {
  SessionResult result;
  try {
    testing::WebSocketTestClient client(port);
    MessageEnvelope login;
    login.mutable_login_request()->set_password("bench password");
    login.mutable_login_request()->set_device_name("bench-" + std::to_string(index));
    login.mutable_login_request()->set_device_identifier("bench-" + std::to_string(index));
    if (!client.request(login).login_response().success()) throw std::runtime_error("login failed");
    MessageEnvelope start;
    start.set_request_id("start");
    start.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
    start.mutable_start_playback_request()->set_path("/Media/film.mp4");
    start.mutable_start_playback_request()->set_subtitle_track_index(-1);
    const auto requested = Clock::now();
    client.send(start);
    std::optional<Clock::time_point> first;
    double firstPts = 0, lastPts = 0, lastAudio = 0;
    std::string sessionID;
    while (!first || Clock::now() - *first < std::chrono::duration<double>(seconds)) {
      MessageEnvelope envelope = client.receive(30s);
      if (envelope.has_start_playback_response()) {
        if (!envelope.start_playback_response().error_message().empty()) {
          throw std::runtime_error(envelope.start_playback_response().error_message());
        }
        sessionID = envelope.start_playback_response().session_id();
      } else if (envelope.has_video_frame_data()) {
        if (!first) {
          first = Clock::now();
          firstPts = envelope.video_frame_data().presentation_timestamp();
          result.startupSeconds = std::chrono::duration<double>(*first - requested).count();
        }
        lastPts = envelope.video_frame_data().presentation_timestamp();
        ++result.frames;
      } else if (envelope.has_audio_sample_data()) {
        lastAudio = envelope.audio_sample_data().presentation_timestamp();
      } else if (envelope.has_stream_end_of_stream()) {
        break;
      }
    }
    result.wallSeconds = std::chrono::duration<double>(Clock::now() - *first).count();
    result.videoSeconds = lastPts - firstPts;
    result.audioSeconds = lastAudio;
    MessageEnvelope stop;
    stop.mutable_stop_playback_request()->set_session_id(sessionID);
    client.request(stop);
  } catch (const std::exception& error) {
    result.error = error.what();
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 12.0;
  const int sessions = argc > 2 ? std::stoi(argv[2]) : 4;
  setenv("MARQUELLE_LOOPBACK_ONLY", "1", 1);
  testing::TempHome home;
  const fs::path media = home.root() / "Media";
  fs::create_directories(media);
  const double fileSeconds = seconds + 10;
  fs::copy_file(testing::mediaFixture("bench-1080p-" + std::to_string(static_cast<int>(fileSeconds)) + ".mp4",
                                      testing::videoTestSource(fileSeconds, 1920, 1080, 30, "ball") + " ! " +
                                          testing::h264Encoder(30) + " ! mux.  " +
                                          testing::audioTestSource(fileSeconds, 48000, 2) +
                                          " ! audioconvert ! avenc_aac ! aacparse ! mux.  mp4mux name=mux"),
                media / "film.mp4");

  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 4});
  server.settingsManager()->setPassword("bench password");
  server.locationsManager()->addLocation(media.string());
  server.start();
  std::uint16_t port = 0;
  for (int i = 0; i < 200 && port == 0; ++i) {
    if (auto bound = server.webSocketPort()) port = *bound;
    std::this_thread::sleep_for(50ms);
  }
  if (port == 0) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }

  const double cpuBefore = cpuSeconds();
  const auto wallBefore = Clock::now();
  std::vector<SessionResult> results(sessions);
  std::vector<std::thread> players;
  for (int i = 0; i < sessions; ++i) players.emplace_back([&, i] { results[i] = play(port, i, seconds); });
  for (std::thread& player : players) player.join();
  const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
  const double cpu = cpuSeconds() - cpuBefore;

  std::printf("%d concurrent 1080p30 H.264/AAC sessions, %.0f s each after the first frame\n", sessions, seconds);
  int failures = 0;
  for (int i = 0; i < sessions; ++i) {
    const SessionResult& r = results[i];
    if (!r.error.empty()) {
      std::printf("session %d: FAILED: %s\n", i + 1, r.error.c_str());
      ++failures;
      continue;
    }
    std::printf("session %d: first frame after %.2f s; %llu frames; video %.2f s + audio to %.2f s in %.2f s wall "
                "= %.2fx real time\n",
                i + 1, r.startupSeconds, static_cast<unsigned long long>(r.frames), r.videoSeconds, r.audioSeconds,
                r.wallSeconds, r.videoSeconds / r.wallSeconds);
  }
  std::printf("process CPU: %.2f cores over %.1f s (server and the receiving clients)\n", cpu / wall, wall);
  std::printf("resident memory: %.0f MiB now, %.0f MiB peak\n", statusKiB("VmRSS") / 1024.0,
              statusKiB("VmHWM") / 1024.0);
  server.stop();
  return failures == 0 ? 0 : 1;
}
