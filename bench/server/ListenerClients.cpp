/*
 * Starts one composed server with three listeners and plays a client against each of them. The
 * constructor writes the settings, starts the server, waits for it to come up and lays down a
 * playlist for the HLS client to fetch. Callers take a port by listener number and pair it with
 * the visit that realClient returns for the same number. Each visit opens a fresh connection,
 * blocks until it has its answer and reduces the outcome to true or false.
 */
#include "ListenerClients.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "WebSocketTestClient.h"
#include "config/ServerConfiguration.h"
#include "config/SettingsManager.h"
#include "platform/Base64.h"
#include "platform/HLSOutputRoot.h"
#include "platform/UserDefaults.h"
#include "server/HLSHTTPServer.h"
#include "server/HTTPPollServer.h"
#include "server/NetworkingCoordinator.h"
#include "support/FreePort.h"

namespace marquelle::bench {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;

ListenerServer::ListenerServer() {
  // The environment and the defaults are set before the composition is built and started, so that
  // they are in place whenever it reads them.
  setenv("MARQUELLE_LOOPBACK_ONLY", "1", 1);
  home.defaults()->set(ServerConfiguration::kHLSEnabledKey, true);
  home.defaults()->set(ServerConfiguration::kHLSPortKey, testing::freePort());
  home.defaults()->set(ServerConfiguration::kHTTPPollEnabledKey, true);
  home.defaults()->set(ServerConfiguration::kHTTPPollPortKey, testing::freePort());
  composition = std::make_unique<ServerComposition>(ServerComposition::Options{.port = 0});
  composition->settingsManager()->setPassword("right");
  composition->start();
  // Polls for up to 10 s (400 waits of 25 ms), because the listeners may come up after start() has
  // returned.
  for (int i = 0; i < 400 && !(composition->webSocketPort() && composition->coordinator()->httpPollServer()); ++i) {
    std::this_thread::sleep_for(25ms);
  }
  const std::filesystem::path session = HLSOutputRoot::location() / "BENCHSESSION";
  std::filesystem::create_directories(session);
  // The temporary stream closes at the end of the statement, so the playlist is on disk before a
  // client can ask for it.
  std::ofstream(session / "index.m3u8") << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
}

// Call it only once the listener is bound, since the optional ports are dereferenced directly. Any
// number other than 0 or 1 means HTTP polling.
std::uint16_t ListenerServer::port(int listener) const {
  const auto& coordinator = composition->coordinator();
  if (listener == 0) return *composition->webSocketPort();
  if (listener == 1) return *coordinator->hlsServer()->port();
  return *coordinator->httpPollServer()->port();
}

ListenerServer& listenerServer() {
  static ListenerServer instance;
  return instance;
}

// An exception while connecting or waiting counts as a failed login. So does a reply of another
// kind, whose login_response() is an empty default with success false.
bool webSocketLogin(std::uint16_t port, std::chrono::milliseconds limit) {
  try {
    testing::WebSocketTestClient client(port);
    MessageEnvelope login;
    login.mutable_login_request()->set_password("right");
    login.mutable_login_request()->set_device_identifier("BENCH");
    return client.request(login, limit).login_response().success();
  } catch (const std::exception&) {
    return false;
  }
}

bool hlsGet(std::uint16_t port) {
  asio::io_context io;
  boost::system::error_code ec;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  asio::write(socket, asio::buffer(std::string("GET /BENCHSESSION/index.m3u8 HTTP/1.1\r\n\r\n")), ec);
  asio::streambuf buffer;
  // Returns at the blank line after the headers, so the visit does not wait for the server to
  // close. Part of the body may be in the buffer too, which the prefix check ignores.
  asio::read_until(socket, buffer, "\r\n\r\n", ec);
  const std::string head(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
  return !ec && head.starts_with("HTTP/1.1 200");
}

bool pollLogin(std::uint16_t port) {
  asio::io_context io;
  ssl::context context(ssl::context::tls_client);
  // The handshake accepts whatever certificate the server presents.
  context.set_verify_mode(ssl::verify_none);
  ssl::stream<tcp::socket> stream(io, context);
  boost::system::error_code ec;
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (!ec) stream.handshake(ssl::stream_base::client, ec);
  if (ec) return false;
  const std::string credentials = "BENCH:right";
  const std::string request = "POST /login HTTP/1.1\r\nAuthorization: Basic " +
                              base64Encode(reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()) +
                              "\r\nContent-Length: 0\r\n\r\n";
  asio::write(stream, asio::buffer(request), ec);
  std::string all;
  char chunk[4096];
  while (!ec) all.append(chunk, stream.read_some(asio::buffer(chunk), ec));
  // The loop above ends on an error, normally the server closing the connection, so ec is not
  // tested here. A failed write leaves the text empty and gives false.
  return all.starts_with("HTTP/1.1 200");
}

std::function<bool(std::uint16_t)> realClient(int listener, std::chrono::milliseconds limit) {
  // The limit is captured by value because the returned function outlives this call. The other two
  // visits take no limit.
  if (listener == 0) return [limit](std::uint16_t port) { return webSocketLogin(port, limit); };
  return listener == 1 ? hlsGet : pollLogin;
}

}  // namespace marquelle::bench
