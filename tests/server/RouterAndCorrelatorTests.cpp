/*
 * Checks message routing and request correlation in memory, with no server or socket. The router
 * tests build an envelope, run the routing coroutine to its end on the test's own thread and look
 * at the optional answer. The correlator tests register callbacks, hand in answers directly and
 * then run the io_context for a set time so that timers can fire. Each run restarts the context
 * first, because a context that ran out of work stays stopped until it is told otherwise.
 */
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "server/MessageRouter.h"
#include "server/RequestCorrelator.h"
#include "server/ServerErrors.h"

namespace marquelle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> work) {
  // use_future keeps the coroutine's result or its exception, and get() hands over either one.
  // That is how the failing-handler test sees a throw from inside the coroutine.
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  // Tests call this several times on one context. Without the restart the second run() would
  // return at once and get() would wait for ever.
  io.restart();
  io.run();
  return future.get();
}

MessageEnvelope envelopeOf(MessageType type, std::string requestId) {
  MessageEnvelope envelope;
  envelope.set_message_type(type);
  envelope.set_request_id(std::move(requestId));
  return envelope;
}

// Builds a handler whose answer shows which handler ran and for which client: tag "second" and
// client "client-7" give the request id "second:client-7". The tag lives in the lambda object and
// not in the coroutine's frame, so that object has to exist until the coroutine has finished.
MessageHandler answering(std::string tag) {
  return [tag](MessageEnvelope request, RequestContext context) -> asio::awaitable<std::optional<MessageEnvelope>> {
    MessageEnvelope response;
    response.set_correlation_id(request.request_id());
    response.set_request_id(tag + ":" + context.clientID);
    co_return response;
  };
}

TEST(MessageRouterTest, RoutesByTypeAndAnswersNothingWithoutAHandler) {
  asio::io_context io;
  MessageRouter router("Server");
  // A type without a handler gives an empty optional, not an exception.
  EXPECT_FALSE(run(io, router.routeMessage(envelopeOf(MESSAGE_TYPE_HEARTBEAT, "hb"), RequestContext{.clientID = "client"})));

  router.registerHandler(MESSAGE_TYPE_CONTROL_REQUEST, answering("first"));
  router.registerHandler(MESSAGE_TYPE_CONTROL_REQUEST, answering("second"));  // replaces
  const auto response = run(io, router.routeMessage(envelopeOf(MESSAGE_TYPE_CONTROL_REQUEST, "r1"), RequestContext{.clientID = "client-7"}));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->request_id(), "second:client-7");
  EXPECT_EQ(response->correlation_id(), "r1");

  // A number the enumeration does not name is a key of its own.
  EXPECT_FALSE(run(io, router.routeMessage(envelopeOf(static_cast<MessageType>(42), "x"), RequestContext{.clientID = "client"})));

  // An empty result from a handler looks the same to the caller as having no handler at all.
  router.registerHandler(MESSAGE_TYPE_STREAM_CONTROL,
                         [](MessageEnvelope, RequestContext) -> asio::awaitable<std::optional<MessageEnvelope>> {
                           co_return std::nullopt;  // answered later, or never
                         });
  EXPECT_FALSE(run(io, router.routeMessage(envelopeOf(MESSAGE_TYPE_STREAM_CONTROL, ""), RequestContext{.clientID = "client"})));
}

