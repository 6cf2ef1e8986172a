// Idle sockets against the three listeners: one host holding many sockets that never send a
// request (or never log in) shuts out nobody but itself, a fresh login and logged-in clients always
// get in, and connections that have proven themselves keep their places. Real sockets on
// 127.0.0.x: the loopback range gives each "host" an address of its own.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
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
#include "support/FreePort.h"
#include "support/LogCapture.h"

namespace marquelle::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::string loopback(int host) { return "127.0.0." + std::to_string(host); }

// Whether the server has closed the socket (it sends nothing before a request).
std::size_t openCount(std::vector<std::unique_ptr<tcp::socket>>& sockets) {
  std::size_t open = 0;
  for (auto& socket : sockets) open += closedByServer(*socket) ? 0 : 1;
  return open;
}

// The status of one GET over `socket` (0 when the server closed it without an answer).
int httpGet(tcp::socket& socket, const std::string& target) {
  boost::system::error_code ec;
  asio::write(socket, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"), ec);
  asio::streambuf buffer;
  const std::size_t headLength = asio::read_until(socket, buffer, "\r\n\r\n", ec);
  if (ec) return 0;
  const std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + headLength);
  buffer.consume(headLength);
  const std::size_t at = head.find("Content-Length: ");
  const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
  if (buffer.size() < length) asio::read(socket, buffer, asio::transfer_exactly(length - buffer.size()), ec);
  buffer.consume(length);
  return std::stoi(head.substr(9, 3));
}

// One polling request over TLS from `source`; the answer's status and body ({0, ""} when the server
// closed the connection without one).
struct PollAnswer {
  int status = 0;
  std::string body;
};
class PollConnection {
 public:
  PollConnection(std::uint16_t port, const std::string& source) : context_(ssl::context::tls_client), stream_(io_, context_) {
    context_.set_verify_mode(ssl::verify_none);
    stream_.next_layer().open(tcp::v4());
    stream_.next_layer().bind({asio::ip::make_address(source), 0});
    stream_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  }
  void send(const std::string& request) {
    boost::system::error_code ec;
    stream_.handshake(ssl::stream_base::client, ec);
    if (!ec) asio::write(stream_, asio::buffer(request), ec);
  }
  PollAnswer answer() {
    std::string all;
    boost::system::error_code ec;
    char chunk[4096];
    while (!ec) all.append(chunk, stream_.read_some(asio::buffer(chunk), ec));
    const std::size_t headEnd = all.find("\r\n\r\n");
    if (headEnd == std::string::npos) return {};
    return {std::stoi(all.substr(9, 3)), all.substr(headEnd + 4)};
  }
  tcp::socket& socket() { return stream_.next_layer(); }

 private:
  asio::io_context io_;
  ssl::context context_;
  ssl::stream<tcp::socket> stream_;
};

PollAnswer pollRequest(std::uint16_t port, const std::string& source, const std::string& request) {
  PollConnection connection(port, source);
  connection.send(request);
  return connection.answer();
}

std::string loginRequest(const std::string& device) {
  const std::string credentials = device + ":secret";
  return "POST /login HTTP/1.1\r\nAuthorization: Basic " +
         base64Encode(reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()) +
         "\r\nContent-Length: 0\r\n\r\n";
}
std::string pollOf(const std::string& token) { return "GET /poll HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n\r\n"; }

class IdleSocketTest : public ServerTest {
 protected:
  void SetUp() override {
    configuration.hlsEnabled = true;
    configuration.httpPollEnabled = true;
    coordinator = makeCoordinator();
    settings = givePollingDependencies(sessions);
    wsPort = start();
    hlsPort = *coordinator->hlsServer()->port();
    pollPort = *coordinator->httpPollServer()->port();
    const std::filesystem::path session = HLSOutputRoot::location() / "SESSION";
    std::filesystem::create_directories(session);
    std::ofstream(session / "index.m3u8") << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
  }

