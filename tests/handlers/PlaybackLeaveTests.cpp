// Clients that leave in the middle of a start: whatever the step, the start's session is stopped
// and removed with everything it holds (its place, its HLS folder, its pipeline's threads and
// descriptors).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "HandlerHarness.h"
#include "media/GStreamerInitializer.h"
#include "media/TranscodingSessionManager.h"
#include "photos/PhotosManager.h"
#include "platform/HLSOutputRoot.h"
#include "support/BlurayFixtures.h"
#include "support/HangCap.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"
#include "support/PhotoFolderFixture.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where the client leaves.
enum class Step {
  beforeRegistration,  // gone before its start is looked at
  afterRegistration,   // gone once its session is registered, while the session starts
  beforeAnswer,        // gone as the answer is sent: the answer cannot be delivered
  afterFirstSegment,   // gone once the answer and the first of the stream (or segment) are out
};

std::string_view stepName(Step step) {
  switch (step) {
    case Step::beforeRegistration: return "before registration";
    case Step::afterRegistration: return "after registration";
    case Step::beforeAnswer: return "before the answer";
    case Step::afterFirstSegment: return "after the first segment";
  }
  return "";
}

// A client that can leave: leaving drops it from the transport (it is no longer held, sends to it
// fail) and then runs the disconnect clean-up, in the order the servers do both.
class LeavingTransport : public testing::RecordingTransport {
 public:
  class Sink : public ClientStreamSink {
   public:
    explicit Sink(LeavingTransport& owner) : owner_(owner) {}
    boost::asio::awaitable<void> sendStreamData(std::string) override {
      if (!owner_.connected.load()) throw std::runtime_error("Client not found on transport");
      if (owner_.leavesAfterFirstItem.load()) owner_.leave();
      co_return;
    }

   private:
    LeavingTransport& owner_;
  };

  boost::asio::awaitable<void> sendToClient(MessageEnvelope envelope, std::string clientID) override {
    if (envelope.has_start_playback_response()) {
      answersTried += 1;
      if (leavesAtAnswer.load()) leave();
    }
    if (!connected.load()) throw std::runtime_error("Client not found on transport");
    co_await RecordingTransport::sendToClient(std::move(envelope), std::move(clientID));
  }
  std::shared_ptr<ClientStreamSink> streamSink(const std::string&) const override {
    return connected.load() ? sink : nullptr;
  }

  void leave() {
    if (connected.exchange(false) && onLeave) onLeave();
  }

  std::function<void()> onLeave;
  std::atomic<bool> leavesAtAnswer{false};
  std::atomic<bool> leavesAfterFirstItem{false};
  std::atomic<int> answersTried{0};
  std::shared_ptr<Sink> sink = std::make_shared<Sink>(*this);
};

std::size_t entriesIn(const fs::path& folder) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++count;
  return count;
}

std::size_t threadCount() { return entriesIn("/proc/self/task"); }
std::size_t descriptorCount() { return entriesIn("/proc/self/fd"); }

class PlaybackLeaveTest : public ::testing::Test {
 protected:
  PlaybackLeaveTest()
      : harness(true, [this](ServerMessageHandlers::Dependencies& dependencies) {
          GStreamerInitializer::shared().initialize();
          // Idle pool threads of the media library end at once, so a thread left behind shows.
          g_thread_pool_set_max_unused_threads(0);
          photoFolder = testing::makePhotoFolder(harness.home.root() / "Pictures");
          photos = std::make_shared<PhotosManager>(
              nullptr, PhotosManager::Options{.photoFolder = photoFolder.root,
                                              .exportFolder = harness.home.root() / "photo-exports"});
          photos->setEnabled(true);
          dependencies.photosManager = photos;
          dependencies.transcodingSessionManager = registry;
          dependencies.listenerPorts = [] {
            ListenerPorts ports;
            ports.hls = 18083;
            return ports;
          };
        }) {
    harness.transport = transport;
    harness.logIn();
    const fs::path media = harness.makeTree("Media", {});
    fs::copy_file(testing::h264AacMp4(), media / "clip.mp4");
    fs::copy_file(testing::taggedFlac(), media / "song.flac");
    harness.locations->addLocation(media.string());
    const fs::path discs = harness.makeTree("Discs", {});
    fs::copy(testing::blurayDiscFixture(), discs / "Film", fs::copy_options::recursive);
    harness.locations->addLocation(discs.string());
    transport->onLeave = [this] { registry->stopSessionsForClient("client-1"); };
  }
  ~PlaybackLeaveTest() override { registry->stopSessionsForClient("client-1"); }

