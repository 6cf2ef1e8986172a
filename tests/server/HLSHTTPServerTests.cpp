#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "server/HLSHTTPServer.h"
#include "ServerFixture.h"
#include "platform/HLSOutputRoot.h"
#include "server/NetworkingCoordinator.h"
#include "support/HangCap.h"

namespace marquelle {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
};

// A blocking HTTP client on 127.0.0.1 that reads one response per call.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  // `withBody`: false for the answer to a HEAD, whose length names a body that is not sent.
  Reply read(bool withBody = true) {
    const std::size_t headLength = asio::read_until(socket_, buffer_, "\r\n\r\n");
    Reply reply;
    reply.headers.assign(asio::buffers_begin(buffer_.data()),
                         asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(headLength));
    buffer_.consume(headLength);
    reply.status = std::stoi(reply.headers.substr(9, 3));
    const std::size_t at = reply.headers.find("Content-Length: ");
    if (!withBody || at == std::string::npos) return reply;  // no body (a 204 names no length)
    const std::size_t length = std::stoul(reply.headers.substr(at + 16));
    if (buffer_.size() < length) asio::read(socket_, buffer_, asio::transfer_exactly(length - buffer_.size()));
    reply.body.assign(asio::buffers_begin(buffer_.data()),
                      asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(length));
    buffer_.consume(length);
    return reply;
  }
  Reply get(std::string_view requestLine) {
    send(std::string(requestLine) + "\r\nHost: x\r\n\r\n");
    return read();
  }
  // True when the server closed the connection (reads end of file).
  bool closedByServer() {
    boost::system::error_code ec;
    char byte = 0;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  asio::streambuf buffer_;
};

class HLSHTTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = home.root() / "hls";
    fs::create_directories(root / "abc-123");
    fs::create_directories(root / "abc");
    write(root / "abc-123" / "playlist.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nabc-123_00000.ts\n");
    write(root / "abc" / "playlist.m3u8", "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n");
    write(root / "abc" / "abc_00001.ts", std::string("G\0\x01segment", 10));
    write(root / "abc" / "notes.txt", "hello");
    write(root / "secret.txt", "not for clients");
    start({});
  }
  void TearDown() override {
    server->stop();
    guard.reset();
    io.stop();
    worker.join();
  }
  void start(HLSHTTPServer::Options options) {
    options.bindAddress = "127.0.0.1";
    options.root = root;
    if (server) server->stop();
    ServerConfiguration configuration;
    configuration.hlsPort = 0;
    server = HLSHTTPServer::create(io, configuration, options);
    server->start();
    if (!worker.joinable()) worker = std::thread([this] { io.run(); });
  }
  static void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

  testing::TempHome home;
  fs::path root;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread worker;
  std::shared_ptr<HLSHTTPServer> server;
};

