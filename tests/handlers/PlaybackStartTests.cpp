/*
 * Sends start requests through the message handlers and judges the answers, which arrive later on
 * the transport and not as the result of dispatch. Each fixture copies small media files into a
 * temporary tree, adds it as a location and shares its session registry with the handlers, so a
 * test can compare what the client was told with what is registered. Covered are the texts of
 * failed starts, the limit on sessions per client, the order of the track checks and the codec
 * threads given to sessions that run side by side. Transports differ on purpose: pushed playback
 * succeeds only over one that can stream.
 */
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "HandlerHarness.h"
#include "handlers/PlaybackConcern.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/PipelinePlanner.h"
#include "media/TranscodingSessionManager.h"
#include "support/BlurayFixtures.h"
#include "support/HangCap.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where files lie on this server is not the client's business: a failed start names the virtual path.
TEST(PlaybackErrorTextTest, AFailedStartNamesTheVirtualPathOnly) {
  testing::HandlerHarness harness(false, [](ServerMessageHandlers::Dependencies& dependencies) {
    GStreamerInitializer::shared().initialize();
    dependencies.transcodingSessionManager = std::make_shared<TranscodingSessionManager>();
  });
  harness.logIn();
  const std::filesystem::path root = harness.makeTree("Videos", {"Dir/", "Album.flac/", "broken.mkv", "broken.mp3"});
  harness.locations->addLocation(root.string());
  for (const std::string path : {"/Videos/Dir", "/Videos/Album.flac", "/Videos/broken.mkv", "/Videos/broken.mp3"}) {
    MessageEnvelope start;
    start.mutable_start_playback_request()->set_path(path);
    // Counted before the request goes out, so an answer that comes at once is still seen as new.
    const std::size_t before = harness.transport->sentMessages().size();
    EXPECT_FALSE(harness.dispatch(start).has_value());  // answered later, through the context
    std::vector<MessageEnvelope> sent = harness.transport->sentMessages();
    for (const auto giveUp = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
         (sent.size() <= before) && std::chrono::steady_clock::now() < giveUp;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sent = harness.transport->sentMessages();
    }
    // Exactly one message more: a failed start is answered once, and the loop above stops at the
    // first message or at the time cap.
    ASSERT_EQ(sent.size(), before + 1) << path;
    const std::string error = sent.back().start_playback_response().error_message();
    EXPECT_FALSE(error.empty()) << path;
    // Searches for the root of the temporary home and not for the one file's path, so a mention of
    // anything beneath it would be caught.
    EXPECT_EQ(error.find(harness.home.root().string()), std::string::npos) << error;
  }
}


// Every kind of start (video, audio only, HLS, Blu-ray) under a limit of one session per client,
// over a transport without a stream road (a client reached only by HTTP polling).
class PlaybackStartLimitTest : public ::testing::Test {
 protected:
  // The media is set up once for each test: two good files, two broken ones and a disc folder,
  // spread over two locations.
  PlaybackStartLimitTest()
      : harness(false, [this](ServerMessageHandlers::Dependencies& dependencies) {
          GStreamerInitializer::shared().initialize();
          dependencies.transcodingSessionManager = registry;
        }) {
    harness.logIn();
    const fs::path media = harness.makeTree("Media", {});
    fs::copy_file(testing::h264AacMp4(), media / "clip.mp4");
    fs::copy_file(testing::taggedFlac(), media / "song.flac");
    // Plain text under a media extension: the name decides which kind of start is tried, and the
    // contents make it fail on the way.
    fs::copy_file(testing::byteFixture("start-limit-broken.mp3", "not a song"), media / "broken.mp3");
    fs::copy_file(testing::byteFixture("start-limit-broken.mp4", "not a movie"), media / "broken.mp4");
    harness.locations->addLocation(media.string());
    const fs::path discs = harness.makeTree("Discs", {});
    fs::copy(testing::blurayDiscFixture(), discs / "Film", fs::copy_options::recursive);
    harness.locations->addLocation(discs.string());
  }

