#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "ServerStart.h"
#include "WebSocketTestClient.h"
#include "composition/ServerComposition.h"
#include "config/LocationsManager.h"
#include "config/SettingsManager.h"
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

constexpr double kSeconds = 10.0;
constexpr double kRate = 44100.0;

// Tagged 10 s songs: an MP3 at the output's own rate, and a FLAC at 48 kHz mono that the session
// has to resample and spread over two channels.
testing::MediaFixtureSpec taggedSong(std::string pipeline) {
  testing::MediaFixtureSpec spec;
  spec.pipeline = std::move(pipeline);
  spec.tags = {{GST_TAG_TITLE, std::string(testing::kFixtureTitle)},
               {GST_TAG_ARTIST, std::string(testing::kFixtureArtist)},
               {GST_TAG_ALBUM, std::string(testing::kFixtureAlbum)}};
  return spec;
}
fs::path songMp3() {
  return testing::mediaFixture(
      "song-10s.mp3", taggedSong(testing::audioTestSource(kSeconds, 44100, 2) +
                                 " ! audioconvert ! lamemp3enc target=bitrate bitrate=128 ! id3v2mux"));
}
fs::path songFlac() {
  return testing::mediaFixture("song-10s.flac",
                               taggedSong(testing::audioTestSource(kSeconds, 48000, 1) + " ! audioconvert ! flacenc"));
}

MessageEnvelope withId(MessageEnvelope envelope, const std::string& id) {
  envelope.set_request_id(id);
  envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  return envelope;
}

MessageEnvelope login(const std::string& device) {
  MessageEnvelope envelope;
  envelope.mutable_login_request()->set_password("open sesame");
  envelope.mutable_login_request()->set_device_name(device);
  envelope.mutable_login_request()->set_device_identifier(device);
  return envelope;
}

MessageEnvelope startRequest(const std::string& path, double offset = 0) {
  MessageEnvelope envelope;
  envelope.mutable_start_playback_request()->set_path(path);
  envelope.mutable_start_playback_request()->set_offset_seconds(offset);
  envelope.mutable_start_playback_request()->set_subtitle_track_index(-1);
  return envelope;
}

MessageEnvelope stopRequest(const std::string& sessionID) {
  MessageEnvelope envelope;
  envelope.mutable_stop_playback_request()->set_session_id(sessionID);
  return envelope;
}

// Everything one session sent, gathered by its correlation identifier.
struct Played {
  std::optional<StartPlaybackResponse> response;
  std::vector<StreamInitialization> initializations;
  std::vector<AudioSampleData> samples;
  std::optional<StreamEndOfStream> end;
  bool endWasEof = false;
  bool streamEnvelopesNotEof = true;
  Clock::time_point firstSampleAt{};
  Clock::time_point endAt{};
  std::uint64_t frames() const {
    std::uint64_t total = 0;
    for (const AudioSampleData& sample : samples) total += static_cast<std::uint64_t>(sample.sample_count());
    return total;
  }
};

// Receives until every request in `requests` has an answer and, for the started ones, an end of
// stream; stream envelopes are filed under their session.
std::map<std::string, Played> receiveAll(WebSocketTestClient& client, const std::vector<std::string>& requests,
                                         Clock::duration limit) {
  std::map<std::string, Played> bySession;
  std::map<std::string, std::string> sessionOf;  // request id -> session id
  auto done = [&] {
    if (sessionOf.size() < requests.size()) return false;
    for (const auto& [request, session] : sessionOf) {
      if (!session.empty() && !bySession[session].end) return false;
    }
    return true;
  };
  for (const auto until = Clock::now() + limit; !done() && Clock::now() < until;) {
    MessageEnvelope envelope = client.receive();
    if (envelope.has_start_playback_response()) {
      const StartPlaybackResponse& response = envelope.start_playback_response();
      sessionOf[envelope.correlation_id()] = response.session_id();
      if (!response.session_id().empty()) bySession[response.session_id()].response = response;
      continue;
    }
    EXPECT_EQ(envelope.message_type(), MESSAGE_TYPE_STREAM_DATA);
    Played& played = bySession[envelope.correlation_id()];
    if (envelope.has_stream_initialization()) {
      played.initializations.push_back(envelope.stream_initialization());
      played.streamEnvelopesNotEof &= !envelope.is_eof();
    } else if (envelope.has_audio_sample_data()) {
      if (played.samples.empty()) played.firstSampleAt = Clock::now();
      played.samples.push_back(envelope.audio_sample_data());
      played.streamEnvelopesNotEof &= !envelope.is_eof();
    } else if (envelope.has_stream_end_of_stream()) {
      played.end = envelope.stream_end_of_stream();
      played.endWasEof = envelope.is_eof();
      played.endAt = Clock::now();
    } else {
      ADD_FAILURE() << "unexpected message " << envelope.message_case();
    }
  }
  std::map<std::string, Played> byRequest;
  for (const auto& [request, session] : sessionOf) byRequest[request] = bySession[session];
  return byRequest;
}