TEST_F(HLSHTTPServerTest, PlaylistsBecomeEventPlaylistsUnlessTheyNameATypeAndSegmentsAreServedAsTheyAre) {
  Client client(*server->port());
  const Reply playlist = client.get("GET /abc-123/playlist.m3u8 HTTP/1.1");
  EXPECT_EQ(playlist.status, 200);
  EXPECT_EQ(playlist.body,
            "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-START:TIME-OFFSET=0,PRECISE=YES\n#EXT-X-TARGETDURATION:2\n"
            "#EXTINF:2.0,\nabc-123_00000.ts\n");
  EXPECT_NE(playlist.headers.find("Content-Type: application/vnd.apple.mpegurl\r\n"), std::string::npos);
  EXPECT_NE(playlist.headers.find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(playlist.headers.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);

  EXPECT_EQ(client.get("GET /abc/playlist.m3u8 HTTP/1.1").body,
            "#EXTM3U\n#EXT-X-START:TIME-OFFSET=0,PRECISE=YES\n#EXT-X-PLAYLIST-TYPE:VOD\n");
  const Reply segment = client.get("GET /abc/abc_00001.ts?x=1 HTTP/1.1");
  EXPECT_EQ(segment.body, std::string("G\0\x01segment", 10));
  EXPECT_NE(segment.headers.find("Content-Type: video/MP2T\r\n"), std::string::npos);
  const Reply other = client.get("GET //abc//notes.txt/ HTTP/1.1");
  EXPECT_EQ(other.body, "hello");
  EXPECT_NE(other.headers.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
}

int segmentsIn(const std::string& text) {
  int count = 0;
  for (std::size_t at = text.find("#EXTINF:"); at != std::string::npos; at = text.find("#EXTINF:", at + 1)) ++count;
  return count;
}

// A session's shown list only grows while it lives, however many sessions start and stop beside it
// (a session is its folder here: a session deletes its folder when it stops).
TEST_F(HLSHTTPServerTest, ASessionsShownListNeverShrinksWhileOthersComeAndGo) {
  std::string whole = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
  for (int i = 0; i < 100; ++i) whole += "#EXTINF:2.0,\nlong_" + std::to_string(i) + ".ts\n";
  fs::create_directories(root / "long");
  write(root / "long" / "playlist.m3u8", whole);
  Client client(*server->port());
  ASSERT_EQ(segmentsIn(client.get("GET /long/playlist.m3u8 HTTP/1.1").body), 3);
  // It grows one segment's worth per second from the first request.
  int shown = 3;
  for (const auto until = std::chrono::steady_clock::now() + marquelle::testing::kHangCap; shown < 4 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    shown = segmentsIn(client.get("GET /long/playlist.m3u8 HTTP/1.1").body);
  }
  ASSERT_GE(shown, 4);

  for (int i = 0; i < 300; ++i) {
    const std::string id = "short-" + std::to_string(i);
    fs::create_directories(root / id);
    write(root / id / "playlist.m3u8", whole);
    ASSERT_EQ(client.get("GET /" + id + "/playlist.m3u8 HTTP/1.1").status, 200);
    fs::remove_all(root / id);
  }
  EXPECT_GE(segmentsIn(client.get("GET /long/playlist.m3u8 HTTP/1.1").body), shown);
}

TEST_F(HLSHTTPServerTest, BadRequestsGetTheirStatusAndTheConnectionServesTheNextRequest) {
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET /abc/sub/playlist.m3u8 HTTP/1.1", 404, "404 Not Found"},
      {"GET /playlist.m3u8 HTTP/1.1", 404, "404 Not Found"},
      {"GET /abc/missing.ts HTTP/1.1", 404, "404 Not Found"},
      {"GET /abc/.hidden HTTP/1.1", 403, "403 Forbidden"},
      {"GET /a.b/playlist.m3u8 HTTP/1.1", 403, "403 Forbidden"},
      {"GET /../secret.txt HTTP/1.1", 403, "403 Forbidden"},
      {"GET /abc/..%2fsecret.txt HTTP/1.1", 403, "403 Forbidden"},
      {"get /abc/playlist.m3u8 HTTP/1.1", 405, "405 Method Not Allowed"},
      {"POST /abc/playlist.m3u8 HTTP/1.1", 405, "405 Method Not Allowed"},
      {"GET", 405, "405 Method Not Allowed"},
      {"GET /abc/\xff\xfe.ts HTTP/1.1", 400, "400 Bad Request"},
  };
  Client client(*server->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Reply reply = client.get(c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_NE(reply.headers.find("Content-Type: text/plain\r\n"), std::string::npos);
    EXPECT_EQ(reply.headers.find("Server:"), std::string::npos);  // no library or version named
  }
  EXPECT_EQ(client.get("GET /abc/notes.txt HTTP/1.1").status, 200);
}

// A web page plays through the browser's fetch: an answer without the cross-origin field reaches
// it as a network failure, so it could not tell a session that ended (404) from a network that
// went down. Every answer carries the field a served file carries.
TEST_F(HLSHTTPServerTest, EveryAnswerCarriesTheCrossOriginFieldOfAServedFile) {
  fs::create_directories(root / "ended");
  write(root / "ended" / "playlist.m3u8", "#EXTM3U\n");
  Client client(*server->port());
  ASSERT_EQ(client.get("GET /ended/playlist.m3u8 HTTP/1.1").status, 200);
  fs::remove_all(root / "ended");  // the session stops
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET /ended/playlist.m3u8 HTTP/1.1", 404},
      {"GET /abc/sub/playlist.m3u8 HTTP/1.1", 404},
      {"GET /abc/.hidden HTTP/1.1", 403},
      {"DELETE /abc/playlist.m3u8 HTTP/1.1", 405},
      {"GET /abc/\xff.ts HTTP/1.1", 400},
      {"GET /abc/notes.txt HTTP/1.1", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const Reply reply = client.get(c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_NE(reply.headers.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << reply.headers;
    if (c.status == 405) {
      EXPECT_NE(reply.headers.find("Allow: GET, HEAD, OPTIONS\r\n"), std::string::npos) << reply.headers;
    }
  }
  Client huge(*server->port());
  huge.send("GET /abc/notes.txt HTTP/1.1\r\nX: " + std::string(HLSHTTPServer::kMaxRequestHead, 'a'));
  const Reply tooLarge = huge.read();
  EXPECT_EQ(tooLarge.status, 400);
  EXPECT_NE(tooLarge.headers.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << tooLarge.headers;
}

// A fetch that sends a header of its own (Range, a player's own) is preflighted: the browser asks
// with OPTIONS which methods and headers it may use, and goes on only with an ok status naming
// them. HEAD answers what GET would, without the body, while the session lives.
TEST_F(HLSHTTPServerTest, APreflightIsAllowedTheServedMethodsAndHeadAnswersAsGetWithoutTheBody) {
  Client client(*server->port());
  client.send("OPTIONS /abc-123/playlist.m3u8 HTTP/1.1\r\nHost: x\r\nOrigin: http://page.test\r\n"
              "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: range, x-player-id\r\n\r\n");
  const Reply preflight = client.read();
  EXPECT_EQ(preflight.status, 204);
  for (const char* field :
       {"Access-Control-Allow-Origin: *\r\n", "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n",
        "Access-Control-Allow-Headers: range, x-player-id\r\n", "Access-Control-Max-Age: "}) {
    EXPECT_NE(preflight.headers.find(field), std::string::npos) << field << " in\n" << preflight.headers;
  }
  // A requested header that is no header name is not echoed: nothing the client sends shapes the answer.
  client.send("OPTIONS /abc/abc_00001.ts HTTP/1.1\r\nAccess-Control-Request-Headers: range\rX-Injected: 1\r\n\r\n");
  const Reply odd = client.read();
  EXPECT_EQ(odd.status, 204);
  EXPECT_EQ(odd.headers.find("Access-Control-Allow-Headers"), std::string::npos) << odd.headers;
  EXPECT_EQ(odd.headers.find("X-Injected"), std::string::npos) << odd.headers;

  const struct {
    std::string target;
    int status;
  } cases[] = {{"/abc-123/playlist.m3u8", 200}, {"/abc/abc_00001.ts", 200}, {"/abc/missing.ts", 404},
               {"/abc/.hidden", 403}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply got = client.get("GET " + c.target + " HTTP/1.1");
    client.send("HEAD " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const Reply head = client.read(false);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.headers, got.headers);
  }
  // No body followed any HEAD answer: the next answer on the connection is read whole.
  EXPECT_EQ(client.get("GET /abc/notes.txt HTTP/1.1").body, "hello");
}

// A head beyond the limit is answered 400 and the connection closed in order: the rest of the head,
// arriving in pieces, is read and dropped, so the client's writes succeed and it reads the 400 and
// then the end of the connection (a reset could destroy the answer before it is read).
TEST_F(HLSHTTPServerTest, AnOversizedHeadSentInPiecesIsAnswered400ThenAnOrderlyClose) {
  asio::io_context clientIO;
  tcp::socket socket(clientIO);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *server->port()));
  boost::system::error_code ec;
  asio::write(socket, asio::buffer("GET /abc/notes.txt HTTP/1.1\r\nX-Long: " + std::string(4096, 'a')), ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string piece(1024, 'b');
  for (int sent = 0; sent < 12 && !ec; ++sent) {
    std::this_thread::sleep_for(10ms);  // so that the pieces arrive apart, before and after the 400
    asio::write(socket, asio::buffer(piece), ec);
  }
  if (!ec) asio::write(socket, asio::buffer(std::string("\r\n\r\n")), ec);
  EXPECT_FALSE(ec) << "the client's write failed: " << ec.message();
  std::string answer;
  std::array<char, 4096> chunk{};
  boost::system::error_code readError;
  while (!readError) answer.append(chunk.data(), socket.read_some(asio::buffer(chunk), readError));
  EXPECT_EQ(readError, asio::error::eof) << readError.message();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
}

// A request may ask that its connection end with its answer: HTTP/1.1 by "close" among its
// Connection options, HTTP/1.0 by not asking to keep it alive. Such an answer says so and the
// connection ends at once, so a client that reads to the end of the connection is not kept
// waiting for the idle deadline; any other connection serves the next request.
TEST_F(HLSHTTPServerTest, ARequestThatAsksToCloseIsAnsweredSoAndClosedOthersAreKeptAlive) {
  struct Case {
    std::string head;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"GET /abc/notes.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true},
      {"GET /abc/notes.txt HTTP/1.1\r\nconnection:CLOSE \r\nHost: x\r\n\r\n", true},
      {"GET /abc/notes.txt HTTP/1.1\r\nConnection: TE\r\nConnection: te, close\r\n\r\n", true},
      {"GET /abc/missing.ts HTTP/1.1\r\nConnection: close\r\n\r\n", true},
      {"GET /abc/notes.txt HTTP/1.0\r\nHost: x\r\n\r\n", true},
      {"GET /abc/notes.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false},
      {"GET /abc/notes.txt HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"GET /abc/notes.txt HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", false},
      {"GET /abc/notes.txt HTTP/1.1\r\nX-Connection: close\r\nConnection: closed\r\n\r\n", false},
  };
  HLSHTTPServer::Options options;
  options.headerDeadline = 2 * marquelle::testing::kHangCap;  // only the request can end the connection
  start(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    Client client(*server->port());
    client.send(c.head);
    const Reply reply = client.read();
    const std::string said = c.closes ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    ASSERT_NE(reply.headers.find(said), std::string::npos) << reply.headers;
    if (c.closes) {
      EXPECT_TRUE(client.closedByServer());
    } else {
      EXPECT_EQ(client.get("GET /abc/notes.txt HTTP/1.1").body, "hello");
    }
  }
}

TEST_F(HLSHTTPServerTest, RefusedPathsAreLoggedCutToTheTextAllowedBeforeALogin) {
  const std::string longPiece(4000, 'x');
  struct Case {
    std::string request;
    int status;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"GET /abc/" + longPiece + "/y HTTP/1.1", 404, "HLS 404: invalid path /abc/xxx"},
      {"GET /abc!" + longPiece + "/playlist.m3u8 HTTP/1.1", 403, "HLS 403: rejected unsafe path /abc!xxx"},
  };
  testing::LogCapture log;
  Client client(*server->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(client.get(c.request).status, c.status);
    const std::vector<std::string> lines = log.matching(c.logged);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LT(lines[0].size(), 512u) << "an unauthenticated client's path is cut in the log";
  }
}

TEST_F(HLSHTTPServerTest, AHeadSplitAcrossReadsIsAssembledAndPipelinedRequestsAreEachAnswered) {
  Client client(*server->port());
  client.send("GET /abc/no");
  std::this_thread::sleep_for(50ms);
  client.send("tes.txt HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(50ms);
  client.send("st: x\r\n\r\n");
  EXPECT_EQ(client.read().body, "hello");

  client.send("GET /abc/notes.txt HTTP/1.1\r\n\r\nGET /abc/missing HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.read().status, 200);
  EXPECT_EQ(client.read().status, 404);
}

TEST_F(HLSHTTPServerTest, OversizedOrSlowHeadsAndConnectionsBeyondTheCapAreRefused) {
  HLSHTTPServer::Options options;
  options.maxConnections = 2;
  options.headerDeadline = 300ms;
  start(options);

  Client huge(*server->port());
  huge.send("GET /abc/notes.txt HTTP/1.1\r\nX: " + std::string(HLSHTTPServer::kMaxRequestHead, 'a'));
  EXPECT_EQ(huge.read().status, 400);
  EXPECT_TRUE(huge.closedByServer());

  Client slow(*server->port());
  slow.send("GET /abc/notes.txt");
  EXPECT_TRUE(slow.closedByServer());  // the deadline passes without the rest of the head

  Client first(*server->port());
  Client second(*server->port());
  EXPECT_EQ(first.get("GET /abc/notes.txt HTTP/1.1").status, 200);
  EXPECT_EQ(second.get("GET /abc/notes.txt HTTP/1.1").status, 200);
  // Beyond the cap a newcomer takes the place of its address's connection idle the longest.
  testing::eventually([&] { return server->places().idleBetweenRequests == 2; });
  Client third(*server->port());
  EXPECT_EQ(third.get("GET /abc/notes.txt HTTP/1.1").status, 200);
  EXPECT_TRUE(first.closedByServer());
  EXPECT_EQ(server->places().taken, 2u);
  EXPECT_EQ(second.get("GET /abc/notes.txt HTTP/1.1").status, 200);
}

TEST_F(HLSHTTPServerTest, AClientThatStopsReadingLosesItsConnectionAtTheResponseDeadline) {
  const std::size_t size = 24 * 1024 * 1024;  // far more than the socket buffers hold
  write(root / "abc" / "abc_00002.ts", std::string(size, 'G'));
  HLSHTTPServer::Options options;
  options.responseDeadline = 300ms;
  start(options);
  testing::LogCapture log;

  asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(4096));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *server->port()));
  asio::write(socket, asio::buffer(std::string("GET /abc/abc_00002.ts HTTP/1.1\r\n\r\n")));
  // Not reading until the server's write, stalled past its deadline, has been cut. (Reading after a
  // fixed wait raced a slow start of the response: read at once, the whole file fits in the deadline.)
  const auto hang = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
  while (!log.contains("HLS send error") && std::chrono::steady_clock::now() < hang) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(log.contains("HLS send error")) << "the server's stalled write was not cut";

  std::size_t received = 0;
  bool ended = false;
  std::vector<char> chunk(1 << 16);
  std::function<void()> readMore = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](const boost::system::error_code& error, std::size_t count) {
      received += count;
      if (error) {
        ended = true;
        return;
      }
      readMore();
    });
  };
  readMore();
  io.run_for(marquelle::testing::kHangCap);
  EXPECT_TRUE(ended) << "the server closed the connection";
  EXPECT_LT(received, size);
}

// A response being written is never cut to make room: the newcomer is told to come back, in an
// answer a player can tell from a lost connection, and the download goes on to its end.
TEST_F(HLSHTTPServerTest, ANewcomerFindingEveryRequestInProgressIsAnswered503AndNothingIsCut) {
  const std::size_t size = 8 * 1024 * 1024;  // more than the socket buffers hold
  write(root / "abc" / "abc_00002.ts", std::string(size, 'G'));
  HLSHTTPServer::Options options;
  options.maxConnectionsPerAddress = 1;
  start(options);

  asio::io_context clientIO;
  tcp::socket download(clientIO);
  download.open(tcp::v4());
  download.set_option(asio::socket_base::receive_buffer_size(4096));
  download.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *server->port()));
  asio::write(download, asio::buffer(std::string("GET /abc/abc_00002.ts HTTP/1.1\r\n\r\n")));
  char first = 0;
  asio::read(download, asio::buffer(&first, 1));  // its answer has begun

  Client newcomer(*server->port());
  const Reply refused = newcomer.get("GET /abc/notes.txt HTTP/1.1");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.headers.find("Retry-After: "), std::string::npos) << refused.headers;
  EXPECT_NE(refused.headers.find("Connection: close\r\n"), std::string::npos) << refused.headers;
  EXPECT_NE(refused.headers.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << refused.headers;
  EXPECT_TRUE(newcomer.closedByServer());

  // The whole file comes after the refusal.
  std::string all(1, first);
  boost::system::error_code ec;
  std::vector<char> chunk(1 << 16);
  std::size_t bodyStart = std::string::npos;
  while (!ec && (bodyStart == std::string::npos || all.size() < bodyStart + size)) {
    all.append(chunk.data(), download.read_some(asio::buffer(chunk), ec));
    if (bodyStart == std::string::npos) {
      if (const std::size_t at = all.find("\r\n\r\n"); at != std::string::npos) bodyStart = at + 4;
    }
  }
  EXPECT_FALSE(ec) << ec.message();
  ASSERT_TRUE(all.starts_with("HTTP/1.1 200")) << all.substr(0, 40);
  EXPECT_EQ(all.size(), bodyStart + size);
  // Once answered, the connection rests and its address's newcomer gets in.
  testing::eventually([&] { return server->places().idleBetweenRequests == 1; });
  ASSERT_EQ(server->places().idleBetweenRequests, 1u);
  Client after(*server->port());
  EXPECT_EQ(after.get("GET /abc/notes.txt HTTP/1.1").status, 200);
}

