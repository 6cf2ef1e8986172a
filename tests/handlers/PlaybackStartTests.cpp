#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "HandlerHarness.h"
#include "media/GStreamerInitializer.h"
#include "media/TranscodingSessionManager.h"

namespace marquelle {
namespace {

// Where files lie on this server is not the client's business: a failed start names the virtual path.
TEST(PlaybackErrorTextTest, AFailedStartNamesTheVirtualPathOnly) {
  testing::HandlerHarness harness(false, [](ServerMessageHandlers::Dependencies& dependencies) {
    GStreamerInitializer::shared().initialize();
    dependencies.transcodingSessionManager = std::make_shared<TranscodingSessionManager>();
  });
  harness.logIn();
  const std::filesystem::path root = harness.makeTree("Videos", {"Dir/", "broken.mkv"});
  harness.locations->addLocation(root.string());
  for (const std::string path : {"/Videos/Dir", "/Videos/broken.mkv"}) {
    MessageEnvelope start;
    start.mutable_start_playback_request()->set_path(path);
    const std::size_t before = harness.transport->sentMessages().size();
    EXPECT_FALSE(harness.dispatch(start).has_value());  // answered later, through the context
    std::vector<MessageEnvelope> sent = harness.transport->sentMessages();
    for (int i = 0; i < 200 && sent.size() <= before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sent = harness.transport->sentMessages();
    }
    ASSERT_EQ(sent.size(), before + 1) << path;
    const std::string error = sent.back().start_playback_response().error_message();
    EXPECT_FALSE(error.empty()) << path;
    EXPECT_EQ(error.find(harness.home.root().string()), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace marquelle
