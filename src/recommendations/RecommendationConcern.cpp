/*
 * Turns session, pick and skip envelopes into answers that are computed on the blocking executor
 * and sent later through the client's context. Each handler copies what its work needs into a
 * closure and hands it to spawnAnswer, which takes a place in the task counts, starts a detached
 * coroutine and returns, so the handler itself yields no response. The place travels with the
 * coroutine as a shared_ptr whose deleter gives it back. Refusals are thrown to the caller before
 * anything is spawned; a failure of the work or of the sending is logged.
 */
#include "recommendations/RecommendationConcern.h"

#include "platform/Error.h"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/BlockingWork.h"
#include "logging/LogText.h"
#include "protocol/Envelopes.h"
#include "recommendations/RecommendationEngine.h"
#include "recommendations/RecommendationRequests.h"

namespace marquelle {

namespace asio = boost::asio;

namespace {

// A request refused before any work: the request edge answers it with this text.
class RecommendationRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An enumeration value by its name, or as an unrecognised number.
template <typename Enum>
std::string enumText(Enum value, bool (*isValid)(int), const std::string& (*name)(Enum)) {
  // The number is tested before the name is asked for, because an enum field can arrive with a
  // number that has no name; 99, if isValid rejects it, is logged as UNRECOGNIZED(99).
  const int number = static_cast<int>(value);
  return isValid(number) ? name(value) : fmt::format("UNRECOGNIZED({})", number);
}

}  // namespace

// Without an engine a default one is made, so requests_ gets one either way; a null data store is
// passed on as it is.
RecommendationConcern::RecommendationConcern(Dependencies dependencies)
    : requests_(std::make_shared<const RecommendationRequests>(
          dependencies.engine ? std::move(dependencies.engine) : std::make_shared<RecommendationEngine>(),
          std::move(dependencies.dataStore))),
      blockingExecutor_(std::move(dependencies.blockingExecutor)) {}

// Each closure owns a share of the concern, which therefore lives at least as long as the
// registered handlers. shared_from_this needs an owning shared_ptr to exist already, so this
// cannot be called from the constructor.
void RecommendationConcern::registerHandlers(RequestHandlerRegistry& registry) {
  registry.add(MessageEnvelope::kRecommendationSessionRequest,
               [self = shared_from_this()](const MessageEnvelope& envelope, const RequestContext& context) {
                 return self->handleRecommendationSessionRequest(envelope.recommendation_session_request(), envelope,
                                                                 context);
               });
  registry.add(MessageEnvelope::kRecommendationPickRequest,
               [self = shared_from_this()](const MessageEnvelope& envelope, const RequestContext& context) {
                 return self->handleRecommendationPickRequest(envelope.recommendation_pick_request(), envelope,
                                                              context);
               });
  registry.add(MessageEnvelope::kRecommendationSkipRequest,
               [self = shared_from_this()](const MessageEnvelope& envelope, const RequestContext& context) {
                 return self->handleRecommendationSkipRequest(envelope.recommendation_skip_request(), envelope,
                                                              context);
               });
}

// Checks and counts under one lock, so two requests cannot both take the last place. The lookup
// creates an entry of zero for a new client, and a refusal removes it again, so refused clients
// leave nothing in the map.
void RecommendationConcern::beginTask(const std::string& clientID) {
  std::lock_guard lock(tasksMutex_);
  std::size_t& mine = tasksPerClient_[clientID];
  if (mine >= kMaxTasksPerClient || tasks_ >= kMaxTasks) {
    if (mine == 0) tasksPerClient_.erase(clientID);
    throw RecommendationRefused(std::string(kTooManyRequests));
  }
  ++mine;
  ++tasks_;
}

// Must run once for each beginTask that returned. The counts are unsigned: one call too many could
// wrap tasks_ to a huge number, and every later request would be refused.
void RecommendationConcern::endTask(const std::string& clientID) {
  std::lock_guard lock(tasksMutex_);
  const auto found = tasksPerClient_.find(clientID);
  if (found != tasksPerClient_.end() && --found->second == 0) tasksPerClient_.erase(found);
  --tasks_;
}

template <typename Answer>
asio::awaitable<void> RecommendationConcern::spawnAnswer(MessageEnvelope envelope, RequestContext context,
                                                         std::string_view what, Answer answer) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Comes before the slot is made, since a refused request holds no place that a deleter could
  // give back. The slot's pointer is null, yet a shared_ptr built with a deleter still runs it.
  beginTask(context.clientID);
  // Gives the task's place back however the task ends, also when it never gets to run.
  std::shared_ptr<void> slot(nullptr, [self = shared_from_this(), clientID = context.clientID](void*) {
    self->endTask(clientID);
  });
  // The lambda captures nothing, because captures live in the closure object, which is gone once
  // spawnAnswer returns while the task still runs. Parameters are kept in the coroutine's own
  // frame; the unnamed last one is the slot, held until that frame is destroyed.
  auto task = [](std::shared_ptr<RecommendationConcern> self, MessageEnvelope request, RequestContext client,
                 std::string label, Answer work, std::shared_ptr<void>) -> asio::awaitable<void> {
    std::optional<MessageEnvelope> response;
    std::exception_ptr failure;
    try {
      auto job = runBlocking(self->blockingExecutor_, std::move(work));
      response = makeResponseEnvelope(request, co_await std::move(job));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // The answers never throw; this is the edge of what can go wrong (memory, the pool's end).
      self->logger_.error(fmt::format("Failed to build {}: {}", label, describeFailure(failure)));
      co_return;
    }
    // The finished answer is dropped here; the slot still gives the place back when the coroutine
    // ends.
    if (!client.transport) {
      self->logger_.error(fmt::format("Cannot deliver {}: the client's transport is gone", label));
      co_return;
    }
    // The response holds a value at this point: the first try either set it or left a failure that
    // ended the task above.
    try {
      auto sending = client.send(std::move(*response));
      co_await std::move(sending);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) self->logger_.error(fmt::format("Failed to deliver {}: {}", label, describeFailure(failure)));
  };
  // With detached nobody receives the task's outcome, which is why the task catches and logs its
  // own failures.
  asio::co_spawn(executor,
                 task(shared_from_this(), std::move(envelope), std::move(context), std::string(what),
                      std::move(answer), std::move(slot)),
                 asio::detached);
}

