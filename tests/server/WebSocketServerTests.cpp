#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "ServerFixture.h"
#include "support/LogCapture.h"
#include "TestClient.h"
#include "platform/UserDefaults.h"
#include "server/CertificateGenerator.h"
#include "sessions/ClientSessionManager.h"
#include "server/ServerErrors.h"

namespace marquelle::testing {
namespace {

using Kind = TestClient::Event::Kind;
using namespace std::chrono_literals;

MessageEnvelope decode(const TestClient::Event& event) { return MessageSerializer::deserialize(event.data); }

TEST_F(ServerTest, TLSClientGetsTheSelfSignedCertificateAndTheSameOneAfterARestart) {
  const auto port = start();
  auto client = TestClient::connect(port);
  const auto der = client->peerCertificate();
  ASSERT_FALSE(der.empty());
  EXPECT_GE(client->tlsVersion(), TLS1_2_VERSION);
  const unsigned char* cursor = der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(X509_get_version(certificate), 2);
  // basicConstraints, keyUsage, extendedKeyUsage and subjectAltName (read in CertificateTests).
  EXPECT_EQ(X509_get_ext_count(certificate), 4);
  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
  EXPECT_STREQ(subject, "/CN=Marquelle Self-Signed/O=Marquelle");
  X509_free(certificate);
  EXPECT_EQ(keychain->certificateDer(kCertificateLabel), der);
  client.reset();

  // A new process: a new coordinator over the same key store.
  runOn(io, coordinator->webSocketServer()->stop());
  coordinator = makeCoordinator();
  const auto secondPort = start();
  EXPECT_EQ(TestClient::connect(secondPort)->peerCertificate(), der);
}

TEST_F(ServerTest, TLS11IsRefused) {
  const auto port = start();
  try {
    coordinator->webSocketServer()->start();
    FAIL() << "a running server must refuse a second start";
  } catch (const WebSocketServerError& error) {
    EXPECT_STREQ(error.what(), "Server is already running");
  }
  EXPECT_THROW(TestClient::connect(port, {true, TLS1_1_VERSION}), std::runtime_error);
  EXPECT_NO_THROW(TestClient::connect(port, {true, TLS1_2_VERSION}));
}

TEST_F(ServerTest, RequestsAreAnsweredAndOtherMessagesAreIgnored) {
  registerEchoHandler();
  const auto port = start();
  auto client = TestClient::connect(port);

  client->sendBinary(encodedRequest("heartbeat-1", MESSAGE_TYPE_HEARTBEAT));
  client->sendBinary("\xff\xff\xff\xff not an envelope");
  client->sendText(encodedRequest("as-text"));
  client->ping();
  client->sendBinary(encodedRequest("request-1"));

  // Only the last one is answered; the heartbeat, the garbage and the text message get nothing
  // and the connection stays open.
  const auto event = client->next();
  ASSERT_EQ(event.kind, Kind::binary) << event.data;
  const auto response = decode(event);
  EXPECT_EQ(response.correlation_id(), "request-1");
  EXPECT_EQ(response.message_type(), MESSAGE_TYPE_CONTROL_RESPONSE);
  EXPECT_EQ(client->next(300ms).kind, Kind::timeout);

  client->sendBinary(encodedRequest("request-2"));
  const auto second = client->next();
  ASSERT_EQ(second.kind, Kind::binary);
  EXPECT_EQ(decode(second).correlation_id(), "request-2");
}

TEST_F(ServerTest, WithoutAHandlerNothingIsSent) {
  const auto port = start();
  auto client = TestClient::connect(port);
  client->sendBinary(encodedRequest("unhandled"));
  EXPECT_EQ(client->next(400ms).kind, Kind::timeout);
  EXPECT_EQ(coordinator->connectedClientCount(), 1u);
}

TEST_F(ServerTest, AFailingHandlerSendsNothingAndLaterRequestsAreServed) {
  int calls = 0;
  coordinator = makeCoordinator();
  coordinator->registerServerHandler(
      MESSAGE_TYPE_CONTROL_REQUEST, [&](MessageEnvelope request, RequestContext) -> boost::asio::awaitable<std::optional<MessageEnvelope>> {
        if (++calls == 1) throw std::runtime_error("boom");
        MessageEnvelope response;
        response.set_correlation_id(request.request_id());
        co_return response;
      });
  auto client = TestClient::connect(start());
  client->sendBinary(encodedRequest("first"));
  EXPECT_EQ(client->next(300ms).kind, Kind::timeout);
  client->sendBinary(encodedRequest("second"));
  const auto event = client->next();
  ASSERT_EQ(event.kind, Kind::binary);
  EXPECT_EQ(decode(event).correlation_id(), "second");
}

// What asks for nothing never ends a connection: an empty binary message is an envelope with every
// field at its default and is routed like any other; bytes that do not decode are logged and
// dropped; the next request is served on the same connection.
TEST_F(ServerTest, MessagesThatAskForNothingLeaveTheConnectionOpen) {
  registerEchoHandler();
  std::mutex mutex;
  std::vector<int> routedTypes;
  coordinator->router().setFallbackHandler(
      [&](MessageEnvelope envelope, RequestContext) -> boost::asio::awaitable<std::optional<MessageEnvelope>> {
        std::lock_guard lock(mutex);
        routedTypes.push_back(static_cast<int>(envelope.message_type()));
        co_return std::nullopt;
      });
  testing::LogCapture log;
  auto client = TestClient::connect(start());
  client->sendBinary("");
  client->sendBinary("\xff\xff\xff");
  client->sendBinary(encodedRequest("keep-alive", MESSAGE_TYPE_STREAM_CONTROL));
  client->sendBinary(encodedRequest("answered"));
  const auto event = client->next();
  ASSERT_EQ(event.kind, Kind::binary) << event.data;
  EXPECT_EQ(decode(event).correlation_id(), "answered");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return routedTypes.size() == 2;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(routedTypes, (std::vector<int>{0, 4}));
  }
  EXPECT_EQ(log.count("Receive error: Failed to receive message: Failed to decode message: "), 1u);
  EXPECT_EQ(client->next(200ms).kind, Kind::timeout);
  EXPECT_EQ(coordinator->connectedClientCount(), 1u);
}

TEST_F(ServerTest, PlainListenerSpeaksTheSameProtocol) {
  registerEchoHandler();
  configuration.plainWSEnabled = true;
  start();
  auto server = coordinator->webSocketServer();
  ASSERT_TRUE(server->boundPlainPort());
  auto client = TestClient::connect(*server->boundPlainPort(), {false, 0});
  client->sendBinary(encodedRequest("plain"));
  const auto event = client->next();
  ASSERT_EQ(event.kind, Kind::binary);
  EXPECT_EQ(decode(event).correlation_id(), "plain");
  EXPECT_EQ(server->plainClientCount(), 1u);
  EXPECT_EQ(server->tlsClientCount(), 0u);
}

// Five connections from one address at most: a sixth takes the place of the oldest that has not
// logged in (so idle sockets shut out nobody but their own host) and is closed before the
// handshake when all five have logged in.
TEST_F(ServerTest, ASixthConnectionFromOneAddressTakesTheOldestPlaceNotLoggedInOrIsClosed) {
  // Listening on every address makes IPv4 clients arrive as ::ffff:127.0.0.1; they must still
  // count as one address.
  bindAddress = "::";
  auto sessions = std::make_shared<ClientSessionManager>();
  coordinator = makeCoordinator();
  coordinator->setHTTPPollDependencies(nullptr, sessions, nullptr, nullptr);
  std::uint16_t port = 0;
  try {
    port = start();
  } catch (const std::exception& error) {
    GTEST_SKIP() << "no IPv6 on this machine: " << error.what();
  }
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(TestClient::connect(port));
  }
  auto server = coordinator->webSocketServer();
  ASSERT_TRUE(eventually([&] { return server->clientCount() == 5; }));
  for (const auto& [id, address] : server->clientAddresses()) {
    EXPECT_EQ(server->remoteIP(id), "127.0.0.1");
    EXPECT_EQ(server->localAddress(id), "127.0.0.1");
    EXPECT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
    EXPECT_EQ(id.size(), 36u);
  }