TEST_F(HLSHTTPServerTest, ASecondStartChangesNothingAndStopClosesTheListener) {
  const std::uint16_t port = *server->port();
  server->start();
  EXPECT_EQ(server->port(), port);
  EXPECT_EQ(server->state(), HLSHTTPServerState::running);
  server->stop();
  EXPECT_EQ(server->state(), HLSHTTPServerState::stopped);
  EXPECT_FALSE(server->port().has_value());
  // The listener closes on its own executor, a moment after stop() returns.
  bool refused = false;
  for (int attempt = 0; attempt < 100 && !refused; ++attempt) {
    try {
      Client late(port);
      std::this_thread::sleep_for(20ms);
    } catch (const boost::system::system_error&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
}

TEST(HLSPathRulesTest, PiecesAreLettersMarksAndDigitsWithTheirFewExtras) {
  EXPECT_TRUE(HLSHTTPServer::isSafeSessionID("3F2A-B_c"));
  EXPECT_TRUE(HLSHTTPServer::isSafeSessionID("s\u00e9ance\u0301"));
  EXPECT_FALSE(HLSHTTPServer::isSafeSessionID(""));
  EXPECT_FALSE(HLSHTTPServer::isSafeSessionID("a.b"));
  EXPECT_FALSE(HLSHTTPServer::isSafeSessionID("a b"));
  EXPECT_TRUE(HLSHTTPServer::isSafeFilename("x_00001.ts"));
  EXPECT_FALSE(HLSHTTPServer::isSafeFilename(".hidden"));
  EXPECT_FALSE(HLSHTTPServer::isSafeFilename("a%2f"));
  EXPECT_FALSE(HLSHTTPServer::isSafeFilename("a\\b"));
}

// Everything the client sent, then how its connection ended: an orderly close reads end of file;
// a reset (connection_reset) can destroy an answer before the client has read it.
struct UntilClosed {
  std::string bytes;
  boost::system::error_code end;
};
UntilClosed readUntilClosed(tcp::socket& socket) {
  UntilClosed read;
  std::array<char, 4096> chunk{};
  while (!read.end) read.bytes.append(chunk.data(), socket.read_some(asio::buffer(chunk), read.end));
  return read;
}

std::size_t answersIn(const std::string& bytes) {
  std::size_t count = 0;
  for (std::size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos; at = bytes.find("HTTP/1.1 ", at + 1)) ++count;
  return count;
}

// Whatever a request's body holds, and however it is framed, it is read and dropped: the next
// request on the connection (sent at once behind it) is answered as itself, and the body, even
// one that is itself a request, is never answered.
TEST_F(HLSHTTPServerTest, EveryMethodsBodyIsReadAndDroppedAndTheNextRequestIsAnsweredAsItself) {
  struct Method {
    std::string name;
    int status;
  };
  const std::vector<Method> methods = {{"GET", 200}, {"HEAD", 200}, {"OPTIONS", 204}, {"POST", 405}, {"PUT", 405}};
  const std::string inner = "GET /nosuch HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto hex = [](std::size_t n) { return fmt::format("{:x}", n); };
  struct Body {
    const char* name;
    std::string fieldsAndBody;  // after the request's own fields
  };
  const std::vector<Body> bodies = {
      {"none", "\r\n"},
      {"Content-Length", "Content-Length: 5\r\n\r\nxOPTI"},
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n!\r\n0\r\n\r\n"},
      {"a request, by length", fmt::format("Content-Length: {}\r\n\r\n{}", inner.size(), inner)},
      {"a request, chunked", fmt::format("Transfer-Encoding: gzip, chunked\r\n\r\n{}\r\n{}\r\n0\r\nX-Trailer: 1\r\n\r\n",
                                         hex(inner.size()), inner)},
  };
  for (const Method& method : methods) {
    for (const Body& body : bodies) {
      SCOPED_TRACE(method.name + " with a body: " + body.name);
      Client client(*server->port());
      client.send(method.name + " /abc/notes.txt HTTP/1.1\r\nHost: x\r\n" + body.fieldsAndBody +
                  "GET /abc/notes.txt HTTP/1.1\r\nHost: x\r\n\r\n");
      const Reply first = client.read(method.name != "HEAD");
      EXPECT_EQ(first.status, method.status) << first.headers;
      EXPECT_NE(first.headers.find("Connection: keep-alive\r\n"), std::string::npos) << first.headers;
      const Reply second = client.read();
      EXPECT_EQ(second.status, 200) << second.headers << second.body;
      EXPECT_EQ(second.body, "hello");
    }
  }
}

// A body that is not read (larger than the server drops, or held back until a go-ahead the server
// never gives) ends the connection with the answer, which says so; framing that could be read two
// ways is answered 400 and closed. Either way the client reads one answer and an orderly close.
TEST_F(HLSHTTPServerTest, BodiesNotReadAndUnclearFramingEndTheConnectionWithTheirAnswer) {
  const std::string large(70 * 1024, 'x');
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"a body past the bound", fmt::format("POST /abc/notes.txt HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}", large.size(), large),
       405},
      {"chunks past the bound",
       fmt::format("GET /abc/notes.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", large.size(),
                   large),
       200},
      {"a body awaiting a go-ahead", "PUT /abc/notes.txt HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", 405},
      {"both framings",
       "POST /abc/notes.txt HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"a coding other than chunked last", "POST /abc/notes.txt HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       400},
      {"two lengths", "GET /abc/notes.txt HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nxxxxxx", 400},
      {"a signed length", "GET /abc/notes.txt HTTP/1.1\r\nContent-Length: +5\r\n\r\nxxxxx", 400},
      {"space before the colon", "GET /abc/notes.txt HTTP/1.1\r\nContent-Length : 5\r\n\r\nxxxxx", 400},
      {"a chunk size that is not hexadecimal", "GET /abc/notes.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context clientIO;
    tcp::socket socket(clientIO);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *server->port()));
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(c.request + "GET /abc/notes.txt HTTP/1.1\r\n\r\n"), ec);
    EXPECT_FALSE(ec) << ec.message();
    const UntilClosed read = readUntilClosed(socket);
    EXPECT_EQ(read.end, asio::error::eof) << read.end.message();
    EXPECT_TRUE(read.bytes.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << read.bytes.substr(0, 200);
    EXPECT_NE(read.bytes.find("Connection: close\r\n"), std::string::npos) << read.bytes.substr(0, 200);
    EXPECT_EQ(answersIn(read.bytes), 1U) << read.bytes.substr(0, 400);
  }
}

