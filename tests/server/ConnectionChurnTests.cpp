// Connection churn against each listener, as a host on the local network can make it: attackers
// on 127.0.0.x open connections at a high rate, keep their newest few without a request and reset
// the rest, some in the middle of a handshake. Meanwhile real clients from a fresh address come one
// after another. The server must stay up (run under the sanitizer builds, this is where a
// connection or deadline touched after its end shows), every client must get in (a polling client
// asks again when told to come back), the log must grow by a bounded amount, and what it summarised must still be there.
//
// MARQUELLE_CHURN_SECONDS, MARQUELLE_CHURN_RATE (connections per second, 0: as fast as the machine
// allows) and MARQUELLE_CHURN_HOSTS lengthen or sharpen the run (scripts/test-sanitizers.sh --churn).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "IdleSocket.h"
#include "ServerFixture.h"
#include "TestClient.h"
#include "config/DevicesManager.h"
#include "config/SettingsManager.h"
#include "platform/Base64.h"
#include "platform/HLSOutputRoot.h"
#include "server/ConnectionAdmission.h"
#include "server/HLSHTTPServer.h"
#include "server/HTTPPollServer.h"
#include "sessions/AuthenticationThrottler.h"
#include "sessions/ClientSessionManager.h"
#include "support/ConnectionChurn.h"
#include "support/LogCapture.h"

namespace marquelle::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;

enum class Listener { tlsWebSocket, plainWebSocket, hls, polling };

std::string name(Listener listener) {
  switch (listener) {
    case Listener::tlsWebSocket: return "TLSWebSocket";
    case Listener::plainWebSocket: return "PlainWebSocket";
    case Listener::hls: return "HLS";
    case Listener::polling: return "Polling";
  }
  return "";
}

double setting(const char* variable, double fallback) {
  const char* text = std::getenv(variable);
  return text != nullptr ? std::atof(text) : fallback;
}

constexpr int kClients = 10;
// What the log may take in a run of a few seconds: lines of the real clients, and for each kind of
// event and each of (at most 8 shown) addresses one event in full and one summary line. Each
// connection the attackers open wrote lines of its own before: about 3 KB on the WebSocket.
constexpr std::size_t kLogBudget = 200 * 1024;
// A longer run (a soak) adds each further interval's summary lines, for every kind and address.
constexpr std::size_t kLogBudgetPerInterval = 50 * 1024;
constexpr double kLogInterval = 10;

// One request over a fresh TLS connection from 127.0.0.1; the status (0: closed without one) and body.
std::pair<int, std::string> pollRequestOnce(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_none);
  ssl::stream<tcp::socket> stream(io, context);
  boost::system::error_code ec;
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (!ec) stream.handshake(ssl::stream_base::client, ec);
  if (!ec) asio::write(stream, asio::buffer(request), ec);
  std::string all;
  char chunk[4096];
  while (!ec) all.append(chunk, stream.read_some(asio::buffer(chunk), ec));
  const std::size_t headEnd = all.find("\r\n\r\n");
  if (all.size() < 12 || headEnd == std::string::npos) return {0, ""};
  return {std::stoi(all.substr(9, 3)), all.substr(headEnd + 4)};
}

// The request as a polling client makes it: told to come back (`503` with `Retry-After`), it asks
// again a second later, for as long as the server keeps saying so (within the hang cap).
std::pair<int, std::string> pollRequest(std::uint16_t port, const std::string& request) {
  const auto giveUp = std::chrono::steady_clock::now() + kHangCap;
  for (;;) {
    auto answer = pollRequestOnce(port, request);
    if (answer.first != 503 || answer.second != "Service Unavailable" || std::chrono::steady_clock::now() >= giveUp) {
      return answer;
    }
    std::this_thread::sleep_for(1s);
  }
}

class ConnectionChurnTest : public ServerTest, public ::testing::WithParamInterface<Listener> {
 protected:
  void SetUp() override {
    configuration.plainWSEnabled = true;
    configuration.hlsEnabled = true;
    configuration.httpPollEnabled = true;
    coordinator = makeCoordinator();
    givePollingDependencies(sessions);
    // A login request logs the client in, as the login handler does; every request is answered.
    coordinator->registerServerHandler(
        MESSAGE_TYPE_CONTROL_REQUEST,
        [sessions = sessions](MessageEnvelope request, RequestContext context)
            -> asio::awaitable<std::optional<MessageEnvelope>> {
          if (request.has_login_request()) sessions->createSession(context.clientID, "device", "Phone");
          MessageEnvelope response;
          response.set_message_type(MESSAGE_TYPE_CONTROL_RESPONSE);
          response.set_correlation_id(request.request_id());
          co_return response;
        });
    start();
    const std::filesystem::path session = HLSOutputRoot::location() / "SESSION";
    std::filesystem::create_directories(session);
    std::ofstream(session / "index.m3u8") << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
  }

  std::uint16_t port(Listener listener) const {
    switch (listener) {
      case Listener::tlsWebSocket: return *coordinator->webSocketServer()->boundPort();
      case Listener::plainWebSocket: return *coordinator->webSocketServer()->boundPlainPort();
      case Listener::hls: return *coordinator->hlsServer()->port();
      case Listener::polling: return *coordinator->httpPollServer()->port();
    }
    return 0;
  }