TEST(MessageRouterTest, AFailingHandlerBecomesARoutingFailure) {
  asio::io_context io;
  MessageRouter router("Server");
  router.registerHandler(MESSAGE_TYPE_CONTROL_REQUEST,
                         [](MessageEnvelope, RequestContext) -> asio::awaitable<std::optional<MessageEnvelope>> {
                           throw std::runtime_error("No message in envelope");
                           // Never reached, but it makes the lambda a coroutine. Without it the
                           // throw would happen when the handler is called and not when its
                           // awaitable is awaited.
                           co_return std::nullopt;
                         });
  try {
    run(io, router.routeMessage(envelopeOf(MESSAGE_TYPE_CONTROL_REQUEST, "r"), RequestContext{.clientID = "client"}));
    // FAIL() records the failure and returns from the test; it throws nothing, so the catch below
    // does not swallow it.
    FAIL() << "expected a routing failure";
  } catch (const NetworkingCoordinatorError& error) {
    // The handler's own text must survive behind the router's prefix, so the cause can still be
    // read from what().
    EXPECT_EQ(error.code(), NetworkingCoordinatorErrorCode::messageRoutingFailed);
    EXPECT_STREQ(error.what(), "Message routing failed: No message in envelope");
  }
}

TEST(MessageRouterTest, TheFallbackTakesTypesWithoutAHandler) {
  asio::io_context io;
  MessageRouter router("Server");
  router.registerHandler(MESSAGE_TYPE_CONTROL_REQUEST, answering("request"));
  router.setFallbackHandler([](MessageEnvelope envelope, RequestContext) -> asio::awaitable<std::optional<MessageEnvelope>> {
    // The fallback may decline as well: its empty result is passed on as no answer, which the last
    // check of this test relies on.
    if (envelope.message_type() == MESSAGE_TYPE_HEARTBEAT) co_return std::nullopt;
    MessageEnvelope response;
    response.set_request_id("fallback");
    co_return response;
  });
  EXPECT_EQ(run(io, router.routeMessage(envelopeOf(MESSAGE_TYPE_CONTROL_REQUEST, "r"), RequestContext{.clientID = "c"}))
                ->request_id(),
            "request:c");
  // Covers the unspecified type, a named type without a handler and a number the enumeration does
  // not name.
  for (const MessageType type : {MESSAGE_TYPE_UNSPECIFIED, MESSAGE_TYPE_STREAM_CONTROL, static_cast<MessageType>(42)}) {
    EXPECT_EQ(run(io, router.routeMessage(envelopeOf(type, "r"), RequestContext{.clientID = "c"}))->request_id(), "fallback");
  }
  EXPECT_FALSE(run(io, router.routeMessage(envelopeOf(MESSAGE_TYPE_HEARTBEAT, "r"), RequestContext{.clientID = "c"})));
}

// Holds the context the correlators put their timers on. A correlator is a local of the test body,
// so it is destroyed before this context.
class CorrelatorTest : public ::testing::Test {
 protected:
  MessageEnvelope answer(const std::string& correlationId, bool isEof = false) {
    MessageEnvelope envelope;
    envelope.set_correlation_id(correlationId);
    envelope.set_is_eof(isEof);
    return envelope;
  }
  // Runs the timers for a while.
  void runFor(std::chrono::milliseconds duration) {
    // run_for() returns when the time is up or the work runs out. Timeout handlers run only in
    // here; between two calls the clock goes on but no timeout is delivered.
    io.restart();
    io.run_for(duration);
  }

  asio::io_context io;
};

TEST_F(CorrelatorTest, UnmatchedAnswersChangeNothing) {
  RequestCorrelator correlator(io, 30.0);
  correlator.handleResponse(answer("nobody-waits"));
  correlator.handleResponse(answer(""));
  int calls = 0;
  correlator.registerRequest("a", [&](const MessageEnvelope&) { ++calls; });
  // An empty correlation id must not match even when exactly one request is waiting.
  correlator.handleResponse(answer(""));
  correlator.handleResponse(answer("b"));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(correlator.pendingCount(), 1u);
  correlator.handleResponse(answer("a"));
  // The first answer has removed the entry, so this one finds nothing to call.
  correlator.handleResponse(answer("a"));
  EXPECT_EQ(calls, 1) << "a single request ends with its first answer";
  EXPECT_EQ(correlator.pendingCount(), 0u);
}