// What every session of this server sends: one PCM initialization with no picture, then samples
// with sequence numbers from 0 and timestamps from 0 that follow each other without a gap.
void expectContinuousPcm(const Played& played, const std::string& label) {
  SCOPED_TRACE(label);
  ASSERT_TRUE(played.response);
  EXPECT_TRUE(played.response->error_message().empty()) << played.response->error_message();
  EXPECT_EQ(played.response->session_id().size(), 36u);
  EXPECT_EQ(played.response->video_width(), 0);
  EXPECT_EQ(played.response->video_height(), 0);
  EXPECT_NEAR(played.response->duration_seconds(), kSeconds, 0.1);
  ASSERT_EQ(played.initializations.size(), 1u);
  const StreamInitialization& init = played.initializations.front();
  EXPECT_EQ(init.selected_audio_codec(), AUDIO_CODEC_PCM);
  EXPECT_EQ(init.selected_video_codec(), VIDEO_CODEC_UNSPECIFIED);
  EXPECT_EQ(init.sample_rate(), 44100);
  EXPECT_EQ(init.channel_count(), 2);
  EXPECT_EQ(init.bits_per_sample(), 32);
  EXPECT_EQ(init.width(), 0);
  EXPECT_EQ(init.height(), 0);
  EXPECT_TRUE(init.sps_nal().empty());
  // The initialization carries the duration when the pipeline knew it at start (an MP3 without a
  // header of frame counts is known only once more of it has been parsed: then 0).
  if (init.duration_seconds() != 0 || label == "flac") {
    EXPECT_NEAR(init.duration_seconds(), kSeconds, 0.1);
  }
  ASSERT_FALSE(played.samples.empty());
  EXPECT_TRUE(played.streamEnvelopesNotEof);
  double expectedPts = 0;
  for (std::size_t i = 0; i < played.samples.size(); ++i) {
    const AudioSampleData& sample = played.samples[i];
    ASSERT_EQ(sample.sequence_number(), i) << "a sample was lost or reordered";
    ASSERT_EQ(sample.audio_data().size() % 8, 0u);
    ASSERT_EQ(static_cast<std::size_t>(sample.sample_count()), sample.audio_data().size() / 8);
    ASSERT_NEAR(sample.presentation_timestamp(), expectedPts, 0.002) << "gap before sample " << i;
    expectedPts = sample.presentation_timestamp() + sample.sample_count() / kRate;
  }
  ASSERT_TRUE(played.end);
  EXPECT_TRUE(played.endWasEof);
  EXPECT_EQ(played.end->session_id(), played.response->session_id());
  EXPECT_EQ(played.end->end_reason(), STREAM_END_REASON_NATURAL);
  EXPECT_EQ(played.end->final_pts_seconds(), 0);
  EXPECT_EQ(played.end->total_frames(), 0u);
}

