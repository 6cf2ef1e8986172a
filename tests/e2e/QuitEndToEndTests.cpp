#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "ServerStart.h"
#include "WebSocketTestClient.h"
#include "composition/ServerComposition.h"
#include "config/LocationsManager.h"
#include "config/ServerConfiguration.h"
#include "config/SettingsManager.h"
#include "media/GStreamerAudioSession.h"
#include "media/GStreamerBlurayTranscodingSession.h"
#include "media/GStreamerHLSSession.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/TranscodingSessionManager.h"
#include "platform/UserDefaults.h"
#include "support/BlurayFixtures.h"
#include "support/FreePort.h"
#include "support/MediaFixtures.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::WebSocketTestClient;

MessageEnvelope withId(MessageEnvelope envelope, const std::string& id) {
  envelope.set_request_id(id);
  envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  return envelope;
}

MessageEnvelope startRequest(const std::string& path, bool preferHLS = false) {
  MessageEnvelope envelope;
  envelope.mutable_start_playback_request()->set_path(path);
  envelope.mutable_start_playback_request()->set_subtitle_track_index(-1);
  envelope.mutable_start_playback_request()->set_prefer_hls(preferHLS);
  return envelope;
}

// A quit gives the whole stop one second: every kind of playback session stops and releases its
// pipeline within it, also while a start is still under way and while the blocking pool runs a
// long job; what cannot end by then is not waited for.
constexpr auto kQuitBound = std::chrono::milliseconds(1000);

// What this machine, as loaded as it is now, takes to end a server's threads: the quit of a server
// that has finished starting and has nothing to wait for (no client, no session, no job), measured
// in the same test just before the quit it is the reference for.
Clock::duration settledQuitCost() {
  testing::TempHome home;
  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 2});
  server.settingsManager()->setPassword("open sesame");
  server.start();
  testing::waitForWebSocketPort(server);
  const auto quitStarted = Clock::now();
  server.stop(kQuitBound);
  const Clock::duration took = Clock::now() - quitStarted;
  std::printf("the reference quit of a settled server took %.3f s\n", std::chrono::duration<double>(took).count());
  return took;
}

// The most a quit may take: the bound, then the ending of the threads as the reference found it,
// thrice over and at least a second, for a loaded machine is not steady. A quit that waited for what
// it must not (a job that does not end, a key still being made) takes longer.
Clock::duration quitAllowance(Clock::duration settled) {
  return kQuitBound + std::max<Clock::duration>(std::chrono::seconds(1), 3 * settled);
}

std::string seconds(Clock::duration duration) {
  return std::to_string(std::chrono::duration<double>(duration).count()) + " s";
}