TEST_F(CorrelatorTest, StreamingRequestRunsUntilEndOfStream) {
  RequestCorrelator correlator(io, 30.0);
  std::vector<bool> seen;
  correlator.registerStreaming("s", [&](const MessageEnvelope& envelope) { seen.push_back(envelope.is_eof()); });
  for (int i = 0; i < 3; ++i) correlator.handleResponse(answer("s"));
  EXPECT_EQ(correlator.pendingCount(), 1u);
  correlator.handleResponse(answer("s", true));
  correlator.handleResponse(answer("s"));
  // The end-of-stream answer is itself delivered before the entry goes, which makes four calls.
  // The fifth answer comes too late and is dropped.
  EXPECT_EQ(seen, (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(correlator.pendingCount(), 0u);
}

TEST_F(CorrelatorTest, TimeoutsEndRequestsAndCancelledOnesStaySilent) {
  // The timeout is in seconds: 0.05 is 50 ms, so the 200 ms run below leaves 150 ms to spare.
  RequestCorrelator correlator(io, 0.05);
  std::vector<MessageEnvelope> streamed;
  int singleCalls = 0;
  int cancelledCalls = 0;
  correlator.registerStreaming("stream", [&](const MessageEnvelope& envelope) { streamed.push_back(envelope); });
  correlator.registerRequest("single", [&](const MessageEnvelope&) { ++singleCalls; });
  correlator.registerStreaming("cancelled", [&](const MessageEnvelope&) { ++cancelledCalls; });
  correlator.cancel("cancelled");
  runFor(200ms);
  ASSERT_EQ(streamed.size(), 1u);
  // No answer was handed in here, so the correlator made this envelope itself. A streaming
  // callback learns of a timeout as an end of stream under its own id.
  EXPECT_EQ(streamed[0].correlation_id(), "stream");
  EXPECT_TRUE(streamed[0].is_eof());
  EXPECT_EQ(singleCalls, 0) << "a timed-out single request is forgotten without a call";
  EXPECT_EQ(cancelledCalls, 0);
  EXPECT_EQ(correlator.pendingCount(), 0u);
}

TEST_F(CorrelatorTest, ReplacingAnEntryStopsTheOldTimeout) {
  // The first entry would end at 400 ms. The second is registered at 200 ms and ends at 600 ms, so
  // it must still wait at 500 ms and be gone at 800 ms.
  RequestCorrelator correlator(io, 0.4);
  int firstCalls = 0;
  int secondCalls = 0;
  correlator.registerStreaming("x", [&](const MessageEnvelope&) { ++firstCalls; });
  runFor(200ms);
  correlator.registerStreaming("x", [&](const MessageEnvelope&) { ++secondCalls; });
  runFor(300ms);  // past the first entry's deadline, before the second's
  EXPECT_EQ(correlator.pendingCount(), 1u);
  EXPECT_EQ(secondCalls, 0);
  runFor(300ms);
  EXPECT_EQ(secondCalls, 1);
  // The replaced callback gets no closing call, neither when it is replaced nor when its old
  // deadline passes.
  EXPECT_EQ(firstCalls, 0);
}

TEST_F(CorrelatorTest, StreamingTimeoutCountsFromTheLastAnswer) {
  // Registering sets the deadline to 300 ms, and the answer at 200 ms moves it to 500 ms. The
  // entry is therefore still there at 400 ms and gone at 700 ms.
  RequestCorrelator correlator(io, 0.3);
  int calls = 0;
  correlator.registerStreaming("s", [&](const MessageEnvelope&) { ++calls; });
  runFor(200ms);
  correlator.handleResponse(answer("s"));
  runFor(200ms);  // 400 ms after registering, 200 ms after the answer
  EXPECT_EQ(correlator.pendingCount(), 1u);
  runFor(300ms);
  EXPECT_EQ(correlator.pendingCount(), 0u);
  // One call for the answer and one for the end of stream that the timeout delivers.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace marquelle
