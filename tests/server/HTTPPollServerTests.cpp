#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/DevicesManager.h"
#include "config/SettingsManager.h"
#include "platform/Base64.h"
#include "platform/KeychainStore.h"
#include "platform/UserDefaults.h"
#include "protocol/MessageSerializer.h"
#include "sessions/AuthenticationThrottler.h"
#include "server/CertificateGenerator.h"
#include "sessions/ClientSessionManager.h"
#include "server/HTTPPollServer.h"
#include "server/KeychainManager.h"
#include "server/MessageRouter.h"
#include "server/ServerErrors.h"
#include "server/TLSConfigurationProvider.h"
#include "support/FullDisk.h"
#include "support/HangCap.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "ServerFixture.h"
#include "server/NetworkingCoordinator.h"

namespace marquelle {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  bool closedWithoutAnswer = false;
};

// One request over a fresh TLS connection to 127.0.0.1 (from `source`, a loopback address, so each
// is a host of its own); reads until the server closes. A connection the server closes before the
// handshake ends is closed without an answer.
Answer roundTrip(std::uint16_t port, const std::string& request, std::chrono::milliseconds pauseAfter = 0ms,
                const std::string& more = "", const std::string& source = "127.0.0.1") {
  asio::io_context io;
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_none);
  ssl::stream<tcp::socket> stream(io, context);
  stream.next_layer().open(tcp::v4());
  stream.next_layer().bind(tcp::endpoint(asio::ip::make_address(source), 0));
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  boost::system::error_code handshakeError;
  stream.handshake(ssl::stream_base::client, handshakeError);
  if (handshakeError) return Answer{.closedWithoutAnswer = true};
  // A connection the server closes before it has the request is answered nothing.
  boost::system::error_code writeError;
  asio::write(stream, asio::buffer(request), writeError);
  if (!more.empty() && !writeError) {
    std::this_thread::sleep_for(pauseAfter);
    asio::write(stream, asio::buffer(more), writeError);
  }
  if (writeError) return Answer{.closedWithoutAnswer = true};
  std::string all;
  boost::system::error_code ec;
  char chunk[4096];
  for (;;) {
    const std::size_t got = stream.read_some(asio::buffer(chunk), ec);
    all.append(chunk, got);
    if (ec) break;
  }
  Answer answer;
  const std::size_t headEnd = all.find("\r\n\r\n");
  if (all.empty() || headEnd == std::string::npos) {
    answer.closedWithoutAnswer = true;
    return answer;
  }
  answer.head = all.substr(0, headEnd + 4);
  answer.body = all.substr(headEnd + 4);
  answer.status = std::stoi(answer.head.substr(9, 3));
  return answer;
}

std::string basic(const std::string& credentials) {
  return "Basic " + base64Encode(reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size());
}

std::string post(const std::string& path, const std::string& authorization, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nAuthorization: " + authorization + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string poll(const std::string& token) { return "GET /poll HTTP/1.1\r\nauthorization: Bearer " + token + "\r\n\r\n"; }

std::vector<MessageEnvelope> unframe(const std::string& body) {
  std::vector<MessageEnvelope> envelopes;
  std::size_t at = 0;
  while (at + 4 <= body.size()) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(body.data() + at);
    const std::size_t length = (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) |
                               (std::size_t{bytes[2]} << 8) | std::size_t{bytes[3]};
    envelopes.push_back(MessageSerializer::deserialize(std::string_view(body).substr(at + 4, length)));
    at += 4 + length;
  }
  EXPECT_EQ(at, body.size());
  return envelopes;
}

class HTTPPollServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keychain = std::make_shared<KeychainStore>(home.dataHome() / "keychain");
    tls = std::make_shared<TLSConfigurationProvider>(std::make_shared<KeychainManager>(keychain),
                                                     std::make_shared<CertificateGenerator>(keychain));
    tls->ensureCertificateExists();
    settings = std::make_shared<SettingsManager>(home.defaults(), keychain);
    settings->setPassword("pa:ss");
    devices = std::make_shared<DevicesManager>(home.defaults());
    // A request that answers with its own request id and first queues one message for the client
    // through the transport that carried it.
    router->registerHandler(MESSAGE_TYPE_CONTROL_REQUEST, [this](MessageEnvelope envelope, RequestContext context)
                                                              -> asio::awaitable<std::optional<MessageEnvelope>> {
      if (envelope.request_id() == "silent") co_return std::nullopt;
      // A request being answered until the test opens the gate: its connection keeps its place.
      if (envelope.request_id().starts_with("hold")) {
        held += 1;
        boost::system::error_code ignored;
        co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      MessageEnvelope pushed;
      pushed.set_request_id("pushed-" + envelope.request_id());
      co_await context.send(pushed);
      MessageEnvelope reply;
      reply.set_request_id("reply-" + envelope.request_id());
      reply.set_message_type(MESSAGE_TYPE_CONTROL_RESPONSE);
      co_return reply;
    });
    worker = std::thread([this] { io.run(); });
    start({});
  }
  void TearDown() override {
    openGate();
    server->stop();
    server.reset();
    guard.reset();
    io.stop();
    worker.join();
  }
  void start(HTTPPollServer::Options options) {
    if (server) server->stop();
    if (options.bindAddress == "::") options.bindAddress = "127.0.0.1";
    if (options.pollTimeout == 25s) options.pollTimeout = 1500ms;
    ServerConfiguration configuration;
    configuration.httpPollPort = 0;
    HTTPPollServer::Dependencies dependencies{tls,      throttler, sessions, devices, settings, router,
                                              [this](const std::string& id) {
                                                std::lock_guard lock(mutex);
                                                disconnected.push_back(id);
                                              },
                                              [this] { return serverName; }};
    server = HTTPPollServer::create(io, configuration, dependencies, options);
    server->start();
    port = *server->port();
  }
  nlohmann::json login(const std::string& device, const std::string& body = "", const std::string& source = "127.0.0.1") {
    const Answer answer = roundTrip(port, post("/login", basic(device + ":pa:ss"), body), 0ms, "", source);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return nlohmann::json::parse(answer.body);
  }
  std::vector<std::string> disconnectedClients() {
    std::lock_guard lock(mutex);
    return disconnected;
  }

  testing::TempHome home;
  std::shared_ptr<TLSConfigurationProvider> tls;
  std::shared_ptr<SettingsManager> settings;
  std::shared_ptr<DevicesManager> devices;
  std::shared_ptr<AuthenticationThrottler> throttler = std::make_shared<AuthenticationThrottler>();
  std::shared_ptr<ClientSessionManager> sessions = std::make_shared<ClientSessionManager>();
  std::shared_ptr<MessageRouter> router = std::make_shared<MessageRouter>("Test");
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread worker;
  std::shared_ptr<HTTPPollServer> server;
  std::uint16_t port = 0;
  std::string serverName = "Test Box";
  // Requests "hold…" wait until this is cancelled; `held` counts those that have begun to wait.
  std::shared_ptr<asio::steady_timer> gate =
      std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
  std::atomic<int> held{0};
  void openGate() {
    asio::post(gate->get_executor(), [gate = gate] { gate->cancel(); });
  }
  std::mutex mutex;
  std::vector<std::string> disconnected;
};

