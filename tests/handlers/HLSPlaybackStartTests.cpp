/*
 * Starts HLS playback through the real handlers and a real GStreamer pipeline, and checks the
 * address, picture size, session and files that result, or the refusal. The fixture shares one
 * session registry and one adjustable port number with the handler object, so a test can look up
 * sessions and act as if the listener had moved or stopped. A start is not answered by `dispatch`
 * itself: the response arrives later through the recording transport, where the fixture's `start`
 * waits for it. A test of its own covers the choice and formatting of the host.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "HandlerHarness.h"
#include "handlers/LoginConcern.h"
#include "handlers/HLSAddress.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/TranscodingSessionManager.h"
#include "platform/HLSOutputRoot.h"
#include "platform/HostName.h"
#include "support/HangCap.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
namespace fixtures = marquelle::testing;

TEST(HLSAddressTest, TheHostIsTheServerSideAddressUnlessLoopbackOrLinkLocal) {
  struct Case {
    std::optional<std::string> localAddress;
    std::optional<std::string> hostName;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20", "box.local", "192.168.1.20"},
      {" 127.0.0.1 ", "box.local", "box.local"},
      {"::1", "box.local", "box.local"},
      {"FE80::1%en0", "box.local", "box.local"},
      {"fe80::1%en0", std::nullopt, "[fe80::1%25en0]"},
      {"fd00::5", "box.local", "[fd00::5]"},
      {"[fd00::5]", "box.local", "[fd00::5]"},
      {"127.0.0.2", "box.local", "127.0.0.2"},
      {std::nullopt, std::nullopt, "127.0.0.1"},
      {"   ", std::nullopt, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatURLHost(chooseHLSHost(c.localAddress, c.hostName)), c.url) << c.localAddress.value_or("none");
  }
}

// A Matroska film whose audio track names a codec no decoder knows: the demuxer links, the decoder
// cannot be found.
fs::path undecodableAudioMkv() {
  const fs::path made = fixtures::mediaFixture(
      "hls-start-pcm.mkv", fixtures::videoTestSource(3.0) + " ! " + fixtures::h264Encoder() + " ! mux.  " +
                               fixtures::audioTestSource(3.0, 44100) +
                               " ! audioconvert ! audio/x-raw,format=S16LE ! mux.  matroskamux name=mux");
  std::ifstream in(made, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t at = bytes.find("A_PCM/INT/LIT");
  // Without this check a changed muxer would leave the fixture playable, and the test that uses it
  // would fail for a reason hard to see.
  if (at == std::string::npos) throw std::runtime_error("no PCM codec id in the Matroska fixture");
  // Both ids are 13 characters long. Matroska stores the length of each element in front of it, so
  // an id of another length would damage the file instead of only naming an unknown codec.
  bytes.replace(at, 13, "A_XYZ/INT/LIT");
  return fixtures::byteFixture("hls-start-odd.mkv", bytes);
}

class HLSPlaybackStartTest : public ::testing::Test {
 protected:
  // The lambda runs while `harness` is being constructed and copies `registry`, so `registry` and
  // `runningHLSPort` must stay declared above `harness`. `root` comes later and is only set in the
  // constructor body.
  HLSPlaybackStartTest()
      : harness(false, [this](ServerMessageHandlers::Dependencies& dependencies) {
          GStreamerInitializer::shared().initialize();
          dependencies.transcodingSessionManager = registry;
          // The port is read anew on each call, so a test can change it after the handlers have
          // been created.
          dependencies.listenerPorts = [this] {
            ListenerPorts ports;
            ports.hls = runningHLSPort.load();
            return ports;
          };
        }) {
    fs::create_directories(harness.home.root() / "run");
    harness.logIn();
    root = harness.makeTree("Media", {});
    fs::copy_file(fixtures::mediaFixture("hls-start-640x480.mp4", fixtures::videoTestSource(3.0, 640, 480) + " ! " +
                                                              fixtures::h264Encoder() + " ! mux.  " +
                                                              fixtures::audioTestSource(3.0) +
                                                              " ! audioconvert ! avenc_aac ! aacparse ! mux.  mp4mux name=mux"),
                  root / "clip.mp4");
    // The extension is in capitals so that the start also shows that file types are recognised
    // whatever their case.
    fs::copy_file(fixtures::mediaFixture("hls-start.mp3", fixtures::audioTestSource(3.0) + " ! audioconvert ! lamemp3enc"),
                  root / "song.MP3");
    fs::copy_file(fixtures::byteFixture("hls-start-broken.mp4", "not a movie"), root / "broken.mp4");
    fs::copy_file(undecodableAudioMkv(), root / "odd.mkv");
    // From here on the folder is reached under its virtual path, so root / "clip.mp4" is asked for
    // as "/Media/clip.mp4".
    harness.locations->addLocation(root.string());
  }

  // Asks for an HLS start and returns the response that the handler sends through the transport.
  // If none arrives within kHangCap, the result is a default response, whose error_message is
  // empty like that of a success; a caller has to check the session id or address as well.
  StartPlaybackResponse start(const std::string& path, int width, int height) {
    MessageEnvelope request;
    request.mutable_start_playback_request()->set_path(path);
    request.mutable_start_playback_request()->set_prefer_hls(true);
    request.mutable_start_playback_request()->set_output_width(width);
    request.mutable_start_playback_request()->set_output_height(height);
    // Counted before the request goes out, so that the answer to an earlier start in the same test
    // is not taken for this one.
    const std::size_t before = harness.transport->sentMessages().size();
    // Routing gives no direct answer, because the start goes on after the routing coroutine has
    // ended.
    EXPECT_FALSE(harness.dispatch(request).has_value());
    std::vector<MessageEnvelope> sent = harness.transport->sentMessages();
    for (const auto giveUp = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
         (sent.size() <= before) && std::chrono::steady_clock::now() < giveUp;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sent = harness.transport->sentMessages();
    }
    if (sent.size() <= before) return {};
    return sent.back().start_playback_response();
  }

  std::shared_ptr<TranscodingSessionManager> registry = std::make_shared<TranscodingSessionManager>();
  // Atomic because the test thread changes it while the handlers may read it on threads of their
  // own.
  std::atomic<std::uint32_t> runningHLSPort{18082};
  testing::HandlerHarness harness;
  fs::path root;
};

TEST_F(HLSPlaybackStartTest, AStartAnswersWithThePlaylistAddressAndTheSessionsSize) {
  // The harness's request context sets no server-side address, so the handler too has only the
  // machine's host name to go by.
  const std::string host = formatURLHost(chooseHLSHost(std::nullopt, localNetworkHostName()));
  struct Case {
    std::string path;
    // Each side is limited separately. Asking for 0 x 0 takes the default 396x484, whose height is
    // cut to the source's 480; 321x181 is rounded down to 320x180; and 100000x100000 ends as
    // 640x480. The song has no picture, so its answer is 0 x 0 whatever was asked for.
    int width, height;
    int answeredWidth, answeredHeight;
  };
  // An odd size asked for is sent as the even size below it (4:2:0 pictures have no odd side),
  // no side beyond the 640x480 source's (the default 396x484 too), and the answer gives the size
  // sent.
  for (const Case& c : {Case{"/Media/clip.mp4", 0, 0, 396, 480}, Case{"/Media/clip.mp4", 320, 180, 320, 180},
                        Case{"/Media/clip.mp4", 321, 181, 320, 180}, Case{"/Media/clip.mp4", 100000, 100000, 640, 480},
                        Case{"/Media/song.MP3", 640, 480, 0, 0}}) {
    SCOPED_TRACE(c.path);
    testing::LogCapture logs;
    const StartPlaybackResponse response = start(c.path, c.width, c.height);
    ASSERT_EQ(response.error_message(), "");
    // The session id grants access to the stream: no line of the start names it whole.
    ASSERT_EQ(response.session_id().size(), 36u);
    for (const std::string& line : logs.lines()) EXPECT_EQ(line.find(response.session_id()), std::string::npos) << line;
    // The log shows just the first eight characters of the id, enough to match lines to a session
    // but not to open its playlist.
    EXPECT_TRUE(logs.contains("HLS URL: http://" + host + ":18082/" + response.session_id().substr(0, 8) + "...")); 
    EXPECT_EQ(response.hls_url(), "http://" + host + ":18082/" + response.session_id() + "/playlist.m3u8");
    EXPECT_EQ(response.video_width(), c.answeredWidth);
    EXPECT_EQ(response.video_height(), c.answeredHeight);
    // The encoders work in whole frames, so the length may differ a little from the three seconds
    // asked of the test sources.
    EXPECT_NEAR(response.duration_seconds(), 3.0, 0.3);
    const fs::path folder = HLSOutputRoot::sessionFolder(response.session_id());
    // The answer is sent only once the playlist exists, so a client can fetch the address straight
    // away.
    EXPECT_TRUE(fs::exists(folder / "playlist.m3u8"));
    if (c.answeredWidth > 0) {
      // The pictures of the first segment are of the size answered.
      const FileMetadataResponse segment =
          GStreamerMetadataExtractor().extractMetadata((folder / (response.session_id() + "_00000.ts")).string());
      ASSERT_EQ(segment.video_tracks_size(), 1);
      EXPECT_EQ(segment.video_tracks(0).width(), c.answeredWidth);
      EXPECT_EQ(segment.video_tracks(0).height(), c.answeredHeight);
    }
    ASSERT_NE(registry->find(response.session_id()), nullptr);
    // The session belongs to the client that asked for it, here the harness's default client.
    EXPECT_EQ(registry->clientOf(response.session_id()), "client-1");

    registry->removeSession(response.session_id());
    // The folder may disappear some time after removeSession returns, so the test polls for it up
    // to the cap and then checks once more.
    for (const auto giveUp = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
         (fs::exists(folder)) && std::chrono::steady_clock::now() < giveUp;) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fs::exists(folder));
  }
}

// The address names the port the HLS listener really runs on; with the listener off there is no
// address to give, and the start is refused before it makes anything.
TEST_F(HLSPlaybackStartTest, TheAddressNamesTheRunningListenerAndNoListenerRefusesTheStart) {
  // Differs from the fixture's 18082, so an address with a fixed port would be noticed.
  runningHLSPort = 40123;
  const StartPlaybackResponse served = start("/Media/clip.mp4", 0, 0);
  ASSERT_EQ(served.error_message(), "");
  EXPECT_NE(served.hls_url().find(":40123/" + served.session_id() + "/playlist.m3u8"), std::string::npos)
      << served.hls_url();
  registry->removeSession(served.session_id());

  // A port of 0 stands for a listener that is not running.
  runningHLSPort = 0;
  const StartPlaybackResponse refused = start("/Media/clip.mp4", 0, 0);
  EXPECT_EQ(refused.error_message(), "HLS playback failed: the HLS server is not running");
  EXPECT_EQ(refused.hls_url(), "");
  // With no session id in the answer, the client holds nothing that it could play or would have to
  // stop.
  EXPECT_TRUE(refused.session_id().empty());
}

TEST_F(HLSPlaybackStartTest, AFailedStartIsAnsweredRemovedAndNamesOnlyTheVirtualPath) {
  const StartPlaybackResponse response = start("/Media/broken.mp4", 0, 0);
  EXPECT_TRUE(response.error_message().starts_with("HLS playback failed: ")) << response.error_message();
  // The pipeline's own error text can contain the path of the source file, and the server's folder
  // must not reach the client that way.
  EXPECT_EQ(response.error_message().find(root.string()), std::string::npos);
  // A failed start must not leave its session in the registry, where nobody would know its id to
  // remove it.
  EXPECT_TRUE(registry->sessions().empty());
}

// When the folder HLS sessions write into is not private (another user could read or plant
// segments), the start is refused; the answer says why without naming the server's folder, which
// only the log names.
TEST_F(HLSPlaybackStartTest, AFolderThatIsNotPrivateRefusesTheStartWithoutNamingIt) {
  const fs::path folder = HLSOutputRoot::ensure();
  // Adding any rights for group or others is enough for the folder to count as not private. The
  // owner keeps full access, so the refusal comes from the check and not from a failed write.
  fs::permissions(folder, fs::perms::group_read | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
  testing::LogCapture logs;
  const StartPlaybackResponse response = start("/Media/clip.mp4", 0, 0);
  EXPECT_EQ(response.error_message(),
            "HLS playback failed: Cannot create the HLS output folder: the HLS folder is not a private folder of this user");
  EXPECT_EQ(response.error_message().find(harness.home.root().string()), std::string::npos);
  EXPECT_TRUE(logs.contains("HLS folder " + folder.string() + " is not a private folder of this user"));
  EXPECT_TRUE(registry->sessions().empty());
  // Puts the folder back to owner-only access, so that whatever uses it next is not refused as
  // well.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

// A start whose pipeline cannot play the file fails as soon as the pipeline says so, with its
// reason, and hands out no address.
TEST_F(HLSPlaybackStartTest, ASourceThePipelineCannotPlayIsRefusedWithTheReason) {
  const StartPlaybackResponse response = start("/Media/odd.mkv", 320, 240);
  EXPECT_TRUE(response.error_message().starts_with("HLS playback failed: ")) << response.error_message();
  // The demuxer reports the made-up codec id as audio/x-unknown. Finding that name in the answer
  // shows that the pipeline's own reason was passed on, and not a general message about a start
  // that took too long.
  EXPECT_NE(response.error_message().find("Missing decoder: audio/x-unknown"), std::string::npos)
      << response.error_message();
  EXPECT_EQ(response.hls_url(), "");
  EXPECT_TRUE(registry->sessions().empty());
}

}  // namespace
}  // namespace marquelle