  // `perHost` idle sockets from each of the hosts 127.0.0.<first>...
  std::vector<std::unique_ptr<tcp::socket>> holdIdle(std::uint16_t port, int first, int hosts, int perHost) {
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    for (int host = first; host < first + hosts; ++host) {
      for (int i = 0; i < perHost; ++i) sockets.push_back(idleSocket(clientIo, port, loopback(host)));
    }
    return sockets;
  }

  std::string pollLogin(const std::string& source, const std::string& device) {
    const PollAnswer answer = pollRequest(pollPort, source, loginRequest(device));
    if (answer.status != 200) return "";
    return nlohmann::json::parse(answer.body)["token"];
  }

  asio::io_context clientIo;
  std::shared_ptr<ClientSessionManager> sessions = std::make_shared<ClientSessionManager>();
  std::shared_ptr<SettingsManager> settings;
  std::uint16_t wsPort = 0;
  std::uint16_t hlsPort = 0;
  std::uint16_t pollPort = 0;
};

TEST_F(IdleSocketTest, HLSClientsAreServedWhileOthersHoldIdleSockets) {
  LogCapture log;
  // One host with 64 idle sockets keeps 5 of them; everybody else is served.
  auto oneHost = holdIdle(hlsPort, 2, 1, 64);
  EXPECT_TRUE(eventually([&] { return openCount(oneHost) == 5; })) << openCount(oneHost);
  for (int i = 0; i < 10; ++i) {
    auto client = idleSocket(clientIo, hlsPort, loopback(1));
    EXPECT_EQ(httpGet(*client, "/SESSION/index.m3u8"), 200) << i;
  }
  // Idle sockets in every place: a newcomer takes the place of the oldest.
  auto everywhere = holdIdle(hlsPort, 10, 13, 5);
  auto fresh = idleSocket(clientIo, hlsPort, loopback(1));
  EXPECT_EQ(httpGet(*fresh, "/SESSION/index.m3u8"), 200);

  // Connections that were served keep their places against other hosts; against their own host's
  // newcomer the one idle longest gives way (its client opens a new one), and the others serve on.
  std::vector<std::unique_ptr<tcp::socket>> served;
  for (int i = 0; i < 5; ++i) {
    served.push_back(idleSocket(clientIo, hlsPort, loopback(3)));
    ASSERT_EQ(httpGet(*served.back(), "/SESSION/index.m3u8"), 200) << i;
  }
  const auto hls = coordinator->hlsServer();
  ASSERT_TRUE(eventually([&] { return hls->places().idleBetweenRequests == served.size() + 1; }));  // `fresh` too
  auto other = idleSocket(clientIo, hlsPort, loopback(4));
  EXPECT_EQ(httpGet(*other, "/SESSION/index.m3u8"), 200);
  EXPECT_EQ(openCount(served), 5u);
  auto sixth = idleSocket(clientIo, hlsPort, loopback(3));
  EXPECT_EQ(httpGet(*sixth, "/SESSION/index.m3u8"), 200);
  // One of them gives way: the one that has rested longest by the server's reckoning, which marks a
  // connection resting when its answer has left, and on a busy machine not always in the order the
  // test read the answers.
  const auto closedOne = [&]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < served.size(); ++i) {
      if (closedByServer(*served[i])) return i;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return closedOne().has_value(); }));
  const std::size_t gone = *closedOne();
  for (std::size_t i = 0; i < served.size(); ++i) {
    if (i != gone) {
      EXPECT_EQ(httpGet(*served[i], "/SESSION/index.m3u8"), 200) << i;
    }
  }

  // Asking for a file of no live session does not make a connection one that keeps its place.
  std::vector<std::unique_ptr<tcp::socket>> guessing;
  for (int i = 0; i < 5; ++i) {
    guessing.push_back(idleSocket(clientIo, hlsPort, loopback(5)));
    ASSERT_EQ(httpGet(*guessing.back(), "/GUESS/index.m3u8"), 404) << i;
  }
  auto player = idleSocket(clientIo, hlsPort, loopback(5));
  EXPECT_EQ(httpGet(*player, "/SESSION/index.m3u8"), 200);
  EXPECT_TRUE(eventually([&] { return closedByServer(*guessing.front()); }));
  EXPECT_TRUE(log.contains("HLS connection from 127.0.0.2 closed to admit a new one: it had not been served"));
}