TEST_F(HTTPPollServerTest, LoginAnswersAndRefusalsUseTheirTexts) {
  const nlohmann::json reply = login("phone", R"({"deviceName":"My Phone"})");
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["serverName"], "Test Box");
  EXPECT_EQ(reply["token"].get<std::string>().size(), 36u);
  const std::string clientID = reply["clientID"];
  ASSERT_TRUE(sessions->session(clientID).has_value());
  EXPECT_EQ(sessions->session(clientID)->deviceName, "My Phone");

  struct Case {
    std::string authorization;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "Missing or invalid Authorization header"},
      {"Bearer abc", "Missing or invalid Authorization header"},
      {"Basic ***", "Invalid Base64 credentials"},
      {basic("\xff\xfe:pa:ss"), "Invalid Base64 credentials"},
      {basic("no-colon"), "Invalid credential format"},
      {basic("phone:wrong"), "Invalid password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    const std::string request = c.authorization.empty() ? "POST /login HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
                                                        : post("/login", c.authorization, "");
    const Answer answer = roundTrip(port, request);
    EXPECT_EQ(answer.status, 401);
    EXPECT_NE(answer.head.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(answer.head.find("Connection: close\r\n"), std::string::npos);
    const nlohmann::json body = nlohmann::json::parse(answer.body);
    EXPECT_EQ(body["success"], false);
    EXPECT_EQ(body["errorMessage"], c.error);
  }
  // Any letter case of the scheme word; a device name that is not text falls back to the device.
  const Answer upper = roundTrip(port, post("/login", "BASIC " + basic("tablet:pa:ss").substr(6), R"({"deviceName":5})"));
  EXPECT_EQ(upper.status, 200);
  EXPECT_EQ(sessions->session(nlohmann::json::parse(upper.body)["clientID"])->deviceName, "tablet");

  // No password set: nobody logs in, whatever the credentials.
  settings->setPassword("");
  const Answer none = roundTrip(port, post("/login", basic("phone:"), ""));
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(nlohmann::json::parse(none.body)["errorMessage"],
            "No server password is set. Set one in the server's Settings.");
}

TEST_F(HTTPPollServerTest, ALoginReplyThatCannotBeWrittenAsJSONIsAnswered500) {
  serverName = "Box \xff";  // a host name that is not UTF-8
  testing::LogCapture log;
  const Answer answer = roundTrip(port, post("/login", basic("phone:pa:ss"), ""));
  EXPECT_EQ(answer.status, 500);
  EXPECT_NE(answer.head.find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_EQ(answer.body, "Internal server error");
  EXPECT_TRUE(log.contains("Failed to serialize JSON response: "));
  // The server is still there for the next client.
  serverName = "Test Box";
  EXPECT_EQ(login("tablet")["serverName"], "Test Box");
}

// As on the WebSocket: the device record is only a record. A login whose record cannot be written
// (its folder is a file, or the disk is full) succeeds, the failure is logged, and the answer
// names no path of the server.
TEST_F(HTTPPollServerTest, ALoginWhoseDeviceCannotBeSavedStillSucceeds) {
  const auto notAFolder = home.root() / "not-a-folder";
  std::ofstream(notAFolder) << "x";
  testing::FullDisk full(home.root() / "full");
  std::vector<std::filesystem::path> settingsFiles = {notAFolder / "settings.json"};
  if (full.mounted()) settingsFiles.push_back(full.folder() / "settings.json");
  for (const std::filesystem::path& file : settingsFiles) {
    SCOPED_TRACE(file.string());
    devices = std::make_shared<DevicesManager>(std::make_shared<UserDefaults>(file));
    start({});
    testing::LogCapture log;
    const Answer answer = roundTrip(port, post("/login", basic("phone:pa:ss"), R"({"deviceName":"My Phone"})"));
    ASSERT_EQ(answer.status, 200) << answer.body;
    const nlohmann::json reply = nlohmann::json::parse(answer.body);
    EXPECT_EQ(reply["success"], true);
    EXPECT_TRUE(sessions->session(reply["clientID"].get<std::string>()).has_value());
    EXPECT_EQ(answer.body.find(home.root().string()), std::string::npos);
    EXPECT_TRUE(log.contains("Could not save the device record of My Phone: "));
  }
  if (!full.mounted()) GTEST_SKIP() << "only the injected failure ran; " << full.refusal();
}

TEST_F(HTTPPollServerTest, SendRoutesThroughTheTableAndPushedMessagesArriveFramedInTheNextPoll) {
  const nlohmann::json reply = login("phone");
  const std::string token = reply["token"];
  MessageEnvelope request;
  request.set_request_id("r1");
  request.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  const Answer sent = roundTrip(port, post("/send", "bearer " + token, MessageSerializer::serialize(request)));
  ASSERT_EQ(sent.status, 200);
  EXPECT_NE(sent.head.find("Content-Type: application/x-protobuf\r\n"), std::string::npos);
  EXPECT_EQ(MessageSerializer::deserialize(sent.body).request_id(), "reply-r1");

  request.set_request_id("r2");
  roundTrip(port, post("/send", "Bearer " + token, MessageSerializer::serialize(request)));
  const Answer polled = roundTrip(port, poll(token));
  ASSERT_EQ(polled.status, 200);
  const std::vector<MessageEnvelope> frames = unframe(polled.body);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].request_id(), "pushed-r1");
  EXPECT_EQ(frames[1].request_id(), "pushed-r2");

  request.set_request_id("silent");
  const Answer silent = roundTrip(port, post("/send", "Bearer " + token, MessageSerializer::serialize(request)));
  EXPECT_EQ(silent.status, 200);
  EXPECT_EQ(silent.body, "");
  EXPECT_EQ(roundTrip(port, post("/send", "Bearer " + token, "\xff\xff\xff")).body, "Invalid protobuf message");
  EXPECT_EQ(roundTrip(port, post("/send", "Bearer  " + token, "")).status, 401);  // the token begins with a space

  // An envelope that asks for nothing, an empty body included (an envelope with every field at its
  // default), is routed and answered empty; bytes that are no envelope are refused.
  std::vector<std::string> routed;
  router->setFallbackHandler([&routed](MessageEnvelope envelope, RequestContext) -> asio::awaitable<std::optional<MessageEnvelope>> {
    routed.push_back(fmt::format("{}:{}", static_cast<int>(envelope.message_type()), envelope.request_id()));
    co_return std::nullopt;
  });
  const Answer empty = roundTrip(port, post("/send", "Bearer " + token, ""));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  request.set_message_type(MESSAGE_TYPE_STREAM_CONTROL);
  request.set_request_id("keep-alive");
  const Answer ignored = roundTrip(port, post("/send", "Bearer " + token, MessageSerializer::serialize(request)));
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body, "");
  EXPECT_EQ(routed, (std::vector<std::string>{"0:", "4:keep-alive"}));
}