  // Nobody has logged in: the sixth gets in, the oldest is closed with "try again later".
  testing::LogCapture log;
  clients.push_back(TestClient::connect(port));
  const auto event = clients.front()->next();
  EXPECT_EQ(event.kind, Kind::closed);
  EXPECT_EQ(event.closeCode, WebSocketServer::kEvictedCloseCode);
  EXPECT_TRUE(log.contains("Closing a connection from 127.0.0.1 that has not logged in, to admit a new one (per-IP limit 5)"));
  clients.erase(clients.begin());
  ASSERT_TRUE(eventually([&] { return server->clientCount() == 5; }));

  // All five have logged in: a sixth is closed before its handshake, and theirs stay open.
  for (const auto& [id, address] : server->clientAddresses()) sessions->createSession(id, "device", "Phone");
  EXPECT_EQ(probeRawConnection(port, 1000ms), "closed");
  EXPECT_THROW(TestClient::connect(port), std::runtime_error);
  EXPECT_TRUE(log.contains("Rejecting connection from 127.0.0.1: per-IP limit (5) reached"));
  for (auto& client : clients) EXPECT_EQ(client->next(100ms).kind, Kind::timeout);

  clients.pop_back();
  ASSERT_TRUE(eventually([&] { return server->clientCount() == 4; }));
  EXPECT_NO_THROW(clients.push_back(TestClient::connect(port)));
}

