/*
 * Runs a whole server inside the test process and plays films from it over a WebSocket connection,
 * as a client would. Each test builds a temporary home with a Media folder, sets the password and
 * the location, starts the server, waits for its port and then exchanges envelopes with it.
 * Requests are told apart by the id that comes back as correlation id, while stream messages carry
 * the session id there. The session registry is read alongside, to compare what the server holds
 * with what the clients were told.
 */
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "ServerStart.h"
#include "WebSocketTestClient.h"
#include "config/LocationsManager.h"
#include "config/SettingsManager.h"
#include "composition/ServerComposition.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/TranscodingSessionManager.h"
#include "platform/UserDefaults.h"
#include "support/MediaFixtures.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::WebSocketTestClient;

// A 1080p30 H.264/AAC file of 16 seconds, made once per build.
fs::path film1080p() {
  // Both encoded branches end in "mux.", which links them to the mp4mux named at the end of the
  // description, so one pipeline writes both tracks into one file. The 16 seconds made here are
  // the 16.0 that the tests expect as duration_seconds.
  return testing::mediaFixture("film-1080p-16s.mp4",
                               testing::videoTestSource(16, 1920, 1080, 30, "ball") + " ! " + testing::h264Encoder(30) +
                                   " ! mux.  " + testing::audioTestSource(16, 48000, 2) +
                                   " ! audioconvert ! avenc_aac ! aacparse ! mux.  mp4mux name=mux");
}

// Takes the envelope by value, so the caller's message stays as it was. The builders below leave
// the id and the message type unset, so what they build passes through here when the test needs to
// recognise the answer among stream messages.
MessageEnvelope withId(MessageEnvelope envelope, const std::string& id) {
  envelope.set_request_id(id);
  envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  return envelope;
}

// The password has to match the one each test gives to setPassword. The device string serves as
// name and identifier alike, so "phone-a" and "phone-b" log in as different devices.
MessageEnvelope login(const std::string& device) {
  MessageEnvelope envelope;
  envelope.mutable_login_request()->set_password("open sesame");
  envelope.mutable_login_request()->set_device_name(device);
  envelope.mutable_login_request()->set_device_identifier(device);
  return envelope;
}

MessageEnvelope startRequest(const std::string& path) {
  MessageEnvelope envelope;
  envelope.mutable_start_playback_request()->set_path(path);
  // An unset protobuf integer reads as 0 by default, which is itself a possible index, so the
  // field is set outright.
  envelope.mutable_start_playback_request()->set_subtitle_track_index(-1);
  return envelope;
}

MessageEnvelope stopRequest(const std::string& sessionID) {
  MessageEnvelope envelope;
  envelope.mutable_stop_playback_request()->set_session_id(sessionID);
  return envelope;
}

