/*
 * Runs a complete server against copies of a Blu-ray fixture and plays them through a WebSocket
 * client. Each playback goes through one path: a start request goes out, the answer, parameter
 * sets, frames and audio are gathered into a Playback, the session is stopped, and the gathered
 * media is decoded to tell by colour and tone which clip was sent. The titles are first read
 * straight from the disc, so that the server's numbering can be checked against the same list.
 * Refused starts and a disc that fails after starting follow, and the session registry has to be
 * empty after both the good and the failed streams.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ServerStart.h"
#include "WebSocketTestClient.h"
#include "composition/ServerComposition.h"
#include "config/LocationsManager.h"
#include "config/SettingsManager.h"
#include "media/BlurayDiscReader.h"
#include "media/TranscodingSessionManager.h"
#include "support/BlurayFixtures.h"
#include "support/DecodedMedia.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::WebSocketTestClient;

// The password has to equal the one the test stores through the settings manager before the server
// starts, or the login is not successful.
MessageEnvelope login() {
  MessageEnvelope envelope;
  envelope.mutable_login_request()->set_password("open sesame");
  envelope.mutable_login_request()->set_device_name("disc-player");
  envelope.mutable_login_request()->set_device_identifier("disc-player");
  return envelope;
}

// H.264 is asked for because colourOf rebuilds the stream from one SPS and one PPS. The request
// carries no id, so callers that send it without waiting for a direct answer set one themselves.
MessageEnvelope startRequest(const std::string& path, double offset = 0, int videoTrack = 0) {
  MessageEnvelope envelope;
  envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  StartPlaybackRequest* request = envelope.mutable_start_playback_request();
  request->set_path(path);
  request->set_offset_seconds(offset);
  request->set_video_track_index(videoTrack);
  request->set_subtitle_track_index(-1);
  request->set_output_width(testing::kBlurayFixtureWidth);
  request->set_output_height(testing::kBlurayFixtureHeight);
  request->set_codec_preference(CODEC_PREFERENCE_H264);
  return envelope;
}

MessageEnvelope stopRequest(const std::string& sessionID) {
  MessageEnvelope envelope;
  envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  envelope.set_request_id("stop " + sessionID);
  envelope.mutable_stop_playback_request()->set_session_id(sessionID);
  return envelope;
}

// An optional left empty means that the message never came, which the checks tell apart from a
// message with default values.
struct Playback {
  StartPlaybackResponse response;
  std::optional<StreamInitialization> init;
  std::vector<VideoFrameData> frames;
  // One stereo sample pair takes 8 bytes, two floats of 4 bytes each.
  std::string pcm;  // interleaved stereo F32
  std::optional<StreamEndOfStream> end;
};

// Starts `path`, keeps the first 24 frames and half a second of audio, then stops the session and
// waits for its end of stream.
Playback play(WebSocketTestClient& client, const std::string& path, double offset = 0) {
  Playback played;
  MessageEnvelope start = startRequest(path, offset);
  start.set_request_id("start " + path);
  client.send(start);
  bool answered = false;
  // At 8 bytes a pair, 24000 * 8 = 192000 bytes are 24000 pairs, half a second at 48 kHz. The
  // answer is waited for even when enough media has come, because the stop below needs its session
  // id. kHangCap bounds the wait if the stream stalls.
  for (auto until = Clock::now() + testing::kHangCap;
       Clock::now() < until && (!answered || played.frames.size() < 24 || played.pcm.size() < 24000 * 8);) {
    MessageEnvelope envelope = client.receive();
    if (envelope.has_start_playback_response()) {
      answered = true;
      played.response = envelope.start_playback_response();
      // A refused start has no session to stop and no end of stream to wait for, so the caller
      // gets the error at once.
      if (!played.response.error_message().empty()) return played;
    } else if (envelope.has_stream_initialization()) {
      played.init = envelope.stream_initialization();
    } else if (envelope.has_video_frame_data()) {
      played.frames.push_back(envelope.video_frame_data());
    } else if (envelope.has_audio_sample_data()) {
      played.pcm += envelope.audio_sample_data().audio_data();
    } else if (envelope.has_stream_end_of_stream()) {
      // The stream may end before enough media has come. The stop is still sent, and the second
      // loop then waits for its answer alone.
      played.end = envelope.stream_end_of_stream();
      break;
    }
  }
  client.send(stopRequest(played.response.session_id()));
  bool stopped = false;
  // The stop answer and the end of stream may come in either order, so the loop runs until it has
  // both. Frames and audio still on their way are read and dropped, which keeps them out of the
  // next playback on this connection.
  for (auto until = Clock::now() + testing::kHangCap; (!played.end || !stopped) && Clock::now() < until;) {
    MessageEnvelope envelope = client.receive();
    if (envelope.has_stream_end_of_stream()) played.end = envelope.stream_end_of_stream();
    if (envelope.has_stop_playback_response()) {
      stopped = true;
      EXPECT_EQ(envelope.stop_playback_response().error_message(), "");
    }
  }
  return played;
}

// Turns the length-prefixed NAL units of the frames into start-code form, one string per frame,
// and has them decoded. Without an initialization there are no parameter sets to decode with, so
// the result is empty.
std::optional<testing::AverageColour> colourOf(const Playback& played) {
  if (!played.init) return std::nullopt;
  // The length is given because the literal begins with a zero byte: built from the pointer alone,
  // the string would be empty.
  const std::string startCode("\0\0\0\1", 4);
  std::vector<std::string> units;
  for (const VideoFrameData& frame : played.frames) {
    std::string au;
    // The parameter sets come from the initialization message, so they are put before each
    // keyframe, where the decoder needs them.
    if (frame.frame_type() == FRAME_TYPE_KEYFRAME) {
      au += startCode + played.init->sps_nal() + startCode + played.init->pps_nal();
    }
    const std::string& data = frame.nal_unit_data();
    // Each unit is a 4-byte big-endian length and then its bytes. With the prefix 00 00 01 02 the
    // length is 258, so the next prefix is 262 bytes on. The condition keeps the four length bytes
    // inside the data, and substr stops at the end of the string if a length runs past it.
    for (std::size_t at = 0; at + 4 <= data.size();) {
      const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
      const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
      au += startCode + data.substr(at + 4, length);
      at += 4 + length;
    }
    units.push_back(std::move(au));
  }
  return testing::lastPictureColour(units);
}

// What each generated clip looks and sounds like.
struct ClipLook {
  bool blue;
  double toneHz;
};
// Every id other than 00002 is expected to be red with a 440 Hz tone.
ClipLook lookOf(const std::string& clipID) { return clipID == "00002" ? ClipLook{true, 880} : ClipLook{false, 440}; }

// A failed ASSERT leaves only this helper, so the test goes on with its next playback. The trace
// names the clip in each failure message.
void expectClip(const Playback& played, const std::string& clipID) {
  SCOPED_TRACE("clip " + clipID);
  ASSERT_TRUE(played.init);
  EXPECT_EQ(played.init->selected_video_codec(), VIDEO_CODEC_H264);
  EXPECT_EQ(played.init->sample_rate(), 48000);
  ASSERT_GE(played.frames.size(), 24u);
  EXPECT_EQ(played.frames.front().frame_type(), FRAME_TYPE_KEYFRAME);
  const auto colour = colourOf(played);
  ASSERT_TRUE(colour) << "the frames decode";
  const ClipLook look = lookOf(clipID);
  if (look.blue) {
    EXPECT_GT(colour->blue, 150);
    EXPECT_LT(colour->red, 80);
  } else {
    EXPECT_GT(colour->red, 150);
    EXPECT_LT(colour->blue, 80);
  }
  // With 40 Hz of tolerance the accepted ranges are 400 to 480 Hz and 840 to 920 Hz, so one clip's
  // tone can't pass for the other's.
  EXPECT_NEAR(testing::toneFrequencyHz(played.pcm), look.toneHz, 40);
}

TEST(BlurayPlaybackEndToEndTest, PlaysDiscTitlesOverTheWebSocket) {
  testing::TempHome home;
  const fs::path media = home.root() / "Media";
  fs::create_directories(media);
  const fs::path disc = media / "Fixture Disc";
  fs::copy(testing::blurayDiscFixture(), disc, fs::copy_options::recursive);
  // A folder shaped like a disc whose index the disc library cannot read, and a plain folder.
  fs::create_directories(media / "Broken Disc" / "BDMV" / "STREAM");
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // the server looks at them.
  std::ofstream(media / "Broken Disc" / "BDMV" / "index.bdmv") << "not an index";
  fs::create_directories(media / "Plain Folder");
  // A disc whose first clip's stream file is lost: its titles list, but the feature cannot be read.
  fs::copy(testing::blurayDiscFixture(), media / "Damaged Disc", fs::copy_options::recursive);
  fs::remove(media / "Damaged Disc" / "BDMV" / "STREAM" / "00001.m2ts");

  // Title numbers are positions in the disc library's list, which follows the directory order.
  std::vector<BlurayTitleInfo> titles;
  {
    // The block ends the reader's life before the server opens the same disc.
    auto reader = BlurayDiscReader::open(disc.string());
    ASSERT_TRUE(reader);
    titles = reader->getTitles(120);
  }
  // Three titles make 2 the last valid index, which is why title2 plays below and title3 is
  // refused.
  ASSERT_EQ(titles.size(), 3u);

  // Port 0 lets the system choose a free port, which is read back once the server listens. The
  // password and the location are set before the start.
  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 4});
  server.settingsManager()->setPassword("open sesame");
  server.locationsManager()->addLocation(media.string());
  server.start();
  const std::uint16_t port = testing::waitForWebSocketPort(server);
  const std::shared_ptr<TranscodingSessionManager> registry = server.transcodingSessionManager();
  ASSERT_NE(registry, nullptr);

  WebSocketTestClient client(port);
  ASSERT_TRUE(client.request(login()).login_response().success());
  // The capture lives to the end of the test and its lines add up. The check that send_metrics is
  // absent therefore covers just the first playback, the only one made by then.
  testing::LogCapture logs;

  // The whole disc plays its main title, the 128 s feature that starts with the red clip.
  const Playback main = play(client, "/Media/Fixture Disc#bdmv");
  ASSERT_TRUE(main.response.error_message().empty()) << main.response.error_message();
  EXPECT_EQ(main.response.session_id().size(), 36u);
  EXPECT_NEAR(main.response.duration_seconds(), 128.0, 1e-6);
  EXPECT_EQ(main.response.video_width(), testing::kBlurayFixtureWidth) << "the size the pictures are sent at";
  EXPECT_EQ(main.response.video_height(), testing::kBlurayFixtureHeight);
  expectClip(main, "00001");
  ASSERT_TRUE(main.end);
  EXPECT_TRUE(logs.contains("BDMV title "));
  EXPECT_TRUE(logs.contains("stream_event=bdmv_stream_started"));
  EXPECT_TRUE(logs.contains("stream_event=bdmv_stream_completed"));
  EXPECT_FALSE(logs.contains("send_metrics")) << "no send statistics for disc playback";

  // Title 2, whichever playlist the library listed third.
  const Playback second = play(client, "/Media/Fixture Disc#bdmv:title2");
  ASSERT_TRUE(second.response.error_message().empty()) << second.response.error_message();
  EXPECT_NEAR(second.response.duration_seconds(), titles[2].durationSeconds, 1e-6);
  // The expected clip comes from the list read above, so the check holds whatever order the
  // directory gave. A title without clips makes at() throw instead of reading past the end.
  expectClip(second, titles[2].clips.at(0).clipID);

  // A start 70 s into the feature lands in its second, blue clip; the answer keeps the whole length.
  const Playback resumed = play(client, "/Media/Fixture Disc#bdmv", 70.0);
  ASSERT_TRUE(resumed.response.error_message().empty()) << resumed.response.error_message();
  EXPECT_NEAR(resumed.response.duration_seconds(), 128.0, 1e-6);
  expectClip(resumed, "00002");
  EXPECT_TRUE(logs.contains("BDMV seek applied: requested=70.000s"));

  // Every session is gone once its stream has ended.
  for (auto until = Clock::now() + testing::kHangCap; !registry->sessions().empty() && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(registry->sessions().empty());

  // Failures are answered, and leave nothing registered.
  struct Failure {
    std::string path;
    int videoTrack;
    std::string expected;
  };
  // Each row fails for its own reason: a title past the end, a video track the title lacks, an
  // unreadable index, a folder without the disc layout, and a path under no location.
  for (const Failure& f : std::vector<Failure>{
           {"/Media/Fixture Disc#bdmv:title3", 0, "Title index 3 not found on disc"},
           {"/Media/Fixture Disc#bdmv", 1, "Invalid video track index for selected Blu-ray title"},
           {"/Media/Broken Disc#bdmv", 0, "Failed to open Blu-ray disc"},
           {"/Media/Plain Folder#bdmv", 0, "Path is not a valid BDMV directory"},
           {"/Elsewhere/Disc#bdmv", 0, "Access denied: invalid virtual path for BDMV disc"},
       }) {
    const MessageEnvelope answer = client.request(startRequest(f.path, 0, f.videoTrack));
    EXPECT_EQ(answer.start_playback_response().error_message(), f.expected) << f.path;
    EXPECT_TRUE(answer.start_playback_response().session_id().empty());
  }
  // The client's answer names no folder, while the log keeps the real path for whoever runs the
  // server.
  EXPECT_TRUE(logs.contains("Failed to open BlurayDiscReader at: " + (media / "Broken Disc").string()));

  // A title that cannot be read starts, then reports the failure and ends the stream with it.
  MessageEnvelope damaged = startRequest("/Media/Damaged Disc#bdmv");
  damaged.set_request_id("damaged");
  // Sent without waiting for a single reply, since this start brings an answer, perhaps an error,
  // and an end of stream.
  client.send(damaged);
  std::optional<StartPlaybackResponse> damagedAnswer;
  std::optional<StreamError> streamError;
  std::optional<StreamEndOfStream> damagedEnd;
  for (auto until = Clock::now() + testing::kHangCap; !damagedEnd && Clock::now() < until;) {
    MessageEnvelope envelope = client.receive();
    if (envelope.has_start_playback_response()) damagedAnswer = envelope.start_playback_response();
    if (envelope.has_stream_error()) streamError = envelope.stream_error();
    if (envelope.has_stream_end_of_stream()) {
      EXPECT_TRUE(envelope.is_eof());
      damagedEnd = envelope.stream_end_of_stream();
    }
  }
  ASSERT_TRUE(damagedAnswer);
  EXPECT_TRUE(damagedAnswer->error_message().empty()) << damagedAnswer->error_message();
  // The disc library cannot open the feature's first clip, so the title does not select.
  std::int32_t damagedMain = -1;
  {
    auto reader = BlurayDiscReader::open((media / "Damaged Disc").string());
    ASSERT_TRUE(reader);
    (void)reader->getTitles(120);
    // The title list is loaded first and its result dropped, as only the main title's number is
    // wanted here.
    damagedMain = reader->mainTitle();
  }
  // A negative main title counts as title 0, so -1 gives "Failed to select title 0".
  const std::string expectedError = fmt::format("Failed to select title {}", std::max(damagedMain, 0));
  // The error consumer is cancelled once the video ends, so the error itself may not get out
  // first; the end of stream always carries it.
  if (streamError) {
    EXPECT_EQ(streamError->error_code(), STREAM_ERROR_FFMPEG_FAILED);
    EXPECT_EQ(streamError->error_message(), expectedError);
  }
  ASSERT_TRUE(damagedEnd);
  // The reason stays unspecified even for this failure, so the message is what tells the client
  // what went wrong.
  EXPECT_EQ(damagedEnd->end_reason(), STREAM_END_REASON_UNSPECIFIED);
  EXPECT_EQ(damagedEnd->end_message(), expectedError);

  for (auto until = Clock::now() + testing::kHangCap; !registry->sessions().empty() && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(registry->sessions().empty());
  server.stop();
}

}  // namespace
}  // namespace marquelle
