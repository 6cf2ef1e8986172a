// Every request kind through the real edge: a coordinator on 127.0.0.1, the handler object with its
// concerns, and a TLS WebSocket client. One table (the envelope's request cases) drives both
// tests, so a kind added to the schema and the table is covered without a line here.
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "WebSocketTestClient.h"
#include "config/DevicesManager.h"
#include "config/LocationsManager.h"
#include "config/SettingsManager.h"
#include "handlers/RequestKinds.h"
#include "handlers/ServerMessageHandlers.h"
#include "platform/KeychainStore.h"
#include "sessions/ClientSessionManager.h"
#include "server/NetworkingCoordinator.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::WebSocketTestClient;

// A concern that serves every kind but login by failing.
class FailingConcern : public HandlerConcern {
 public:
  void registerHandlers(RequestHandlerRegistry& registry) override {
    for (const RequestKind& kind : allRequestKinds()) {
      if (kind.messageCase == MessageEnvelope::kLoginRequest) continue;
      registry.add(kind.messageCase, [name = std::string(kind.name)](const MessageEnvelope&, const RequestContext&)
                                         -> asio::awaitable<std::optional<MessageEnvelope>> {
        throw std::runtime_error("forced failure of " + name);
        co_return std::nullopt;
      });
    }
  }
};

// The envelope's one-of field of a request kind.
const google::protobuf::FieldDescriptor* fieldOf(MessageEnvelope::MessageCase kind) {
  return MessageEnvelope::descriptor()->FindFieldByNumber(static_cast<int>(kind));
}

// A request of `kind` with every field of the request at its default.
MessageEnvelope requestOf(MessageEnvelope::MessageCase kind) {
  MessageEnvelope envelope;
  envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  envelope.GetReflection()->MutableMessage(&envelope, fieldOf(kind));
  return envelope;
}

// The response field a client expects for a request field: the same name with "_response", but a
// pause is answered as a stop, and reports and offset updates are never answered.
std::optional<std::string> expectedResponse(const std::string& requestField) {
  if (requestField == "pause_playback_request") return "stop_playback_response";
  if (requestField == "playback_status_report" || requestField == "update_playback_offset_request") {
    return std::nullopt;
  }
  return requestField.substr(0, requestField.size() - std::string("_request").size()) + "_response";
}

// The answer's one-of field name and its error_message.
std::pair<std::string, std::string> answerOf(const MessageEnvelope& answer) {
  const google::protobuf::Reflection* reflection = answer.GetReflection();
  const google::protobuf::FieldDescriptor* field =
      reflection->GetOneofFieldDescriptor(answer, MessageEnvelope::descriptor()->FindOneofByName("message"));
  if (field == nullptr) return {"", ""};
  const google::protobuf::Message& response = reflection->GetMessage(answer, field);
  const google::protobuf::FieldDescriptor* error = response.GetDescriptor()->FindFieldByName("error_message");
  return {field->name(), error ? response.GetReflection()->GetString(response, error) : ""};
}

class RequestEdgeTest : public ::testing::Test {
 protected:
  void startServer(bool failingHandlers) {
    settings = std::make_shared<SettingsManager>(home.defaults(), keychain);
    settings->setPassword("secret");
    NetworkingCoordinator::Options options;
    options.keychain = keychain;
    options.loadConfiguration = [](std::optional<std::uint16_t> port) {
      return ServerConfiguration{port.value_or(0), false, 0, false, 0, false, 0};
    };
    options.advertiser = std::shared_ptr<ServiceAdvertiser>();
    options.bindAddress = "127.0.0.1";
    options.defaults = home.defaults();
    coordinator = NetworkingCoordinator::create(io, options);

    ServerMessageHandlers::Dependencies dependencies;
    dependencies.sessionManager = sessions;
    dependencies.settingsManager = settings;
    dependencies.devicesManager = std::make_shared<DevicesManager>(home.defaults());
    dependencies.locationsManager = std::make_shared<LocationsManager>(home.defaults());
    dependencies.blockingExecutor = blocking.get_executor();
    if (failingHandlers) dependencies.additionalConcerns.push_back(std::make_shared<FailingConcern>());
    handlers = ServerMessageHandlers::create(std::move(dependencies));
    handlers->registerAll(coordinator->router());
    coordinator->setHTTPPollDependencies(handlers->authThrottler(), sessions, nullptr, settings);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    asio::co_spawn(io, coordinator->startServer(0), asio::use_future).get();
    client = std::make_unique<WebSocketTestClient>(*coordinator->webSocketServer()->boundPort());
  }