TEST_F(HTTPPollServerTest, AHeldPollIsAnsweredByADeliveryByANewerPollOrEmptyAtItsTimeOut) {
  HTTPPollServer::Options options;
  options.pollTimeout = 2s;
  start(options);
  testing::LogCapture logs;
  const auto heldPolls = [&] { return logs.count("HTTP poll held for client "); };
  const nlohmann::json phone = login("phone");
  const std::string token = phone["token"];
  const std::string clientID = phone["clientID"];

  auto held = std::async(std::launch::async, [&] { return roundTrip(port, poll(token)); });
  ASSERT_TRUE(testing::eventually([&] { return heldPolls() == 1; }));
  MessageEnvelope pushed;
  pushed.set_request_id("late");
  asio::co_spawn(io, server->sendToClient(pushed, clientID), asio::use_future).get();
  const Answer delivered = held.get();
  ASSERT_EQ(unframe(delivered.body).size(), 1u);
  EXPECT_EQ(unframe(delivered.body)[0].request_id(), "late");

  // A newer poll answers the one held before it, empty; nothing arrives for it: empty at the time-out.
  auto first = std::async(std::launch::async, [&] { return roundTrip(port, poll(token)); });
  ASSERT_TRUE(testing::eventually([&] { return heldPolls() == 2; }));
  auto second = std::async(std::launch::async, [&] { return roundTrip(port, poll(token)); });
  const Answer replaced = first.get();
  EXPECT_EQ(replaced.status, 200);
  EXPECT_EQ(replaced.body, "");
  EXPECT_EQ(heldPolls(), 3u) << "answered once the newer one was held";
  const Answer timedOut = second.get();
  EXPECT_EQ(timedOut.status, 200);
  EXPECT_EQ(timedOut.body, "");

  // A new login of the same device ends the old session: its held poll is closed, its token is
  // refused and it is reported. (The poll is held as long as the login may take here.)
  options.pollTimeout = testing::kHangCap;
  start(options);
  {
    std::lock_guard lock(mutex);
    disconnected.clear();
  }
  const nlohmann::json again = login("phone");
  const std::string oldToken = again["token"];
  const std::string oldClient = again["clientID"];
  auto orphan = std::async(std::launch::async, [&] { return roundTrip(port, poll(oldToken)); });
  ASSERT_TRUE(testing::eventually([&] { return heldPolls() == 4; }));
  login("phone");
  EXPECT_TRUE(orphan.get().closedWithoutAnswer);
  EXPECT_EQ(roundTrip(port, poll(oldToken)).status, 401);
  EXPECT_EQ(disconnectedClients(), std::vector<std::string>{oldClient});
  EXPECT_FALSE(sessions->session(oldClient).has_value());
}

TEST_F(HTTPPollServerTest, LimitsBodiesSessionsQueuesAndIdleTime) {
  // Bodies: 65,536 bytes are read (and the bad token refused); one more is 413.
  EXPECT_EQ(roundTrip(port, post("/send", "Bearer x", std::string(65536, 'a'))).status, 401);
  const Answer tooLarge =
      roundTrip(port, "POST /send HTTP/1.1\r\nContent-Length: 65537\r\n\r\n");
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_EQ(tooLarge.body, "Request body too large");

  // Sessions: with 20 in use the 21st login is refused once its wait for a place ends, while a
  // device that has one of the 20 logs in again in its own place (from four addresses: one address
  // has at most a quarter of them). Their tokens are used once (a never-used one would make room);
  // none may expire unused while a loaded machine makes the logins.
  HTTPPollServer::Options patient;
  patient.unusedSessionTimeout = testing::kHangCap;
  patient.sessionPlaceWait = 300ms;
  start(patient);
  for (int i = 0; i < 20; ++i) {
    const std::string source = "127.0.0." + std::to_string(2 + i % 4);
    const std::string token = login("device-" + std::to_string(i), "", source)["token"];
    roundTrip(port, post("/send", "Bearer " + token, "\xff"), 0ms, "", source);  // the token is used
  }
  const Answer refused = roundTrip(port, post("/login", basic("newcomer:pa:ss"), ""), 0ms, "", "127.0.0.9");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(nlohmann::json::parse(refused.body)["errorMessage"], "Server is at capacity");
  EXPECT_EQ(roundTrip(port, post("/login", basic("device-3:pa:ss"), ""), 0ms, "", "127.0.0.9").status, 200);
  EXPECT_EQ(server->clientCount(), 20u);

  // Queues: exactly the limit is accepted, one byte more ends the session.
  MessageEnvelope envelope;
  envelope.set_request_id(std::string(40, 'q'));
  const std::size_t size = MessageSerializer::serialize(envelope).size();
  HTTPPollServer::Options options;
  options.maxPendingBytesPerSession = 2 * size;
  // The idle time is many renewals long: a renewal (one request on a new connection) as long as it
  // takes on this machine now, so a session used between steps is never idle for it, however
  // loaded the machine is.
  const auto renewing = std::chrono::steady_clock::now();
  EXPECT_EQ(roundTrip(port, post("/send", "Bearer x", "")).status, 401);
  const auto renewal = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - renewing);
  options.sessionTimeout = std::max<std::chrono::milliseconds>(400ms, 10 * renewal);
  options.cleanupInterval = 100ms;
  start(options);
  const nlohmann::json phone = login("phone");
  const std::string clientID = phone["clientID"];
  asio::co_spawn(io, server->sendToClient(envelope, clientID), asio::use_future).get();
  asio::co_spawn(io, server->sendToClient(envelope, clientID), asio::use_future).get();
  EXPECT_THROW(asio::co_spawn(io, server->sendToClient(envelope, clientID), asio::use_future).get(),
               ClientTransportError);
  EXPECT_EQ(roundTrip(port, poll(phone["token"])).status, 401);
  EXPECT_FALSE(server->holdsClient(clientID));

  // Idle sessions are swept; one kept busy stays. The busy one is renewed until the idle one has
  // been swept (and its client told).
  const nlohmann::json idle = login("idle");
  const nlohmann::json busy = login("busy");
  const auto idleGone = [&] {
    const std::vector<std::string> gone = disconnectedClients();
    return std::find(gone.begin(), gone.end(), std::string(idle["clientID"])) != gone.end();
  };
  EXPECT_TRUE(testing::eventually([&] {
    roundTrip(port, post("/send", "Bearer " + std::string(busy["token"]), "\xff"));  // renews, even undecodable
    return idleGone();
  }));
  EXPECT_EQ(roundTrip(port, poll(idle["token"])).status, 401);
  EXPECT_TRUE(server->holdsClient(busy["clientID"]));
}

