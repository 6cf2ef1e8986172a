/*
 * Sends a running server a table of messages that ask for nothing and checks that each is logged
 * and leaves the client's session working. ignoredCases builds the table, which is played over the
 * TLS and plain WebSockets by one shared routine and over HTTPS polling by a loop of its own. Each
 * round counts the matching log lines, sends the case, waits for one more such line, then asks for
 * a directory listing that must still be answered. Over a WebSocket a song streams throughout, so
 * the listing is picked out of the stream by its correlation id. The count has to be taken before
 * the send, because several cases log the same text.
 */
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ServerStart.h"
#include "WebSocketTestClient.h"
#include "composition/ServerComposition.h"
#include "config/LocationsManager.h"
#include "config/ServerConfiguration.h"
#include "config/SettingsManager.h"
#include "media/TranscodingSessionManager.h"
#include "platform/Base64.h"
#include "platform/UserDefaults.h"
#include "server/HTTPPollServer.h"
#include "server/NetworkingCoordinator.h"
#include "server/WebSocketServer.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"
#include "support/TempHome.h"
#include "support/HangCap.h"

namespace marquelle {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::WebSocketTestClient;

// A song long enough to be still playing when the table has been sent.
fs::path longSong() {
  // The song has to outlast the whole table: an end of stream while the cases are being sent fails
  // sendTheTableOver.
  return testing::mediaFixture("song-90s.mp3", testing::audioTestSource(90, 44100, 2) +
                                                   " ! audioconvert ! lamemp3enc target=bitrate bitrate=128");
}

// `fill` runs last, so it could override the id or type set here, and one that does nothing leaves
// the envelope without a message. The id "ignored" never equals a "listing-N" id, so a reply to a
// case cannot pass for the listing's answer.
MessageEnvelope envelopeOf(MessageType type, const std::function<void(MessageEnvelope&)>& fill) {
  MessageEnvelope envelope;
  envelope.set_request_id("ignored");
  envelope.set_message_type(type);
  fill(envelope);
  return envelope;
}

// The password must be the one SetUp stores. The polling test logs in with the same password and
// device identifier, written out as Basic credentials.
MessageEnvelope login() {
  MessageEnvelope envelope;
  envelope.mutable_login_request()->set_password("open sesame");
  envelope.mutable_login_request()->set_device_name("Keep-alive Phone");
  envelope.mutable_login_request()->set_device_identifier("keep-alive-phone");
  return envelope;
}

// The answer carries `id` back as its correlation id, which is how callers tell it from everything
// else. "/Media" is the folder SetUp adds, holding just the song, so a good answer has exactly one
// entry.
MessageEnvelope listing(const std::string& id) {
  MessageEnvelope envelope;
  envelope.set_request_id(id);
  envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  envelope.mutable_list_directory_request()->set_path("/Media");
  return envelope;
}

// One thing a client may send that asks for nothing: the bytes of the whole message, the line the
// server logs for it over the WebSocket and over HTTP polling, and the polling /send status.
struct Ignored {
  std::string name;
  std::string bytes;
  // Matched as part of a log line, so a text may stop before a detail that varies, as the decoding
  // errors do after their last colon.
  std::string loggedOverWebSocket;
  std::string loggedOverPolling;
  // 200 goes with an empty body; the table overrides it for bytes that do not decode (400) and for
  // an envelope without a message (500).
  int pollingStatus = 200;
};

// `sessionID` matters only to the status report, which must name the song's real session for the
// WebSocket check to mean anything.
std::vector<Ignored> ignoredCases(const std::string& sessionID) {
  const auto bytes = [](MessageType type, const std::function<void(MessageEnvelope&)>& fill) {
    return envelopeOf(type, fill).SerializeAsString();
  };
  // Three cases share this line, so finding it in the log proves nothing unless its count has
  // risen.
  const std::string responseLine = "Client sent a response/data message type, ignoring";
  // The report names the running session and says its buffer is empty: were it acted on, the
  // bitrate would come down and the client be told.
  const auto starvingReport = [&sessionID](MessageEnvelope& e) {
    PlaybackStatusReport* report = e.mutable_playback_status_report();
    report->set_session_id(sessionID);
    report->set_video_buffer_seconds(0.1);
    report->set_audio_buffer_seconds(0.1);
    report->set_estimated_throughput_bps(100'000);
  };
  // An empty byte string is a valid protobuf message with every field at its default, hence type 0
  // and no decoding error. Three 0xff bytes do fail to decode: each has its continuation bit set,
  // so the first field tag never ends.
  return {
      {"a zero-byte message", "", "No handler registered for message type: 0",
       "No handler registered for message type: 0"},
      {"bytes that are no envelope", "\xff\xff\xff",
       "Receive error: Failed to receive message: Failed to decode message: ",
       "HTTP poll /send: failed to decode protobuf: ", 400},
      {"an envelope without a message", bytes(MESSAGE_TYPE_CONTROL_REQUEST, [](MessageEnvelope&) {}),
       "Envelope has no message in oneof", "Envelope has no message in oneof", 500},
      {"a response", bytes(MESSAGE_TYPE_CONTROL_REQUEST, [](MessageEnvelope& e) { e.mutable_login_response(); }),
       responseLine, responseLine},
      {"a stream message", bytes(MESSAGE_TYPE_CONTROL_REQUEST, [](MessageEnvelope& e) { e.mutable_stream_error(); }),
       responseLine, responseLine},
      {"a notification",
       bytes(MESSAGE_TYPE_CONTROL_REQUEST, [](MessageEnvelope& e) { e.mutable_bitrate_change_notification(); }),
       responseLine, responseLine},
      {"a status report under another type", bytes(MESSAGE_TYPE_UNSPECIFIED, starvingReport),
       "No handler registered for message type: 0", "No handler registered for message type: 0"},
      {"an offset update under another type",
       bytes(MESSAGE_TYPE_STREAM_CONTROL,
             [](MessageEnvelope& e) { e.mutable_update_playback_offset_request()->set_file_path("/Media/song.mp3"); }),
       "No handler registered for message type: 4", "No handler registered for message type: 4"},
      {"an empty heartbeat", bytes(MESSAGE_TYPE_HEARTBEAT, [](MessageEnvelope&) {}), "Ignoring a heartbeat",
       "Ignoring a heartbeat"},
      {"a type the schema does not name", bytes(static_cast<MessageType>(42), [](MessageEnvelope&) {}),
       "No handler registered for message type: 42", "No handler registered for message type: 42"},
  };
}

// Waits (bounded) until the log holds more than `before` lines with `text`.
bool loggedAgain(const testing::LogCapture& log, const std::string& text, std::size_t before) {
  // Polls every 10 ms, because the server logs on its own threads some time after the send
  // returns.
  for (const auto until = Clock::now() + marquelle::testing::kHangCap; Clock::now() < until;) {
    if (log.count(text) > before) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Status 0 means that no complete response head arrived, so it matches none of the statuses the
// test expects.
struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One HTTPS exchange with the polling listener (it closes the connection after each answer).
HttpAnswer httpsExchange(std::uint16_t port, const std::string& target, const std::string& authorization,
                         const std::string& body) {
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
  stream.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.handshake(asio::ssl::stream_base::client);
  // Content-Length comes from the body itself, so the zero-byte case goes out as a proper request
  // with length 0.
  const std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {}\r\nContent-Type: application/x-protobuf\r\n"
      "Content-Length: {}\r\n\r\n{}",
      target, authorization, body.size(), body);
  asio::write(stream, asio::buffer(request));
  std::string all;
  boost::system::error_code error;
  char chunk[4096];
  // Reads until an error, which is normally the server closing the connection. There is no
  // timeout: were the connection kept open after the answer, this would block.
  for (;;) {
    const std::size_t got = stream.read_some(asio::buffer(chunk), error);
    all.append(chunk, got);
    if (error) break;
  }
  const std::size_t headEnd = all.find("\r\n\r\n");
  // In "HTTP/1.1 200" the first nine characters are the version and a space, so the status is at 9
  // to 11 and at least 12 characters are needed.
  if (headEnd == std::string::npos || all.size() < 12) return {};
  return {std::stoi(all.substr(9, 3)), all.substr(headEnd + 4)};
}

class IgnoredEnvelopesEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path media = home.root() / "Media";
    fs::create_directories(media);
    fs::copy_file(longSong(), media / "song.mp3");
    // The listener settings are stored before the server is composed and started, so they are in
    // place whenever it reads them.
    home.defaults()->set(ServerConfiguration::kPlainWSEnabledKey, true);
    home.defaults()->set(ServerConfiguration::kPlainPortKey, testing::freePort());
    home.defaults()->set(ServerConfiguration::kHTTPPollEnabledKey, true);
    home.defaults()->set(ServerConfiguration::kHTTPPollPortKey, testing::freePort());
    // Port 0 lets the system choose the TLS port, so the real one is known only after the start,
    // from waitForWebSocketPort.
    server = std::make_unique<ServerComposition>(
        ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 4});
    server->settingsManager()->setPassword("open sesame");
    server->locationsManager()->addLocation(media.string());
    server->start();
    tlsPort = testing::waitForWebSocketPort(*server);
    // The plain and polling listeners start right after the TLS one.
    for (int i = 0; i < 200 && !(plainPort() && server->coordinator()->httpPollServer()); ++i) {
      // At most 200 rounds of 50 ms, about 10 seconds; the assertions below turn a listener that
      // never came up into a failure before a test uses its port.
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(plainPort().has_value());
    ASSERT_NE(server->coordinator()->httpPollServer(), nullptr);
  }
  // Clients are local to the test bodies, so they are gone before the server stops.
  void TearDown() override { server->stop(); }

  // Empty both while there is no WebSocket server and while its plain port is not bound, so SetUp
  // can poll it from the moment of the start.
  std::optional<std::uint16_t> plainPort() const {
    const std::shared_ptr<WebSocketServer> ws = server->coordinator()->webSocketServer();
    return ws ? ws->boundPlainPort() : std::nullopt;
  }

  // Over one logged-in WebSocket with a song playing: each case in turn gets no answer and its log
  // line, and the next listing is answered while the song streams on.
  void sendTheTableOver(WebSocketTestClient& client) {
    // A failed ASSERT leaves only this function, not the test that called it; the callers do
    // nothing afterwards.
    ASSERT_TRUE(client.request(login()).login_response().success());
    MessageEnvelope start;
    start.set_request_id("start");
    start.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
    start.mutable_start_playback_request()->set_path("/Media/song.mp3");
    start.mutable_start_playback_request()->set_subtitle_track_index(-1);
    client.send(start);
    std::string sessionID;
    double lastPts = -1;
    // The start response and the first audio are accepted in either order; the loop ends once both
    // the session id and a timestamp are known.
    while (sessionID.empty() || lastPts < 0) {
      const MessageEnvelope envelope = client.receive(30s);
      if (envelope.has_start_playback_response()) {
        ASSERT_EQ(envelope.start_playback_response().error_message(), "");
        sessionID = envelope.start_playback_response().session_id();
      } else if (envelope.has_audio_sample_data()) {
        lastPts = envelope.audio_sample_data().presentation_timestamp();
      }
    }
    // The mark for the final check: if the song stood at 0.2 s here, audio stamped 1.2 s or later
    // must arrive. Audio received during the table counts towards it.
    const double ptsBefore = lastPts;

    int listed = 0;
    for (const Ignored& c : ignoredCases(sessionID)) {
      SCOPED_TRACE(c.name);
      const std::size_t before = log.count(c.loggedOverWebSocket);
      client.sendBytes(c.bytes);
      // Waiting for the log line before sending the listing makes sure the server has dealt with
      // the case by then.
      ASSERT_TRUE(loggedAgain(log, c.loggedOverWebSocket, before));
      // Nothing answers it: the next answer is the listing's, with the song's stream around it.
      const std::string id = fmt::format("listing-{}", ++listed);
      client.send(listing(id));
      for (;;) {
        const MessageEnvelope envelope = client.receive(30s);
        if (envelope.correlation_id() == id) {
          EXPECT_EQ(envelope.list_directory_response().error_message(), "");
          EXPECT_EQ(envelope.list_directory_response().entries_size(), 1);
          break;
        }
        // Until the listing's answer comes, only stream data of this session may arrive, so a
        // reply or an error sent for the ignored message fails here.
        ASSERT_EQ(envelope.message_type(), MESSAGE_TYPE_STREAM_DATA) << envelope.ShortDebugString();
        EXPECT_EQ(envelope.correlation_id(), sessionID);
        EXPECT_FALSE(envelope.has_bitrate_change_notification());  // the report was not acted on
        EXPECT_FALSE(envelope.has_stream_end_of_stream());
        EXPECT_FALSE(envelope.has_stream_error());
        if (envelope.has_audio_sample_data()) lastPts = envelope.audio_sample_data().presentation_timestamp();
      }
    }
    // The song plays on: a further second of it arrives, and the session is still registered.
    while (lastPts < ptsBefore + 1.0) {
      const MessageEnvelope envelope = client.receive(30s);
      ASSERT_FALSE(envelope.has_stream_end_of_stream());
      if (envelope.has_audio_sample_data()) lastPts = envelope.audio_sample_data().presentation_timestamp();
    }
    EXPECT_NE(server->transcodingSessionManager()->find(sessionID), nullptr);
    MessageEnvelope stop;
    stop.mutable_stop_playback_request()->set_session_id(sessionID);
    EXPECT_EQ(client.request(stop).stop_playback_response().error_message(), "");
  }

  testing::TempHome home;
  // Declared before the server, so it is capturing before the server exists and is destroyed after
  // it.
  testing::LogCapture log;
  std::unique_ptr<ServerComposition> server;
  std::uint16_t tlsPort = 0;
};

TEST_F(IgnoredEnvelopesEndToEndTest, OverTheTlsWebSocketNothingAnswersAndNothingEnds) {
  WebSocketTestClient client(tlsPort);
  sendTheTableOver(client);
}

TEST_F(IgnoredEnvelopesEndToEndTest, OverThePlainWebSocketNothingAnswersAndNothingEnds) {
  WebSocketTestClient client(*plainPort(), WebSocketTestClient::Security::plain);
  sendTheTableOver(client);
}

// Over HTTP polling each /send is answered at once (empty when nothing answers it) and the session
// goes on serving requests.
TEST_F(IgnoredEnvelopesEndToEndTest, OverHttpPollingEachSendIsAnsweredEmptyAndTheSessionGoesOn) {
  const std::uint16_t port = *server->coordinator()->httpPollServer()->port();
  // Basic credentials are "user:password"; the device identifier takes the user's place.
  const std::string credentials = "keep-alive-phone:open sesame";
  const HttpAnswer loggedIn = httpsExchange(
      port, "/login",
      "Basic " + base64Encode(reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()), "");
  ASSERT_EQ(loggedIn.status, 200) << loggedIn.body;
  // Every exchange opens a new connection, so this token is what ties the later sends to the one
  // login.
  const std::string bearer = "Bearer " + nlohmann::json::parse(loggedIn.body)["token"].get<std::string>();

  int listed = 0;
  // Nothing plays over polling, so the status report names a session that does not exist; its log
  // line depends on the envelope's type alone.
  for (const Ignored& c : ignoredCases("no-such-session")) {
    SCOPED_TRACE(c.name);
    const std::size_t before = log.count(c.loggedOverPolling);
    const HttpAnswer answer = httpsExchange(port, "/send", bearer, c.bytes);
    EXPECT_EQ(answer.status, c.pollingStatus);
    if (c.pollingStatus == 200) {
      EXPECT_EQ(answer.body, "");
    }
    EXPECT_TRUE(loggedAgain(log, c.loggedOverPolling, before));
    const std::string id = fmt::format("listing-{}", ++listed);
    // The listing reuses the token after every case, the 400 and 500 ones included, which shows
    // that a refused message does not end the polling session.
    const HttpAnswer listedAnswer = httpsExchange(port, "/send", bearer, listing(id).SerializeAsString());
    ASSERT_EQ(listedAnswer.status, 200);
    MessageEnvelope envelope;
    ASSERT_TRUE(envelope.ParseFromString(listedAnswer.body));
    EXPECT_EQ(envelope.correlation_id(), id);
    EXPECT_EQ(envelope.list_directory_response().error_message(), "");
    EXPECT_EQ(envelope.list_directory_response().entries_size(), 1);
  }
}

}  // namespace
}  // namespace marquelle