// Decodes length-prefixed H.264 access units (parameter sets from the initialization) with
// GStreamer's own decoder; returns how many pictures came out.
int decodeFrames(const StreamInitialization& init, const std::vector<VideoFrameData>& frames) {
  // Does nothing when GStreamer is already initialized, so it can run beside the server's own use
  // of the library.
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  // alignment=au promises one whole access unit per buffer, which the loop below keeps by pushing
  // one buffer per frame. sync=false lets the sink hand out pictures as soon as they are decoded
  // instead of at their timestamps.
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src caps=video/x-h264,stream-format=byte-stream,alignment=au format=time ! h264parse ! "
      "avdec_h264 ! appsink name=sink sync=false",
      &error);
  // The -1 fails the caller's check: frames that span three seconds are at least two, so the bound
  // there is never below 0.
  if (!pipeline) {
    g_clear_error(&error);
    return -1;
  }
  // Each lookup returns a new reference, which is why src and sink are released separately from
  // the pipeline at the end.
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // The length is given because a string built from the bare literal would stop at its first zero
  // byte and come out empty.
  const std::string startCode("\0\0\0\1", 4);
  for (const VideoFrameData& frame : frames) {
    std::string annexB;
    // The stream sends the parameter sets once, in the initialization, but a byte-stream decoder
    // looks for them in the data. They are therefore put in front of each keyframe, the place
    // where decoding can begin.
    if (frame.frame_type() == FRAME_TYPE_KEYFRAME) annexB += startCode + init.sps_nal() + startCode + init.pps_nal();
    const std::string& data = frame.nal_unit_data();
    // Walks the units of one frame, replacing each 4-byte length with a start code. Fewer than
    // four bytes left over end the walk.
    for (std::size_t at = 0; at + 4 <= data.size();) {
      // The length is big-endian: the bytes 0, 0, 1, 2 give 258, and the next length is then read
      // 262 bytes further on. The cast to uint8_t comes first because char may be signed, and a
      // byte such as 0x80 would otherwise spread its sign over the upper bits.
      const std::uint32_t length = (std::uint32_t(std::uint8_t(data[at])) << 24) |
                                   (std::uint32_t(std::uint8_t(data[at + 1])) << 16) |
                                   (std::uint32_t(std::uint8_t(data[at + 2])) << 8) | std::uint8_t(data[at + 3]);
      // substr cuts the copy at the end of the data if the length claims more than is there.
      annexB += startCode + data.substr(at + 4, length);
      at += 4 + length;
    }
    // The bytes are copied because annexB is gone after this turn of the loop. The push below
    // takes over the buffer, so it is not released here.
    GstBuffer* buffer = gst_buffer_new_memdup(annexB.data(), annexB.size());
    // Seconds become nanoseconds: 0.5 turns into 500000000.
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(frame.presentation_timestamp() * GST_SECOND);
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
  }
  // Makes the decoder give out the pictures it still holds back. Without it the last ones would be
  // missing and the loop below would end only by its timeout.
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  int decoded = 0;
  // Null means the end of the stream or five seconds without a picture, so a stuck decoder ends
  // the count instead of hanging the test.
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND)) {
    ++decoded;
    gst_sample_unref(sample);
  }
  // An element has to be back in the NULL state before its last reference goes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return decoded;
}