asio::awaitable<std::optional<MessageEnvelope>> RecommendationConcern::handleRecommendationSessionRequest(
    const RecommendationSessionRequest& request, const MessageEnvelope& envelope, const RequestContext& context) {
  logger_.debug(fmt::format(
      "Handling recommendation session request: mode={}, mediaType={}",
      enumText<DiscoveryMode>(request.discovery_mode(), &DiscoveryMode_IsValid, &DiscoveryMode_Name<DiscoveryMode>),
      enumText<RecommendationMediaType>(request.media_type(), &RecommendationMediaType_IsValid,
                                        &RecommendationMediaType_Name<RecommendationMediaType>)));
  // Thrown before spawnAnswer, so a request without a library takes no place from the client's
  // limit.
  if (!requests_->hasLibrary()) throw RecommendationRefused(std::string(RecommendationRequests::kLibraryUnavailable));
  // The closure holds copies of the request and the client's id, since the references end with
  // this call while the work goes on.
  auto spawning = spawnAnswer(envelope, context, "recommendation response",
                              [requests = requests_, request, clientID = context.clientID] {
                                return requests->answerSession(request, clientID);
                              });
  co_await std::move(spawning);
  co_return std::nullopt;
}

asio::awaitable<std::optional<MessageEnvelope>> RecommendationConcern::handleRecommendationPickRequest(
    const RecommendationPickRequest& request, const MessageEnvelope& envelope, const RequestContext& context) {
  logger_.debug(fmt::format("Handling recommendation pick request: sessionId={}, pickedId={}",
                            logId(request.session_id()), request.picked_media_id()));
  auto spawning = spawnAnswer(envelope, context, "recommendation pick response",
                              [requests = requests_, request, clientID = context.clientID] {
                                return requests->answerPick(request, clientID);
                              });
  co_await std::move(spawning);
  co_return std::nullopt;
}

// Shares the client's limit with the other two kinds: one session request, two picks and one skip
// in progress fill the four places, and the next request of any kind is refused.
asio::awaitable<std::optional<MessageEnvelope>> RecommendationConcern::handleRecommendationSkipRequest(
    const RecommendationSkipRequest& request, const MessageEnvelope& envelope, const RequestContext& context) {
  logger_.debug(fmt::format("Handling recommendation skip request: sessionId={}", logId(request.session_id())));
  auto spawning = spawnAnswer(envelope, context, "recommendation skip response",
                              [requests = requests_, request, clientID = context.clientID] {
                                return requests->answerSkip(request, clientID);
                              });
  co_await std::move(spawning);
  co_return std::nullopt;
}

}  // namespace marquelle
