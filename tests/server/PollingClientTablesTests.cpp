// Tables of real polling clients on 127.0.0.x, many at once, beside clients that misbehave: a
// flood of logins whose answers are half read, and addresses shared with clients that reset their
// connections or send their requests slowly. Each ordinary client logs in and uses its token at
// once (a send, then a poll), round after round. The tables say how they fared: the requests made
// with a granted token that were answered, the first login attempts that were admitted, and how long
// a login took (95th percentile, retries included), with the machine's load beside them.
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ServerFixture.h"
#include "config/DevicesManager.h"
#include "config/SettingsManager.h"
#include "platform/Base64.h"
#include "protocol/MessageSerializer.h"
#include "server/HTTPPollServer.h"
#include "sessions/AuthenticationThrottler.h"
#include "sessions/ClientSessionManager.h"

namespace marquelle::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string loopback(int host) { return "127.0.0." + std::to_string(host); }

double loadAverage() {
  std::ifstream file("/proc/loadavg");
  double load = 0;
  file >> load;
  return load;
}

std::string loginRequest(const std::string& device) {
  const std::string credentials = device + ":secret";
  return "POST /login HTTP/1.1\r\nAuthorization: Basic " +
         base64Encode(reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()) +
         "\r\nContent-Length: 0\r\n\r\n";
}

std::string sendRequest(const std::string& token, const std::string& requestID) {
  MessageEnvelope envelope;
  envelope.set_request_id(requestID);
  envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  const std::string body = MessageSerializer::serialize(envelope);
  return "POST /send HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string pollRequest(const std::string& token) {
  return "GET /poll HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

// The answer to one request; status 0 when the connection closed without one.
struct Answer {
  int status = 0;
  std::string body;
  bool handshakeFailed = false;  // closed before its request could be sent: no place was made
};

// One TLS connection to the polling listener from `source` (a loopback address: a host of its own).
// Reads and writes give up only after the hang cap, so a server that never answers fails the test
// instead of hanging it.
class Connection {
 public:
  Connection(std::uint16_t port, const std::string& source) {
    context_.set_verify_mode(ssl::verify_none);
    boost::system::error_code ec;
    socket().open(tcp::v4(), ec);
    if (!ec) socket().bind({asio::ip::make_address(source), 0}, ec);
    const timeval cap{static_cast<time_t>(kHangCapSeconds), 0};
    ::setsockopt(socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &cap, sizeof cap);
    ::setsockopt(socket().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &cap, sizeof cap);
    if (!ec) socket().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) stream_.handshake(ssl::stream_base::client, ec);
    open_ = !ec;
  }
  bool open() const { return open_; }
  tcp::socket& socket() { return stream_.next_layer(); }

  bool write(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(stream_, asio::buffer(bytes), ec);
    return !ec;
  }
  // The bytes in pieces of `piece`, `pause` apart: a client on a slow link.
  bool writeSlowly(const std::string& bytes, std::size_t piece, std::chrono::milliseconds pause) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      if (at > 0) std::this_thread::sleep_for(pause);
      if (!write(bytes.substr(at, piece))) return false;
    }
    return true;
  }
  // The first bytes of the answer (none when it closed first).
  std::size_t readSome(std::size_t most) {
    std::string chunk(most, '\0');
    boost::system::error_code ec;
    return stream_.read_some(asio::buffer(chunk), ec);
  }
  // The whole answer, read until the server closes; then this side closes too.
  Answer answer() {
    std::string all;
    boost::system::error_code ec;
    char chunk[4096];
    while (!ec) all.append(chunk, stream_.read_some(asio::buffer(chunk), ec));
    socket().close(ec);
    const std::size_t headEnd = all.find("\r\n\r\n");
    if (all.size() < 12 || headEnd == std::string::npos) return {};
    return {std::stoi(all.substr(9, 3)), all.substr(headEnd + 4)};
  }
  // Cut the connection with a reset.
  void reset() {
    boost::system::error_code ignored;
    socket().set_option(asio::socket_base::linger(true, 0), ignored);
    socket().close(ignored);
  }

 private:
  asio::io_context io_;
  ssl::context context_{ssl::context::tls_client};
  ssl::stream<tcp::socket> stream_{io_, context_};
  bool open_ = false;
};

Answer request(std::uint16_t port, const std::string& source, const std::string& bytes) {
  Connection connection(port, source);
  if (!connection.open()) return {.handshakeFailed = true};
  if (!connection.write(bytes)) return {};
  return connection.answer();
}