// An MP3 and a FLAC play whole at the same time, and a third start begins 6 s into the MP3: each
// is 44.1 kHz stereo float PCM delivered at the pace of playback, and each ends with its end of
// stream and leaves the registry. A stop mid-song still ends the stream; an unplayable file is
// answered clearly and leaves nothing registered; a client that goes away leaves nothing running.
TEST(AudioPlaybackEndToEndTest, PlaysMp3AndFlacAsPacedPcmAndSeeksToTheAskedOffset) {
  testing::TempHome home;
  const fs::path media = home.root() / "Music";
  fs::create_directories(media);
  fs::copy_file(songMp3(), media / "song.mp3");
  fs::copy_file(songFlac(), media / "song.flac");
  fs::copy_file(testing::byteFixture("broken.mp3", "This is not an MP3 file.\n"), media / "broken.mp3");

  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 4});
  server.settingsManager()->setPassword("open sesame");
  server.locationsManager()->addLocation(media.string());
  server.start();
  const std::uint16_t port = testing::waitForWebSocketPort(server);
  const std::shared_ptr<TranscodingSessionManager> registry = server.transcodingSessionManager();
  ASSERT_NE(registry, nullptr);

  WebSocketTestClient client(port);
  ASSERT_TRUE(client.request(login("speaker")).login_response().success());

  client.send(withId(startRequest("/Music/song.mp3"), "mp3"));
  client.send(withId(startRequest("/Music/song.flac"), "flac"));
  client.send(withId(startRequest("/Music/song.mp3", 6.0), "seek"));
  std::map<std::string, Played> played = receiveAll(client, {"mp3", "flac", "seek"}, testing::kHangCap);

  for (const std::string label : {"mp3", "flac"}) {
    const Played& song = played[label];
    expectContinuousPcm(song, label);
    const double wall = std::chrono::duration<double>(song.endAt - song.firstSampleAt).count();
    std::printf("%s: %llu frames (%.3f s of media) in %.2f s of wall time\n", label.c_str(),
                static_cast<unsigned long long>(song.frames()), song.frames() / kRate, wall);
    EXPECT_NEAR(static_cast<double>(song.frames()), kSeconds * kRate, 0.01 * kSeconds * kRate) << label;
    // Paced to real time: neither a burst of the whole file nor a crawl.
    EXPECT_GT(wall, 9.0) << label;
    EXPECT_LT(wall, 12.0) << label;
  }
  // The seek start: timestamps from 0 again, and only the last 4 s of the song.
  const Played& seek = played["seek"];
  expectContinuousPcm(seek, "seek");
  std::printf("seek: %llu frames (%.3f s of media)\n", static_cast<unsigned long long>(seek.frames()),
              seek.frames() / kRate);
  EXPECT_NEAR(seek.frames() / kRate, kSeconds - 6.0, 0.15);
  for (auto until = Clock::now() + testing::kHangCap; registry->sessionCount() > 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(registry->sessionCount(), 0u) << "finished sessions are still registered";

  // A stop mid-song: the stop is answered and the stream still ends, naturally.
  client.send(withId(startRequest("/Music/song.flac"), "again"));
  std::string sessionID;
  std::size_t samplesBeforeStop = 0;
  for (auto until = Clock::now() + testing::kHangCap; samplesBeforeStop < 20 && Clock::now() < until;) {
    MessageEnvelope envelope = client.receive();
    if (envelope.has_start_playback_response()) sessionID = envelope.start_playback_response().session_id();
    if (envelope.has_audio_sample_data()) ++samplesBeforeStop;
  }
  for (auto until = Clock::now() + testing::kHangCap; sessionID.empty() && Clock::now() < until;) {
    MessageEnvelope envelope = client.receive();
    if (envelope.has_start_playback_response()) sessionID = envelope.start_playback_response().session_id();
  }
  ASSERT_FALSE(sessionID.empty());
  ASSERT_NE(registry->find(sessionID), nullptr);
  client.send(withId(stopRequest(sessionID), "stop"));
  std::optional<StopPlaybackResponse> stopped;
  std::optional<StreamEndOfStream> end;
  for (auto until = Clock::now() + testing::kHangCap; (!stopped || !end) && Clock::now() < until;) {
    MessageEnvelope envelope = client.receive();
    if (envelope.has_stop_playback_response()) stopped = envelope.stop_playback_response();
    if (envelope.has_stream_end_of_stream()) {
      EXPECT_TRUE(envelope.is_eof());
      EXPECT_EQ(envelope.correlation_id(), sessionID);
      end = envelope.stream_end_of_stream();
    }
  }
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->error_message().empty()) << stopped->error_message();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->end_reason(), STREAM_END_REASON_NATURAL);
  EXPECT_EQ(registry->find(sessionID), nullptr);

  // A file the pipeline cannot decode: a clear error and nothing left registered.
  MessageEnvelope answer = client.request(withId(startRequest("/Music/broken.mp3"), "broken"));
  ASSERT_TRUE(answer.has_start_playback_response());
  EXPECT_TRUE(answer.start_playback_response().session_id().empty());
  EXPECT_TRUE(answer.start_playback_response().error_message().starts_with("Audio playback failed: "))
      << answer.start_playback_response().error_message();
  for (auto until = Clock::now() + testing::kHangCap; registry->sessionCount() > 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(registry->sessionCount(), 0u);

  // A client that goes away mid-song: its session stops and is released.
  std::weak_ptr<PlaybackSession> abandoned;
  {
    WebSocketTestClient leaving(port);
    ASSERT_TRUE(leaving.request(login("radio")).login_response().success());
    leaving.send(withId(startRequest("/Music/song.mp3"), "leaving"));
    std::string leavingSession;
    for (auto until = Clock::now() + testing::kHangCap; leavingSession.empty() && Clock::now() < until;) {
      MessageEnvelope envelope = leaving.receive();
      if (envelope.has_start_playback_response()) leavingSession = envelope.start_playback_response().session_id();
    }
    ASSERT_FALSE(leavingSession.empty());
    abandoned = registry->find(leavingSession);
    ASSERT_FALSE(abandoned.expired());
  }
  for (auto until = Clock::now() + testing::kHangCap; !abandoned.expired() && Clock::now() < until;) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(abandoned.expired()) << "the session of a disconnected client is still alive";
  EXPECT_EQ(registry->sessionCount(), 0u);

  server.stop();
}