  struct Kind {
    std::string name;
    std::string path;  // "photo video" is looked up in the photo folder
    bool preferHLS;
  };
  std::vector<Kind> kinds() {
    std::string photoVideo;
    auto root = harness.dispatch(testing::HandlerHarness::listRequest("__photos__"));
    for (const auto& entry : root->list_directory_response().entries()) {
      if (entry.name() != "All Photos") continue;
      auto all = harness.dispatch(testing::HandlerHarness::listRequest(entry.path()));
      for (const auto& asset : all->list_directory_response().entries()) {
        if (asset.name() == "clip.mp4") photoVideo = asset.path();
      }
    }
    EXPECT_FALSE(photoVideo.empty()) << "no photo video";
    return {
        {"pushed video", "/Media/clip.mp4", false}, {"HLS video", "/Media/clip.mp4", true},
        {"audio only", "/Media/song.flac", false},  {"HLS audio", "/Media/song.flac", true},
        {"disc", "/Discs/Film#bdmv", false},        {"photo video", photoVideo, false},
    };
  }

  // Sends a start; returns at once.
  void sendStart(const Kind& kind) {
    MessageEnvelope envelope;
    envelope.set_request_id("start-" + std::to_string(++requests));
    StartPlaybackRequest* request = envelope.mutable_start_playback_request();
    request->set_path(kind.path);
    request->set_prefer_hls(kind.preferHLS);
    request->set_subtitle_track_index(-1);
    request->set_output_width(160);
    request->set_output_height(90);
    EXPECT_FALSE(harness.dispatch(envelope).has_value());
  }

  // A start played to its answer and stopped: what every kind loads once (plug-ins, the disc
  // library, the clock's thread) is loaded before anything is counted.
  void warmUp(const Kind& kind) {
    const int answered = transport->answersTried.load();
    sendStart(kind);
    ASSERT_TRUE(testing::eventually([&] { return transport->answersTried.load() > answered; })) << kind.name;
    registry->stopSessionsForClient("client-1");
    ASSERT_TRUE(testing::eventually([&] { return registry->sessionCount() == 0; })) << kind.name;
  }

  std::shared_ptr<TranscodingSessionManager> registry = std::make_shared<TranscodingSessionManager>();
  std::shared_ptr<LeavingTransport> transport = std::make_shared<LeavingTransport>();
  testing::PhotoFolder photoFolder;
  std::shared_ptr<PhotosManager> photos;
  testing::HandlerHarness harness;
  int requests = 0;
};

TEST_F(PlaybackLeaveTest, AStartWhoseClientLeavesAtAnyStepGivesBackEverythingItHeld) {
  const std::vector<Kind> all = kinds();
  for (const Kind& kind : all) warmUp(kind);
  const fs::path hlsRoot = HLSOutputRoot::ensure();
  const std::size_t threads = threadCount();
  const std::size_t descriptors = descriptorCount();

  for (const Kind& kind : all) {
    for (const Step step : {Step::beforeRegistration, Step::afterRegistration, Step::beforeAnswer,
                            Step::afterFirstSegment}) {
      SCOPED_TRACE(kind.name + ", client leaves " + std::string(stepName(step)));
      testing::LogCapture logs;
      transport->connected = true;
      transport->leavesAtAnswer = step == Step::beforeAnswer;
      transport->leavesAfterFirstItem = step == Step::afterFirstSegment && !kind.preferHLS;
      const int answered = transport->answersTried.load();
      if (step == Step::beforeRegistration) transport->leave();

      std::atomic<bool> watching{step == Step::afterRegistration};
      std::thread watcher([&] {
        while (watching.load()) {
          if (!registry->sessionsOfClient("client-1").empty()) {
            transport->leave();
            return;
          }
          std::this_thread::sleep_for(1ms);
        }
      });
      sendStart(kind);
      // The start has ended: it tried to answer, or it gave up with nobody to answer.
      EXPECT_TRUE(testing::eventually([&] {
        return transport->answersTried.load() > answered || logs.contains("Playback start abandoned");
      }));
      if (step == Step::afterFirstSegment && kind.preferHLS) transport->leave();
      watching = false;
      watcher.join();

      // The place, the folder, the pipeline's threads and descriptors come back.
      const bool placeBack = testing::eventually([&] { return registry->sessionCount() == 0; });
      EXPECT_TRUE(placeBack) << registry->sessionCount() << " session(s) left";
      if (!placeBack) {
        // What the session holds cannot come back while it is registered.
        registry->stopSessionsForClient("client-1");
        testing::eventually([&] { return registry->sessionCount() == 0; });
        continue;
      }
      EXPECT_TRUE(testing::eventually([&] { return entriesIn(hlsRoot) == 0; }))
          << entriesIn(hlsRoot) << " HLS folder(s) left";
      EXPECT_TRUE(testing::eventually([&] { return threadCount() <= threads; }))
          << threadCount() << " threads, " << threads << " before";
      EXPECT_TRUE(testing::eventually([&] { return descriptorCount() <= descriptors; }))
          << descriptorCount() << " descriptors, " << descriptors << " before";
    }
  }
}

}  // namespace
}  // namespace marquelle