// The head of the answer to a request sent on `socket` (empty when the server closed it without one).
std::string answerHead(tcp::socket& socket) {
  boost::system::error_code ec;
  asio::streambuf buffer;
  const std::size_t headLength = asio::read_until(socket, buffer, "\r\n\r\n", ec);
  if (ec) return "";
  return std::string(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + headLength);
}

// The places rule as players and floods meet it on the HLS listener. A player holds several
// keep-alive connections from one address and asks on each now and then; a flood holds idle sockets
// from many. A served connection idle between requests gives way first to a newcomer of its own
// address; a request that has come is never cut; with no place to make, the newcomer is told 503.
TEST_F(IdleSocketTest, HLSPlayersOnOneAddressGetInBesideFloodsFromMany) {
  struct Case {
    const char* name;
    int floodHosts;  // hosts holding 5 idle sockets each
    int idleOwn;     // sockets of the player's address that never ask
    int served;      // the player's connections served once, then held idle
    int together;    // connections the player then opens together, each asking at once
    int atLeast200;  // of these, at least this many served (each other one answered 503)
    int servedClosed;  // of the served idle ones, closed to make room
  };
  const std::vector<Case> cases = {
      {"five served and held idle, a sixth asks", 0, 0, 5, 1, 1, 1},
      {"six opened together, each asking at once", 0, 0, 0, 6, 5, 0},
      {"served ones give way before idle sockets of their own address", 0, 3, 2, 1, 1, 1},
      {"a flood of idle sockets from many addresses in every place: the flood gives way", 12, 0, 4, 1, 1, 0},
      {"a flood in every place and the player at its limit: its own idle one gives way", 12, 0, 4, 2, 2, 1},
  };
  const auto hls = coordinator->hlsServer();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const std::string player = loopback(100 + round);
    auto flood = holdIdle(hlsPort, 10 + 20 * round, c.floodHosts, 5);
    std::vector<std::unique_ptr<tcp::socket>> idleOwn;
    for (int i = 0; i < c.idleOwn; ++i) idleOwn.push_back(idleSocket(clientIo, hlsPort, player));
    ASSERT_TRUE(eventually([&] { return hls->places().taken == flood.size() + idleOwn.size(); }));
    std::vector<std::unique_ptr<tcp::socket>> served;
    for (int i = 0; i < c.served; ++i) {
      served.push_back(idleSocket(clientIo, hlsPort, player));
      ASSERT_EQ(httpGet(*served.back(), "/SESSION/index.m3u8"), 200) << i;
    }
    ASSERT_TRUE(eventually([&] { return hls->places().idleBetweenRequests == served.size(); }));

    std::vector<std::unique_ptr<tcp::socket>> together;
    for (int i = 0; i < c.together; ++i) {
      together.push_back(idleSocket(clientIo, hlsPort, player));
      asio::write(*together.back(), asio::buffer(std::string("GET /SESSION/index.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n")));
    }
    int ok = 0;
    for (std::size_t i = 0; i < together.size(); ++i) {
      const std::string head = answerHead(*together[i]);
      if (head.starts_with("HTTP/1.1 200")) {
        ++ok;
        continue;
      }
      EXPECT_TRUE(head.starts_with("HTTP/1.1 503")) << i << ": " << (head.empty() ? "closed without an answer" : head);
      EXPECT_NE(head.find("Retry-After: "), std::string::npos) << head;
      EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
    }
    EXPECT_GE(ok, c.atLeast200);
    const auto closed = static_cast<std::size_t>(c.servedClosed);
    EXPECT_TRUE(eventually([&] { return served.size() - openCount(served) >= closed; }));
    std::size_t stillServed = 0;
    for (auto& socket : served) stillServed += httpGet(*socket, "/SESSION/index.m3u8") == 200 ? 1 : 0;
    EXPECT_EQ(stillServed, served.size() - closed);

    flood.clear();
    idleOwn.clear();
    served.clear();
    together.clear();
    ASSERT_TRUE(eventually([&] { return hls->places().taken == 0; }));
  }
}

