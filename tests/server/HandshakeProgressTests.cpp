// A handshake that keeps moving keeps its place, on every TLS listener and through the WebSocket
// upgrade: whatever the client's bytes are (a record of any kind, a ChangeCipherSpec alone, a
// piece of a head), each read is progress. A client trickles its handshake with gaps shorter than
// the stall a handshake is allowed, but whose sum is longer, and newcomers of its own address
// arrive meanwhile: one of them gives way, never the trickler. The admission's clock is the
// test's: it moves only when the test says, once the server has read what was sent.
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "IdleSocket.h"
#include "ServerFixture.h"
#include "platform/KeychainStore.h"
#include "server/CertificateGenerator.h"
#include "server/ConnectionAdmission.h"
#include "server/HTTPPollServer.h"
#include "server/KeychainManager.h"
#include "server/MessageRouter.h"
#include "server/TLSConfigurationProvider.h"
#include "server/WebSocketServer.h"
#include "support/HangCap.h"
#include "support/TempHome.h"

namespace marquelle::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Less than the stall a handshake may make, but two of them are more.
constexpr auto kGap = ConnectionAdmission::kHandshakeStall * 6 / 10;

// A clock that moves only when told, and counts how often it is read: the admission reads it
// when it takes note of a connection's progress.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    ++reads_;
    return base_ + std::chrono::nanoseconds(offset_.load());
  }
  void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }
  std::uint64_t reads() const { return reads_.load(); }
  ConnectionAdmission::Clock function() const {
    return [this] { return now(); };
  }

 private:
  const std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
  mutable std::atomic<std::uint64_t> reads_{0};
};