// A burst of correct logins from one address (tokens that reach nobody) takes only that address's
// share of the sessions, a quarter of them, renewing its own unused ones; a real client beside it
// logs in and polls. A session whose token was never used expires quickly; a used one does not.
TEST_F(HTTPPollServerTest, ABurstOfLoginsFromOneAddressLeavesTheOthersTheirSessions) {
  // The real client's token is used only once the burst is over: it may not expire unused while a
  // loaded machine works through the burst's logins.
  HTTPPollServer::Options patient;
  patient.unusedSessionTimeout = testing::kHangCap;
  start(patient);
  std::atomic<int> burstLogins{0};
  std::vector<std::thread> burst;
  for (int worker = 0; worker < 12; ++worker) {
    burst.emplace_back([&, worker] {
      for (int i = 0; i < 5; ++i) {
        const std::string device = "burst-" + std::to_string(worker) + "-" + std::to_string(i);
        const Answer answer = roundTrip(port, post("/login", basic(device + ":pa:ss"), ""), 0ms, "", "127.0.0.2");
        burstLogins += answer.status == 200 ? 1 : 0;
      }
    });
  }
  // Beside the burst: a real client logs in and polls.
  const Answer real = roundTrip(port, post("/login", basic("watch:pa:ss"), ""), 0ms, "", "127.0.0.3");
  for (std::thread& thread : burst) thread.join();
  std::printf("Beside a burst of 60 logins from one address (%d answered 200): the real login answered %d; %zu sessions\n",
              burstLogins.load(), real.status, server->clientCount());
  ASSERT_EQ(real.status, 200) << real.body;
  const std::string realToken = nlohmann::json::parse(real.body)["token"];
  // The address gets its share at least (its handshakes in progress are bounded too, so how many
  // of the 60 get through beyond it depends on how the burst's connections interleave).
  EXPECT_GE(burstLogins.load(), 5);
  EXPECT_EQ(roundTrip(port, poll(realToken), 0ms, "", "127.0.0.3").status, 200);
  // The burst holds its address's share, no more; the others log in after it.
  EXPECT_LE(server->clientCount(), 1u + 5u);
  for (int i = 0; i < 10; ++i) {
    const std::string source = "127.0.0." + std::to_string(4 + i % 3);
    EXPECT_EQ(roundTrip(port, post("/login", basic("tablet-" + std::to_string(i) + ":pa:ss"), ""), 0ms, "", source).status,
              200)
        << i;
  }

  // Unused tokens go quickly, a used session stays until its own idle time.
  HTTPPollServer::Options options;
  options.unusedSessionTimeout = 1s;
  options.cleanupInterval = 50ms;
  start(options);
  const nlohmann::json used = login("phone", "", "127.0.0.3");
  // Used at once (a send whose body is no envelope still carries the token).
  EXPECT_EQ(roundTrip(port, post("/send", "Bearer " + std::string(used["token"]), "\xff"), 0ms, "", "127.0.0.3").status,
            400);
  std::vector<std::string> unused;
  for (int i = 0; i < 3; ++i) unused.push_back(login("lost-" + std::to_string(i), "", "127.0.0.2")["clientID"]);
  // The server forgets a session before it tells of the disconnect: wait for both.
  const auto allGone = [&] {
    const std::vector<std::string> gone = disconnectedClients();
    return std::all_of(unused.begin(), unused.end(), [&](const std::string& clientID) {
      return std::find(gone.begin(), gone.end(), clientID) != gone.end();
    });
  };
  for (const auto giveUp = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
       (server->clientCount() > 1 || !allGone()) && std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(server->clientCount(), 1u);
  EXPECT_TRUE(server->holdsClient(used["clientID"]));
  const std::vector<std::string> gone = disconnectedClients();
  for (const std::string& clientID : unused) EXPECT_NE(std::find(gone.begin(), gone.end(), clientID), gone.end());
}

// Takes the login turn of `address` and holds it until `gate` is cancelled.
asio::awaitable<void> holdLoginTurn(std::shared_ptr<AuthenticationThrottler> throttler, std::string address,
                                    std::shared_ptr<asio::steady_timer> gate, std::shared_ptr<std::atomic<int>> held) {
  auto turn = throttler->beginAttempt(address);
  AuthenticationThrottler::Attempt attempt = co_await std::move(turn);
  *held += 1;
  boost::system::error_code ignored;
  co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Holds the login turn of each of `addresses` until opened, as a login still being checked would:
// logins from those addresses wait for it.
class HeldLoginTurns {
 public:
  HeldLoginTurns(asio::io_context& io, const std::shared_ptr<AuthenticationThrottler>& throttler,
                 const std::vector<std::string>& addresses)
      : gate_(std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max())) {
    for (const std::string& address : addresses) {
      asio::co_spawn(io, holdLoginTurn(throttler, address, gate_, held_), asio::detached);
    }
    EXPECT_TRUE(testing::eventually([&] { return held_->load() == static_cast<int>(addresses.size()); }));
  }
  HeldLoginTurns(const HeldLoginTurns&) = delete;
  HeldLoginTurns& operator=(const HeldLoginTurns&) = delete;
  ~HeldLoginTurns() {
    asio::post(gate_->get_executor(), [gate = gate_] { gate->cancel(); });
  }

 private:
  std::shared_ptr<asio::steady_timer> gate_;
  std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
};

// A client that connects from `source`, shakes hands and sends `request`.
struct SentRequest {
  asio::io_context io;
  ssl::context context{ssl::context::tls_client};
  ssl::stream<tcp::socket> stream{io, context};
  SentRequest(std::uint16_t port, const std::string& source, const std::string& request) {
    context.set_verify_mode(ssl::verify_none);
    stream.next_layer().open(tcp::v4());
    stream.next_layer().bind(tcp::endpoint(asio::ip::make_address(source), 0));
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream.handshake(ssl::stream_base::client);
    asio::write(stream, asio::buffer(request));
  }
  // Once the server's first bytes after the handshake (its session tickets) arrive, its handshake
  // has ended and the request is in its hands.
  void waitForTheServer() { stream.next_layer().wait(tcp::socket::wait_read); }
  void reset() {
    boost::system::error_code ignored;
    stream.next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
    stream.next_layer().close(ignored);
  }
};

// Clients that send a correct login and are gone before its answer leave no session: a login whose
// client has gone by its turn is dropped unchecked and unrecorded, so the burst leaves every place
// free at once (unused tokens would otherwise hold them until they expire).
TEST_F(HTTPPollServerTest, LoginsWhoseAnswerCannotBeSentLeaveNoSession) {
  constexpr int kAddresses = 4;
  constexpr int kPerAddress = 10;
  HTTPPollServer::Options options;
  // Every connection of the burst is taken up (none gives way to another before its request).
  options.maxConnectionsPerAddress = kPerAddress;
  start(options);
  testing::LogCapture logs;
  std::vector<std::string> addresses;
  for (int a = 0; a < kAddresses; ++a) addresses.push_back("127.0.0." + std::to_string(1 + a));
  {
    // Every login of the burst waits for its address's turn until all its clients have gone.
    HeldLoginTurns turns(io, throttler, addresses);
    std::vector<std::thread> burst;
    for (int a = 0; a < kAddresses; ++a) {
      for (int i = 0; i < kPerAddress; ++i) {
        burst.emplace_back([&, a, i] {
          SentRequest client(port, addresses[a], post("/login", basic(fmt::format("gone-{}-{}:pa:ss", a, i)), ""));
          client.waitForTheServer();
          client.reset();
        });
      }
    }
    for (std::thread& thread : burst) thread.join();
  }
  // Every login of the burst reached its turn and was dropped there.
  const auto dropped = [&] { return logs.count("HTTP poll login dropped") == std::size_t{kAddresses * kPerAddress}; };
  ASSERT_TRUE(testing::eventually(dropped)) << logs.count("HTTP poll login dropped") << " dropped, "
                                            << logs.count("HTTP poll login successful") << " granted";
  EXPECT_EQ(logs.count("HTTP poll login successful"), 0u);
  EXPECT_EQ(server->clientCount(), 0u);
  EXPECT_EQ(sessions->sessionCount(), 0u);
  EXPECT_TRUE(devices->devices().empty());
  for (const std::string& address : addresses) EXPECT_FALSE(throttler->record(address).has_value()) << address;

  // Every address, and a new one, logs in at once.
  for (int a = 0; a <= kAddresses; ++a) {
    EXPECT_EQ(roundTrip(port, post("/login", basic(fmt::format("back-{}:pa:ss", a)), ""), 0ms, "",
                        "127.0.0." + std::to_string(1 + a))
                  .status,
              200)
        << a;
  }
}

// How a client abandons its login.
enum class Abandon {
  resetAtOnce,          // resets as soon as its request is sent
  readPartAndGo,        // reads the first record that comes after its request, then resets
  closeCleanly,         // says goodbye (TLS close and FIN) before any answer, reads nothing
  resetDuringTheAnswer, // reads the answer's first byte, then resets
  resetAfterTheAnswer,  // reads the whole answer, then resets instead of closing
};
struct AbandonMode {
  const char* name;
  Abandon how;  // one that has gone before its login's turn comes
};

void abandonLogin(std::uint16_t port, const std::string& source, const std::string& device, Abandon how,
                  std::vector<std::unique_ptr<SentRequest>>& keptOpen, std::mutex& keptMutex) {
  auto client = std::make_unique<SentRequest>(port, source, post("/login", basic(device + ":pa:ss"), ""));
  boost::system::error_code ec;
  char chunk[512];
  switch (how) {
    case Abandon::resetAtOnce:
      break;
    case Abandon::readPartAndGo:
      client->waitForTheServer();
      client->stream.next_layer().read_some(asio::buffer(chunk, 16), ec);
      break;
    case Abandon::closeCleanly: {
      // The TLS close (its alert is written as the close begins; the client never waits for the
      // server's), then the end of its sending side. It never reads, and keeps the socket until the
      // test ends (a close with unread bytes would be a reset).
      client->stream.async_shutdown([](const boost::system::error_code&) {});
      client->io.poll();
      client->stream.next_layer().shutdown(tcp::socket::shutdown_send, ec);
      std::lock_guard lock(keptMutex);
      keptOpen.push_back(std::move(client));
      return;
    }
    case Abandon::resetDuringTheAnswer:
      client->stream.read_some(asio::buffer(chunk, 1), ec);
      break;
    case Abandon::resetAfterTheAnswer: {
      std::string answer;
      for (;;) {
        answer.append(chunk, client->stream.read_some(asio::buffer(chunk), ec));
        const std::size_t headEnd = answer.find("\r\n\r\n");
        const std::size_t length = answer.find("Content-Length: ");
        if (ec || (headEnd != std::string::npos && length != std::string::npos &&
                   answer.size() >= headEnd + 4 + std::stoul(answer.substr(length + 16)))) {
          break;
        }
      }
      break;
    }
  }
  client->reset();
}

double loadAverage() {
  std::ifstream file("/proc/loadavg");
  double load = 0;
  file >> load;
  return load;
}

class HTTPPollLoginAbandonTest : public HTTPPollServerTest, public ::testing::WithParamInterface<AbandonMode> {};

// However a burst of correct logins from several addresses is abandoned before its turn, a client
// of another address logs in at its first attempt (the time it took is printed beside a login's
// before the burst): an abandoned login is not checked once its client has gone, and at the limit of sessions a newcomer
// takes the place of another address's session whose token was never used.
TEST_P(HTTPPollLoginAbandonTest, AClientOfAnotherAddressLogsInAtItsFirstAttempt) {
  const AbandonMode mode = GetParam();
  constexpr int kAddresses = 4;
  constexpr int kPerAddress = 5;  // together the limit of sessions
  const std::string newcomer = "127.0.0.20";
  testing::LogCapture logs;
  // A login of the newcomer's address before the burst: the time a login takes here now (its
  // session is then used, as a real client's is).
  auto began = std::chrono::steady_clock::now();
  const nlohmann::json first = login("watch", "", newcomer);
  const auto reference = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(roundTrip(port, post("/send", "Bearer " + std::string(first["token"]), "\xff"), 0ms, "", newcomer).status,
            400);

  std::vector<std::string> addresses;
  for (int a = 0; a < kAddresses; ++a) addresses.push_back("127.0.0." + std::to_string(2 + a));
  std::vector<std::unique_ptr<SentRequest>> keptOpen;
  std::mutex keptMutex;
  {
    const HeldLoginTurns turns(io, throttler, addresses);
    std::vector<std::thread> burst;
    for (int a = 0; a < kAddresses; ++a) {
      for (int i = 0; i < kPerAddress; ++i) {
        burst.emplace_back([&, a, i] {
          abandonLogin(port, addresses[a], fmt::format("gone-{}-{}", a, i), mode.how, keptOpen, keptMutex);
        });
      }
    }
    for (std::thread& thread : burst) thread.join();
  }

  began = std::chrono::steady_clock::now();
  const Answer answer = roundTrip(port, post("/login", basic("tablet:pa:ss"), ""), 0ms, "", newcomer);
  const auto admission = std::chrono::steady_clock::now() - began;
  std::printf("%s: the newcomer's login answered %d after %lld ms (a login before the burst: %lld ms), %zu sessions, "
              "load %.1f\n",
              mode.name, answer.status, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(admission).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(reference).count()),
              server->clientCount(), loadAverage());
  ASSERT_EQ(answer.status, 200) << answer.body;
  const nlohmann::json tablet = nlohmann::json::parse(answer.body);
  EXPECT_EQ(roundTrip(port, post("/send", "Bearer " + std::string(tablet["token"]), "\xff"), 0ms, "", newcomer).status,
            400);
  EXPECT_TRUE(server->holdsClient(first["clientID"]));
  EXPECT_LE(server->clientCount(), 20u);
  // Gone before its turn: never checked, recorded or granted.
  const std::vector<KnownDevice> known = devices->devices();
  EXPECT_EQ(known.size(), 2u);
  EXPECT_EQ(logs.count("HTTP poll login successful"), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    EveryWayOfLeaving, HTTPPollLoginAbandonTest,
    ::testing::Values(AbandonMode{"resetAtOnce", Abandon::resetAtOnce},
                      AbandonMode{"readPartAndGo", Abandon::readPartAndGo},
                      AbandonMode{"closeCleanly", Abandon::closeCleanly}),
    [](const ::testing::TestParamInfo<AbandonMode>& row) { return std::string(row.param.name); });

// Starts 15 logins from three addresses, each a client waiting for its answer, and returns once
// the first has been granted: the others are then waiting for their turn, being checked or being
// answered.
std::vector<std::thread> loginsInFlight(std::uint16_t port, const std::string& prefix, testing::LogCapture& logs,
                                        std::atomic<int>& finished) {
  const std::size_t grantedBefore = logs.count("HTTP poll login successful");
  std::vector<std::thread> clients;
  for (int a = 0; a < 3; ++a) {
    for (int i = 0; i < 5; ++i) {
      clients.emplace_back([port, prefix, a, i, &finished] {
        roundTrip(port, post("/login", basic(fmt::format("{}-{}-{}:pa:ss", prefix, a, i)), ""), 0ms, "",
                  "127.0.0." + std::to_string(2 + a));
        finished += 1;
      });
    }
  }
  EXPECT_TRUE(testing::eventually([&] { return logs.count("HTTP poll login successful") > grantedBefore; }));
  return clients;
}

// A server stopped while logins are in flight (waiting for their turn, being checked, being
// answered) makes no session after it stopped, and ends cleanly: its clients get an answer or a
// closed connection, and no registration outlives it. Released at once, it lets the event loop be
// torn down beside the checks it had begun.
TEST_F(HTTPPollServerTest, AServerStoppedWithLoginsInFlightLeavesNoSessionBehind) {
  testing::LogCapture logs;
  std::atomic<int> finished{0};
  std::vector<std::thread> clients = loginsInFlight(port, "late", logs, finished);
  server->stop();
  const std::shared_ptr<HTTPPollServer> stopped = server;
  for (std::thread& thread : clients) thread.join();
  EXPECT_EQ(finished.load(), 15);
  // What was in flight has settled: no login holds its address's turn any more (the throttler is
  // then held by this fixture and the stopped server only).
  EXPECT_TRUE(testing::eventually([&] { return throttler.use_count() == 2; }));
  EXPECT_EQ(stopped->clientCount(), 0u);
  EXPECT_EQ(sessions->sessionCount(), 0u);
  // Everything it granted was reported gone.
  EXPECT_EQ(disconnectedClients().size(), logs.count("HTTP poll login successful"));

  // A new server takes over; released with logins in flight, the fixture tears the loop down next.
  start({});
  EXPECT_EQ(login("phone")["success"], true);
  std::vector<std::thread> more = loginsInFlight(port, "later", logs, finished);
  server.reset();
  for (std::thread& thread : more) thread.join();
  EXPECT_EQ(finished.load(), 30);
  start({});
}

TEST_F(HTTPPollServerTest, IPv4ClientsOfADualStackListenerAreKnownByTheirIPv4Address) {
  HTTPPollServer::Options options;
  options.bindAddress = "::ffff:127.0.0.1";  // an IPv6 socket: IPv4 peers appear as ::ffff:a.b.c.d
  start(options);
  // The throttling record is the one the WebSocket login of the same host uses.
  EXPECT_EQ(roundTrip(port, post("/login", basic("phone:wrong"), "")).status, 401);
  ASSERT_TRUE(throttler->record("127.0.0.1").has_value());
  EXPECT_FALSE(throttler->record("::ffff:127.0.0.1").has_value());
  // The address handed out for HLS is one an IPv4 client can use.
  const nlohmann::json reply = login("phone");
  EXPECT_EQ(server->localAddress(reply["clientID"]), "127.0.0.1");
  EXPECT_FALSE(throttler->record("127.0.0.1").has_value());
}

TEST_F(HTTPPollServerTest, ABodyThatEndsShortIsClosedWithoutAnAnswer) {
  testing::LogCapture logs;
  asio::io_context client;
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_none);
  ssl::stream<tcp::socket> stream(client, context);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.handshake(ssl::stream_base::client);
  asio::write(stream, asio::buffer(std::string("POST /send HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc")));
  std::this_thread::sleep_for(200ms);
  boost::system::error_code ec;
  stream.shutdown(ec);  // the client ends its side seven bytes early
  char chunk[256];
  std::size_t answered = 0;
  while (!ec) answered += stream.read_some(asio::buffer(chunk), ec);
  EXPECT_EQ(answered, 0u);
  EXPECT_TRUE(logs.contains("HTTP poll: truncated body (3/10 bytes)"));
}

