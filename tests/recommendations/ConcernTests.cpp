/*
 * Runs the recommendation requests through the real router, handlers and engine and looks at where
 * each answer comes out. Refusals decided before any work are returned by the router itself; other
 * answers are produced in a task on the blocking pool and reach the client later through the
 * transport in the request context. The tests therefore either read the dispatch result or poll
 * the transport or the log up to a time limit. Sessions belong to the client that started them,
 * and the number of tasks a client may have in progress is limited.
 */
#include <chrono>
#include <fmt/format.h>
#include <future>
#include <thread>

#include "RecommendationTestSupport.h"
#include "handlers/HandlerHarness.h"
#include "recommendations/RecommendationConcern.h"
#include "server/ServerErrors.h"
#include "support/LogCapture.h"
#include "support/HangCap.h"

namespace marquelle::testing {
namespace {

using namespace std::chrono_literals;

// A transport whose sends always fail.
class FailingTransport : public RecordingTransport {
 public:
  boost::asio::awaitable<void> sendToClient(MessageEnvelope, std::string clientID) override {
    throw ClientTransportError(ClientTransportErrorCode::clientNotFound, clientID);
    // Never reached, but it makes the function a coroutine, so the exception comes out when the
    // send is awaited and not at the call.
    co_return;
  }
};

// The request handlers with the recommendation concern registered as the composition root does,
// over a real library file; requests go through the router like a transport's.
class RecommendationConcernTest : public ::testing::Test {
 protected:
  // Must run before the first dispatch, since the router has no handlers until then. Without a
  // store, the handlers and the concern both get a null one.
  void build(bool withStore) {
    ServerMessageHandlers::Dependencies dependencies;
    dependencies.sessionManager = sessions_;
    dependencies.settingsManager = std::make_shared<SettingsManager>(
        home_.defaults(), std::make_shared<KeychainStore>(home_.dataHome() / "keychain"));
    dependencies.locationsManager = std::make_shared<LocationsManager>(home_.defaults());
    dependencies.devicesManager = std::make_shared<DevicesManager>(home_.defaults());
    dependencies.dataStore = withStore ? library_.sharedStore() : nullptr;
    dependencies.blockingExecutor = blocking_.get_executor();
    // Reads dataStore from dependencies, so it has to come before the move into create. The
    // concern also shares the blocking pool with the other handlers, which the limit test relies
    // on.
    dependencies.additionalConcerns.push_back(std::make_shared<RecommendationConcern>(
        RecommendationConcern::Dependencies{engine_, dependencies.dataStore, blocking_.get_executor()}));
    handlers_ = ServerMessageHandlers::create(std::move(dependencies));
    handlers_->registerAll(router_);
  }

  // Lets both pools finish while the fixture is whole. The handlers, router and transport are
  // declared after the pools and so destroyed before them; a task still running then would use
  // dead objects.
  void TearDown() override {
    io_.join();
    blocking_.join();
  }

  // What the router answers at once.
  std::optional<MessageEnvelope> dispatch(MessageEnvelope envelope, const std::string& clientID,
                                          std::shared_ptr<ClientTransport> transport) {
    // The id follows from the counter, so a test can expect the correlation id "request-" plus
    // requests_ right after a call.
    envelope.set_request_id("request-" + std::to_string(++requests_));
    envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
    RequestContext context;
    context.clientID = clientID;
    context.transport = std::move(transport);
    // get() blocks the test thread until routing has ended on the io pool and rethrows what the
    // routing threw. An empty result means no immediate answer.
    return boost::asio::co_spawn(io_, router_.routeMessage(std::move(envelope), std::move(context)),
                                 boost::asio::use_future)
        .get();
  }