// Audio sessions count towards the client's limit like every other kind: the start past it is
// answered with the limit's text and registers nothing; the place comes back when the song ends.
TEST(AudioPlaybackEndToEndTest, AudioStartsPastTheClientsLimitAreRefusedClearly) {
  testing::TempHome home;
  const fs::path media = home.root() / "Music";
  fs::create_directories(media);
  fs::copy_file(testing::taggedFlac(), media / "short.flac");
  UserDefaults::standard()->set(PlaybackSessionLimits::kPerClientKey, 1);

  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 2});
  server.settingsManager()->setPassword("open sesame");
  server.locationsManager()->addLocation(media.string());
  server.start();
  const std::uint16_t port = testing::waitForWebSocketPort(server);
  const std::shared_ptr<TranscodingSessionManager> registry = server.transcodingSessionManager();

  WebSocketTestClient client(port);
  ASSERT_TRUE(client.request(login("speaker")).login_response().success());
  auto start = [&](const std::string& id) {
    client.send(withId(startRequest("/Music/short.flac"), id));
    for (auto until = Clock::now() + testing::kHangCap; Clock::now() < until;) {
      MessageEnvelope envelope = client.receive();
      if (envelope.has_start_playback_response() && envelope.correlation_id() == id) {
        return envelope.start_playback_response();
      }
    }
    return StartPlaybackResponse();
  };
  const StartPlaybackResponse first = start("first");
  ASSERT_TRUE(first.error_message().empty()) << first.error_message();
  const StartPlaybackResponse second = start("second");
  EXPECT_EQ(second.error_message(),
            "Too many playback sessions for this client; stop one before starting another. Limit: 1");
  EXPECT_TRUE(second.session_id().empty());
  EXPECT_EQ(registry->sessionsOfClient(registry->sessions().front().clientID).size(), 1u);

  // The first song ends by itself (2 s); then the client may start another.
  for (auto until = Clock::now() + testing::kHangCap; Clock::now() < until;) {
    if (client.receive().has_stream_end_of_stream()) break;
  }
  for (auto until = Clock::now() + testing::kHangCap; registry->sessionCount() > 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  const StartPlaybackResponse third = start("third");
  EXPECT_TRUE(third.error_message().empty()) << third.error_message();
  server.stop();
}

}  // namespace
}  // namespace marquelle