TEST_F(HTTPPollServerTest, AClientThatNeverAnswersTheCloseLosesItsConnectionAtTheDeadline) {
  HTTPPollServer::Options options;
  options.responseDeadline = 300ms;
  start(options);
  asio::io_context client;
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_none);
  ssl::stream<tcp::socket> stream(client, context);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.handshake(ssl::stream_base::client);
  asio::write(stream, asio::buffer(std::string("GET /nothing HTTP/1.1\r\n\r\n")));
  boost::system::error_code ec;
  char chunk[512];
  std::string answer;
  while (!ec) answer.append(chunk, stream.read_some(asio::buffer(chunk), ec));
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 404");
  // The client keeps its TCP connection and never answers the TLS close: the server still lets go.
  std::string result = "still open";
  stream.next_layer().async_read_some(asio::buffer(chunk), [&](const boost::system::error_code& error, std::size_t) {
    if (error != asio::error::operation_aborted) result = "closed";
  });
  client.restart();
  client.run_for(3s);
  EXPECT_EQ(result, "closed");
}

TEST_F(HTTPPollServerTest, RequestHeadsMayBeSplitButNotOversizedAndUnknownRoutesAre404) {
  const std::string token = login("phone")["token"];
  const Answer split = roundTrip(port, "GET /po", 100ms, "ll?since=5 HTTP/1.1\r\nAUTHORIZATION: Bearer " + token + "\r\n\r\n");
  EXPECT_EQ(split.status, 200);
  const Answer huge = roundTrip(port, "GET /poll HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n");
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(huge.body, "Incomplete headers");
  for (const std::string request : {"GET /login HTTP/1.1\r\n\r\n", "POST /poll HTTP/1.1\r\n\r\n", "get /poll HTTP/1.1\r\n\r\n"}) {
    const Answer answer = roundTrip(port, request);
    EXPECT_EQ(answer.status, 404) << request;
    EXPECT_EQ(answer.body, "Not Found");
    EXPECT_EQ(answer.head.find("Server:"), std::string::npos);  // no library or version named
  }
  EXPECT_EQ(roundTrip(port, "GET\r\n\r\n").status, 400);
  EXPECT_EQ(HTTPPollServer::httpResponse(299, "text/plain", "x"),
            "HTTP/1.1 299 Unknown\r\nContent-Type: text/plain\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx");
}