// A head far larger than the server reads is answered 400; what the client still sends after the
// answer is read and dropped (for a while, up to a bound), so the connection ends in order: the
// client, which sent it all before reading, reads the whole 400 and the end of the connection,
// and no reset follows (on a real link a reset can arrive before the answer has been read, and
// destroy it).
TEST_F(HLSHTTPServerTest, AHeadOfAHundredKilobytesIsAnswered400ThenAnOrderlyClose) {
  asio::io_context clientIO;
  tcp::socket socket(clientIO);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *server->port()));
  boost::system::error_code ec;
  asio::write(socket, asio::buffer("GET /abc/notes.txt HTTP/1.1\r\nX-Long: " + std::string(100 * 1000, 'a') + "\r\n\r\n"),
              ec);
  ASSERT_FALSE(ec) << ec.message();
  const UntilClosed read = readUntilClosed(socket);
  EXPECT_EQ(read.end, asio::error::eof) << read.end.message();
  EXPECT_TRUE(read.bytes.starts_with("HTTP/1.1 400 Bad Request\r\n")) << read.bytes;
  EXPECT_TRUE(read.bytes.ends_with("400 Bad Request")) << read.bytes;
  // The client keeps its end open: the server lets go in its own time, and a reset sent as it
  // does would have reached the client by the time its place is free.
  ASSERT_TRUE(testing::eventually([&] { return server->places().taken == 0; })) << "the server kept the connection";
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length);
  EXPECT_EQ(error, 0) << "the server reset the connection: " << std::strerror(error);
}

}  // namespace
}  // namespace marquelle