// A hundred connections at most: the next takes the place of the oldest that has not logged in,
// whatever its address, and is closed at once when all hundred have logged in.
TEST_F(ServerTest, TheHundredAndFirstConnectionTakesTheOldestPlaceNotLoggedInOrIsClosed) {
  auto sessions = std::make_shared<ClientSessionManager>();
  coordinator = makeCoordinator();
  coordinator->setHTTPPollDependencies(nullptr, sessions, nullptr, nullptr);
  const auto port = start();
  auto server = coordinator->webSocketServer();
  boost::asio::io_context clientIo;
  // 127.0.0.0/8 is loopback: 20 source addresses with 5 connections each stay within the per-address limit.
  const auto connectFrom = [&](int host) {
    auto socket = std::make_unique<boost::asio::ip::tcp::socket>(clientIo);
    socket->open(boost::asio::ip::tcp::v4());
    socket->bind({boost::asio::ip::make_address("127.0.0." + std::to_string(host)), 0});
    socket->connect({boost::asio::ip::make_address("127.0.0.1"), port});
    return socket;
  };
  const auto closedByServer = [](boost::asio::ip::tcp::socket& socket) {
    char byte = 0;
    boost::system::error_code ec;
    socket.read_some(boost::asio::buffer(&byte, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  };
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> sockets;
  for (int i = 0; i < 100; ++i) sockets.push_back(connectFrom(2 + i / 5));
  ASSERT_TRUE(eventually([&] { return server->clientCount() == 100; }));

  testing::LogCapture log;
  sockets.push_back(connectFrom(31));  // an address with no connection at all
  EXPECT_TRUE(closedByServer(*sockets.front())) << "the oldest gave its place";
  EXPECT_TRUE(log.contains("Closing a connection from 127.0.0.2 that has not logged in, to admit a new one (max connections 100)"));
  ASSERT_TRUE(eventually([&] { return server->clientCount() == 100; }));
  sockets.erase(sockets.begin());

  for (const auto& [id, address] : server->clientAddresses()) sessions->createSession(id, "device", "Phone");
  auto refused = connectFrom(32);
  EXPECT_TRUE(closedByServer(*refused));
  EXPECT_TRUE(log.contains("Rejecting connection: max connections (100) reached"));
  EXPECT_EQ(server->clientCount(), 100u);

  sockets.pop_back();  // one leaves: the next is admitted again
  ASSERT_TRUE(eventually([&] { return server->clientCount() == 99; }));
  sockets.push_back(connectFrom(32));
  EXPECT_TRUE(eventually([&] { return server->clientCount() == 100; }));
}

TEST_F(ServerTest, StopSendsCloseCode1000) {
  const auto port = start();
  auto client = TestClient::connect(port);
  auto server = coordinator->webSocketServer();
  ASSERT_TRUE(eventually([&] { return server->clientCount() == 1; }));
  runOn(io, server->stop());
  const auto event = client->next();
  ASSERT_EQ(event.kind, Kind::closed) << event.data;
  EXPECT_EQ(event.closeCode, 1000);
  EXPECT_EQ(server->clientCount(), 0u);
  EXPECT_EQ(server->state(), WebSocketServerState::stopped);
  EXPECT_EQ(coordinator->currentState(), CoordinatorState::idle());
  EXPECT_THROW(TestClient::connect(port), std::runtime_error);
}

TEST_F(ServerTest, StopEndsAConnectionStillInItsHandshake) {
  const auto port = start();
  boost::asio::io_context clientIO;
  boost::asio::ip::tcp::socket raw(clientIO);
  const auto connecting = std::chrono::steady_clock::now();
  raw.connect({boost::asio::ip::make_address("127.0.0.1"), port});  // never starts TLS
  auto server = coordinator->webSocketServer();
  ASSERT_TRUE(eventually([&] { return server->clientCount() == 1; }));
  runOn(io, server->stop());

  // The server must not keep the half-open connection until its handshake deadline.
  std::string result = "open";
  char byte = 0;
  raw.async_read_some(boost::asio::buffer(&byte, 1), [&](boost::system::error_code error, std::size_t count) {
    if (error != boost::asio::error::operation_aborted) result = (error || count == 0) ? "closed" : "data";
  });
  clientIO.run_for(kHangCap);
  EXPECT_EQ(result, "closed");
  EXPECT_LT(std::chrono::steady_clock::now() - connecting, ClientConnection::kHandshakeTimeout);
}

TEST_F(ServerTest, OversizedMessageEndsTheConnection) {
  registerEchoHandler();
  auto client = TestClient::connect(start());
  client->sendBinary(std::string(ClientConnection::kMaxMessageSize + 1, 'x'));
  const auto event = client->next();
  EXPECT_TRUE(event.kind == Kind::closed || event.kind == Kind::error) << static_cast<int>(event.kind);
  EXPECT_TRUE(eventually([&] { return coordinator->connectedClientCount() == 0; }));
}

TEST_F(ServerTest, AConnectionThatDoesNotLogInIsClosedAtTheDeadline) {
  // Long enough for the other client to connect and log in first on a loaded machine.
  loginDeadline = 3s;
  auto sessions = std::make_shared<ClientSessionManager>();
  registerEchoHandler();
  coordinator->setHTTPPollDependencies(nullptr, sessions, nullptr, nullptr);
  const std::uint16_t port = start();
  auto server = coordinator->webSocketServer();
  auto loggedIn = TestClient::connect(port);
  ASSERT_TRUE(eventually([&] { return server->clientCount() == 1; }));
  sessions->createSession(server->clientAddresses().front().first, "device", "Phone");
  // The server starts the connection's deadline when it accepts it, after the client began to
  // connect: the close comes no sooner than the deadline after this instant, however long a loaded
  // machine takes over the handshakes and the ping below.
  const auto connecting = std::chrono::steady_clock::now();
  auto silent = TestClient::connect(port);

  // Pings do not count as logging in: the silent one is closed, the logged-in one is kept.
  silent->ping();
  const auto event = silent->next();
  const auto closed = std::chrono::steady_clock::now();
  ASSERT_EQ(event.kind, Kind::closed);
  EXPECT_EQ(event.closeCode, 1008);
  EXPECT_EQ(event.data, "Not logged in within 3 s");  // the client can tell why
  EXPECT_GE(closed - connecting, loginDeadline);
  loggedIn->sendBinary(encodedRequest("still-served"));
  const auto answer = loggedIn->next();
  ASSERT_EQ(answer.kind, Kind::binary);
  EXPECT_TRUE(eventually([&] { return server->clientCount() == 1; }));
}

TEST_F(ServerTest, AClientThatWritesAfterTheDeadlineClosedItStillLearnsWhy) {
  // A client slower than the deadline: its ping and its request come after the server has closed
  // the connection, and it still reads the close and its reason instead of waiting on its writes.
  loginDeadline = 100ms;
  registerEchoHandler();
  const std::uint16_t port = start();
  auto server = coordinator->webSocketServer();
  auto late = TestClient::connect(port);
  ASSERT_TRUE(eventually([&] { return server->clientCount() == 0; }));
  late->ping();
  late->sendBinary(encodedRequest("too-late"));
  const auto event = late->next();
  ASSERT_EQ(event.kind, Kind::closed);
  EXPECT_EQ(event.closeCode, 1008);
  EXPECT_EQ(event.data, "Not logged in within 0.1 s");
}

TEST_F(ServerTest, LoginSessionIsRemovedWhenItsConnectionCloses) {
  auto sessions = std::make_shared<ClientSessionManager>();
  coordinator = makeCoordinator();
  coordinator->setHTTPPollDependencies(nullptr, sessions, nullptr, nullptr);
  std::vector<std::string> stopped;
  std::mutex stoppedMutex;
  coordinator->setTranscodingSessionManager([&](const std::string& id) {
    std::lock_guard lock(stoppedMutex);
    stopped.push_back(id);
  });
  auto client = TestClient::connect(start());
  auto server = coordinator->webSocketServer();
  ASSERT_TRUE(eventually([&] { return server->clientCount() == 1; }));
  const std::string id = server->clientAddresses().front().first;
  sessions->createSession(id, "device", "Phone");

  client->close();
  ASSERT_TRUE(eventually([&] { return !sessions->session(id).has_value(); }));
  std::lock_guard lock(stoppedMutex);
  EXPECT_EQ(stopped, std::vector<std::string>{id});
}

TEST_F(ServerTest, SendMessageReachesClientsByIdentifier) {
  coordinator = makeCoordinator();
  EXPECT_THROW(runOn(io, coordinator->sendMessage(MessageEnvelope{}, "nobody")), NetworkingCoordinatorError);

  auto client = TestClient::connect(start());
  auto server = coordinator->webSocketServer();
  ASSERT_TRUE(eventually([&] { return server->clientCount() == 1; }));
  const std::string id = server->clientAddresses().front().first;
  ASSERT_TRUE(eventually([&] { return server->client(id)->state() == ClientConnectionState::ready; }));

  MessageEnvelope push;
  push.set_message_type(MESSAGE_TYPE_STREAM_DATA);
  push.set_correlation_id("session-1");
  runOn(io, coordinator->sendMessage(push, id));
  const auto event = client->next();
  ASSERT_EQ(event.kind, Kind::binary);
  EXPECT_EQ(decode(event).correlation_id(), "session-1");

  try {
    runOn(io, coordinator->sendMessage(push, "unknown-client"));
    FAIL() << "expected clientNotFound";
  } catch (const ClientTransportError& error) {
    EXPECT_STREQ(error.what(), "Client not found on transport: unknown-client");
  }
}

TEST_F(ServerTest, StreamDataFromManySendersArrivesWhole) {
  auto client = TestClient::connect(start());
  auto server = coordinator->webSocketServer();
  ASSERT_TRUE(eventually([&] { return server->clientCount() == 1; }));
  auto connection = server->client(server->clientAddresses().front().first);
  ASSERT_TRUE(eventually([&] { return connection->state() == ClientConnectionState::ready; }));

  // Concurrent senders share the connection's write queue; every message arrives intact.
  constexpr int kMessages = 40;
  std::vector<std::future<void>> sends;
  for (int i = 0; i < kMessages; ++i) {
    MessageEnvelope envelope;
    envelope.set_correlation_id(std::to_string(i));
    envelope.set_payload(std::string(64 * 1024, static_cast<char>('a' + i % 26)));
    sends.push_back(boost::asio::co_spawn(io, connection->sendStreamData(MessageSerializer::serialize(envelope)),
                                          boost::asio::use_future));
  }
  for (auto& send : sends) send.get();
  std::set<std::string> seen;
  for (int i = 0; i < kMessages; ++i) {
    const auto event = client->next();
    ASSERT_EQ(event.kind, Kind::binary);
    const auto envelope = decode(event);
    EXPECT_EQ(envelope.payload().size(), 64u * 1024);
    seen.insert(envelope.correlation_id());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kMessages));
}

TEST_F(ServerTest, AdvertisesTheTLSPortWithAStableServerIdentifier) {
  const auto port = start();
  std::string firstID;
  {
    std::lock_guard lock(advertiser->mutex);
    ASSERT_EQ(advertiser->advertised.size(), 1u);
    const auto& service = advertiser->advertised.front();
    EXPECT_EQ(service.type, "_marquelle._tcp");
    EXPECT_EQ(service.port, port);
    ASSERT_GE(service.txtRecord.size(), 3u);
    EXPECT_EQ(service.txtRecord[0].first, "serverID");
    EXPECT_EQ(service.txtRecord[1], (std::pair<std::string, std::string>{"serverName", service.name}));
    EXPECT_EQ(service.txtRecord[2], (std::pair<std::string, std::string>{"serverPort", std::to_string(port)}));
    if (service.txtRecord.size() == 4) {
      EXPECT_EQ(service.txtRecord[3].first, "serverHostname");
    }
    firstID = service.txtRecord[0].second;
  }
  EXPECT_EQ(home.defaults()->stringValue("com.ostrel.Marquelle.serverUUID"), firstID);

  runOn(io, coordinator->webSocketServer()->stop());
  coordinator = makeCoordinator();
  start();
  std::lock_guard lock(advertiser->mutex);
  EXPECT_EQ(advertiser->withdrawn, 1);
  EXPECT_EQ(advertiser->advertised.back().txtRecord[0].second, firstID);
}

TEST_F(ServerTest, PortInUseFailsNamingThePortAndIsRetried) {
  boost::asio::io_context blockerIo;
  auto blocker = std::make_unique<boost::asio::ip::tcp::acceptor>(
      blockerIo, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto busyPort = blocker->local_endpoint().port();

  coordinator = makeCoordinator();
  std::mutex statesMutex;
  std::vector<CoordinatorState> states;
  auto subscription = coordinator->subscribeState([&](const CoordinatorState& state) {
    std::lock_guard lock(statesMutex);
    states.push_back(state);
  });
  testing::LogCapture log;  // before the start: its first failure may be logged at once
  coordinator->startServerWithRetry(busyPort);
  const auto failed = CoordinatorState::serverFailed("Port already in use. Another application may be using this port.");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(statesMutex);
    return std::find(states.begin(), states.end(), failed) != states.end();
  }));
  // The log names the port; no text carries the library's source locations.
  EXPECT_TRUE(log.contains(fmt::format("port {}", busyPort)));
  EXPECT_EQ(log.count("[system:"), 0u);
  blocker.reset();  // the next attempt, one second later, gets the port
  ASSERT_TRUE(eventually([&] { return coordinator->webSocketServer() != nullptr; }));
  EXPECT_EQ(coordinator->runningServerPort(), busyPort);
  EXPECT_EQ(*coordinator->webSocketServer()->boundPort(), busyPort);
  // The running state follows once the optional listeners have been started too.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(statesMutex);
    return states.back() == CoordinatorState::serverRunning(0);
  }));
  std::lock_guard lock(statesMutex);
  EXPECT_EQ(states.front(), CoordinatorState::idle()) << "a subscriber starts with the current state";
}