TEST(QuitEndToEndTest, EveryKindOfSessionStopsWithinTheQuitBound) {
  const Clock::duration allowance = quitAllowance(settledQuitCost());
  testing::TempHome home;
  const fs::path media = home.root() / "Media";
  fs::create_directories(media);
  fs::copy_file(testing::h264AacMp4Long(), media / "film.mp4");
  fs::copy_file(testing::mediaFixture("quit-song-20s.flac",
                                      testing::audioTestSource(20.0, 44100, 2) + " ! audioconvert ! flacenc"),
                media / "song.flac");
  fs::copy_file(testing::mediaFixture("quit-1080p-20s.mp4",
                                      testing::videoTestSource(20, 1920, 1080, 30, "ball") + " ! " +
                                          testing::h264Encoder(30) + " ! mux.  " + testing::audioTestSource(20) +
                                          " ! audioconvert ! avenc_aac ! aacparse ! mux.  mp4mux name=mux"),
                media / "large.mp4");
  fs::copy(testing::blurayDiscFixture(), media / "Disc", fs::copy_options::recursive);
  // The HLS session needs its listener: a start that prefers HLS is refused while none runs.
  home.defaults()->set(ServerConfiguration::kHLSEnabledKey, true);
  home.defaults()->set(ServerConfiguration::kHLSPortKey, testing::freePort());

  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 2});
  server.settingsManager()->setPassword("open sesame");
  server.locationsManager()->addLocation(media.string());
  server.start();
  const std::uint16_t port = testing::waitForWebSocketPort(server);
  const std::shared_ptr<TranscodingSessionManager> registry = server.transcodingSessionManager();

  // One client per kind (a client may run four sessions), each waiting for its first media.
  struct Play {
    std::string path;
    bool preferHLS;
  };
  std::vector<std::unique_ptr<WebSocketTestClient>> clients;
  const std::vector<Play> plays = {
      {"/Media/film.mp4", false}, {"/Media/song.flac", false}, {"/Media/film.mp4", true}, {"/Media/Disc#bdmv", false}};
  for (std::size_t i = 0; i < plays.size(); ++i) {
    SCOPED_TRACE(plays[i].path);
    auto client = std::make_unique<WebSocketTestClient>(port);
    MessageEnvelope login;
    login.mutable_login_request()->set_password("open sesame");
    login.mutable_login_request()->set_device_name("quit-" + std::to_string(i));
    login.mutable_login_request()->set_device_identifier("quit-" + std::to_string(i));
    ASSERT_TRUE(client->request(login).login_response().success());
    client->send(withId(startRequest(plays[i].path, plays[i].preferHLS), "start"));
    bool answered = false;
    bool flowing = plays[i].preferHLS;  // HLS answers once its first playlist exists
    for (auto until = Clock::now() + testing::kHangCap; (!answered || !flowing) && Clock::now() < until;) {
      const MessageEnvelope envelope = client->receive();
      if (envelope.has_start_playback_response()) {
        ASSERT_EQ(envelope.start_playback_response().error_message(), "");
        answered = true;
      }
      if (envelope.has_audio_sample_data() || envelope.has_video_frame_data()) flowing = true;
    }
    ASSERT_TRUE(answered && flowing);
    clients.push_back(std::move(client));
  }
  const auto running = registry->sessions();
  ASSERT_EQ(running.size(), 4u);

  // A long job on the blocking pool (it runs until the quit has been measured: a stop that waited
  // for it would not end), and one more start still under way (registered, not yet answered:
  // probing, prerolling or waiting for its first playlist).
  std::promise<void> jobStarted;
  std::promise<void> jobMayEnd;
  boost::asio::post(server.blockingExecutor(), [&jobStarted, mayEnd = jobMayEnd.get_future()] {
    jobStarted.set_value();
    mayEnd.wait_for(testing::kHangCap);
  });
  jobStarted.get_future().wait();
  clients[0]->send(withId(startRequest("/Media/large.mp4", true), "starting"));
  for (auto until = Clock::now() + testing::kHangCap; registry->sessions().size() < 5 && Clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(registry->sessions().size(), 5u);
  std::shared_ptr<GStreamerHLSSession> starting;
  for (const auto& info : registry->sessionsOf<GStreamerHLSSession>()) {
    if (info.session->filePath().ends_with("large.mp4")) starting = info.session;
  }
  ASSERT_TRUE(starting);
  ASSERT_NE(starting->state().kind, GStreamerHLSState::Case::stopped);

  const auto quitStarted = Clock::now();
  server.stop(kQuitBound);
  const auto took = Clock::now() - quitStarted;
  jobMayEnd.set_value();
  EXPECT_LT(took, allowance) << seconds(took) << " against " << seconds(allowance);
  std::printf("quit took %.3f s (allowed %.3f s)\n", std::chrono::duration<double>(took).count(),
              std::chrono::duration<double>(allowance).count());

  // Every kind stopped and released what it held, the one that was starting included.
  for (const auto& info : running) {
    SCOPED_TRACE(info.session->sessionID());
    if (auto video = std::dynamic_pointer_cast<GStreamerTranscodingSession>(info.session)) {
      EXPECT_EQ(video->state(), GStreamerTranscodingState::stopped());
    } else if (auto audio = std::dynamic_pointer_cast<GStreamerAudioSession>(info.session)) {
      EXPECT_EQ(audio->state().value, GStreamerAudioState::Case::stopped);
    } else if (auto hls = std::dynamic_pointer_cast<GStreamerHLSSession>(info.session)) {
      EXPECT_EQ(hls->state().kind, GStreamerHLSState::Case::stopped);
      EXPECT_FALSE(fs::exists(hls->outputFolder()));
    } else if (auto disc = std::dynamic_pointer_cast<GStreamerBlurayTranscodingSession>(info.session)) {
      EXPECT_EQ(disc->wrappedSession()->state(), GStreamerTranscodingState::stopped());
    } else {
      ADD_FAILURE() << "a session of an unknown kind";
    }
  }
  EXPECT_EQ(starting->state().kind, GStreamerHLSState::Case::stopped);
  EXPECT_FALSE(fs::exists(starting->outputFolder()));
  EXPECT_EQ(registry->sessionCount(), 0u);
  EXPECT_THROW(registry->checkCanStart("anyone"), PlaybackSessionLimitError);
}

// A quit right after a first launch (a fresh home: the server's key is still being made, the
// listeners are still starting) keeps the same bound.
TEST(QuitEndToEndTest, AQuitDuringTheFirstStartUpKeepsTheBound) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const Clock::duration allowance = quitAllowance(settledQuitCost());
    testing::TempHome home;
    ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 2});
    server.settingsManager()->setPassword("open sesame");
    server.start();
    const auto quitStarted = Clock::now();
    server.stop(kQuitBound);
    const auto took = Clock::now() - quitStarted;
    EXPECT_LT(took, allowance) << seconds(took) << " against " << seconds(allowance);
    std::printf("quit during the first start-up took %.3f s (allowed %.3f s)\n",
                std::chrono::duration<double>(took).count(), std::chrono::duration<double>(allowance).count());
  }
}

}  // namespace
}  // namespace marquelle