  // One real client from 127.0.0.1 doing what it came for: a WebSocket login, a playlist, or a
  // polling login and one request with its token. Throws with what went wrong.
  void realClient(Listener listener) {
    const std::uint16_t to = port(listener);
    switch (listener) {
      case Listener::tlsWebSocket:
      case Listener::plainWebSocket: {
        auto client = TestClient::connect(to, TestClient::Options{listener == Listener::tlsWebSocket});
        client->sendBinary(encodedRequest("login"));
        const TestClient::Event answer = client->next(kHangCap);
        if (answer.kind != TestClient::Event::Kind::binary) throw std::runtime_error("no answer to the login");
        return;
      }
      case Listener::hls: {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), to});
        asio::write(socket, asio::buffer(std::string("GET /SESSION/index.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n")));
        asio::streambuf buffer;
        asio::read_until(socket, buffer, "\r\n\r\n");
        const std::string head(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
        if (!head.starts_with("HTTP/1.1 200")) throw std::runtime_error(head);
        return;
      }
      case Listener::polling: {
        const std::string credentials = "phone:secret";
        const auto [status, body] = pollRequest(
            to, "POST /login HTTP/1.1\r\nAuthorization: Basic " +
                    base64Encode(reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()) +
                    "\r\nContent-Length: 0\r\n\r\n");
        if (status != 200) throw std::runtime_error("login answered " + std::to_string(status));
        const std::string token = nlohmann::json::parse(body)["token"];
        const std::string request = encodedRequest("request");
        const auto sent = pollRequest(to, "POST /send HTTP/1.1\r\nAuthorization: Bearer " + token +
                                              "\r\nContent-Length: " + std::to_string(request.size()) + "\r\n\r\n" +
                                              request);
        if (sent.first != 200) throw std::runtime_error("send answered " + std::to_string(sent.first));
        return;
      }
    }
  }

  std::shared_ptr<ClientSessionManager> sessions = std::make_shared<ClientSessionManager>();
};

TEST_P(ConnectionChurnTest, TheServerStaysUpRealClientsGetInAndTheLogStaysBounded) {
  const Listener listener = GetParam();
  std::chrono::steady_clock::duration alone{};
  for (int i = 0; i < 2; ++i) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_NO_THROW(realClient(listener)) << "alone on the listener";
    alone = std::max(alone, std::chrono::steady_clock::now() - started);
  }
  LogCapture log;
  ConnectionChurn::Options options;
  const std::uint16_t to = port(listener);
  options.port = to;
  options.sources = ConnectionChurn::loopbackSources(static_cast<int>(setting("MARQUELLE_CHURN_HOSTS", 20)));
  options.connectionsPerSecond = setting("MARQUELLE_CHURN_RATE", 2000);
  options.duration = std::chrono::milliseconds(static_cast<long>(1000 * setting("MARQUELLE_CHURN_SECONDS", 4)));
  options.tls = listener == Listener::tlsWebSocket || listener == Listener::polling;
  ConnectionChurn churn(options);
  std::this_thread::sleep_for(500ms);  // the attackers hold every place they can before the first client

  // Every real client gets in (how long it takes beside the churn is a figure of the machine's
  // speed: bench_connection_churn measures it).
  int served = 0;
  std::string failures;
  std::chrono::steady_clock::duration longest{};
  for (int i = 0; i < kClients; ++i) {
    const auto started = std::chrono::steady_clock::now();
    try {
      realClient(listener);
      ++served;
      longest = std::max(longest, std::chrono::steady_clock::now() - started);
    } catch (const std::exception& error) {
      failures += "client " + std::to_string(i) + ": " + error.what() + "; ";
    }
  }
  churn.join();
  EXPECT_EQ(served, kClients) << failures;
  EXPECT_GT(churn.opened(), 100u);

  // Still serving after the churn.
  EXPECT_NO_THROW(realClient(listener));
  EXPECT_EQ(coordinator->webSocketServer()->state(), WebSocketServerState::running);

  std::size_t logged = 0;
  for (const std::string& line : log.lines()) logged += line.size() + 1;
  const double seconds = std::chrono::duration<double>(options.duration).count();
  const auto intervals = static_cast<std::size_t>(std::max(0.0, std::ceil(seconds / kLogInterval) - 1));
  EXPECT_LE(logged, kLogBudget + intervals * kLogBudgetPerInterval) << churn.opened() << " connections";
  std::printf("%s: %zu connections opened in %.0f s (%zu not opened by the system), %zu bytes logged; a real "
              "client took %.2f s alone and at most %.2f s beside the churn\n",
              name(listener).c_str(), churn.opened(), seconds, churn.failed(), logged,
              std::chrono::duration<double>(alone).count(), std::chrono::duration<double>(longest).count());
  // What was summarised is still there: stopping ends the interval and writes the counts. Whether
  // the churn itself left counts in the last interval depends on how far behind the server was (a
  // connection cut before it was accepted is nobody's event, and the polling listener writes
  // nothing for a connection that ends before its request), so one host now holds more idle
  // connections than its places: its newest ones take the places of its oldest, and those
  // evictions are counted.
  asio::io_context heldIO;
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (std::size_t i = 0; i < 3 * ConnectionAdmission::kDefaultMaxPerAddress; ++i) {
    held.push_back(idleSocket(heldIO, to, "127.0.0.2"));
    std::this_thread::sleep_for(50ms);  // accepted before the next comes
  }
  std::this_thread::sleep_for(500ms);
  runOn(io, coordinator->webSocketServer()->stop());
  coordinator->hlsServer()->stop();
  coordinator->httpPollServer()->stop();
  if (!log.contains("not logged one by one")) {
    const std::vector<std::string> lines = log.lines();
    std::string shown;
    for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) shown += lines[i] + "\n";
    ADD_FAILURE() << "no summary line after " << churn.opened() << " connections; the log's last lines:\n" << shown;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryListener, ConnectionChurnTest,
                         ::testing::Values(Listener::tlsWebSocket, Listener::plainWebSocket, Listener::hls,
                                           Listener::polling),
                         [](const ::testing::TestParamInfo<Listener>& listener) { return name(listener.param); });

}  // namespace
}  // namespace marquelle::testing