// The whole road of a pushed video: TLS login, start, stream, bitrate adaptation, stop; a second
// client cannot stop it; a client that goes away mid-stream leaves nothing running.
TEST(PlaybackEndToEndTest, StreamsAdaptsStopsAndCleansUpAfterADisconnect) {
  // Declared before the server, hence destroyed after it: the folder outlives everything that
  // reads from it.
  testing::TempHome home;
  const fs::path media = home.root() / "Media";
  fs::create_directories(media);
  fs::copy_file(film1080p(), media / "film.mp4");

  // Port 0 leaves the choice to the system, so the real port is known only once the server
  // listens; waitForWebSocketPort supplies it.
  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 4});
  server.settingsManager()->setPassword("open sesame");
  server.locationsManager()->addLocation(media.string());
  server.start();
  const std::uint16_t port = testing::waitForWebSocketPort(server);
  const std::shared_ptr<TranscodingSessionManager> registry = server.transcodingSessionManager();
  ASSERT_NE(registry, nullptr);

  WebSocketTestClient client(port);
  // Playback needs a logged-in client.
  client.send(withId(startRequest("/Media/film.mp4"), "early"));
  MessageEnvelope answer = client.receive();
  EXPECT_EQ(answer.correlation_id(), "early");
  EXPECT_EQ(answer.start_playback_response().error_message(), "Authentication required");
  // The same connection is used on, so the refusal above must not have closed it.
  ASSERT_TRUE(client.request(login("phone-a")).login_response().success());

  client.send(withId(startRequest("/Media/film.mp4"), "start-1"));
  std::string sessionID;
  std::optional<StreamInitialization> init;
  std::vector<VideoFrameData> frames;
  std::uint64_t audioFrames = 0;
  double lastAudioPts = 0;
  std::optional<Clock::time_point> firstVideoAt;
  // Three seconds of media from the first frame, however long the machine takes to make them.
  const auto videoSpan = [&frames] {
    // front() and back() need an element, hence the 0.0 for an empty list. Only the distance
    // between the timestamps counts, so a stream that does not begin at 0 is measured correctly.
    return frames.empty() ? 0.0 : frames.back().presentation_timestamp() - frames.front().presentation_timestamp();
  };
  // Both tracks have to advance: video alone would leave the audio checks below with too little to
  // compare.
  while (videoSpan() < 3.0 || lastAudioPts < 2.0) {
    MessageEnvelope envelope = client.receive();
    if (envelope.has_start_playback_response()) {
      EXPECT_EQ(envelope.correlation_id(), "start-1");
      const StartPlaybackResponse& response = envelope.start_playback_response();
      ASSERT_TRUE(response.error_message().empty()) << response.error_message();
      sessionID = response.session_id();
      EXPECT_EQ(sessionID.size(), 36u);
      EXPECT_EQ(response.video_width(), 1920);
      EXPECT_EQ(response.video_height(), 1080);
      EXPECT_NEAR(response.duration_seconds(), 16.0, 0.2);
      continue;
    }
    ASSERT_EQ(envelope.message_type(), MESSAGE_TYPE_STREAM_DATA);
    if (envelope.has_stream_initialization()) {
      init = envelope.stream_initialization();
    } else if (envelope.has_video_frame_data()) {
      // The clock starts at the first picture and not at the request, so the time spent on probing
      // and starting does not count as pacing.
      if (!firstVideoAt) firstVideoAt = Clock::now();
      frames.push_back(envelope.video_frame_data());
    } else if (envelope.has_audio_sample_data()) {
      const AudioSampleData& audio = envelope.audio_sample_data();
      // One step of sample_count covers both channels and takes 8 bytes: a block of 8192 bytes has
      // to declare 1024.
      EXPECT_EQ(audio.audio_data().size() % 8, 0u);
      EXPECT_EQ(static_cast<std::size_t>(audio.sample_count()), audio.audio_data().size() / 8);
      audioFrames += audio.sample_count();
      lastAudioPts = audio.presentation_timestamp();
    } else {
      ADD_FAILURE() << "unexpected stream message " << envelope.message_case();
    }
    // The id is known only from the start answer, so a stream message that arrives before that
    // answer goes unchecked here.
    if (!sessionID.empty()) {
      EXPECT_EQ(envelope.correlation_id(), sessionID);
    }
  }
  ASSERT_FALSE(sessionID.empty());
  ASSERT_TRUE(init);
  EXPECT_EQ(init->selected_video_codec(), VIDEO_CODEC_H264);
  EXPECT_EQ(init->sample_rate(), 48000);
  EXPECT_EQ(init->channel_count(), 2);
  ASSERT_FALSE(frames.empty());
  // A decoder can begin only at a keyframe, and decodeFrames adds the parameter sets nowhere else.
  EXPECT_EQ(frames.front().frame_type(), FRAME_TYPE_KEYFRAME);
  EXPECT_EQ(frames.front().sequence_number(), 0u);
  // Paced, not the whole file at once: the media came no faster than real time after the media
  // engine's start-up burst (which runs ahead of it). A slow machine only makes it slower.
  const double wall = std::chrono::duration<double>(Clock::now() - *firstVideoAt).count();
  std::printf("video advanced %.2f s in %.2f s of wall time\n", videoSpan(), wall);
  // The 9.0 is the room left for the burst: after 2 s of wall time, up to 11 s of video would
  // pass.
  EXPECT_LT(videoSpan(), wall + 9.0);
  // Compares the audio counted with the audio's own clock, so lost or repeated blocks show. 96000
  // samples are 2.0 s and need a last timestamp between 1.5 and 2.5; that timestamp marks the
  // start of the last block, which the tolerance covers.
  EXPECT_NEAR(static_cast<double>(audioFrames) / 48000.0, lastAudioPts, 0.5);
  // Allows two pictures to be missing: of 90 frames sent, at least 88 have to decode.
  EXPECT_GE(decodeFrames(*init, frames), static_cast<int>(frames.size()) - 2);

  // The client's buffer runs dry: the bitrate comes down and the client is told.
  MessageEnvelope report;
  // Set by hand because the report does not pass through withId. It carries no request id: the
  // test waits for its effect, the notification, and not for an answer.
  report.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  report.mutable_playback_status_report()->set_session_id(sessionID);
  report.mutable_playback_status_report()->set_video_buffer_seconds(0.2);
  report.mutable_playback_status_report()->set_audio_buffer_seconds(0.2);
  report.mutable_playback_status_report()->set_estimated_throughput_bps(3'000'000);
  client.send(report);
  std::optional<BitrateChangeNotification> change;
  // Media keeps arriving meanwhile, so anything that is not the notification is read and dropped.
  for (auto until = Clock::now() + testing::kHangCap; !change && Clock::now() < until;) {
    MessageEnvelope envelope = client.receive();
    if (envelope.has_bitrate_change_notification()) {
      change = envelope.bitrate_change_notification();
      EXPECT_EQ(envelope.correlation_id(), sessionID);
      // The change happens within the running stream and must not mark its end.
      EXPECT_FALSE(envelope.is_eof());
    }
  }
  ASSERT_TRUE(change);
  EXPECT_EQ(change->session_id(), sessionID);
  // The reported throughput of 3000000 lies above this limit, so a bitrate that merely followed it
  // would fail. The nearly empty buffers have to bring it down, though not below 500000.
  EXPECT_LT(change->new_bitrate_bps(), 2'000'000);
  EXPECT_GE(change->new_bitrate_bps(), 500'000);

  // Another client cannot stop the session.
  {
    WebSocketTestClient other(port);
    // This client is logged in, so the refusal that follows comes from whose session it is and not
    // from a missing login.
    ASSERT_TRUE(other.request(login("phone-b")).login_response().success());
    answer = other.request(stopRequest(sessionID));
    // The same text answers a stop for a session that has already ended, further down, so the
    // other client does not learn that the session exists.
    EXPECT_EQ(answer.stop_playback_response().error_message(), "Session not found");
    EXPECT_EQ(answer.stop_playback_response().final_position_seconds(), 0);
    EXPECT_NE(registry->find<GStreamerTranscodingSession>(sessionID), nullptr);
  }

  // The owner stops it and learns where it was; the stream ends.
  client.send(withId(stopRequest(sessionID), "stop-1"));
  std::optional<StopPlaybackResponse> stopped;
  std::optional<StreamEndOfStream> end;
  // The answer and the end of the stream are accepted in either order, with media still in
  // between, so the loop runs until it has both.
  for (auto until = Clock::now() + testing::kHangCap; (!stopped || !end) && Clock::now() < until;) {
    MessageEnvelope envelope = client.receive();
    if (envelope.has_stop_playback_response()) {
      EXPECT_EQ(envelope.correlation_id(), "stop-1");
      stopped = envelope.stop_playback_response();
    } else if (envelope.has_stream_end_of_stream()) {
      EXPECT_TRUE(envelope.is_eof());
      end = envelope.stream_end_of_stream();
    }
  }
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->error_message().empty()) << stopped->error_message();
  EXPECT_EQ(stopped->session_id(), sessionID);
  // More than three seconds of video had already arrived, so the position must have moved past
  // 2.0. The upper limit is the film's length with a little slack.
  EXPECT_GT(stopped->final_position_seconds(), 2.0);
  EXPECT_LT(stopped->final_position_seconds(), 16.5);
  ASSERT_TRUE(end);
  // A stop by the owner gives the same end reason as a start past the end of the film, in the next
  // test.
  EXPECT_EQ(end->end_reason(), STREAM_END_REASON_NATURAL);
  EXPECT_EQ(registry->find<GStreamerTranscodingSession>(sessionID), nullptr);
  answer = client.request(stopRequest(sessionID));
  EXPECT_EQ(answer.stop_playback_response().error_message(), "Session not found");

  // A client that disconnects mid-stream: its session stops and its pipeline is released.
  std::weak_ptr<GStreamerTranscodingSession> abandoned;
  {
    // Goes out of scope at the end of this block without a stop request, so the server has only
    // the lost connection to act on.
    WebSocketTestClient leaving(port);
    ASSERT_TRUE(leaving.request(login("phone-c")).login_response().success());
    leaving.send(withId(startRequest("/Media/film.mp4"), "start-2"));
    std::string leavingSession;
    for (auto until = Clock::now() + testing::kHangCap; leavingSession.empty() && Clock::now() < until;) {
      MessageEnvelope envelope = leaving.receive();
      if (envelope.has_start_playback_response()) leavingSession = envelope.start_playback_response().session_id();
    }
    ASSERT_FALSE(leavingSession.empty());
    // Kept as a weak pointer, because a shared one would hold the session alive and the wait below
    // could not succeed.
    abandoned = registry->find<GStreamerTranscodingSession>(leavingSession);
    ASSERT_FALSE(abandoned.expired());
  }
  // The server notices the disconnect and releases the session on its own threads, so the test
  // polls for it.
  for (auto until = Clock::now() + testing::kHangCap; !abandoned.expired() && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(abandoned.expired()) << "the session of a disconnected client is still alive";
  EXPECT_TRUE(registry->sessions().empty());

  server.stop();
}

}  // namespace
}  // namespace marquelle