TEST_F(ServerTest, ARepeatedStartClosesTheEarlierListeners) {
  const auto firstPort = start();
  auto first = TestClient::connect(firstPort);
  const auto secondPort = start();
  EXPECT_EQ(first->next().kind, Kind::closed);
  EXPECT_EQ(probeRawConnection(firstPort, 500ms), "refused");
  EXPECT_NO_THROW(TestClient::connect(secondPort));
}

TEST_F(ServerTest, AConnectionThatFailsInItsHandshakeLogsItsErrorKindAndLeavesTheTable) {
  const auto port = start();
  struct Case {
    std::string name;
    std::function<void(boost::asio::ip::tcp::socket&)> misbehave;
    std::string detail;  // the line of the error's kind
    std::string otherKind;
  };
  const std::vector<Case> cases = {
      {"reset while the server waits for the TLS hello",
       [](boost::asio::ip::tcp::socket& socket) {
         std::this_thread::sleep_for(200ms);
         socket.set_option(boost::asio::socket_base::linger(true, 0));
         socket.close();
       },
       "POSIX error code: 104 (ECONNRESET)", "TLS error status: "},
      {"plain text on the TLS port",
       [](boost::asio::ip::tcp::socket& socket) {
         boost::asio::write(socket, boost::asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
         std::this_thread::sleep_for(300ms);
       },
       "TLS error status: ", "POSIX error code: "},
  };
  int host = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    boost::asio::io_context clientIo;
    boost::asio::ip::tcp::socket socket(clientIo);
    // Each from an address of its own: the first such connection of an address is logged in full.
    socket.open(boost::asio::ip::tcp::v4());
    socket.bind({boost::asio::ip::make_address("127.0.0." + std::to_string(++host)), 0});
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    c.misbehave(socket);
    // Admitted, then failed: it leaves the table and its disconnection is reported.
    EXPECT_TRUE(eventually([&] { return log.contains("Client disconnected: "); }));
    EXPECT_TRUE(eventually([&] { return coordinator->webSocketServer()->clientCount() == 0; }));
    EXPECT_TRUE(log.contains("Connection failed: "));
    EXPECT_TRUE(log.contains(c.detail));
    EXPECT_FALSE(log.contains(c.otherKind));
  }
}