// One request per connection: whatever its method and however its body is framed, the request is
// answered once, as itself, and the connection closes; its body, even one that is itself a
// request, is never answered. A POST's chunked body is the envelope it carries; framing that
// could be read two ways is refused.
TEST_F(HTTPPollServerTest, EveryMethodsBodyIsReadAndOnlyTheRequestIsAnswered) {
  const std::string token = login("phone")["token"];
  const std::string inner = "GET /poll HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"none", "\r\n"},
      {"Content-Length", "Content-Length: 5\r\n\r\nxOPTI"},
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n!\r\n0\r\n\r\n"},
      {"a request, by length", fmt::format("Content-Length: {}\r\n\r\n{}", inner.size(), inner)},
      {"a request, chunked", fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", inner.size(), inner)},
  };
  const auto answers = [](const Answer& answer) {
    const std::string all = answer.head + answer.body;
    std::size_t count = 0;
    for (std::size_t at = all.find("HTTP/1.1 "); at != std::string::npos; at = all.find("HTTP/1.1 ", at + 1)) ++count;
    return count;
  };
  for (const std::string method : {"GET", "HEAD", "OPTIONS", "POST", "PUT"}) {
    for (const auto& [name, fieldsAndBody] : bodies) {
      SCOPED_TRACE(method + " with a body: " + name);
      const Answer answer = roundTrip(port, method + " /nosuch HTTP/1.1\r\n" + fieldsAndBody + inner);
      EXPECT_EQ(answer.status, 404) << answer.head;
      EXPECT_NE(answer.head.find("Connection: close\r\n"), std::string::npos) << answer.head;
      EXPECT_EQ(answers(answer), 1U) << answer.head << answer.body;
    }
  }

  MessageEnvelope request;
  request.set_request_id("chunked");
  request.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  const std::string envelope = MessageSerializer::serialize(request);
  const std::string first = envelope.substr(0, envelope.size() / 2);
  const std::string second = envelope.substr(first.size());
  const Answer sent = roundTrip(port, fmt::format("POST /send HTTP/1.1\r\nAuthorization: Bearer {}\r\n"
                                                  "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                                                  token, first.size(), first, second.size(), second));
  ASSERT_EQ(sent.status, 200) << sent.head << sent.body;
  EXPECT_EQ(MessageSerializer::deserialize(sent.body).request_id(), "reply-chunked");

  // Chunks past the bound are refused at the chunk that passes it, before its bytes are sent.
  EXPECT_EQ(roundTrip(port, fmt::format("POST /send HTTP/1.1\r\nAuthorization: Bearer {}\r\nTransfer-Encoding: "
                                        "chunked\r\n\r\n8000\r\n{}\r\n8001\r\n",
                                        token, std::string(0x8000, 'a')))
                .status,
            413);
  for (const std::string framing : {"Content-Length: 2\r\nTransfer-Encoding: chunked", "Transfer-Encoding: identity",
                                    "Content-Length: 2, 3", "Content-Length: -2"}) {
    SCOPED_TRACE(framing);
    EXPECT_EQ(roundTrip(port, "POST /send HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n" + framing + "\r\n\r\n0\r\n\r\n")
                  .status,
              400);
  }
}

// ---- Places, as the client sees them -----------------------------------------------------------

std::string envelopeWithID(const std::string& requestID) {
  MessageEnvelope envelope;
  envelope.set_request_id(requestID);
  envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  return MessageSerializer::serialize(envelope);
}

bool saysComeBack(const Answer& answer) {
  return answer.status == 503 && answer.head.find("Retry-After: 1\r\n") != std::string::npos &&
         answer.head.find("Connection: close\r\n") != std::string::npos;
}

// Two places in all, both taken by requests being answered: a newcomer is told to come back
// (`503`, `Retry-After: 1`, `Connection: close`) once its request has been read and dropped, a
// large body included, never closed without a word. Room made while its request arrives goes to a
// logged-in client's request.
TEST_F(HTTPPollServerTest, ANewcomerWithoutAPlaceIsToldToComeBackAndALoggedInRequestTakesRoomMadeMeanwhile) {
  HTTPPollServer::Options options;
  options.maxConnections = 2;
  options.unusedSessionTimeout = testing::kHangCap;
  start(options);
  const std::string token = login("phone", "", "127.0.0.2")["token"];
  std::vector<std::future<Answer>> holding;
  // Opened however the test ends: the held requests are answered before their clients are joined.
  const std::shared_ptr<void> opens(nullptr, [this](void*) { openGate(); });
  for (int i = 0; i < 2; ++i) {
    holding.push_back(std::async(std::launch::async, [&, i] {
      return roundTrip(port, post("/send", "Bearer " + token, envelopeWithID(fmt::format("hold-{}", i))), 0ms, "",
                       "127.0.0.2");
    }));
  }
  ASSERT_TRUE(testing::eventually([&] { return held.load() == 2; }));

  const Answer login = roundTrip(port, post("/login", basic("tablet:pa:ss"), ""), 0ms, "", "127.0.0.3");
  EXPECT_TRUE(saysComeBack(login)) << login.status << "\n" << login.head;
  const Answer large = roundTrip(port, post("/send", "Bearer " + token, std::string(60000, 'x')), 0ms, "", "127.0.0.3");
  EXPECT_TRUE(saysComeBack(large)) << large.status << "\n" << large.head;

  // A logged-in client's connection, refused at first: by the time its request has come, a place is free.
  asio::io_context client;
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_none);
  ssl::stream<tcp::socket> stream(client, context);
  stream.next_layer().open(tcp::v4());
  stream.next_layer().bind(tcp::endpoint(asio::ip::make_address("127.0.0.3"), 0));
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  boost::system::error_code ec;
  stream.handshake(ssl::stream_base::client, ec);
  ASSERT_FALSE(ec) << "closed without a word: " << ec.message();
  openGate();
  for (auto& answer : holding) EXPECT_EQ(answer.get().status, 200);
  asio::write(stream, asio::buffer(post("/send", "Bearer " + token, envelopeWithID("late"))), ec);
  std::string all;
  char chunk[4096];
  while (!ec) all.append(chunk, stream.read_some(asio::buffer(chunk), ec));
  EXPECT_EQ(all.substr(0, 12), "HTTP/1.1 200") << all;
}

// A login whose body is still arriving keeps its connection's place against its own address's
// newcomers: five such logins from one address, then a sixth; the sixth is told to come back and
// the five are answered once their bodies are whole. The places' clock is the test's: it moves past
// the time after which a body with nothing new would count as stalled, and each body then gets one
// more byte, so what keeps them is the progress, however slowly the machine runs.
TEST_F(HTTPPollServerTest, ALoginWhoseBodyIsStillArrivingKeepsItsPlace) {
  std::atomic<std::chrono::steady_clock::duration> moved{};
  const auto began = std::chrono::steady_clock::now();
  HTTPPollServer::Options options;
  options.headerDeadline = testing::kHangCap;
  options.admissionClock = [&] { return began + moved.load(); };
  start(options);
  std::mutex stepMutex;
  std::condition_variable stepped;
  int step = 0;  // guarded by stepMutex: 1 sends one more byte of each body, 2 the rest
  const auto waitForStep = [&](int wanted) {
    std::unique_lock lock(stepMutex);
    return stepped.wait_for(lock, testing::kHangCap, [&] { return step >= wanted; });
  };
  const auto goOn = [&](int next) {
    {
      std::lock_guard lock(stepMutex);
      step = next;
    }
    stepped.notify_all();
  };
  std::atomic<int> started{0};
  std::atomic<int> progressed{0};
  std::vector<std::future<int>> logins;
  for (int i = 0; i < 5; ++i) {
    logins.push_back(std::async(std::launch::async, [&, i] {
      const std::string body = std::string(2000, ' ') + fmt::format(R"({{"deviceName":"slow-{}"}})", i);
      const std::string request = post("/login", basic(fmt::format("slow-{}:pa:ss", i)), body);
      std::size_t at = request.size() - body.size() + 1;
      SentRequest client(port, "127.0.0.2", request.substr(0, at));
      ++started;
      if (waitForStep(1)) asio::write(client.stream, asio::buffer(request.substr(at++, 1)));
      ++progressed;
      waitForStep(2);
      asio::write(client.stream, asio::buffer(request.substr(at)));
      boost::system::error_code ec;
      std::string all;
      char chunk[4096];
      while (!ec) all.append(chunk, client.stream.read_some(asio::buffer(chunk), ec));
      return all.size() < 12 ? 0 : std::stoi(all.substr(9, 3));
    }));
  }
  ASSERT_TRUE(testing::eventually([&] { return started.load() == 5; })) << started.load() << " of 5 logins began";
  // Longer than a body with nothing new may wait, then one byte more of each.
  moved = ConnectionAdmission::kHandshakeStall + 500ms;
  goOn(1);
  EXPECT_TRUE(testing::eventually([&] { return progressed.load() == 5; })) << progressed.load() << " of 5 bodies went on";
  EXPECT_TRUE(testing::eventually([&] { return server->progressingConnections() == 5; }))
      << "the server noted " << server->progressingConnections() << " of the 5 bodies' new bytes";
  const Answer sixth = roundTrip(port, post("/login", basic("sixth:pa:ss"), ""), 0ms, "", "127.0.0.2");
  goOn(2);
  EXPECT_TRUE(saysComeBack(sixth)) << sixth.status << "\n" << sixth.head;
  for (auto& answer : logins) EXPECT_EQ(answer.get(), 200);
}

// A login answer written whole has been taken, however its client ends the connection after (one
// that resets it instead of waiting for the server's TLS close, as many HTTP libraries do, even
// before it has read all of it): the fresh session keeps its place against a newcomer at the limit
// of sessions.
TEST_F(HTTPPollServerTest, ALoginAnswerWrittenWholeIsTakenHoweverTheConnectionEnds) {
  for (const Abandon how : {Abandon::resetAfterTheAnswer, Abandon::resetDuringTheAnswer}) {
    SCOPED_TRACE(static_cast<int>(how));
    HTTPPollServer::Options options;
    options.maxSessions = 1;
    options.sessionPlaceWait = 500ms;
    options.unusedSessionTimeout = testing::kHangCap;
    options.pollTimeout = testing::kHangCap;  // the grace: longer than any wait here
    start(options);
    {
      std::lock_guard lock(mutex);
      disconnected.clear();
    }
    testing::LogCapture logs;
    std::vector<std::unique_ptr<SentRequest>> keptOpen;
    std::mutex keptMutex;
    abandonLogin(port, "127.0.0.2", "reader", how, keptOpen, keptMutex);
    ASSERT_TRUE(testing::eventually([&] { return logs.contains("HTTP poll login successful"); }));
    const Answer newcomer = roundTrip(port, post("/login", basic("newcomer:pa:ss"), ""), 0ms, "", "127.0.0.3");
    EXPECT_EQ(newcomer.status, 503) << newcomer.body;
    EXPECT_EQ(logs.count("HTTP poll login successful"), 1u);
    EXPECT_EQ(server->clientCount(), 1u);
    EXPECT_TRUE(disconnectedClients().empty());
  }
}

// At its address's share a login waits for a place as at the limit of all sessions, and takes one
// of its address's that comes free meanwhile, instead of being refused at once.
TEST_F(HTTPPollServerTest, ALoginAtItsAddresssShareWaitsForAPlace) {
  HTTPPollServer::Options options;
  options.maxSessionsPerAddress = 2;
  options.sessionPlaceWait = testing::kHangCap;
  options.unusedSessionTimeout = testing::kHangCap;
  options.pollTimeout = testing::kHangCap;  // the grace: no session gives way but the one ended
  MessageEnvelope big;
  big.set_request_id(std::string(200, 'q'));
  options.maxPendingBytesPerSession = MessageSerializer::serialize(big).size() - 1;
  start(options);
  testing::LogCapture logs;
  const nlohmann::json first = login("first", "", "127.0.0.2");
  login("second", "", "127.0.0.2");
  auto third = std::async(std::launch::async, [&] {
    return roundTrip(port, post("/login", basic("third:pa:ss"), ""), 0ms, "", "127.0.0.2");
  });
  ASSERT_TRUE(testing::eventually([&] { return logs.contains("HTTP poll login waits for a place"); }));
  // The first session's queue overflows: it ends, and its place goes to the login waiting.
  EXPECT_THROW(asio::co_spawn(io, server->sendToClient(big, first["clientID"]), asio::use_future).get(),
               ClientTransportError);
  const Answer answer = third.get();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(server->clientCount(), 2u);
}

// Options for the tests of logins waiting for a place: one session in all, and a client's queue
// that one large message overflows, which ends its session (room comes free when the test says).
HTTPPollServer::Options oneSessionPlace(std::chrono::milliseconds wait) {
  HTTPPollServer::Options options;
  options.maxSessions = 1;
  options.sessionPlaceWait = wait;
  options.unusedSessionTimeout = testing::kHangCap;
  options.maxPendingBytesPerSession = 100;
  options.pollTimeout = testing::kHangCap;  // the grace of a fresh session: none gives way meanwhile
  return options;
}

MessageEnvelope overflowing() {
  MessageEnvelope big;
  big.set_request_id(std::string(200, 'q'));
  return big;
}

// Logins that find every session taken wait, and the room that comes free goes to them in the
// order they came.
TEST_F(HTTPPollServerTest, LoginsWaitingForAPlaceGetItInTheOrderTheyCame) {
  start(oneSessionPlace(testing::kHangCap));
  testing::LogCapture logs;
  const nlohmann::json holder = login("holder", "", "127.0.0.2");
  auto first = std::async(std::launch::async, [&] {
    return roundTrip(port, post("/login", basic("first:pa:ss"), ""), 0ms, "", "127.0.0.3");
  });
  ASSERT_TRUE(testing::eventually([&] { return logs.count("HTTP poll login waits for a place") == 1; }));
  auto second = std::async(std::launch::async, [&] {
    return roundTrip(port, post("/login", basic("second:pa:ss"), ""), 0ms, "", "127.0.0.4");
  });
  ASSERT_TRUE(testing::eventually([&] { return logs.count("HTTP poll login waits for a place") == 2; }));
  EXPECT_THROW(asio::co_spawn(io, server->sendToClient(overflowing(), holder["clientID"]), asio::use_future).get(),
               ClientTransportError);
  const Answer firstAnswer = first.get();
  ASSERT_EQ(firstAnswer.status, 200) << firstAnswer.body;
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout) << "the one place went to the first";
  const std::string firstClient = nlohmann::json::parse(firstAnswer.body)["clientID"];
  EXPECT_THROW(asio::co_spawn(io, server->sendToClient(overflowing(), firstClient), asio::use_future).get(),
               ClientTransportError);
  EXPECT_EQ(second.get().status, 200);
}