namespace marquelle {
namespace {

// A start at an offset past the end of the film (a resume point a client kept, a wild number)
// answers with the film's length and ends at once by itself, leaving no session behind.
TEST(PlaybackEndToEndTest, AStartPastTheEndAnswersAndEndsAtOnce) {
  testing::TempHome home;
  const fs::path media = home.root() / "Media";
  fs::create_directories(media);
  fs::copy_file(film1080p(), media / "film.mp4");

  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 2});
  server.settingsManager()->setPassword("open sesame");
  server.locationsManager()->addLocation(media.string());
  server.start();
  const std::uint16_t port = testing::waitForWebSocketPort(server);
  const std::shared_ptr<TranscodingSessionManager> registry = server.transcodingSessionManager();
  WebSocketTestClient client(port);
  ASSERT_TRUE(client.request(login("phone-a")).login_response().success());

  // 20.0 lies just past the 16 seconds. 1e300 seconds is far more than a 64-bit count of
  // nanoseconds can hold, so it tests the range handling as well.
  for (const double offset : {20.0, 1e300}) {
    SCOPED_TRACE(offset);
    // Each round has its own id, so an answer is matched to the offset that asked for it.
    const std::string id = fmt::format("past-{}", offset > 100 ? "far" : "near");
    MessageEnvelope start = startRequest("/Media/film.mp4");
    start.mutable_start_playback_request()->set_offset_seconds(offset);
    client.send(withId(start, id));
    std::optional<StartPlaybackResponse> answer;
    std::optional<StreamEndOfStream> end;
    int frames = 0;
    // Waits for the end and not for the answer, so the check on the answer below also requires
    // that it came first.
    for (auto until = Clock::now() + testing::kHangCap; !end && Clock::now() < until;) {
      MessageEnvelope envelope = client.receive();
      if (envelope.has_start_playback_response() && envelope.correlation_id() == id) {
        answer = envelope.start_playback_response();
      } else if (envelope.has_video_frame_data()) {
        ++frames;
      } else if (envelope.has_stream_end_of_stream()) {
        end = envelope.stream_end_of_stream();
      }
    }
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->error_message().empty()) << answer->error_message();
    EXPECT_NEAR(answer->duration_seconds(), 16.0, 0.2);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->end_reason(), STREAM_END_REASON_NATURAL);
    EXPECT_EQ(frames, 0);
    // The registry may drop the session a moment after the end message went out, so this is
    // retried. The next offset then starts from an empty registry.
    EXPECT_TRUE(testing::eventually([&] { return registry->sessions().empty(); }));
  }
  server.stop();
}

