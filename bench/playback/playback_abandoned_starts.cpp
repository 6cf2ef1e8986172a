// Starts whose clients leave at random instants, as apps closed at the wrong moment: the composed
// server with its HLS listener, clients that each log in over TLS, start a session (HLS of a film,
// HLS of a song, a pushed film, in turn) and cut their connection after a random wait between 0
// and `leaveMs` (the start's answer may or may not have come). 4 clients at a time, `starts` in all.
//
// Reported before (after a warm-up of one played start of each kind) and after (once the registry
// holds no session): the process's descriptors (once unchanged for half a second), threads and
// resident memory (after malloc_trim), the sessions registered and the folders in the HLS output
// folder; then whether the next 16 starts (4 clients of 4 sessions, the server's whole allowance)
// are all accepted. The machine's load is printed at the start and the end. Traffic stays on
// 127.0.0.1.
//
//   build/bench/playback/bench_playback_abandoned_starts [starts (300)] [leaveMs (6000)] [seed (1)]
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchArguments.h"
#include "MachineLoad.h"
#include "TestPatternFilm.h"
#include "HLSSessionCycle.h"
#include "ServerStart.h"
#include "WebSocketTestClient.h"
#include "composition/ServerComposition.h"
#include "config/LocationsManager.h"
#include "config/ServerConfiguration.h"
#include "config/SettingsManager.h"
#include "media/GStreamerInitializer.h"
#include "media/TranscodingSessionManager.h"
#include "platform/HLSOutputRoot.h"
#include "platform/UserDefaults.h"
#include "support/FreePort.h"
#include "support/MediaFixtures.h"
#include "support/TempHome.h"

using namespace marquelle;
using Clock = std::chrono::steady_clock;
using testing::HLSSessionCycle;
namespace fs = std::filesystem;

namespace {

constexpr int kClientsAtOnce = 4;
constexpr const char* kPassword = "bench password";

int entries(const char* folder) {
  int count = 0;
  if (DIR* listing = ::opendir(folder)) {
    while (const dirent* entry = ::readdir(listing)) count += entry->d_name[0] != '.';
    ::closedir(listing);
  }
  return count;
}

struct Figures {
  int descriptors = 0;
  int threads = 0;
  double residentMiB = 0;
  std::size_t sessions = 0;
  int hlsFolders = 0;
};

Figures measure(const ServerComposition& server) {
  Figures figures;
  figures.descriptors = HLSSessionCycle::steadyDescriptors();
  figures.threads = entries("/proc/self/task");
  figures.residentMiB = HLSSessionCycle::residentMiB();
  figures.sessions = server.transcodingSessionManager()->sessionCount();
  figures.hlsFolders = entries(HLSOutputRoot::location().c_str());
  return figures;
}

void print(const char* label, const Figures& figures) {
  std::printf("%-28s descriptors %4d  threads %4d  resident %8.1f MiB  sessions %2zu  HLS folders %2d\n", label,
              figures.descriptors, figures.threads, figures.residentMiB, figures.sessions, figures.hlsFolders);
}

MessageEnvelope loginRequest(const std::string& device) {
  MessageEnvelope envelope;
  envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  envelope.mutable_login_request()->set_password(kPassword);
  envelope.mutable_login_request()->set_device_name(device);
  envelope.mutable_login_request()->set_device_identifier(device);
  return envelope;
}

struct Kind {
  const char* path;
  bool hls;
};
constexpr Kind kKinds[] = {{"/Media/film.mp4", true}, {"/Media/song.flac", true}, {"/Media/film.mp4", false}};

MessageEnvelope startRequest(const Kind& kind) {
  MessageEnvelope envelope;
  envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  envelope.set_request_id("start");
  envelope.mutable_start_playback_request()->set_path(kind.path);
  envelope.mutable_start_playback_request()->set_prefer_hls(kind.hls);
  envelope.mutable_start_playback_request()->set_subtitle_track_index(-1);
  envelope.mutable_start_playback_request()->set_output_width(640);
  envelope.mutable_start_playback_request()->set_output_height(360);
  return envelope;
}

// Waits for the answer to the start (pushed stream messages before it are skipped).
StartPlaybackResponse awaitStart(testing::WebSocketTestClient& client) {
  for (;;) {
    const MessageEnvelope envelope = client.receive();
    if (envelope.has_start_playback_response()) return envelope.start_playback_response();
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("MARQUELLE_LOOPBACK_ONLY", "1", 1);
  const bench::Arguments arguments(argc, argv, "[starts (300)] [leaveMs (6000)] [seed (1)]");
  const int starts = static_cast<int>(arguments.whole(1, 300, 1, 100000, "starts"));
  const int leaveMs = static_cast<int>(arguments.whole(2, 6000, 0, 600000, "leaveMs"));
  const unsigned seed = static_cast<unsigned>(arguments.whole(3, 1, 0, 1L << 30, "seed"));
  std::printf("load %s at the start\n", bench::loadAverage().c_str());

  testing::TempHome home;
  const fs::path media = home.root() / "Media";
  fs::create_directories(media);
  fs::copy_file(bench::testPatternFilm("bench-abandoned-640x360-10s.mp4", 10.0, 640, 360, 30, 30), media / "film.mp4");
  fs::copy_file(testing::taggedFlac(), media / "song.flac");
  home.defaults()->set(ServerConfiguration::kHLSEnabledKey, true);
  home.defaults()->set(ServerConfiguration::kHLSPortKey, testing::freePort());
  GStreamerInitializer::shared().initialize();
  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 4});
  server.settingsManager()->setPassword(kPassword);
  server.locationsManager()->addLocation(media.string());
  server.start();
  const std::uint16_t port = testing::waitForWebSocketPort(server);