  ~RequestEdgeTest() override {
    client.reset();
    if (coordinator) {
      if (auto server = coordinator->webSocketServer()) asio::co_spawn(io, server->stop(), asio::use_future).get();
    }
    work.reset();
    io.stop();
    for (std::thread& thread : threads) thread.join();
    blocking.join();
  }

  // Sends a request and takes the next message, which must be its answer: an answer to a kind that
  // is never answered would show up here (or at the final check) as a message out of turn.
  MessageEnvelope exchange(MessageEnvelope request) {
    request.set_request_id("edge-" + std::to_string(++sent));
    request.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
    client->send(request);
    MessageEnvelope answer;
    try {
      answer = client->receive(5s);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what() << " for " << request.ShortDebugString();
    }
    EXPECT_EQ(answer.correlation_id(), request.request_id()) << answer.ShortDebugString();
    return answer;
  }

  void sendUnanswered(MessageEnvelope request) {
    request.set_request_id("edge-unanswered-" + std::to_string(++sent));
    request.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
    client->send(request);
  }

  int sent = 0;

  void logIn() {
    MessageEnvelope login;
    login.mutable_login_request()->set_password("secret");
    login.mutable_login_request()->set_device_identifier("EDGE-DEVICE");
    ASSERT_TRUE(client->request(login).login_response().success());
  }

  testing::TempHome home;
  std::shared_ptr<KeychainStore> keychain = std::make_shared<KeychainStore>(home.dataHome() / "keychain");
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  asio::thread_pool blocking{2};
  std::shared_ptr<ClientSessionManager> sessions = std::make_shared<ClientSessionManager>();
  std::shared_ptr<SettingsManager> settings;
  std::shared_ptr<NetworkingCoordinator> coordinator;
  std::shared_ptr<ServerMessageHandlers> handlers;
  std::unique_ptr<WebSocketTestClient> client;
};

TEST_F(RequestEdgeTest, EveryKindButLoginIsRefusedBeforeLoginWithItsOwnResponse) {
  startServer(false);
  testing::LogCapture log;
  for (const RequestKind& kind : allRequestKinds()) {
    if (kind.messageCase == MessageEnvelope::kLoginRequest) continue;
    const std::string field = fieldOf(kind.messageCase)->name();
    SCOPED_TRACE(field);
    const std::optional<std::string> expected = expectedResponse(field);
    if (!expected) {
      sendUnanswered(requestOf(kind.messageCase));
      continue;
    }
    const auto [answered, error] = answerOf(exchange(requestOf(kind.messageCase)));
    EXPECT_EQ(answered, *expected) << field;
    EXPECT_EQ(error, "Authentication required") << field;
  }
  EXPECT_TRUE(client->receivesNothingWithin(300ms));
  // Nothing a refused client sent reached a handler.
  EXPECT_FALSE(log.contains("Handling "));
  EXPECT_EQ(sessions->sessionCount(), 0u);
}

TEST_F(RequestEdgeTest, AFailingHandlerIsAnsweredWithItsKindsResponseAndTheConnectionServesOn) {
  startServer(true);
  logIn();
  testing::LogCapture log;
  for (const RequestKind& kind : allRequestKinds()) {
    if (kind.messageCase == MessageEnvelope::kLoginRequest) continue;
    const std::string field = fieldOf(kind.messageCase)->name();
    SCOPED_TRACE(field);
    const std::optional<std::string> expected = expectedResponse(field);
    if (!expected) {
      sendUnanswered(requestOf(kind.messageCase));
      // The handler has run once the next request is answered (one connection's requests are
      // handled concurrently, so give it that turn).
      MessageEnvelope login;
      login.mutable_login_request()->set_password("secret");
      EXPECT_TRUE(exchange(login).login_response().success());
    } else {
      const auto [answered, error] = answerOf(exchange(requestOf(kind.messageCase)));
      EXPECT_EQ(answered, *expected) << field;
      EXPECT_EQ(error, "forced failure of " + std::string(kind.name)) << field;
    }
    // Logged once, as the failure of its kind.
    EXPECT_EQ(log.count("forced failure of " + std::string(kind.name)), 1u) << field;
  }
  // Still connected and served.
  EXPECT_EQ(coordinator->connectedClientCount(), 1u);
  MessageEnvelope login;
  login.mutable_login_request()->set_password("secret");
  EXPECT_TRUE(exchange(login).login_response().success());
  EXPECT_TRUE(client->receivesNothingWithin(300ms));
}

}  // namespace
}  // namespace marquelle