// Sessions are bounded per client and in all: the start past a limit is answered with the limit's
// text, and the registry holds nothing for it.
TEST(PlaybackEndToEndTest, StartsPastTheSessionLimitsAreRefusedClearly) {
  testing::TempHome home;
  const fs::path media = home.root() / "Media";
  fs::create_directories(media);
  fs::copy_file(testing::h264AacMp4Long(), media / "clip.mp4");
  // Both limits are in place before the server is built. With 2 per client and 3 in all, each can
  // be reached on its own: a-3 meets the first while only two sessions run, and b-2 meets the
  // second while its client has just one.
  UserDefaults::standard()->set(PlaybackSessionLimits::kPerClientKey, 2);
  UserDefaults::standard()->set(PlaybackSessionLimits::kTotalKey, 3);

  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 2});
  server.settingsManager()->setPassword("open sesame");
  server.locationsManager()->addLocation(media.string());
  server.start();
  const std::uint16_t port = testing::waitForWebSocketPort(server);
  const std::shared_ptr<TranscodingSessionManager> registry = server.transcodingSessionManager();

  // Starts the clip and returns the answer's error text ("" for a started session).
  auto start = [](WebSocketTestClient& client, const std::string& id) {
    client.send(withId(startRequest("/Media/clip.mp4"), id));
    for (auto until = Clock::now() + testing::kHangCap; Clock::now() < until;) {
      MessageEnvelope envelope = client.receive();
      if (envelope.has_start_playback_response() && envelope.correlation_id() == id) {
        return envelope.start_playback_response().error_message();
      }
    }
    // Any text but "" will do, so that a start without an answer cannot pass for a started
    // session.
    return std::string("no answer");
  };

  WebSocketTestClient first(port);
  ASSERT_TRUE(first.request(login("phone-a")).login_response().success());
  EXPECT_EQ(start(first, "a-1"), "");
  EXPECT_EQ(start(first, "a-2"), "");
  EXPECT_EQ(start(first, "a-3"), "Too many playback sessions for this client; stop one before starting another. Limit: 2");
  // Only the first client has sessions so far, so any entry supplies its client id. Two and not
  // three: the refused start left no entry.
  EXPECT_EQ(registry->sessionsOfClient(registry->sessions().front().clientID).size(), 2u);

  WebSocketTestClient second(port);
  ASSERT_TRUE(second.request(login("phone-b")).login_response().success());
  EXPECT_EQ(start(second, "b-1"), "");
  // This client is still below its own limit of 2, so the total of 2 + 1 = 3 is what refuses it.
  EXPECT_EQ(start(second, "b-2"),
            "The server is running as many playback sessions as it allows; try again later. Limit: 3");
  EXPECT_EQ(registry->sessions().size(), 3u);
  server.stop();
}

}  // namespace
}  // namespace marquelle

