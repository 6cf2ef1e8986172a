// The real server binary's allocator, read from outside: its malloc arenas (counted from its
// mappings) stay within their bound at idle, while eight sessions play at once and after they end,
// and the memory those sessions took goes back.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "WebSocketTestClient.h"
#include "config/LocationsManager.h"
#include "config/ServerConfiguration.h"
#include "config/SettingsManager.h"
#include "platform/AllocatorArenas.h"
#include "platform/UserDefaults.h"
#include "support/FreePort.h"
#include "support/MediaFixtures.h"
#include "support/ProcessMemory.h"
#include "support/ServerProcess.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kPassword[] = "arena password";

// One client's sessions of the film, all started at once; returns once each has had `frames` video
// frames, with the sessions still running. Failures are recorded in `failures`.
class Player {
 public:
  Player(std::uint16_t port, int index, int sessions) : client_(port), sessions_(static_cast<std::size_t>(sessions)) {
    MessageEnvelope login;
    login.mutable_login_request()->set_password(kPassword);
    login.mutable_login_request()->set_device_name(fmt::format("Player {}", index));
    login.mutable_login_request()->set_device_identifier(fmt::format("PLAYER-{}", index));
    const LoginResponse answer = client_.request(login).login_response();
    if (!answer.success()) throw std::runtime_error("login refused: " + answer.error_message());
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
      MessageEnvelope start;
      start.set_request_id(fmt::format("start-{}", i));
      start.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
      start.mutable_start_playback_request()->set_path("/Media/film.mp4");
      start.mutable_start_playback_request()->set_subtitle_track_index(-1);
      client_.send(start);
    }
  }

  void receiveFrames(int frames) {
    const auto enough = [&] {
      return std::all_of(sessions_.begin(), sessions_.end(), [&](const Session& s) { return s.frames >= frames; });
    };
    while (!enough()) {
      const MessageEnvelope envelope = client_.receive(60s);
      if (envelope.has_start_playback_response()) {
        const StartPlaybackResponse& answer = envelope.start_playback_response();
        if (!answer.error_message().empty()) throw std::runtime_error("start refused: " + answer.error_message());
        const std::string& id = envelope.correlation_id();
        sessions_.at(std::stoul(id.substr(id.find('-') + 1))).id = answer.session_id();
      } else if (envelope.has_video_frame_data()) {
        for (Session& session : sessions_) {
          if (session.id == envelope.correlation_id()) ++session.frames;
        }
      } else if (envelope.has_stream_end_of_stream()) {
        throw std::runtime_error("a session ended early: " + envelope.stream_end_of_stream().end_message());
      }
    }
  }

  void stop() {
    for (const Session& session : sessions_) {
      MessageEnvelope stop;
      stop.mutable_stop_playback_request()->set_session_id(session.id);
      EXPECT_EQ(client_.request(stop).stop_playback_response().error_message(), "");
    }
  }

 private:
  struct Session {
    std::string id;
    int frames = 0;
  };
  testing::WebSocketTestClient client_;
  std::vector<Session> sessions_;
};

testing::AllocatorArenas arenasOf(pid_t pid) {
  const std::optional<testing::AllocatorArenas> arenas = testing::allocatorArenas(pid);
  EXPECT_TRUE(arenas) << "the server's mappings cannot be read";
  return arenas.value_or(testing::AllocatorArenas{});
}

TEST(ServerMemoryTest, TheServersAllocatorArenasStayBoundedThroughConcurrentSessionsAndTheirMemoryGoesBack) {
  testing::TempHome home;
  const fs::path media = home.root() / "Media";
  fs::create_directories(media);
  // Long enough that no session reaches its end while the others start.
  fs::copy_file(testing::mediaFixture("arena-film-640x360-60s.mp4",
                                      testing::videoTestSource(60, 640, 360, 24, "ball") + " ! " +
                                          testing::h264Encoder(48) + " ! mux.  " + testing::audioTestSource(60) +
                                          " ! audioconvert ! avenc_aac ! aacparse ! mux.  mp4mux name=mux"),
                media / "film.mp4");
  const std::uint16_t port = testing::freePort();
  home.defaults()->set(ServerConfiguration::kPortKey, port);
  home.defaults()->set(ServerConfiguration::kHLSEnabledKey, false);
  home.defaults()->set("hasShownTutorial", true);
  SettingsManager(home.defaults()).setPassword(kPassword);
  LocationsManager(home.defaults()).addLocation(media.string());

  testing::ServerProcess server(MARQUELLE_SERVER_BINARY, home.root() / "server.out", {"QT_QPA_PLATFORM=offscreen"});
  ASSERT_TRUE(server.waitUntilListening(port, 120s)) << server.output();
  // Idle: the threads of the window, the listeners and the media engine have all allocated.
  const testing::AllocatorArenas idle = arenasOf(server.pid());
  EXPECT_LE(idle.arenas, kAllocatorArenaLimit);
  const long idleHeapsKiB = idle.heapsResidentKiB;

  // Eight sessions at once (four per client, each client's own limit), every one with its pull
  // and push threads and its codecs' threads allocating pictures.
  {
    Player first(port, 1, 4);
    Player second(port, 2, 4);
    std::thread other([&] { first.receiveFrames(48); });
    second.receiveFrames(48);
    other.join();
    const testing::AllocatorArenas playing = arenasOf(server.pid());
    EXPECT_LE(playing.arenas, kAllocatorArenaLimit);
    first.stop();
    second.stop();
  }

  // Ended sessions give their memory back once the server has been without sessions a few seconds:
  // within a few MiB of idle in the arenas' heaps (the bound of the arenas is what makes this hold;
  // each arena keeps its own free top).
  testing::AllocatorArenas after;
  for (int i = 0; i < 200; ++i) {
    after = arenasOf(server.pid());
    if (after.heapsResidentKiB <= idleHeapsKiB + 16 * 1024) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(after.arenas, kAllocatorArenaLimit);
  EXPECT_LE(after.heapsResidentKiB, idleHeapsKiB + 16 * 1024)
      << "the arenas' heaps hold " << after.heapsResidentKiB << " KiB resident, " << idleHeapsKiB << " KiB at idle";

  server.terminate();
  ASSERT_TRUE(server.waitForExit(30s)) << server.output();
}

}  // namespace
}  // namespace marquelle