// A port check: a TCP connection closed (FIN) before it sends its first byte. The client went; no
// fault of anyone's: one note on either listener, no error line, and it leaves the table.
TEST_F(ServerTest, AConnectionClosedBeforeItsFirstByteIsANoteNotAnError) {
  configuration.plainWSEnabled = true;
  const auto port = start();
  const auto plainPort = *coordinator->webSocketServer()->boundPlainPort();
  // From an address each: the lines of an address's later connections that never log in are held.
  struct Listener {
    std::uint16_t port;
    std::string source;
    std::string note;
  };
  const std::vector<Listener> listeners = {
      {port, "127.0.0.1", "The client closed its connection before the TLS handshake"},
      {plainPort, "127.0.0.2", "The client closed its connection before the WebSocket handshake"}};
  for (const auto& [listenerPort, source, note] : listeners) {
    SCOPED_TRACE(note);
    testing::LogCapture log;
    {
      boost::asio::io_context clientIo;
      boost::asio::ip::tcp::socket socket(clientIo);
      socket.open(boost::asio::ip::tcp::v4());
      socket.bind({boost::asio::ip::make_address(source), 0});
      socket.connect({boost::asio::ip::make_address("127.0.0.1"), listenerPort});
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
      EXPECT_TRUE(eventually([&] { return log.contains(note); }));
    }
    EXPECT_TRUE(eventually([&] { return coordinator->webSocketServer()->clientCount() == 0; }));
    EXPECT_EQ(log.count(note), 1U);
    EXPECT_FALSE(log.contains("Connection failed: "));
    EXPECT_FALSE(log.contains("Connection failure details"));
  }
}

