// How ordinary polling clients fare beside clients that misbehave, on 127.0.0.x, many at once:
//   flood:  a flood of logins whose answers are half read, from more addresses than the sessions
//           have room for, beside ordinary clients of other addresses;
//   shared: addresses shared by ordinary clients, clients that reset their connections (after the
//           handshake, or right after sending a login) and a client that sends its login slowly.
// Each ordinary client logs in and uses its token at once (a send, then a poll), round after round.
// Clients do as the client guide says: a `503` with `Retry-After` is asked again after that many
// seconds, and a login refused for want of a session is asked again after a moment. For each table
// it prints the requests made with a granted token that were finally answered (and how many were
// told to come back on the way), the first login attempts admitted, the login time's 95th
// percentile (retries included), the clients never admitted within the bound, and the machine's
// one-minute load when the table ended.
//
//   build/bench/server/bench_polling_client_tables [flood|shared|both (both)] [rounds scale (1)]
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "BenchArguments.h"
#include "MachineLoad.h"
#include "config/DevicesManager.h"
#include "config/ServerConfiguration.h"
#include "config/SettingsManager.h"
#include "platform/Base64.h"
#include "platform/KeychainStore.h"
#include "protocol/MessageSerializer.h"
#include "server/CertificateGenerator.h"
#include "server/HTTPPollServer.h"
#include "server/KeychainManager.h"
#include "server/MessageRouter.h"
#include "server/TLSConfigurationProvider.h"
#include "sessions/AuthenticationThrottler.h"
#include "sessions/ClientSessionManager.h"
#include "support/TempHome.h"

namespace {

using namespace marquelle;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// How long a client keeps asking before it counts as never admitted (or its request as lost).
constexpr auto kBound = 60s;
constexpr int kSocketCapSeconds = 60;

std::string loopback(int host) { return "127.0.0." + std::to_string(host); }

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
  bool comeBack = false;         // it said when to ask again (Retry-After)
  bool handshakeFailed = false;  // closed before its request could be sent
};

// One TLS connection to the polling listener from `source` (a loopback address: a host of its own).
class Connection {
 public:
  Connection(std::uint16_t port, const std::string& source) {
    context_.set_verify_mode(ssl::verify_none);
    boost::system::error_code ec;
    socket().open(tcp::v4(), ec);
    if (!ec) socket().bind({asio::ip::make_address(source), 0}, ec);
    const timeval cap{kSocketCapSeconds, 0};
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
    Answer answer{std::stoi(all.substr(9, 3)), all.substr(headEnd + 4)};
    answer.comeBack = all.substr(0, headEnd + 2).find("\r\nRetry-After: ") != std::string::npos;
    return answer;
  }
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

std::string failureText(const Answer& answer) {
  if (answer.handshakeFailed) return "closed before its request";
  if (answer.status == 0) return "closed after its request, unanswered";
  return "answered " + std::to_string(answer.status);
}

// A request as a client following the guide makes it: told to come back, it asks again after the
// second `Retry-After` gives, within the bound. Counts the times it was told so.
Answer requestFollowingRetryAfter(std::uint16_t port, const std::string& source, const std::string& bytes,
                                  int& toldToComeBack) {
  const auto giveUp = Clock::now() + kBound;
  for (;;) {
    Answer answer = request(port, source, bytes);
    if (!answer.comeBack || Clock::now() >= giveUp) return answer;
    ++toldToComeBack;
    std::this_thread::sleep_for(1s);
  }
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
  void neverAdmitted(const std::string& last) {
    std::lock_guard lock(mutex_);
    ++neverAdmitted_;
    ++failures_["never admitted, last " + last];
  }
  void use(bool answered, int toldToComeBack, const std::string& failure) {
    std::lock_guard lock(mutex_);
    ++requests_;
    answered_ += answered ? 1 : 0;
    comeBack_ += static_cast<std::size_t>(toldToComeBack);
    if (!answered) ++failures_[failure];
  }
  std::string summary(const std::string& table) const {
    std::lock_guard lock(mutex_);
    std::vector<double> sorted = logins_;
    std::sort(sorted.begin(), sorted.end());
    const double p95 = sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)];
    const std::size_t attempts = logins_.size() + neverAdmitted_;
    std::string text = fmt::format(
        "{}: {} of {} requests with a granted token answered ({:.1f} %, told to come back {} times on the way), "
        "{} of {} first logins admitted ({:.1f} %), login p95 {:.2f} s, {} never admitted within {} s, load1 {:.1f}",
        table, answered_, requests_, requests_ == 0 ? 0.0 : 100.0 * static_cast<double>(answered_) / static_cast<double>(requests_),
        comeBack_, admitted_, attempts,
        attempts == 0 ? 0.0 : 100.0 * static_cast<double>(admitted_) / static_cast<double>(attempts), p95,
        neverAdmitted_, std::chrono::duration_cast<std::chrono::seconds>(kBound).count(), bench::oneMinuteLoad());
    for (const auto& [failure, count] : failures_) text += fmt::format("\n  {} x {}", count, failure);
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<double> logins_;  // seconds from the first attempt to a granted token
  std::size_t admitted_ = 0;
  std::size_t neverAdmitted_ = 0;
  std::size_t requests_ = 0;
  std::size_t answered_ = 0;
  std::size_t comeBack_ = 0;
  std::map<std::string, std::size_t> failures_;
};