TEST_F(IdleSocketTest, PollingClientsLogInAndPollWhileOthersHoldIdleSockets) {
  auto oneHost = holdIdle(pollPort, 2, 1, 64);
  EXPECT_TRUE(eventually([&] { return openCount(oneHost) == 5; })) << openCount(oneHost);
  // Four: the address's fifth session is the fresh client's below (one answered a moment ago keeps
  // its place against its own address too).
  for (int i = 0; i < 4; ++i) {
    const std::string token = pollLogin(loopback(1), "phone-" + std::to_string(i));
    ASSERT_FALSE(token.empty()) << i;
  }
  auto everywhere = holdIdle(pollPort, 10, 13, 5);
  EXPECT_FALSE(pollLogin(loopback(1), "fresh").empty());

  // Held polls of logged-in clients keep their places: a sixth connection from their host is
  // told to come back (503), and the polls are still answered.
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) tokens.push_back(pollLogin(loopback(4), "tablet-" + std::to_string(i)));
  std::vector<std::unique_ptr<PollConnection>> held;
  for (const std::string& token : tokens) {
    held.push_back(std::make_unique<PollConnection>(pollPort, loopback(3)));
    held.back()->send(pollOf(token));
  }
  ASSERT_TRUE(eventually([&] { return coordinator->httpPollServer()->heldPolls() == held.size(); }))
      << coordinator->httpPollServer()->heldPolls() << " of " << held.size() << " polls held";
  EXPECT_EQ(pollRequest(pollPort, loopback(3), loginRequest("late")).status, 503);
  for (auto& poll : held) EXPECT_FALSE(closedByServer(poll->socket()));
}

TEST_F(IdleSocketTest, WebSocketLoginsGetInWhileOthersHoldIdleSockets) {
  auto oneHost = holdIdle(wsPort, 2, 1, 64);
  EXPECT_TRUE(eventually([&] { return openCount(oneHost) == 5; })) << openCount(oneHost);
  // Idle sockets in all 100 places, 5 from each of 20 hosts: a fresh client still gets in.
  auto everywhere = holdIdle(wsPort, 10, 19, 5);
  ASSERT_TRUE(eventually([&] { return coordinator->webSocketServer()->clientCount() == 100; }));
  std::unique_ptr<TestClient> fresh;
  EXPECT_NO_THROW(fresh = TestClient::connect(wsPort));

  // Logged-in clients keep their places: with five of them on one host the sixth is turned away.
  auto server = coordinator->webSocketServer();
  std::vector<std::unique_ptr<TestClient>> clients;
  clients.push_back(std::move(fresh));
  for (int i = 0; i < 4; ++i) clients.push_back(TestClient::connect(wsPort));
  for (const auto& [id, address] : server->clientAddresses()) {
    if (address.starts_with("127.0.0.1:")) sessions->createSession(id, "device", "Phone");
  }
  EXPECT_THROW(TestClient::connect(wsPort), std::runtime_error);
  for (auto& client : clients) EXPECT_NE(client->next(200ms).kind, TestClient::Event::Kind::closed);
}

// Sockets that begin a handshake (a few bytes of TLS or of an HTTP head) and then send nothing,
// 5 from each of enough hosts to fill every place of the listener: a real client beside them gets
// in every time, on each of the four listeners.
class StalledHandshakeTest : public IdleSocketTest {
 protected:
  void SetUp() override {
    configuration.plainWSEnabled = true;
    configuration.plainPort = freePort();
    IdleSocketTest::SetUp();
    plainPort = *coordinator->webSocketServer()->boundPlainPort();
  }

  // `perHost` sockets from each of `hosts` hosts from 127.0.0.<first> on, each of which has sent
  // `bytes` and nothing more.
  std::vector<std::unique_ptr<tcp::socket>> holdStalled(std::uint16_t port, int first, int hosts, int perHost,
                                                        const std::string& bytes) {
    std::vector<std::unique_ptr<tcp::socket>> sockets = holdIdle(port, first, hosts, perHost);
    for (auto& socket : sockets) {
      boost::system::error_code ignored;
      asio::write(*socket, asio::buffer(bytes), ignored);
    }
    return sockets;
  }