// Connections that never log in write their lines only when they are their address's first in
// the log's interval; the others are counted, and their count is written when the interval ends.
// The lines of a later connection of that address that does log in are written once it has.
TEST_F(ServerTest, ConnectionsThatNeverLogInAreLoggedOncePerAddressAndCounted) {
  auto sessions = std::make_shared<ClientSessionManager>();
  coordinator = makeCoordinator();
  coordinator->setHTTPPollDependencies(nullptr, sessions, nullptr, nullptr);
  coordinator->registerServerHandler(
      MESSAGE_TYPE_CONTROL_REQUEST,
      [sessions](MessageEnvelope request, RequestContext context) -> boost::asio::awaitable<std::optional<MessageEnvelope>> {
        sessions->createSession(context.clientID, "device", "Phone");
        MessageEnvelope response;
        response.set_message_type(MESSAGE_TYPE_CONTROL_RESPONSE);
        response.set_correlation_id(request.request_id());
        co_return response;
      });
  const auto port = start();
  auto server = coordinator->webSocketServer();
  testing::LogCapture log;
  for (int i = 0; i < 3; ++i) {
    boost::asio::io_context clientIo;
    boost::asio::ip::tcp::socket socket(clientIo);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ASSERT_TRUE(eventually([&] { return server->clientCount() == 1; }));
    socket.set_option(boost::asio::socket_base::linger(true, 0));
    socket.close();
    ASSERT_TRUE(eventually([&] { return server->clientCount() == 0; }));
  }
  EXPECT_EQ(log.count("New TLS control connection from client: "), 1u);
  EXPECT_EQ(log.count("Connection failed: "), 1u);
  EXPECT_EQ(log.count("Server accepted connection: "), 1u);

  auto client = TestClient::connect(port);
  client->sendBinary(encodedRequest("login"));
  ASSERT_EQ(client->next().kind, Kind::binary);
  // The held lines are written one after another once it has logged in: wait for the last.
  EXPECT_TRUE(eventually([&] { return log.count("Connection ready") == 1; }));
  EXPECT_EQ(log.count("New TLS control connection from client: "), 2u);

  runOn(io, server->stop());
  EXPECT_TRUE(log.contains("Connections that ended without logging in from 127.0.0.1: 2 more in the last 10 s, "
                           "not logged one by one"));
}