// The polling listener on 127.0.0.1 with the server's default limits, its own key store and
// defaults in a temporary home, served by two threads. A request is answered at once, and first
// queues a message for the client's next poll.
class PollingServer {
 public:
  PollingServer() {
    auto keychain = std::make_shared<KeychainStore>(home_.dataHome() / "keychain");
    auto tls = std::make_shared<TLSConfigurationProvider>(std::make_shared<KeychainManager>(keychain),
                                                          std::make_shared<CertificateGenerator>(keychain));
    tls->ensureCertificateExists();
    auto settings = std::make_shared<SettingsManager>(home_.defaults(), keychain);
    settings->setPassword("secret");
    auto router = std::make_shared<MessageRouter>("Bench");
    router->registerHandler(MESSAGE_TYPE_CONTROL_REQUEST, [](MessageEnvelope request, RequestContext context)
                                                              -> asio::awaitable<std::optional<MessageEnvelope>> {
      MessageEnvelope pushed;
      pushed.set_request_id("pushed-" + request.request_id());
      co_await context.send(pushed);
      MessageEnvelope response;
      response.set_message_type(MESSAGE_TYPE_CONTROL_RESPONSE);
      response.set_correlation_id(request.request_id());
      co_return response;
    });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    ServerConfiguration configuration;
    configuration.httpPollPort = 0;
    HTTPPollServer::Options options;
    options.bindAddress = "127.0.0.1";
    HTTPPollServer::Dependencies dependencies{tls,    std::make_shared<AuthenticationThrottler>(),
                                              std::make_shared<ClientSessionManager>(),
                                              std::make_shared<DevicesManager>(home_.defaults()),
                                              settings, router, {}, [] { return std::string("Bench"); }};
    server_ = HTTPPollServer::create(io_, configuration, dependencies, options);
    server_->start();
    port = *server_->port();
  }
  ~PollingServer() {
    server_->stop();
    server_.reset();
    guard_.reset();
    io_.stop();
    for (std::thread& thread : threads_) thread.join();
  }
  PollingServer(const PollingServer&) = delete;
  PollingServer& operator=(const PollingServer&) = delete;

  std::uint16_t port = 0;

 private:
  testing::TempHome home_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<HTTPPollServer> server_;
};

// One ordinary client's round: it logs in as `device` (again and again until admitted, within the
// bound) and uses its token at once: a send, then a poll that collects what the send queued.
void ordinaryRound(std::uint16_t port, const std::string& source, const std::string& device, int round,
                   Figures& figures) {
  const auto began = Clock::now();
  std::string token;
  std::string firstRefusal;
  for (bool first = true;; first = false) {
    int comeBack = 0;
    const Answer login = requestFollowingRetryAfter(port, source, loginRequest(device), comeBack);
    if (first && (login.status != 200 || comeBack > 0)) {
      firstRefusal = comeBack > 0 ? "told to come back" : failureText(login);
    }
    if (login.status == 200) {
      token = nlohmann::json::parse(login.body)["token"];
      break;
    }
    if (Clock::now() - began > kBound) {
      figures.neverAdmitted(failureText(login));
      return;
    }
    std::this_thread::sleep_for(100ms);  // as a client waits before it asks again
  }
  figures.login(Clock::now() - began, firstRefusal.empty(), firstRefusal);
  const std::string id = fmt::format("{}-{}", device, round);
  int comeBack = 0;
  const Answer sent = requestFollowingRetryAfter(port, source, sendRequest(token, id), comeBack);
  const bool replied = sent.status == 200 && MessageSerializer::deserialize(sent.body).correlation_id() == id;
  figures.use(replied, comeBack, "send " + failureText(sent));
  comeBack = 0;
  const Answer polled = requestFollowingRetryAfter(port, source, pollRequest(token), comeBack);
  figures.use(polled.status == 200 && polled.body.find("pushed-" + id) != std::string::npos, comeBack,
              "poll " + failureText(polled));
}

