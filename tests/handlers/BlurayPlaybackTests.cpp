/*
 * Tests starting and stopping Blu-ray playback by sending envelopes through the message router to
 * the real handlers. The fixture copies a sample disc into a location, shares one session registry
 * with the handlers and logs a client in. A start is answered later on the transport, so a helper
 * polls for the reply, whereas a stop's reply comes back from the router. Tests that need media
 * swap in a streaming transport and inspect what its sink received, and captured logs confirm
 * which title and tracks were chosen.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "handlers/BlurayLabels.h"
#include "HandlerHarness.h"
#include "handlers/PlaybackConcern.h"
#include "media/BlurayDiscReader.h"
#include "media/GStreamerInitializer.h"
#include "media/TranscodingSessionManager.h"
#include "media/MediaTestSupport.h"
#include "protocol/MessageSerializer.h"
#include "support/BlurayFixtures.h"
#include "support/FfmpegPictures.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"
#include "support/HangCap.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(BlurayLabels, TurnLabelsIntoNumbers) {
  using Size = std::pair<std::int32_t, std::int32_t>;
  // Labels match exactly, including case: `1080P` gives 0x0 just as an unknown or absent label
  // does. Interlaced labels give the same size as progressive ones. The channel layouts below
  // follow the same rule, with 0 channels for no match.
  const std::vector<std::pair<std::optional<std::string>, Size>> resolutions{
      {"2160p", {3840, 2160}}, {"1080p", {1920, 1080}}, {"1080i", {1920, 1080}}, {"720p", {1280, 720}},
      {"576p", {720, 576}},    {"576i", {720, 576}},    {"480p", {720, 480}},    {"480i", {720, 480}},
      {"1080P", {0, 0}},       {"unknown", {0, 0}},     {std::nullopt, {0, 0}},
  };
  for (const auto& [label, size] : resolutions) EXPECT_EQ(parseBlurayResolution(label), size) << label.value_or("none");
  const std::vector<std::pair<std::optional<std::string>, int>> layouts{
      {"mono", 1}, {"stereo", 2}, {"5.1", 6}, {"7.1", 8}, {"combo", 0}, {"Stereo", 0}, {std::nullopt, 0},
  };
  for (const auto& [label, channels] : layouts) {
    EXPECT_EQ(parseBlurayChannelLayout(label), channels) << label.value_or("none");
  }
}

// The handler object with a session registry, over a recording transport that has no stream road
// (a client reached only by HTTP polling).
class BlurayPlaybackTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so GStreamer is ready before a test builds a
  // pipeline.
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }

  // The location's folder is named `Discs`, which is why the virtual paths in these tests begin
  // with `/Discs/`. `Film` is the complete sample disc, and `Shorts` is a copy with three
  // playlists removed.
  BlurayPlaybackTest() {
    media = harness.home.root() / "Discs";
    fs::create_directories(media);
    fs::copy(testing::blurayDiscFixture(), media / "Film", fs::copy_options::recursive);
    // Only the 10 s extra: no title of two minutes.
    fs::copy(testing::blurayDiscFixture(), media / "Shorts", fs::copy_options::recursive);
    for (const char* playlist : {"00001.mpls", "00002.mpls", "00003.mpls"}) {
      fs::remove(media / "Shorts" / "BDMV" / "PLAYLIST" / playlist);
    }
    harness.locations->addLocation(media.string());

    // The handlers get the harness's own managers and this fixture's registry, so a test can look
    // up or count the sessions that the handlers create.
    ServerMessageHandlers::Dependencies dependencies;
    dependencies.sessionManager = harness.sessions;
    dependencies.settingsManager = harness.settings;
    dependencies.devicesManager = harness.devices;
    dependencies.locationsManager = harness.locations;
    dependencies.dataStore = harness.store;
    dependencies.blockingExecutor = harness.blocking.get_executor();
    dependencies.computerName = [] { return std::optional<std::string>("Test Machine"); };
    dependencies.transcodingSessionManager = registry;
    handlers = ServerMessageHandlers::create(std::move(dependencies));
    handlers->registerAll(router);
    harness.logIn();
  }

  // Sends a start request and waits for its answer on the transport.
  StartPlaybackResponse start(const std::string& path, int videoTrack = 0, int audioTrack = 0, int subtitle = -1,
                              int width = 160, int height = 90) {
    MessageEnvelope envelope;
    // A fresh id for each start keeps the reply to an earlier start from being taken for this one.
    envelope.set_request_id("start-" + std::to_string(++requests));
    envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
    StartPlaybackRequest* request = envelope.mutable_start_playback_request();
    request->set_path(path);
    request->set_video_track_index(videoTrack);
    request->set_audio_track_index(audioTrack);
    request->set_subtitle_track_index(subtitle);
    request->set_output_width(width);
    request->set_output_height(height);
    // Copied now because the envelope is moved into the router below.
    const std::string id = envelope.request_id();
    auto routed = boost::asio::co_spawn(harness.io, router.routeMessage(std::move(envelope), harness.context()),
                                        boost::asio::use_future);
    // Waiting on the future blocks this thread, so another thread has to be running `harness.io`.
    // An empty result means that the router itself has no reply to send, and the loop below looks
    // for it on the transport.
    EXPECT_FALSE(routed.get().has_value()) << "the start answers from a task of its own";
    for (auto until = std::chrono::steady_clock::now() + marquelle::testing::kHangCap; std::chrono::steady_clock::now() < until;) {
      for (const MessageEnvelope& sent : harness.transport->sentMessages()) {
        if (sent.correlation_id() == id) return sent.start_playback_response();
      }
      std::this_thread::sleep_for(10ms);
    }
    // The default response returned after this has an empty error message, so a caller comparing
    // that text would see a success. The recorded failure is what marks the test as failed.
    ADD_FAILURE() << "no answer to " << path;
    return {};
  }

  // Reads the title number from the disc so that expected log lines need not fix it. The titles
  // are listed first, with a minimum length of 120 seconds, and the main title is asked for
  // afterwards. A negative number becomes 0.
  std::uint32_t mainTitleOf(const std::string& folder) {
    auto reader = BlurayDiscReader::open((media / folder).string());
    (void)reader->getTitles(120);
    return static_cast<std::uint32_t>(std::max(0, reader->mainTitle()));
  }

  // Declared first and therefore destroyed last, after the router, the handlers and the registry.
  testing::HandlerHarness harness{true};
  fs::path media;
  std::shared_ptr<TranscodingSessionManager> registry = std::make_shared<TranscodingSessionManager>();
  std::shared_ptr<ServerMessageHandlers> handlers;
  MessageRouter router{"Server"};
  int requests = 0;
};

using testing::StreamingTransport;

TEST_F(BlurayPlaybackTest, AStopAnswersWhereTheDiscOrSongHadGot) {
  auto streaming = std::make_shared<StreamingTransport>();
  harness.transport = streaming;
  // The song lasts 20 seconds, which gives the upper bound for the final position checked below.
  fs::copy_file(testing::mediaFixture("stop-song-20s.flac",
                                      testing::audioTestSource(20.0, 48000, 2) + " ! audioconvert ! flacenc"),
                media / "song.flac");
  struct Case {
    const char* path;
    const char* mediaType;
  };
  for (const Case& c : {Case{"/Discs/Film#bdmv", "media_type=bdmv"}, Case{"/Discs/song.flac", "media_type=audio"}}) {
    testing::LogCapture logs;
    // Both cases share one sink, so arrival of new media is judged against the count before this
    // start. Comparing with zero would let the second case pass on the first one's data.
    const std::size_t before = streaming->sink->received;
    const StartPlaybackResponse started = start(c.path);
    ASSERT_EQ(started.error_message(), "") << c.path;
    for (auto until = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
         streaming->sink->received == before && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    // Past half a second of media handed out.
    const std::shared_ptr<PlaybackSession> session = registry->find(started.session_id());
    ASSERT_NE(session, nullptr) << c.path;
    // Waiting for the session's own progress makes the lower bound below meaningful: a stop that
    // reported 0 or the start position would fail it.
    ASSERT_TRUE(testing::eventually([&] { return session->progress().positionSeconds.value_or(0) > 0.5; }))
        << c.path << " never played past 0.5 s: at " << session->progress().positionSeconds.value_or(-1);

    MessageEnvelope stop;
    stop.set_request_id("stop");
    stop.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
    stop.mutable_stop_playback_request()->set_session_id(started.session_id());
    // Unlike a start, a stop is answered by the router coroutine itself, so the reply is its
    // return value and needs no polling.
    const std::optional<MessageEnvelope> answer =
        boost::asio::co_spawn(harness.io, router.routeMessage(stop, harness.context()), boost::asio::use_future).get();
    ASSERT_TRUE(answer && answer->has_stop_playback_response()) << c.path;
    const StopPlaybackResponse& stopped = answer->stop_playback_response();
    EXPECT_EQ(stopped.error_message(), "") << c.path;
    EXPECT_EQ(stopped.session_id(), started.session_id());
    EXPECT_GT(stopped.final_position_seconds(), 0.5) << c.path;
    EXPECT_LT(stopped.final_position_seconds(), 20.0) << c.path;
    // The expected text is built from the answer, so the log and the client must agree to three
    // decimals. A position of 1.25 on the disc is looked for as `media_type=bdmv
    // position_seconds=1.250`.
    EXPECT_TRUE(logs.contains(
        fmt::format("{} position_seconds={:.3f}", c.mediaType, stopped.final_position_seconds())))
        << c.path;
    if (std::string_view(c.mediaType) == "media_type=bdmv") {
      // The disc session's own state, not a fixed text.
      EXPECT_TRUE(logs.contains("playback_transition=stop from_state=transcoding to_state=stopped")) << c.path;
    }
  }
}

// Asks for subtitle track 0 so that the subtitle warning is logged too. The log lines follow the
// start through the disc's stream map, the track selection and the session start, up to the point
// where no stream can be sent.
TEST_F(BlurayPlaybackTest, AClientWithoutAStreamRoadGetsItsSessionStartedAndRemovedAgain) {
  testing::LogCapture logs;
  const StartPlaybackResponse answer = start("/Discs/Film#bdmv", 0, 0, 0);
  // The harness's transport only answers requests, as HTTP polling does.
  EXPECT_EQ(answer.error_message(), PlaybackConcern::kStreamNeedsWebSocket);
  EXPECT_TRUE(answer.session_id().empty());
  const std::uint32_t main = mainTitleOf("Film");
  EXPECT_TRUE(logs.contains("Starting BDMV playback for: /Discs/Film#bdmv"));
  EXPECT_TRUE(logs.contains(fmt::format("BDMV title {} stream map: v[0] pid=0x1011 codec=h264; a[0] pid=0x1100 "
                                        "codec=ac3 lang=eng",
                                        main)));
  EXPECT_TRUE(logs.contains("BDMV selected video track index=0 pid=0x1011 codec=h264"));
  EXPECT_TRUE(logs.contains("BDMV selected audio track index=0 pid=0x1100 codec=ac3 lang=eng"));
  EXPECT_TRUE(logs.contains("BDMV subtitle track selection requested index=0, but BDMV transcoding currently does "
                            "not guarantee subtitle-track-specific burn-in"));
  EXPECT_TRUE(logs.contains(fmt::format("media_type=bdmv title_index={}", main)));
  // The text stops at `sessionID=` because the answer carries no id to compare with.
  EXPECT_TRUE(logs.contains("Client disconnected before BDMV streaming started: clientID=client-1, sessionID="));
  EXPECT_TRUE(registry->sessions().empty());
}

// x264 cannot code a picture with an odd side: a disc start asked for one sends the even size below
// it, as pushed and HLS starts do, and its answer gives the size the pictures are sent at.
TEST_F(BlurayPlaybackTest, AnOddSizeIsSentEvenAndAnsweredAsSent) {
  if (!testing::programAvailable("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  // The even sizes below these are 720x404 and 640x360. The checks do not name them: they ask for
  // even sides and for agreement between the answer, the stream's initialization and the decoded
  // picture.
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{721, 405}, {641, 361}}) {
    SCOPED_TRACE(fmt::format("asked for {}x{}", width, height));
    auto streaming = std::make_shared<StreamingTransport>();
    harness.transport = streaming;
    const StartPlaybackResponse answer = start("/Discs/Film#bdmv", 0, 0, -1, width, height);
    ASSERT_EQ(answer.error_message(), "");
    std::optional<StreamInitialization> init;
    std::vector<VideoFrameData> frames;
    std::string ended;
    // Every attempt reads all kept messages again, so `init` and `frames` are cleared first or
    // frames would be counted twice. `ended` is kept, and the text of a stream error is not
    // replaced by the plain end notice. An ended stream stops the wait early, so the failure can
    // show the reason.
    const bool arrived = testing::eventually([&] {
      init.reset();
      frames.clear();
      for (const std::string& bytes : streaming->sink->keptBytes()) {
        const MessageEnvelope streamed = MessageSerializer::deserialize(bytes);
        if (streamed.has_stream_initialization()) init = streamed.stream_initialization();
        if (streamed.has_video_frame_data()) frames.push_back(streamed.video_frame_data());
        if (streamed.has_stream_error()) ended = streamed.stream_error().error_message();
        if (streamed.has_stream_end_of_stream() && ended.empty()) ended = "the stream ended";
      }
      return (init && frames.size() >= 24) || !ended.empty();
    });
    // The session is removed before the assertions, since a failed one leaves the test at once and
    // would skip this step.
    registry->removeSession(answer.session_id());
    ASSERT_TRUE(arrived) << "no pictures";
    ASSERT_TRUE(init) << ended;
    ASSERT_GE(frames.size(), 24u) << ended;

    std::string error;
    // Turns the initialization and frames into one raw H.264 file for ffprobe. The size then comes
    // from the coded pictures and not from the numbers the server states, which are compared with
    // it afterwards.
    const std::vector<std::string> units = testing::annexBAccessUnits(*init, frames, error);
    ASSERT_EQ(error, "");
    const fs::path sent = harness.home.root() / fmt::format("sent-{}x{}.h264", width, height);
    {
      std::ofstream out(sent, std::ios::binary);
      for (const std::string& unit : units) out << unit;
    }
    const std::optional<testing::PictureSize> decoded = testing::ffprobePictureSize(sent);
    ASSERT_TRUE(decoded) << "ffprobe reads no picture size";
    EXPECT_EQ(decoded->width % 2, 0);
    EXPECT_EQ(decoded->height % 2, 0);
    EXPECT_EQ(answer.video_width(), decoded->width);
    EXPECT_EQ(answer.video_height(), decoded->height);
    EXPECT_EQ(init->width(), decoded->width);
    EXPECT_EQ(init->height(), decoded->height);
  }
}

// Covers the ways a disc start is refused, from an unknown location to a track that the title does
// not have. The log capture spans all cases, so its lines are checked together after the loop.
TEST_F(BlurayPlaybackTest, ChecksTheDiscTitleAndTracksInOrder) {
  testing::LogCapture logs;
  const std::uint32_t main = mainTitleOf("Film");
  struct Case {
    std::string path;
    int video;
    int audio;
    std::string expected;
  };
  // Indexes count from 0 and the main title has one audio track, so audio index 1 is already out
  // of range. `/Discs` is a real folder without a disc layout, while `/Nowhere` belongs to no
  // location, and the two give different errors.
  const std::vector<Case> cases{
      {"/Discs/Shorts#bdmv", 0, 0, "No titles found on Blu-ray disc"},
      {"/Discs/Film#bdmv:title7", 0, 0, "Title index 7 not found on disc"},
      {"/Discs/Film#bdmv", -1, 0, "Invalid video track index for selected Blu-ray title"},
      {"/Discs/Film#bdmv", 0, 1, "Invalid audio track index for selected Blu-ray title"},
      {"/Discs/Film#bdmv", 0, -1, "Invalid audio track index for selected Blu-ray title"},
      {"/Discs#bdmv", 0, 0, "Path is not a valid BDMV directory"},
      {"/Nowhere/Film#bdmv", 0, 0, "Access denied: invalid virtual path for BDMV disc"},
  };
  for (const Case& c : cases) {
    const StartPlaybackResponse answer = start(c.path, c.video, c.audio);
    EXPECT_EQ(answer.error_message(), c.expected) << c.path;
    // A refused start must not carry a duration or picture size from the disc it had opened.
    EXPECT_EQ(answer.duration_seconds(), 0);
    EXPECT_EQ(answer.video_width(), 0);
  }
  EXPECT_TRUE(logs.contains("No titles found for BDMV playback: " + (media / "Shorts").string()));
  EXPECT_TRUE(logs.contains("Title index 7 not found for BDMV playback: " + (media / "Film").string()));
  EXPECT_TRUE(logs.contains(fmt::format("Invalid BDMV audio track index 1 for title {} (available=1)", main)));
  EXPECT_TRUE(logs.contains("Invalid virtual path for BDMV playback: /Nowhere/Film"));
  EXPECT_FALSE(logs.contains("BDMV subtitle track selection")) << "a negative subtitle index gives no warning";
  // None of the refused starts may leave a session behind in the registry.
  EXPECT_TRUE(registry->sessions().empty());
}

}  // namespace
}  // namespace marquelle