namespace marquelle {
namespace {

// Media starts (probe and preroll) run on the media engine's start pool: with every one of its
// threads busy, logins and browsing are still answered at once, and a start waits only for that
// pool.
TEST(PlaybackEndToEndTest, LoginsAndBrowsingNeverWaitBehindMediaStarts) {
  testing::TempHome home;
  const fs::path media = home.root() / "Media";
  fs::create_directories(media);
  fs::copy_file(testing::h264AacMp4Long(), media / "clip.mp4");
  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 2});
  server.settingsManager()->setPassword("open sesame");
  server.locationsManager()->addLocation(media.string());
  server.start();
  const std::uint16_t port = testing::waitForWebSocketPort(server);

  // Occupy every thread of the start pool.
  std::promise<void> release;
  // Shared, because every posted job keeps its own copy and a single set_value has to wake them
  // all.
  std::shared_future<void> released = release.get_future().share();
  // hardware_concurrency may return 0 when the number is unknown, hence the max. The result has to
  // equal the pool's real size: with fewer jobs a free thread would take the start, with more the
  // count below would never be reached.
  const std::size_t threads = GStreamerInitializer::startPoolSize(std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<std::size_t> busy{0};
  for (std::size_t i = 0; i < threads; ++i) {
    boost::asio::post(GStreamerInitializer::shared().startPool(), [released, &busy] {
      // Counted before the wait, so once busy equals threads, every job sits on a thread of its
      // own and none is left over.
      ++busy;
      released.wait();
    });
  }
  for (auto until = Clock::now() + testing::kHangCap; busy.load() < threads && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(busy.load(), threads);

  WebSocketTestClient client(port);
  client.send(withId(login("phone-a"), "login"));
  MessageEnvelope answer = client.receive();
  ASSERT_TRUE(answer.login_response().success());
  // Sent without waiting for an answer, so the start is already pending when the listing is asked
  // for.
  client.send(withId(startRequest("/Media/clip.mp4"), "start"));
  MessageEnvelope listing;
  listing.mutable_list_directory_request()->set_path("/Media");
  client.send(withId(listing, "list"));
  // The listing asked after the start is answered first: the start waits for its pool.
  answer = client.receive();
  EXPECT_EQ(answer.correlation_id(), "list");
  EXPECT_EQ(answer.list_directory_response().entries_size(), 1);
  // Nothing of the start ran elsewhere meanwhile: its probe comes before its session exists.
  std::this_thread::sleep_for(300ms);
  // An empty registry proves something only after some time has passed, hence the pause. A start
  // that had slipped past the pool could have registered its session by now.
  EXPECT_TRUE(server.transcodingSessionManager()->sessions().empty());
  // Ends all the waiting jobs at once, and the pool then gets to the start.
  release.set_value();
  for (auto until = Clock::now() + testing::kHangCap; Clock::now() < until;) {
    // Media may come before the answer and is passed over. If time runs out, answer holds some
    // other message and the assertion below fails.
    answer = client.receive();
    if (answer.has_start_playback_response()) break;
  }
  ASSERT_TRUE(answer.has_start_playback_response());
  EXPECT_EQ(answer.start_playback_response().error_message(), "");
  EXPECT_EQ(server.transcodingSessionManager()->sessions().size(), 1u);
  server.stop();
}

}  // namespace
}  // namespace marquelle