  // Sends a start request and waits for its answer.
  StartPlaybackResponse start(const std::string& path, bool preferHLS) {
    MessageEnvelope envelope;
    envelope.set_request_id("start-" + std::to_string(++requests));
    envelope.mutable_start_playback_request()->set_path(path);
    envelope.mutable_start_playback_request()->set_prefer_hls(preferHLS);
    // Left at its default of 0, the index would ask for the first subtitle track, and a file
    // without one would be refused for that reason instead of the one under test.
    envelope.mutable_start_playback_request()->set_subtitle_track_index(-1);
    const std::string id = envelope.request_id();
    EXPECT_FALSE(harness.dispatch(envelope).has_value());
    for (auto until = std::chrono::steady_clock::now() + marquelle::testing::kHangCap; std::chrono::steady_clock::now() < until;) {
      for (const MessageEnvelope& sent : harness.transport->sentMessages()) {
        if (sent.correlation_id() == id) return sent.start_playback_response();
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no answer to " << path;
    return {};
  }

  static constexpr std::string_view kLimitText =
      "Too many playback sessions for this client; stop one before starting another. Limit: 1";
  // Declared before the harness because members are built in this order and the harness's set-up
  // callback already uses the registry. The total of 16 is far above what these tests reach, so
  // only the limit per client takes effect.
  std::shared_ptr<TranscodingSessionManager> registry =
      std::make_shared<TranscodingSessionManager>(PlaybackSessionLimits{.perClient = 1, .total = 16});
  testing::HandlerHarness harness;
  int requests = 0;
};

// A start that fails after its session was registered takes the session out again: with a limit
// of one, the same start tried again fails for its own reason, never for the limit.
TEST_F(PlaybackStartLimitTest, AFailedStartOfEveryKindGivesItsPlaceBack) {
  // One row for each kind of start, with the beginning of the answer it must get.
  struct Case {
    std::string path;
    bool preferHLS;
    std::string answerBegins;
    std::string failureLine;  // what the failed-start line says after its ids, "" for none
  };
  // The good files and the disc fail because this transport has no stream to push them on, and
  // those refusals write no failed-start line. The broken files fail in their own playback and do
  // write one.
  const std::vector<Case> cases{
      {"/Media/clip.mp4", false, std::string(PlaybackConcern::kStreamNeedsWebSocket), ""},
      {"/Media/song.flac", false, std::string(PlaybackConcern::kStreamNeedsWebSocket), ""},
      {"/Media/broken.mp3", false, "Audio playback failed: ", " media_type=audio error="},
      {"/Media/broken.mp4", true, "HLS playback failed: ", " media_type=hls error="},
      {"/Discs/Film#bdmv", false, std::string(PlaybackConcern::kStreamNeedsWebSocket), ""},
  };
  for (const Case& c : cases) {
    // The second attempt is the real check: had the first left its session registered, the limit
    // of one would be reached and the answer would be the limit's text.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      SCOPED_TRACE(c.path + " attempt " + std::to_string(attempt));
      // A new capture for each attempt, so the line count below covers this attempt alone.
      testing::LogCapture logs;
      const StartPlaybackResponse answer = start(c.path, c.preferHLS);
      EXPECT_TRUE(answer.error_message().starts_with(c.answerBegins)) << answer.error_message();
      EXPECT_TRUE(answer.session_id().empty());
      // Checked without waiting, so the place has to be free by the time the answer is out; a
      // client may start again as soon as it reads it.
      EXPECT_TRUE(registry->sessionsOfClient("client-1").empty());
      // The failed-start line names the media type and the error, nothing a kind adds elsewhere.
      const std::vector<std::string> failed = logs.matching("from_state=starting to_state=failed outcome=error");
      ASSERT_EQ(failed.size(), c.failureLine.empty() ? 0u : 1u);
      if (!failed.empty()) {
        EXPECT_NE(failed.front().find(c.failureLine), std::string::npos) << failed.front();
        EXPECT_EQ(failed.front().find("audio_only="), std::string::npos) << failed.front();
      }
    }
  }
}

// Past the limit every kind is refused with the limit's text before it registers anything, and
// says so in its own log line.
TEST_F(PlaybackStartLimitTest, EveryKindIsRefusedPastTheClientsLimit) {
  // This session is never started. Being registered is enough to use up the client's single place.
  TranscodingSessionOptions options;
  options.sessionID = "HELD-SESSION";
  options.filePath = "/nonexistent.mkv";
  options.codecPreference = CODEC_PREFERENCE_H264;
  registry->registerSession(std::make_shared<GStreamerTranscodingSession>(options), "client-1");

  // The answer is the same for all rows; only the beginning of the log line differs, with the
  // disc's start having its own.
  struct Case {
    std::string path;
    bool preferHLS;
    std::string logged;
  };
  const std::vector<Case> cases{
      {"/Media/clip.mp4", false, "Playback start refused: clientID=client-1: "},
      {"/Media/song.flac", false, "Playback start refused: clientID=client-1: "},
      {"/Media/clip.mp4", true, "Playback start refused: clientID=client-1: "},
      {"/Discs/Film#bdmv", false, "BDMV playback start refused: clientID=client-1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testing::LogCapture logs;
    const StartPlaybackResponse answer = start(c.path, c.preferHLS);
    EXPECT_EQ(answer.error_message(), kLimitText);
    EXPECT_TRUE(answer.session_id().empty());
    // The log line is the row's beginning followed by the very text the client received.
    EXPECT_TRUE(logs.contains(std::string(c.logged) + std::string(kLimitText)));
    EXPECT_FALSE(logs.contains("playback_transition=start")) << "nothing was registered or started";
    // Comparing the whole set shows both that no new session slipped in and that the one already
    // there was not pushed out to make room.
    EXPECT_EQ(registry->sessionsOfClient("client-1"), std::set<std::string>{"HELD-SESSION"});
  }
  registry->removeSession("HELD-SESSION");
}

// The track checks of a video start, in their order, against a file's own track lists; a start
// that passes them answers whether the file's text tracks go to the client.
class VideoTrackChecksTest : public ::testing::Test {
 protected:
  VideoTrackChecksTest()
      : harness(false, [this](ServerMessageHandlers::Dependencies& dependencies) {
          GStreamerInitializer::shared().initialize();
          dependencies.transcodingSessionManager = registry;
        }) {
    // A transport that can stream replaces the harness's own, since the rows that pass the checks
    // must get as far as a running session.
    harness.transport = transport;
    harness.logIn();
    const fs::path media = harness.makeTree("Media", {});
    fs::copy_file(testing::h264AacMp4(), media / "clip.mp4");      // 1 video, 1 audio, no subtitle track
    fs::copy_file(testing::h264Ac3SrtMkv(), media / "clip.mkv");  // 1 video, 1 audio, 1 text track
    fs::copy_file(testing::h264SilentMp4(), media / "silent.mp4");  // 1 video, no audio track
    harness.locations->addLocation(media.string());
  }
  // Stops what a failed assertion may have left running; the test itself removes the session of
  // each start that succeeds.
  ~VideoTrackChecksTest() override { registry->stopSessionsForClient("client-1"); }

  // Sets all three indices explicitly and leaves the HLS preference and the output size unset. The
  // answer is found by its request ID, as in the limit tests.
  StartPlaybackResponse start(const std::string& path, int video, int audio, int subtitle) {
    MessageEnvelope envelope;
    envelope.set_request_id("start-" + std::to_string(++requests));
    envelope.mutable_start_playback_request()->set_path(path);
    envelope.mutable_start_playback_request()->set_video_track_index(video);
    envelope.mutable_start_playback_request()->set_audio_track_index(audio);
    envelope.mutable_start_playback_request()->set_subtitle_track_index(subtitle);
    const std::string id = envelope.request_id();
    EXPECT_FALSE(harness.dispatch(envelope).has_value());
    for (auto until = std::chrono::steady_clock::now() + marquelle::testing::kHangCap; std::chrono::steady_clock::now() < until;) {
      for (const MessageEnvelope& sent : harness.transport->sentMessages()) {
        if (sent.correlation_id() == id) return sent.start_playback_response();
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no answer to " << path;
    return {};
  }

  std::shared_ptr<TranscodingSessionManager> registry = std::make_shared<TranscodingSessionManager>();
  std::shared_ptr<testing::StreamingTransport> transport = std::make_shared<testing::StreamingTransport>();
  testing::HandlerHarness harness;
  int requests = 0;
};

TEST_F(VideoTrackChecksTest, TrackIndicesAreCheckedInOrderAgainstTheFilesTracks) {
  // The three indices stand in the order in which they are checked. The last field is given only
  // for rows that succeed and depends on the file having text tracks, not on one being chosen.
  struct Case {
    std::string name;
    std::string path;
    int video, audio, subtitle;
    std::string error;  // empty: the start succeeds
    bool clientSideSubtitles = false;
  };
  // Valid indices run from 0 to the track count less one: with the single text track of clip.mkv,
  // subtitle 0 passes and 1 is refused. Rows with several bad indices fix the order, as 5, 5, 5
  // must name the video and 0, 5, 5 the audio.
  const std::vector<Case> cases = {
      // A request left at its defaults asks for subtitle track 0, which a file without one lacks.
      {"defaults, no subtitle track", "/Media/clip.mp4", 0, 0, 0, "Invalid subtitle track index"},
      {"video -1", "/Media/clip.mp4", -1, 0, -1, "Invalid video track index"},
      {"video = count", "/Media/clip.mp4", 1, 0, -1, "Invalid video track index"},
      {"audio -1", "/Media/clip.mp4", 0, -1, -1, "Invalid audio track index"},
      {"audio = count", "/Media/clip.mp4", 0, 1, -1, "Invalid audio track index"},
      {"subtitle = count", "/Media/clip.mkv", 0, 0, 1, "Invalid subtitle track index"},
      {"video checked first", "/Media/clip.mkv", 5, 5, 5, "Invalid video track index"},
      {"audio before subtitle", "/Media/clip.mkv", 0, 5, 5, "Invalid audio track index"},
      // A film without sound: the default index asks for none; any other index is refused.
      {"no sound, audio 0", "/Media/silent.mp4", 0, 0, -1, "", false},
      {"no sound, audio 1", "/Media/silent.mp4", 0, 1, -1, "Invalid audio track index"},
      {"no sound, audio -1", "/Media/silent.mp4", 0, -1, -1, "Invalid audio track index"},
      {"no subtitle, no text tracks", "/Media/clip.mp4", 0, 0, -1, "", false},
      {"any negative subtitle means none", "/Media/clip.mp4", 0, 0, -7, "", false},
      {"the text track chosen", "/Media/clip.mkv", 0, 0, 0, "", true},
      {"no subtitle chosen, text tracks still sent", "/Media/clip.mkv", 0, 0, -1, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StartPlaybackResponse answer = start(c.path, c.video, c.audio, c.subtitle);
    EXPECT_EQ(answer.error_message(), c.error);
    // A refused start fills in nothing but the error: no session ID, no duration and no subtitle
    // flag that a client could act on.
    if (!c.error.empty()) {
      EXPECT_TRUE(answer.session_id().empty());
      EXPECT_EQ(answer.duration_seconds(), 0);
      EXPECT_FALSE(answer.client_side_subtitles());
      continue;
    }
    EXPECT_FALSE(answer.session_id().empty());
    EXPECT_EQ(answer.client_side_subtitles(), c.clientSideSubtitles);
    EXPECT_EQ(answer.video_width(), 160);
    EXPECT_EQ(answer.video_height(), 120);
    // The clips last about two seconds, and container and track lengths may differ slightly, so
    // anything from 1.8 to 2.2 passes.
    EXPECT_NEAR(answer.duration_seconds(), 2.0, 0.2);
    // Removed before the next row, so sessions do not pile up and the final check finds only what
    // a start left behind by mistake.
    registry->removeSession(answer.session_id());
  }
  // Covers the refused rows as well: none of them may have left a session registered.
  EXPECT_TRUE(registry->sessionsOfClient("client-1").empty());
}

// A session started while others run gets the same encoder and decoder threads as the first one
// did: the cores are shared among the running sessions, not handed out by the order they started in.
TEST(PlaybackThreadsTest, EverySessionGetsTheSameCodecThreadsWhateverRunsBesideIt) {
  auto registry = std::make_shared<TranscodingSessionManager>();
  testing::HandlerHarness harness(false, [&](ServerMessageHandlers::Dependencies& dependencies) {
    GStreamerInitializer::shared().initialize();
    dependencies.transcodingSessionManager = registry;
  });
  harness.logIn();
  // Swapped in before the first request, so the pushed starts below have a stream to run on.
  harness.transport = std::make_shared<testing::StreamingTransport>();
  const fs::path media = harness.makeTree("Media", {});
  // The long clip keeps the first session playing until the third has started; a short one could
  // end and leave the registry early.
  fs::copy_file(testing::h264AacMp4Long(), media / "long.mp4");
  harness.locations->addLocation(media.string());

  // Opened before the first start, so it collects the pipeline lines of all three.
  testing::LogCapture logs;
  std::vector<std::string> sessions;
  for (int i = 0; i < 3; ++i) {
    MessageEnvelope envelope;
    envelope.set_request_id("start-" + std::to_string(i));
    envelope.mutable_start_playback_request()->set_path("/Media/long.mp4");
    envelope.mutable_start_playback_request()->set_subtitle_track_index(-1);
    EXPECT_FALSE(harness.dispatch(envelope).has_value());
    // Optional, so that a missing answer can be told from one whose fields are all empty.
    std::optional<StartPlaybackResponse> answer;
    for (auto until = std::chrono::steady_clock::now() + marquelle::testing::kHangCap; !answer && std::chrono::steady_clock::now() < until;) {
      for (const MessageEnvelope& sent : harness.transport->sentMessages()) {
        if (sent.correlation_id() == envelope.request_id()) answer = sent.start_playback_response();
      }
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(answer) << "no answer to start " << i;
    ASSERT_EQ(answer->error_message(), "");
    sessions.push_back(answer->session_id());
    // Counts 1, 2 and 3 in turn, which shows that the later sessions really were started beside
    // running ones.
    EXPECT_EQ(registry->sessionCount(), static_cast<std::size_t>(i + 1)) << "the earlier sessions still play";
  }

  // The expected counts come from the number of cores alone, with no session count going in.
  // hardware_concurrency may return 0 when the number is unknown, so at least one core is assumed.
  const CodecThreadCounts expected = codecThreadCountsFor(std::max(1u, std::thread::hardware_concurrency()));
  const std::vector<std::string> pipelines = logs.matching("Pipeline: filesrc");
  ASSERT_EQ(pipelines.size(), 3u);
  for (const std::string& line : pipelines) {
    // The space after the number keeps a count of 1 from matching 16. In the next check the space
    // in front of threads= also keeps the decoder's max-threads= from passing as the encoder's
    // setting.
    EXPECT_NE(line.find(fmt::format("avdec_h264 max-threads={} ", expected.decoder)), std::string::npos) << line;
    EXPECT_NE(line.find(fmt::format(" threads={} ", expected.encoder)), std::string::npos) << line;
  }
  // Removed only at the end, because the sessions had to overlap for the comparison to mean
  // anything.
  for (const std::string& session : sessions) registry->removeSession(session);
}

}  // namespace
}  // namespace marquelle