// A login refused when its wait ran out keeps its turn: the same device asking again from the same
// address goes before a login that began to wait after its first attempt.
TEST_F(HTTPPollServerTest, ALoginRefusedAfterItsWaitKeepsItsTurn) {
  start(oneSessionPlace(5s));
  testing::LogCapture logs;
  const nlohmann::json holder = login("holder", "", "127.0.0.2");
  const Answer refused = roundTrip(port, post("/login", basic("phone:pa:ss"), ""), 0ms, "", "127.0.0.3");
  ASSERT_EQ(refused.status, 503);
  auto later = std::async(std::launch::async, [&] {
    return roundTrip(port, post("/login", basic("later:pa:ss"), ""), 0ms, "", "127.0.0.4");
  });
  ASSERT_TRUE(testing::eventually([&] { return logs.count("HTTP poll login waits for a place") == 2; }));
  auto again = std::async(std::launch::async, [&] {
    return roundTrip(port, post("/login", basic("phone:pa:ss"), ""), 0ms, "", "127.0.0.3");
  });
  ASSERT_TRUE(testing::eventually([&] { return logs.count("HTTP poll login waits for a place") == 3; }));
  EXPECT_THROW(asio::co_spawn(io, server->sendToClient(overflowing(), holder["clientID"]), asio::use_future).get(),
               ClientTransportError);
  EXPECT_EQ(again.get().status, 200);
  EXPECT_EQ(later.get().status, 503);
}

}  // namespace
}  // namespace marquelle