TEST_F(ServerTest, OptionalListenersThatCannotStartLeaveTheStartSuccessful) {
  boost::asio::io_context blockerIo;
  boost::asio::ip::tcp::acceptor blocker(blockerIo,
                                         boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  configuration.hlsEnabled = true;
  configuration.hlsPort = blocker.local_endpoint().port();
  configuration.httpPollEnabled = true;  // but its dependencies were never handed over
  configuration.httpPollPort = 0;
  testing::LogCapture log;
  coordinator = makeCoordinator();
  EXPECT_NO_THROW(start());
  EXPECT_EQ(coordinator->hlsServer(), nullptr);
  EXPECT_EQ(coordinator->httpPollServer(), nullptr);
  EXPECT_EQ(coordinator->currentState(), CoordinatorState::serverRunning(0));
  const auto coordinatorLogged = [&](std::string_view text) {
    const std::vector<std::string> lines = log.fromCategory("NetworkingCoordinator");
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  for (const std::string_view text : {"Failed to start HLS HTTP server: Address already in use",
                                      "HTTP poll server not started: dependencies not set (call setHTTPPollDependencies first)"}) {
    EXPECT_TRUE(coordinatorLogged(text)) << text;
  }
  EXPECT_EQ(log.count("[system:"), 0u);  // no library source locations in what users read

  // Once the port is free the next start holds an HLS server and says on which port.
  blocker.close();
  log.clear();
  start();
  ASSERT_NE(coordinator->hlsServer(), nullptr);
  EXPECT_TRUE(coordinatorLogged(fmt::format("HLS HTTP server started on port {}", configuration.hlsPort)));
}

}  // namespace
}  // namespace marquelle::testing

namespace marquelle::testing {
namespace {

TEST_F(ServerTest, WithoutATLSIdentityTheStartStaysStartingAndIsRetried) {
  // A key store that cannot be written: every attempt fails before any listener opens.
  const auto blocked = home.dataHome() / "not-a-folder";
  { std::ofstream(blocked) << "x"; }
  keychain = std::make_shared<KeychainStore>(blocked / "keychain");
  LogCapture log;
  coordinator = makeCoordinator();
  coordinator->startServerWithRetry(0);
  // The second attempt has failed too: the first was retried, and the start still waits.
  ASSERT_TRUE(eventually([&] { return log.contains("Server start failed (attempt 2)"); }))
      << "the failed first attempt was never retried";
  EXPECT_EQ(log.count("Server start failed (attempt 1)"), 1U);
  EXPECT_EQ(coordinator->currentState(), CoordinatorState::serverStarting());
  EXPECT_EQ(coordinator->webSocketServer(), nullptr);
  EXPECT_THROW(runOn(io, coordinator->startServer(0)), NetworkingCoordinatorError);
}

}  // namespace
}  // namespace marquelle::testing

namespace marquelle::testing {
namespace {

// A TLS 1.2 handshake offering only `ciphers`; true when the server accepts it.
bool tls12HandshakeSucceeds(std::uint16_t port, const char* ciphers) {
  boost::asio::io_context io;
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(context.native_handle(), ciphers);
  context.set_verify_mode(boost::asio::ssl::verify_none);
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, context);
  boost::system::error_code error;
  stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
  if (error) return false;
  stream.handshake(boost::asio::ssl::stream_base::client, error);
  return !error;
}

TEST_F(ServerTest, Tls12OffersOnlyForwardSecretAeadSuites) {
  registerEchoHandler();
  const std::uint16_t port = start();
  EXPECT_TRUE(tls12HandshakeSucceeds(port, "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256"));
  EXPECT_FALSE(tls12HandshakeSucceeds(port, "AES128-SHA:AES256-SHA"));            // RSA key exchange, CBC
  EXPECT_FALSE(tls12HandshakeSucceeds(port, "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA"));  // CBC with SHA-1
}

}  // namespace
}  // namespace marquelle::testing