  // Warm-up: each kind played to its answer once and stopped.
  {
    testing::WebSocketTestClient client(port);
    if (!client.request(loginRequest("warm-up")).login_response().success()) {
      std::fprintf(stderr, "the warm-up login failed\n");
      return 1;
    }
    for (const Kind& kind : kKinds) {
      client.send(startRequest(kind));
      const StartPlaybackResponse answer = awaitStart(client);
      if (!answer.error_message().empty()) {
        std::fprintf(stderr, "the warm-up start of %s failed: %s\n", kind.path, answer.error_message().c_str());
        return 1;
      }
      MessageEnvelope stop;
      stop.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
      stop.mutable_stop_playback_request()->set_session_id(answer.session_id());
      client.send(stop);
    }
  }
  HLSSessionCycle::awaitNoSessions(server);
  const Figures before = measure(server);
  print("before", before);

  // The abandoned starts.
  std::atomic<int> next{0};
  std::atomic<int> answeredBeforeLeaving{0};
  std::atomic<int> failures{0};
  std::mutex randomMutex;
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> leaveAfter(0, leaveMs);
  const Clock::time_point began = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClientsAtOnce; ++c) {
    clients.emplace_back([&, c] {
      for (int i = next++; i < starts; i = next++) {
        int wait = 0;
        {
          std::lock_guard lock(randomMutex);
          wait = leaveAfter(random);
        }
        try {
          testing::WebSocketTestClient client(port);
          if (!client.request(loginRequest("leaver-" + std::to_string(c))).login_response().success()) {
            failures += 1;
            continue;
          }
          client.send(startRequest(kKinds[static_cast<std::size_t>(i) % std::size(kKinds)]));
          // Whatever arrives meanwhile is read, until the instant the client leaves.
          const Clock::time_point leaveAt = Clock::now() + std::chrono::milliseconds(wait);
          for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(leaveAt - Clock::now());
            if (left.count() <= 0) break;
            try {
              if (client.receive(left).has_start_playback_response()) answeredBeforeLeaving += 1;
            } catch (const std::exception&) {
              break;  // nothing more before the instant (or the server closed first)
            }
          }
          client.hangUp();
        } catch (const std::exception&) {
          failures += 1;
        }
      }
    });
  }
  for (std::thread& thread : clients) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const bool drained = HLSSessionCycle::awaitNoSessions(server);
  const Figures after = measure(server);
  print("after the abandoned starts", after);
  std::printf("%d starts abandoned within 0-%d ms (seed %u) in %.1f s; %d answered before their client left, "
              "%d clients failed before starting; registry empty: %s\n",
              starts, leaveMs, seed, seconds, answeredBeforeLeaving.load(), failures.load(), drained ? "yes" : "no");

  // The server's whole allowance is there again.
  std::vector<std::unique_ptr<testing::WebSocketTestClient>> players;
  int accepted = 0;
  std::string refusal;
  for (int c = 0; c < 4; ++c) {
    players.push_back(std::make_unique<testing::WebSocketTestClient>(port));
    if (!players.back()->request(loginRequest("player-" + std::to_string(c))).login_response().success()) continue;
    for (int s = 0; s < 4; ++s) {
      players.back()->send(startRequest(kKinds[0]));
      const StartPlaybackResponse answer = awaitStart(*players.back());
      if (answer.error_message().empty()) {
        accepted += 1;
      } else if (refusal.empty()) {
        refusal = answer.error_message();
      }
    }
  }
  std::printf("next 16 starts: %d accepted%s%s\n", accepted, refusal.empty() ? "" : "; first refusal: ",
              refusal.c_str());
  players.clear();
  HLSSessionCycle::awaitNoSessions(server);
  std::printf("load %s at the end\n", bench::loadAverage().c_str());
  server.stop();
  return accepted == 16 && drained ? 0 : 1;
}