// What the ordinary clients of a table met.
class Figures {
 public:
  void login(Clock::duration took, bool firstAdmitted, const std::string& firstRefusal) {
    std::lock_guard lock(mutex_);
    logins_.push_back(std::chrono::duration<double>(took).count());
    admitted_ += firstAdmitted ? 1 : 0;
    if (!firstAdmitted) ++failures_["first login " + firstRefusal];
  }
  void use(bool answered, const std::string& failure) {
    std::lock_guard lock(mutex_);
    ++requests_;
    answered_ += answered ? 1 : 0;
    if (!answered) ++failures_[failure];
  }
  double answeredShare() const {
    std::lock_guard lock(mutex_);
    return requests_ == 0 ? 0 : static_cast<double>(answered_) / static_cast<double>(requests_);
  }
  double admittedShare() const {
    std::lock_guard lock(mutex_);
    return logins_.empty() ? 0 : static_cast<double>(admitted_) / static_cast<double>(logins_.size());
  }
  std::string summary(const std::string& table) const {
    std::lock_guard lock(mutex_);
    std::vector<double> sorted = logins_;
    std::sort(sorted.begin(), sorted.end());
    const double p95 = sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)];
    std::string text = fmt::format(
        "{}: {} of {} requests with a granted token answered ({:.1f} %), {} of {} first logins admitted ({:.1f} %), "
        "login p95 {:.2f} s, load {:.1f}",
        table, answered_, requests_, requests_ == 0 ? 0.0 : 100.0 * answered_ / requests_, admitted_, logins_.size(),
        logins_.empty() ? 0.0 : 100.0 * admitted_ / static_cast<double>(logins_.size()), p95, loadAverage());
    for (const auto& [failure, count] : failures_) text += fmt::format("\n  {} x {}", count, failure);
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<double> logins_;  // seconds from the first attempt to a granted token
  std::size_t admitted_ = 0;
  std::size_t requests_ = 0;
  std::size_t answered_ = 0;
  std::map<std::string, std::size_t> failures_;
};

std::string refusalText(const Answer& answer) {
  if (answer.handshakeFailed) return "closed before its request (no place)";
  if (answer.status == 0) return "closed after its request, unanswered";
  return "answered " + std::to_string(answer.status);
}

class PollingClientTableTest : public ServerTest {
 protected:
  void SetUp() override {
    configuration.httpPollEnabled = true;
    coordinator = makeCoordinator();
    auto settings = std::make_shared<SettingsManager>(home.defaults(), keychain);
    settings->setPassword("secret");
    coordinator->setHTTPPollDependencies(std::make_shared<AuthenticationThrottler>(), sessions,
                                         std::make_shared<DevicesManager>(home.defaults()), settings);
    // A request is answered at once, and first queues a message for the client's next poll.
    coordinator->registerServerHandler(
        MESSAGE_TYPE_CONTROL_REQUEST,
        [](MessageEnvelope request, RequestContext context) -> asio::awaitable<std::optional<MessageEnvelope>> {
          MessageEnvelope pushed;
          pushed.set_request_id("pushed-" + request.request_id());
          co_await context.send(pushed);
          MessageEnvelope response;
          response.set_message_type(MESSAGE_TYPE_CONTROL_RESPONSE);
          response.set_correlation_id(request.request_id());
          co_return response;
        });
    start();
    port = *coordinator->httpPollServer()->port();
  }

  // One ordinary client's round: it logs in as `device` (again and again until admitted) and uses
  // its token at once: a send, then a poll that collects what the send queued.
  void ordinaryRound(const std::string& source, const std::string& device, int round, Figures& figures) {
    const auto began = Clock::now();
    std::string token;
    std::string firstRefusal;
    for (bool first = true;; first = false) {
      const Answer login = request(port, source, loginRequest(device));
      if (login.status == 200) {
        token = nlohmann::json::parse(login.body)["token"];
        break;
      }
      if (first) firstRefusal = refusalText(login);
      if (Clock::now() - began > kHangCap) {
        ADD_FAILURE() << device << " was never admitted: " << refusalText(login);
        return;
      }
      std::this_thread::sleep_for(100ms);  // as a client waits before it asks again
    }
    figures.login(Clock::now() - began, firstRefusal.empty(), firstRefusal);
    const std::string id = fmt::format("{}-{}", device, round);
    const Answer sent = request(port, source, sendRequest(token, id));
    const bool replied = sent.status == 200 && MessageSerializer::deserialize(sent.body).correlation_id() == id;
    figures.use(replied, "send " + refusalText(sent));
    const Answer polled = request(port, source, pollRequest(token));
    figures.use(polled.status == 200 && polled.body.find("pushed-" + id) != std::string::npos,
                "poll " + refusalText(polled));
  }

  // Runs `rounds` rounds of each ordinary client (a thread each) while `others` run (a thread each,
  // given a flag that says when to stop).
  void runTable(const std::vector<std::pair<std::string, std::string>>& clients, int rounds,
                const std::vector<std::function<void(const std::atomic<bool>&)>>& others, Figures& figures) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> misbehaving;
    for (const auto& other : others) misbehaving.emplace_back([&stop, other] { other(stop); });
    std::vector<std::thread> ordinary;
    for (const auto& [source, device] : clients) {
      ordinary.emplace_back([&, source = source, device = device] {
        for (int round = 0; round < rounds; ++round) ordinaryRound(source, device, round, figures);
      });
    }
    for (std::thread& thread : ordinary) thread.join();
    stop = true;
    for (std::thread& thread : misbehaving) thread.join();
  }

  std::shared_ptr<ClientSessionManager> sessions = std::make_shared<ClientSessionManager>();
  std::uint16_t port = 0;
};