namespace marquelle::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(ServerTest, AConnectionHasAtMostItsBoundOfRequestsInFlightAndAllAreAnswered) {
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  coordinator = makeCoordinator();
  coordinator->registerServerHandler(
      MESSAGE_TYPE_CONTROL_REQUEST,
      [&](MessageEnvelope request, RequestContext) -> boost::asio::awaitable<std::optional<MessageEnvelope>> {
        const int now = ++running;
        int seen = mostAtOnce.load();
        while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
        }
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 20ms);
        co_await pause.async_wait(boost::asio::use_awaitable);
        --running;
        MessageEnvelope response;
        response.set_correlation_id(request.request_id());
        co_return response;
      });
  auto client = TestClient::connect(start());
  constexpr int kRequests = 60;
  for (int i = 0; i < kRequests; ++i) client->sendBinary(encodedRequest(fmt::format("r{}", i)));
  int answered = 0;
  while (answered < kRequests && client->next().kind == TestClient::Event::Kind::binary) ++answered;
  EXPECT_EQ(answered, kRequests);
  EXPECT_GE(mostAtOnce.load(), 2) << "requests of one connection still run concurrently";
  EXPECT_LE(mostAtOnce.load(), static_cast<int>(ClientConnection::kMaxRequestsInFlight));
}

}  // namespace
}  // namespace marquelle::testing

namespace marquelle::testing {
namespace {

// With MARQUELLE_LOOPBACK_ONLY=1 (set for every test) the default "every interface" listener binds
// 127.0.0.1 only: the same port on another local address is not served.
TEST_F(ServerTest, TheLoopbackOnlySwitchBindsLoopback) {
  ASSERT_STREQ(std::getenv("MARQUELLE_LOOPBACK_ONLY"), "1");
  bindAddress = "::";
  registerEchoHandler();
  const std::uint16_t port = start();
  auto reaches = [port](const char* address) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address(address), port}, error);
    return !error;
  };
  EXPECT_TRUE(reaches("127.0.0.1"));
  EXPECT_FALSE(reaches("127.0.0.2"));  // loopback too, but not the bound address
  EXPECT_FALSE(reaches("::1"));
}

// The upgrade request of a client, with the key and version lines given.
std::string upgradeRequest(const std::string& keyLine, const std::string& versionLine = "Sec-WebSocket-Version: 13\r\n") {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + keyLine +
         versionLine + "\r\n";
}

std::string headOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n\r\n")); }

TEST_F(ServerTest, HandshakesRefuseInvalidKeysWith400AndNameNoLibrary) {
  configuration.plainWSEnabled = true;
  const std::uint16_t tlsPort = start();
  ASSERT_TRUE(eventually([&] { return coordinator->webSocketServer()->boundPlainPort().has_value(); }));
  const std::uint16_t plainPort = *coordinator->webSocketServer()->boundPlainPort();

  const struct {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      // The example nonce of the WebSocket standard: 16 bytes in base64.
      {"a valid key", upgradeRequest("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"), "HTTP/1.1 101"},
      {"no key", upgradeRequest(""), "HTTP/1.1 400"},
      {"an empty key", upgradeRequest("Sec-WebSocket-Key: \r\n"), "HTTP/1.1 400"},
      {"a key that is not base64", upgradeRequest("Sec-WebSocket-Key: not*base64*at*all*!!!!!\r\n"), "HTTP/1.1 400"},
      {"a key of 15 bytes", upgradeRequest("Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\n"), "HTTP/1.1 400"},
      {"a key of 17 bytes", upgradeRequest("Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAA=\r\n"), "HTTP/1.1 400"},
      {"a 24-character key without padding", upgradeRequest("Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAAA\r\n"),
       "HTTP/1.1 400"},
      {"a second key line", upgradeRequest("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Key: x\r\n"),
       "HTTP/1.1 400"},
      {"another protocol version", upgradeRequest("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "Sec-WebSocket-Version: 8\r\n"),
       "HTTP/1.1 426"},
  };
  for (const bool tls : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} ({})", c.name, tls ? "TLS" : "plain"));
      const std::string answer = rawExchange(tls ? tlsPort : plainPort, tls, c.request);
      const std::string head = headOf(answer);
      EXPECT_EQ(head.substr(0, 12), c.status) << answer;
      // No answer names the library or its version.
      EXPECT_EQ(head.find("Beast"), std::string::npos) << head;
      EXPECT_EQ(head.find("Boost"), std::string::npos) << head;
      if (std::string(c.status) == "HTTP/1.1 101") {
        EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
      }
    }
  }
  // Refused handshakes leave no client behind.
  EXPECT_TRUE(eventually([&] { return coordinator->webSocketServer()->clientCount() == 0; }));
}

}  // namespace
}  // namespace marquelle::testing