namespace marquelle::testing {
namespace {

TEST_F(ServerTest, TheCoordinatorRunsThePollServerAsASecondTransport) {
  configuration.httpPollEnabled = true;
  configuration.httpPollPort = 0;
  coordinator = makeCoordinator();
  std::mutex stoppedMutex;
  std::vector<std::string> stoppedFor;  // clients whose playback sessions were stopped
  coordinator->setTranscodingSessionManager([&](const std::string& clientID) {
    std::lock_guard lock(stoppedMutex);
    stoppedFor.push_back(clientID);
  });
  auto sessions = std::make_shared<ClientSessionManager>();
  givePollingDependencies(sessions);
  runOn(io, coordinator->startServer(0));
  const std::shared_ptr<HTTPPollServer> poll = coordinator->httpPollServer();
  ASSERT_NE(poll, nullptr);
  const Answer login = roundTrip(*poll->port(), post("/login", basic("phone:secret"), ""));
  ASSERT_EQ(login.status, 200) << login.body;
  const nlohmann::json reply = nlohmann::json::parse(login.body);
  EXPECT_EQ(coordinator->connectedClientCount(), 1u);
  EXPECT_EQ(coordinator->localAddress(reply["clientID"]), "127.0.0.1");

  // A message for a client the WebSocket server does not hold goes to its poll queue.
  MessageEnvelope envelope;
  envelope.set_request_id("for-poller");
  runOn(io, coordinator->sendMessage(envelope, reply["clientID"]));
  const Answer polled = roundTrip(*poll->port(), ::marquelle::poll(reply["token"]));
  ASSERT_EQ(unframe(polled.body).size(), 1u);
  EXPECT_EQ(unframe(polled.body)[0].request_id(), "for-poller");

  // A restart replaces the server; the old one listens no more, and its clients count as gone.
  runOn(io, coordinator->startServer(0));
  EXPECT_NE(coordinator->httpPollServer(), poll);
  EXPECT_FALSE(poll->port().has_value());
  EXPECT_FALSE(sessions->session(reply["clientID"]).has_value());
  {
    std::lock_guard lock(stoppedMutex);
    EXPECT_EQ(stoppedFor, std::vector<std::string>{reply["clientID"]});
  }
  EXPECT_EQ(coordinator->connectedClientCount(), 0u);
  coordinator->httpPollServer()->stop();
}

}  // namespace
}  // namespace marquelle::testing