namespace marquelle::testing {
namespace {

TEST_F(ServerTest, TheCoordinatorRunsTheHLSServerWhenEnabledAndReplacesItOnARestart) {
  std::filesystem::create_directories(home.root() / "run");
  const std::filesystem::path leftover = HLSOutputRoot::ensure() / "OLD-SESSION";
  std::filesystem::create_directories(leftover);
  configuration.hlsEnabled = true;
  configuration.hlsPort = 0;
  coordinator = makeCoordinator();
  runOn(io, coordinator->startServer(0));
  const std::shared_ptr<HLSHTTPServer> first = coordinator->hlsServer();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->port().has_value());
  EXPECT_FALSE(std::filesystem::exists(leftover));  // emptied at the first start

  runOn(io, coordinator->startServer(0));
  const std::shared_ptr<HLSHTTPServer> second = coordinator->hlsServer();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(first->state(), HLSHTTPServerState::stopped);
  EXPECT_EQ(second->state(), HLSHTTPServerState::running);
  second->stop();
}

TEST_F(ServerTest, ADisabledHLSServerIsNotStarted) {
  configuration.hlsEnabled = false;
  coordinator = makeCoordinator();
  runOn(io, coordinator->startServer(0));
  EXPECT_EQ(coordinator->hlsServer(), nullptr);
}

}  // namespace
}  // namespace marquelle::testing