  // The request is answered later, through the transport: its answer.
  MessageEnvelope answerLater(MessageEnvelope envelope, const std::string& clientID = "client-a") {
    // Counted before the dispatch, because the answer may be recorded before dispatch returns;
    // counting afterwards could miss it and wait in vain.
    const auto before = transport_->sentMessages().size();
    EXPECT_FALSE(dispatch(std::move(envelope), clientID, transport_)) << "answered at once";
    const auto deadline = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
    while (transport_->sentMessages().size() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    const auto sent = transport_->sentMessages();
    // Thrown because a fatal googletest assertion cannot be used in a function that returns a
    // value.
    if (sent.size() == before) throw std::runtime_error("no answer arrived");
    // The newest message is this request's answer as long as the test has no other one in
    // progress.
    return sent.back();
  }

  static MessageEnvelope session(DiscoveryMode mode) {
    MessageEnvelope envelope;
    envelope.mutable_recommendation_session_request()->set_discovery_mode(mode);
    envelope.mutable_recommendation_session_request()->set_media_type(RECOMMENDATION_MEDIA_TYPE_MOVIES);
    return envelope;
  }
  static MessageEnvelope pick(const std::string& id, std::int64_t mediaId) {
    MessageEnvelope envelope;
    envelope.mutable_recommendation_pick_request()->set_session_id(id);
    envelope.mutable_recommendation_pick_request()->set_picked_media_id(mediaId);
    return envelope;
  }
  static MessageEnvelope skip(const std::string& id) {
    MessageEnvelope envelope;
    envelope.mutable_recommendation_skip_request()->set_session_id(id);
    return envelope;
  }

  LibraryFixture library_;
  TempHome home_;
  boost::asio::thread_pool io_{1};
  // The limit test blocks exactly two threads, so this size and its loop must change together.
  boost::asio::thread_pool blocking_{2};
  std::shared_ptr<ClientSessionManager> sessions_ = std::make_shared<ClientSessionManager>();
  std::shared_ptr<RecommendationEngine> engine_ = std::make_shared<RecommendationEngine>();
  std::shared_ptr<ServerMessageHandlers> handlers_;
  MessageRouter router_{"Server"};
  std::shared_ptr<RecordingTransport> transport_ = std::make_shared<RecordingTransport>();
  int requests_ = 0;
};

TEST_F(RecommendationConcernTest, RefusalsBeforeAnyWorkAreAnsweredAtOnce) {
  // With the library missing as well, the answers below show that the login is checked first.
  build(false);
  // Not logged in: every kind, the skip with no candidates.
  for (const auto& request : {session(DISCOVERY_MODE_BY_FEEL), pick("x", 1), skip("x")}) {
    const auto answer = dispatch(request, "client-a", transport_);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->correlation_id(), "request-" + std::to_string(requests_));
    switch (answer->message_case()) {
      case MessageEnvelope::kRecommendationSessionResponse:
        EXPECT_EQ(answer->recommendation_session_response().error_message(), "Authentication required");
        break;
      case MessageEnvelope::kRecommendationPickResponse:
        EXPECT_EQ(answer->recommendation_pick_response().error_message(), "Authentication required");
        break;
      case MessageEnvelope::kRecommendationSkipResponse:
        EXPECT_EQ(answer->recommendation_skip_response().error_message(), "Authentication required");
        EXPECT_EQ(answer->recommendation_skip_response().candidates_size(), 0);
        break;
      default:
        ADD_FAILURE() << "answered with case " << answer->message_case();
    }
  }
  // Logged in, but no library.
  sessions_->createSession("client-a", "device", "Phone");
  const auto answer = dispatch(session(DISCOVERY_MODE_BY_FEEL), "client-a", transport_);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->recommendation_session_response().error_message(), "Library data not available");
  // The refusals came back as the router's result and not a second time through the transport.
  EXPECT_TRUE(transport_->sentMessages().empty());
}

TEST_F(RecommendationConcernTest, AnswersLeaveThroughTheContextAsControlResponses) {
  build(true);
  sessions_->createSession("client-a", "device", "Phone");
  sessions_->createSession("client-b", "device-b", "Tablet");
  // Gives the session enough films to start with a pair instead of ending at once.
  for (int i = 0; i < 30; ++i) library_.addMovie({.title = fmt::format("Film {}", i), .year = 1990 + i});

  // An unknown mode is refused from the task too, never at once.
  auto answer = answerLater(session(DISCOVERY_MODE_UNSPECIFIED));
  EXPECT_EQ(answer.recommendation_session_response().error_message(), "Invalid or unspecified discovery mode");

  answer = answerLater(session(DISCOVERY_MODE_BY_FEEL));
  EXPECT_EQ(answer.message_type(), MESSAGE_TYPE_CONTROL_RESPONSE);
  EXPECT_EQ(answer.correlation_id(), "request-" + std::to_string(requests_));
  EXPECT_TRUE(answer.is_eof());
  EXPECT_FALSE(answer.request_id().empty());
  // A copy, because answer is overwritten by each later step while the session id and the pair are
  // still needed.
  const RecommendationSessionResponse started = answer.recommendation_session_response();
  ASSERT_FALSE(started.is_final()) << started.error_message();

  // Another logged-in client gets the unknown-session answers; the owner goes on.
  answer = answerLater(pick(started.session_id(), started.pair_a().media_id()), "client-b");
  EXPECT_EQ(answer.recommendation_pick_response().error_message(), "Session not found: " + started.session_id());
  answer = answerLater(skip(started.session_id()), "client-b");
  EXPECT_EQ(answer.recommendation_skip_response().error_message(), "Session not found: " + started.session_id());
  answer = answerLater(pick(started.session_id(), started.pair_a().media_id()));
  EXPECT_TRUE(answer.recommendation_pick_response().error_message().empty());
  // One round, so the refused pick of client-b was not counted.
  EXPECT_EQ(answer.recommendation_pick_response().rounds_completed(), 1);
  answer = answerLater(skip(started.session_id()));
  EXPECT_GT(answer.recommendation_skip_response().candidates_size(), 0);
}

TEST_F(RecommendationConcernTest, AnAnswerThatCannotBeDeliveredIsLogged) {
  build(true);
  sessions_->createSession("client-a", "device", "Phone");
  // Starts capturing before the requests, whose log lines are written from another thread.
  LogCapture log;
  // The two calls cover different failures: a transport that throws on sending, and no transport
  // at all. Both requests are accepted, so the caller sees nothing at once and the log is the one
  // place to look.
  EXPECT_FALSE(dispatch(pick("gone", 1), "client-a", std::make_shared<FailingTransport>()));
  EXPECT_FALSE(dispatch(skip("gone"), "client-a", nullptr));
  const auto deadline = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
  // Waits for both lines together, since the two tasks may finish in either order.
  while ((!log.contains("Failed to deliver recommendation pick response: ") ||
          !log.contains("Cannot deliver recommendation skip response")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(log.contains("Failed to deliver recommendation pick response: "));
  EXPECT_TRUE(log.contains("Cannot deliver recommendation skip response"));
}

TEST_F(RecommendationConcernTest, AnswersInProgressAreBoundedPerClient) {
  build(true);
  sessions_->createSession("client-a", "device", "Phone");
  sessions_->createSession("client-b", "device-b", "Tablet");
  // Both threads of the blocking pool held, so every answer waits in its task.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Each job holds its own copy of the shared future, so one set_value frees both. They are posted
  // ahead of the requests to occupy the threads first. If an assertion ends the test early,
  // destroying the promise ends their waits too, so the join in TearDown returns.
  for (int i = 0; i < 2; ++i) boost::asio::post(blocking_, [released] { released.wait(); });

  for (std::size_t i = 0; i < RecommendationConcern::kMaxTasksPerClient; ++i) {
    EXPECT_FALSE(dispatch(skip("s"), "client-a", transport_));
  }
  // One request over the limit is refused by the router at once, without waiting for a thread.
  const auto refused = dispatch(skip("s"), "client-a", transport_);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->recommendation_skip_response().error_message(), RecommendationConcern::kTooManyRequests);
  EXPECT_FALSE(dispatch(skip("s"), "client-b", transport_));  // another client has its own share

  release.set_value();
  // The accepted requests of client-a plus the one of client-b; the refused one never went through
  // the transport.
  const auto expected = RecommendationConcern::kMaxTasksPerClient + 1;
  const auto deadline = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
  while (transport_->sentMessages().size() < expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(transport_->sentMessages().size(), expected);
  // Answered tasks give their places back.
  const auto deadlineFree = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
  // A task may give its place back a little after its answer is recorded, so a refusal here is
  // retried until the request is accepted or the time runs out.
  std::optional<MessageEnvelope> again = dispatch(skip("s"), "client-a", transport_);
  while (again && std::chrono::steady_clock::now() < deadlineFree) {
    std::this_thread::sleep_for(2ms);
    again = dispatch(skip("s"), "client-a", transport_);
  }
  EXPECT_FALSE(again);
}

TEST_F(RecommendationConcernTest, LogsSessionIdsShortened) {
  build(true);
  sessions_->createSession("client-a", "device", "Phone");
  LogCapture log;
  // The session does not exist, but the request is logged all the same. Of the id just the first
  // eight characters, 01234567, may appear.
  answerLater(pick("0123456789ABCDEF-secret", 5));
  EXPECT_TRUE(log.contains("Handling recommendation pick request: sessionId=01234567, pickedId=5"));
  EXPECT_FALSE(log.contains("secret"));
}

}  // namespace
}  // namespace marquelle::testing