// Whether the server has ended the connection (closed or reset it), whatever it sent before.
bool hungUp(tcp::socket& socket) {
  pollfd polled{socket.native_handle(), POLLRDHUP, 0};
  return ::poll(&polled, 1, 0) > 0 && (polled.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The bytes waiting unread on the server's end of `client`'s connection (the server runs in this
// process); none while the server has not accepted it.
std::optional<int> unreadByServer(tcp::socket& client) {
  const std::uint16_t clientPort = client.local_endpoint().port();
  const std::uint16_t serverPort = client.remote_endpoint().port();
  std::error_code listing;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", listing)) {
    int descriptor = -1;
    try {
      descriptor = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_storage own{};
    sockaddr_storage peer{};
    socklen_t ownLength = sizeof own;
    socklen_t peerLength = sizeof peer;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
        ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || own.ss_family != AF_INET ||
        peer.ss_family != AF_INET) {
      continue;
    }
    if (ntohs(reinterpret_cast<sockaddr_in*>(&own)->sin_port) != serverPort ||
        ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) != clientPort) {
      continue;
    }
    int waiting = 0;
    if (::ioctl(descriptor, FIONREAD, &waiting) == 0) return waiting;
  }
  return std::nullopt;
}

// Gives up on a blocking read after `limit`: a server that neither answers nor closes is a hang.
void limitReads(tcp::socket& socket, std::chrono::seconds limit) {
  timeval wait{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

// A TLS client whose records go out when the test sends them: OpenSSL runs its handshake in memory
// (two memory BIOs) and the test carries the bytes over a blocking socket from 127.0.0.1.
class TricklingTLSClient {
 public:
  TricklingTLSClient(std::uint16_t port, int maxVersion) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    limitReads(socket_, kHangCap);
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context_, maxVersion);
    ssl_ = SSL_new(context_);
    received_ = BIO_new(BIO_s_mem());
    toSend_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, received_, toSend_);  // the session owns both
    SSL_set_connect_state(ssl_);
  }
  ~TricklingTLSClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  TricklingTLSClient(const TricklingTLSClient&) = delete;
  TricklingTLSClient& operator=(const TricklingTLSClient&) = delete;

  // The handshake moved on as far as what the server sent allows, reading from the socket until it
  // has something to send: those records, one string each (none once the handshake is done).
  std::vector<std::string> nextFlight() {
    for (;;) {
      const int result = SSL_do_handshake(ssl_);
      if (std::string out = pending(); !out.empty()) return records(out);
      if (result == 1) return {};
      if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) throw std::runtime_error("the TLS handshake failed");
      receive();
    }
  }
  // `plain` as one record.
  std::string seal(const std::string& plain) {
    SSL_write(ssl_, plain.data(), static_cast<int>(plain.size()));
    return pending();
  }
  // What the server sends, decrypted, until `enough` holds of it.
  std::string openUntil(const std::function<bool(const std::string&)>& enough) {
    std::string text;
    char chunk[4096];
    while (!enough(text)) {
      const int got = SSL_read(ssl_, chunk, sizeof chunk);
      if (got > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
      } else if (SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ) {
        receive();
      } else {
        break;
      }
    }
    return text;
  }
  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  tcp::socket& socket() { return socket_; }

 private:
  std::string pending() {
    std::string out;
    char chunk[4096];
    for (int got = 0; (got = BIO_read(toSend_, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(got));
    return out;
  }
  static std::vector<std::string> records(const std::string& bytes) {
    std::vector<std::string> split;
    for (std::size_t at = 0; at + 5 <= bytes.size();) {
      const std::size_t length = (static_cast<unsigned char>(bytes[at + 3]) << 8) | static_cast<unsigned char>(bytes[at + 4]);
      split.push_back(bytes.substr(at, 5 + length));
      at += 5 + length;
    }
    return split;
  }
  void receive() {
    char chunk[16 * 1024];
    boost::system::error_code ec;
    const std::size_t got = socket_.read_some(asio::buffer(chunk), ec);
    if (ec) throw std::runtime_error("the server ended the connection: " + ec.message());
    BIO_write(received_, chunk, static_cast<int>(got));
  }

  asio::io_context io_;
  tcp::socket socket_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* received_ = nullptr;
  BIO* toSend_ = nullptr;
};

const std::string kUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// The upgrade request in three pieces, the last one ending its head.
std::vector<std::string> upgradeInPieces() {
  return {kUpgrade.substr(0, 20), kUpgrade.substr(20, 40), kUpgrade.substr(60)};
}

class HandshakeProgressTest : public ::testing::Test {
 protected:
  HandshakeProgressTest() : guard_(io_.get_executor()) {
    auto keychain = std::make_shared<KeychainStore>(home_.dataHome() / "keychain");
    tls_ = std::make_shared<TLSConfigurationProvider>(std::make_shared<KeychainManager>(keychain),
                                                      std::make_shared<CertificateGenerator>(keychain));
    tls_->ensureCertificateExists();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~HandshakeProgressTest() override {
    if (webSocket_) runOn(io_, webSocket_->stop());
    if (polling_) polling_->stop();
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // A WebSocket server with a plain listener beside the TLS one, on the test's clock.
  std::shared_ptr<WebSocketServer> startWebSocket() {
    if (webSocket_) runOn(io_, webSocket_->stop());
    ServerConfiguration configuration{0, true, 0, false, 0, false, 0};
    WebSocketServer::Options options;
    options.bindAddress = "127.0.0.1";
    options.defaults = home_.defaults();
    options.admissionClock = clock_.function();
    webSocket_ = std::make_shared<WebSocketServer>(io_, tls_, configuration, nullptr, options);
    webSocket_->start();
    return webSocket_;
  }
  // A polling server on the test's clock; its port.
  std::uint16_t startPolling() {
    if (polling_) polling_->stop();
    ServerConfiguration configuration;
    configuration.httpPollPort = 0;
    HTTPPollServer::Options options;
    options.bindAddress = "127.0.0.1";
    options.admissionClock = clock_.function();
    polling_ = HTTPPollServer::create(io_, configuration,
                                      {tls_, nullptr, nullptr, nullptr, nullptr, std::make_shared<MessageRouter>("Test"),
                                       {}, {}},
                                      options);
    polling_->start();
    return *polling_->port();
  }

  // Sends `bytes` on `socket` once the clock has moved on by a gap, and waits until the server has
  // read them and taken note of them (the bytes leave the socket before the server's strand gets to
  // them, later on a busy machine). Nothing else happens on the server meanwhile.
  void trickle(tcp::socket& socket, const std::string& bytes) {
    clock_.advance(kGap);
    const std::uint64_t readsBefore = clock_.reads();
    asio::write(socket, asio::buffer(bytes));
    ASSERT_TRUE(eventually([&] { return unreadByServer(socket) == 0 && clock_.reads() > readsBefore; }))
        << "the server took no note of what was sent";
  }

  // Once the clock has moved on by a gap, newcomers of the trickler's address (127.0.0.1) fill its
  // address's places and one more comes, so one connection must give way. Whether the trickler
  // kept its place: the first newcomer, an idle socket, gave way instead.
  bool tricklerKeepsItsPlace(std::uint16_t port, tcp::socket& trickler) {
    clock_.advance(kGap);
    std::vector<std::unique_ptr<tcp::socket>> newcomers;
    for (std::size_t i = 0; i < ConnectionAdmission::kDefaultMaxPerAddress; ++i) {
      newcomers.push_back(idleSocket(clientIo_, port, "127.0.0.1"));
    }
    EXPECT_TRUE(eventually([&] { return hungUp(*newcomers.front()) || hungUp(trickler); }))
        << "nobody gave way to the last newcomer";
    const bool kept = !hungUp(trickler);
    EXPECT_TRUE(!kept || hungUp(*newcomers.front()));
    newcomers_ = std::move(newcomers);  // kept open until the trickler is done
    return kept;
  }

  // A TLS handshake whose client's flights go out record by record, each after a gap (the
  // client's first flight, then, of its second, all but the last), newcomers arriving before the
  // last record. Whether the trickler kept its place; `client` is then past its handshake.
  bool trickleTLSHandshake(std::uint16_t port, TricklingTLSClient& client) {
    for (const std::string& record : client.nextFlight()) client.send(record);  // the hello begins it
    const std::vector<std::string> second = client.nextFlight();
    EXPECT_GE(second.size(), 2U) << "the client's last flight should hold several records";
    for (std::size_t i = 0; i + 1 < second.size(); ++i) trickle(client.socket(), second[i]);
    const bool kept = tricklerKeepsItsPlace(port, client.socket());
    if (!kept) return false;
    client.send(second.back());
    EXPECT_TRUE(client.nextFlight().empty());
    return true;
  }

  TempHome home_;
  ManualClock clock_;
  asio::io_context io_;
  asio::io_context clientIo_;
  std::shared_ptr<TLSConfigurationProvider> tls_;
  std::shared_ptr<WebSocketServer> webSocket_;
  std::shared_ptr<HTTPPollServer> polling_;
  std::vector<std::unique_ptr<tcp::socket>> newcomers_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

const auto kHeadEnded = [](const std::string& text) { return text.find("\r\n\r\n") != std::string::npos; };

struct TLSVersion {
  const char* name;
  int version;
};
const std::vector<TLSVersion> kVersions = {{"TLS 1.2, its ChangeCipherSpec alone in its gap", TLS1_2_VERSION},
                                           {"TLS 1.3", TLS1_3_VERSION}};

TEST_F(HandshakeProgressTest, ATLSHandshakeTrickledRecordByRecordKeepsItsPlaceOnTheWebSocketListener) {
  for (const TLSVersion& version : kVersions) {
    SCOPED_TRACE(version.name);
    const std::uint16_t port = *startWebSocket()->boundPort();
    TricklingTLSClient client(port, version.version);
    if (!trickleTLSHandshake(port, client)) {
      ADD_FAILURE() << "the trickling handshake was cut for a newcomer";
      continue;
    }
    client.send(client.seal(kUpgrade));
    EXPECT_TRUE(client.openUntil(kHeadEnded).starts_with("HTTP/1.1 101 ")) << "the upgrade was not answered";
  }
}

TEST_F(HandshakeProgressTest, AnUpgradeTrickledInPiecesKeepsItsPlaceOnBothWebSocketListeners) {
  {
    SCOPED_TRACE("TLS");
    const std::uint16_t port = *startWebSocket()->boundPort();
    TricklingTLSClient client(port, TLS1_3_VERSION);
    for (std::vector<std::string> flight = client.nextFlight(); !flight.empty(); flight = client.nextFlight()) {
      for (const std::string& record : flight) client.send(record);
    }
    std::vector<std::string> pieces = upgradeInPieces();
    for (std::string& piece : pieces) piece = client.seal(piece);
    // Sent in one piece, the TLS handshake ended at once; the clock has not moved.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) trickle(client.socket(), pieces[i]);
    if (tricklerKeepsItsPlace(port, client.socket())) {
      client.send(pieces.back());
      EXPECT_TRUE(client.openUntil(kHeadEnded).starts_with("HTTP/1.1 101 ")) << "the upgrade was not answered";
    } else {
      ADD_FAILURE() << "the trickling upgrade was cut for a newcomer";
    }
  }
  {
    SCOPED_TRACE("plain");
    const std::uint16_t port = *startWebSocket()->boundPlainPort();
    tcp::socket client(clientIo_);
    client.connect({asio::ip::make_address("127.0.0.1"), port});
    limitReads(client, kHangCap);
    const std::vector<std::string> pieces = upgradeInPieces();
    const std::uint64_t readsBefore = clock_.reads();
    asio::write(client, asio::buffer(pieces.front()));  // the first byte begins the handshake
    ASSERT_TRUE(eventually([&] { return unreadByServer(client) == 0 && clock_.reads() > readsBefore; }));
    trickle(client, pieces[1]);
    if (tricklerKeepsItsPlace(port, client)) {
      asio::write(client, asio::buffer(pieces.back()));
      std::string answer;
      char chunk[1024];
      boost::system::error_code ec;
      while (!ec && !kHeadEnded(answer)) answer.append(chunk, client.read_some(asio::buffer(chunk), ec));
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 ")) << answer;
    } else {
      ADD_FAILURE() << "the trickling upgrade was cut for a newcomer";
    }
  }
}

TEST_F(HandshakeProgressTest, ATLSHandshakeTrickledRecordByRecordKeepsItsPlaceOnThePollingListener) {
  for (const TLSVersion& version : kVersions) {
    SCOPED_TRACE(version.name);
    const std::uint16_t port = startPolling();
    TricklingTLSClient client(port, version.version);
    if (!trickleTLSHandshake(port, client)) {
      ADD_FAILURE() << "the trickling handshake was cut for a newcomer";
      continue;
    }
    client.send(client.seal("GET /nosuch HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(client.openUntil(kHeadEnded).starts_with("HTTP/1.1 404 ")) << "the request was not answered";
  }
}

}  // namespace
}  // namespace marquelle::testing
