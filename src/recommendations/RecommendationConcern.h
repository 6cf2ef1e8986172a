#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "handlers/HandlerConcern.h"
#include "logging/AppLogger.h"

namespace marquelle {

class RecommendationEngine;
class RecommendationRequests;
class SQLiteDataStore;

// Recommendations: the session (by feel, by genre, similar to a title), pick and skip requests.
// Each returns none at once; its work runs in a task of its own on the blocking pool and the answer
// leaves through the request context when it is ready, so answers to one client's requests may
// arrive in another order than the requests. A session belongs to the client that started it.
// What the answers hold is RecommendationRequests'. The composition root makes it with the engine
// and hands it to the request handlers as a concern of their own.
//
// The answers' tasks outlive their requests, so their number is bounded per client and in total:
// beyond, a request is refused at once with kTooManyRequests.
//
// Concurrency: bound to no thread; the engine synchronises itself and the store work runs on the
// blocking pool. Fields are set at construction, but the task counts, guarded by tasksMutex_.
class RecommendationConcern : public HandlerConcern, public std::enable_shared_from_this<RecommendationConcern> {
 public:
  struct Dependencies {
    std::shared_ptr<RecommendationEngine> engine;
    // Absent when the library could not be opened: session requests answer so at once.
    std::shared_ptr<SQLiteDataStore> dataStore;
    boost::asio::any_io_executor blockingExecutor;
  };

  explicit RecommendationConcern(Dependencies dependencies);

  static constexpr std::size_t kMaxTasksPerClient = 4;
  static constexpr std::size_t kMaxTasks = 32;
  static constexpr std::string_view kTooManyRequests =
      "Too many recommendation requests in progress; send the next one when an answer has arrived";

  void registerHandlers(RequestHandlerRegistry& registry) override;

  boost::asio::awaitable<std::optional<MessageEnvelope>> handleRecommendationSessionRequest(
      const RecommendationSessionRequest& request, const MessageEnvelope& envelope, const RequestContext& context);
  boost::asio::awaitable<std::optional<MessageEnvelope>> handleRecommendationPickRequest(
      const RecommendationPickRequest& request, const MessageEnvelope& envelope, const RequestContext& context);
  boost::asio::awaitable<std::optional<MessageEnvelope>> handleRecommendationSkipRequest(
      const RecommendationSkipRequest& request, const MessageEnvelope& envelope, const RequestContext& context);

 private:
  // Runs `answer` (a blocking call that returns the response message) on the blocking pool in a
  // task of its own and sends its envelope through the context; `what` names the answer in the
  // log lines of a failed delivery.
  template <typename Answer>
  boost::asio::awaitable<void> spawnAnswer(MessageEnvelope envelope, RequestContext context, std::string_view what,
                                           Answer answer);
  // Counts a task for the client, or throws the refusal when a limit is reached.
  void beginTask(const std::string& clientID);
  void endTask(const std::string& clientID);

  std::shared_ptr<const RecommendationRequests> requests_;
  boost::asio::any_io_executor blockingExecutor_;
  AppLogger logger_{"ServerMessageHandlers"};

  std::mutex tasksMutex_;
  std::map<std::string, std::size_t> tasksPerClient_;  // guarded by tasksMutex_
  std::size_t tasks_ = 0;                              // guarded by tasksMutex_
};

}  // namespace marquelle