using Misbehaving = std::function<void(std::uint16_t, const std::atomic<bool>&)>;

// Runs `rounds` rounds of each ordinary client (a thread each) while `others` run (a thread each,
// given a flag that says when to stop).
void runTable(std::uint16_t port, const std::vector<std::pair<std::string, std::string>>& clients, int rounds,
              const std::vector<Misbehaving>& others, Figures& figures) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> misbehaving;
  for (const auto& other : others) misbehaving.emplace_back([&stop, port, other] { other(port, stop); });
  std::vector<std::thread> ordinary;
  for (const auto& [source, device] : clients) {
    ordinary.emplace_back([&, source = source, device = device] {
      for (int round = 0; round < rounds; ++round) ordinaryRound(port, source, device, round, figures);
    });
  }
  for (std::thread& thread : ordinary) thread.join();
  stop = true;
  for (std::thread& thread : misbehaving) thread.join();
}

// Clients that log in and read only the start of the answer, from more addresses than the sessions
// have room for, so every session is always taken: each resets at once, or holds its connection
// until its next login but one. Ordinary clients of other addresses, several behind each.
std::string floodTable(int scale) {
  constexpr int kFloodAddresses = 12;
  constexpr int kOrdinaryAddresses = 4;
  constexpr int kOrdinaryPerAddress = 4;
  const PollingServer server;
  std::vector<Misbehaving> flood;
  for (int a = 0; a < kFloodAddresses; ++a) {
    flood.emplace_back([source = loopback(20 + a), name = fmt::format("flood-{}", a)](std::uint16_t port,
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
  std::vector<std::pair<std::string, std::string>> clients;
  for (int a = 0; a < kOrdinaryAddresses; ++a) {
    for (int c = 0; c < kOrdinaryPerAddress; ++c) clients.emplace_back(loopback(2 + a), fmt::format("phone-{}-{}", a, c));
  }
  Figures figures;
  runTable(server.port, clients, 12 * scale, flood, figures);
  return figures.summary("Beside a flood of half-read logins");
}

// Addresses shared by ordinary clients, clients that reset their connections (after the handshake,
// or right after sending a login) and a client that sends its login slowly, as one household
// behind a NAT does.
std::string sharedTable(int scale) {
  constexpr int kAddresses = 8;
  constexpr int kOrdinaryPerAddress = 2;
  constexpr int kResettingPerAddress = 2;
  const PollingServer server;
  std::vector<Misbehaving> others;
  for (int a = 0; a < kAddresses; ++a) {
    const std::string source = loopback(40 + a);
    for (int r = 0; r < kResettingPerAddress; ++r) {
      others.emplace_back([source, device = fmt::format("resetting-{}-{}", a, r)](std::uint16_t port,
                                                                                   const std::atomic<bool>& stop) {
        for (int n = 0; !stop; ++n) {
          // Every other one resets right after its handshake, the others right after sending a login.
          Connection connection(port, source);
          if (connection.open() && n % 2 != 0) connection.write(loginRequest(device));
          connection.reset();
        }
      });
    }
    others.emplace_back([source, device = fmt::format("slow-{}", a)](std::uint16_t port, const std::atomic<bool>& stop) {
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
  runTable(server.port, clients, 8 * scale, others, figures);
  return figures.summary("Addresses shared with slow and resetting clients");
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Arguments arguments(argc, argv, "[flood|shared|both (both)] [rounds scale (1)]");
  const std::string table = arguments.has(1) ? std::string(arguments.at(1)) : "both";
  if (table != "flood" && table != "shared" && table != "both") arguments.fail("the table must be flood, shared or both");
  const int scale = static_cast<int>(arguments.whole(2, 1, 1, 100, "rounds scale"));
  std::printf("load1 at the start %.1f\n", bench::oneMinuteLoad());
  if (table != "shared") std::printf("%s\n", floodTable(scale).c_str());
  if (table != "flood") std::printf("%s\n", sharedTable(scale).c_str());
  return 0;
}