  std::uint16_t plainPort = 0;
};

// The first bytes of a TLS client hello (a handshake record of 512 bytes, of which only its header
// and first byte come) and of an HTTP request head.
const std::string kTLSBeginning("\x16\x03\x01\x02\x00\x01", 6);
const std::string kHTTPBeginning = "GET / HTTP/1.1\r\nHo";

// Gives up on a blocking read or write after `limit`.
void limitWaits(tcp::socket& socket, std::chrono::milliseconds limit) {
  timeval wait{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

TEST_F(StalledHandshakeTest, ARealClientGetsInBesideStalledHandshakesOnEveryListener) {
  using Clock = std::chrono::steady_clock;
  // Every real client gets in beside them (how long it takes is a figure of the machine's speed,
  // printed here beside the time alone and measured by the benchmarks).
  struct Listener {
    const char* name;
    std::uint16_t port;
    int hosts;  // 5 stalled sockets each: every place of the listener is taken
    std::string beginning;
    std::function<bool()> realClientGetsIn;
  };
  int device = 0;
  const std::vector<Listener> listeners = {
      {"TLS WebSocket", wsPort, 20, kTLSBeginning,
       [&] {
         try {
           return TestClient::connect(wsPort) != nullptr;
         } catch (const std::exception&) {
           return false;
         }
       }},
      {"plain WebSocket", plainPort, 20, kHTTPBeginning,
       [&] {
         try {
           return TestClient::connect(plainPort, {.tls = false}) != nullptr;
         } catch (const std::exception&) {
           return false;
         }
       }},
      {"HLS", hlsPort, 13, kHTTPBeginning,
       [&] {
         auto client = idleSocket(clientIo, hlsPort, loopback(1));
         limitWaits(*client, testing::kHangCap);
         return httpGet(*client, "/SESSION/index.m3u8") == 200;
       }},
      {"HTTP polling", pollPort, 13, kTLSBeginning,
       [&] {
         PollConnection connection(pollPort, loopback(1));
         limitWaits(connection.socket(), testing::kHangCap);
         connection.send(loginRequest("phone-" + std::to_string(++device % 3)));
         return connection.answer().status == 200;
       }},
  };
  int first = 10;
  for (const Listener& listener : listeners) {
    SCOPED_TRACE(listener.name);
    Clock::duration alone{};
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto began = Clock::now();
      ASSERT_TRUE(listener.realClientGetsIn()) << "alone on the listener";
      alone = std::max(alone, Clock::now() - began);
    }
    auto stalled = holdStalled(listener.port, first, listener.hosts, 5, listener.beginning);
    first += listener.hosts;
    // Their handshakes have begun and have received nothing for longer than a handshake may stall.
    // The rule reads the listener's own steady clock, which the test cannot move: once this much
    // time has passed the state holds, however late the sleep ends.
    std::this_thread::sleep_for(ConnectionAdmission::kHandshakeStall + 500ms);
    int gotIn = 0;
    Clock::duration longest{};
    for (int attempt = 0; attempt < 20; ++attempt) {
      const auto began = Clock::now();
      gotIn += listener.realClientGetsIn() ? 1 : 0;
      longest = std::max(longest, Clock::now() - began);
    }
    std::printf("%s: a real client got in %d of 20 times (at most %.1f s; %.1f s alone) beside %zu stalled handshakes\n",
                listener.name, gotIn, std::chrono::duration<double>(longest).count(),
                std::chrono::duration<double>(alone).count(), stalled.size());
    EXPECT_EQ(gotIn, 20);
    stalled.clear();
    if (listener.port == wsPort || listener.port == plainPort) {
      EXPECT_TRUE(eventually([&] { return coordinator->webSocketServer()->clientCount() == 0; }));
    }
  }
}

}  // namespace
}  // namespace marquelle::testing