// Clients that log in and read only the start of the answer, from more addresses than the
// sessions have room for, so every session is always taken: each resets at once, or holds its
// connection until its next login but one. Ordinary clients of other addresses, several behind
// each, log in and use their tokens at once: the fresh session of one is not taken by a newcomer
// (of the flood, or of its own address) before it is used.
TEST_F(PollingClientTableTest, OrdinaryClientsBesideAFloodOfHalfReadLogins) {
  constexpr int kFloodAddresses = 12;
  constexpr int kFloodPerAddress = 1;
  constexpr int kOrdinaryAddresses = 4;
  constexpr int kOrdinaryPerAddress = 4;
  constexpr int kRounds = 12;
  std::vector<std::function<void(const std::atomic<bool>&)>> flood;
  for (int a = 0; a < kFloodAddresses; ++a) {
    for (int f = 0; f < kFloodPerAddress; ++f) {
      flood.emplace_back([this, source = loopback(20 + a), name = fmt::format("flood-{}-{}", a, f)](
                             const std::atomic<bool>& stop) {
        std::deque<std::unique_ptr<Connection>> held;
        for (int n = 0; !stop; ++n) {
          auto connection = std::make_unique<Connection>(port, source);
          if (!connection->open() || !connection->write(loginRequest(fmt::format("{}-{}", name, n)))) continue;
          connection->readSome(16);
          if (n % 2 == 0) {
            connection->reset();
            continue;
          }
          held.push_back(std::move(connection));
          if (held.size() > 1) {
            held.front()->reset();
            held.pop_front();
          }
        }
        for (auto& connection : held) connection->reset();
      });
    }
  }
  std::vector<std::pair<std::string, std::string>> clients;
  for (int a = 0; a < kOrdinaryAddresses; ++a) {
    for (int c = 0; c < kOrdinaryPerAddress; ++c) clients.emplace_back(loopback(2 + a), fmt::format("phone-{}-{}", a, c));
  }
  Figures figures;
  runTable(clients, kRounds, flood, figures);
  const std::string summary = figures.summary("Beside a flood of half-read logins");
  std::printf("%s\n", summary.c_str());
  EXPECT_GE(figures.answeredShare(), 0.99) << summary;
  EXPECT_GE(figures.admittedShare(), 0.95) << summary;
}

// Addresses shared by ordinary clients, clients that reset their connections (after the handshake,
// or right after sending a login) and a client that sends its login slowly, as one
// household behind a NAT does: a login whose request has been read keeps its connection while its
// password is checked, so the newcomers of its own address do not cut its answer.
TEST_F(PollingClientTableTest, OrdinaryClientsSharingAddressesWithSlowAndResettingOnes) {
  constexpr int kAddresses = 8;
  constexpr int kOrdinaryPerAddress = 2;
  constexpr int kResettingPerAddress = 2;
  constexpr int kRounds = 8;
  std::vector<std::function<void(const std::atomic<bool>&)>> others;
  for (int a = 0; a < kAddresses; ++a) {
    const std::string source = loopback(40 + a);
    for (int r = 0; r < kResettingPerAddress; ++r) {
      others.emplace_back([this, source, device = fmt::format("resetting-{}-{}", a, r)](const std::atomic<bool>& stop) {
        for (int n = 0; !stop; ++n) {
          // Every other one resets right after its handshake, the others right after sending a login.
          Connection connection(port, source);
          if (connection.open() && n % 2 != 0) connection.write(loginRequest(device));
          connection.reset();
        }
      });
    }
    others.emplace_back([this, source, device = fmt::format("slow-{}", a)](const std::atomic<bool>& stop) {
      while (!stop) {
        Connection connection(port, source);
        if (connection.open() && connection.writeSlowly(loginRequest(device), 16, 200ms)) connection.answer();
      }
    });
  }
  std::vector<std::pair<std::string, std::string>> clients;
  for (int a = 0; a < kAddresses; ++a) {
    for (int c = 0; c < kOrdinaryPerAddress; ++c) clients.emplace_back(loopback(40 + a), fmt::format("phone-{}-{}", a, c));
  }
  Figures figures;
  runTable(clients, kRounds, others, figures);
  const std::string summary = figures.summary("Addresses shared with slow and resetting clients");
  std::printf("%s\n", summary.c_str());
  EXPECT_GE(figures.answeredShare(), 0.99) << summary;
  EXPECT_GE(figures.admittedShare(), 0.95) << summary;
}

}  // namespace
}  // namespace marquelle::testing
