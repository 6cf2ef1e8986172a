#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "handlers/HandlerConcern.h"
#include "logging/AppLogger.h"
#include "store/QueryResults.h"

namespace marquelle {

class ClientSessionManager;
class SQLiteDataStore;

// Per-device play history: the resume point of every file a device played and the list of what it
// played last. Rows are keyed by the device identifier the client logged in with (so history
// follows a device across connections), and the file path exactly as the client sent it.
// Add, list, item and delete are answered; offset updates are never answered.
//
// Concurrency: bound to no thread. Store calls run on the shared blocking pool. Offset updates are
// queued on one strand over that pool, so updates are applied in the order they arrived (per client
// and overall); at most kMaxPendingOffsetUpdates wait at once, later ones are dropped with a log
// line. Fields are set at construction; pendingUpdates_ is atomic.
class PlayHistoryConcern : public HandlerConcern, public std::enable_shared_from_this<PlayHistoryConcern> {
 public:
  static constexpr std::size_t kMaxPendingOffsetUpdates = 1024;
  static constexpr std::int64_t kListLimit = 100;

  struct Dependencies {
    std::shared_ptr<ClientSessionManager> sessionManager;
    // Absent when the library could not be opened: every request answers "Library data not available".
    std::shared_ptr<SQLiteDataStore> dataStore;
    boost::asio::any_io_executor blockingExecutor;
  };

  explicit PlayHistoryConcern(Dependencies dependencies);

  void registerHandlers(RequestHandlerRegistry& registry) override;

  // The wire form of one stored row.
  static PlayHistoryItem toItem(const PlayHistoryRecord& record);
  // "movie", "show", "music" for the three known media types; none otherwise.
  static std::optional<std::string> storedMediaType(int mediaType);

  boost::asio::awaitable<std::optional<MessageEnvelope>> handleAdd(MessageEnvelope envelope, std::string clientID);
  boost::asio::awaitable<std::optional<MessageEnvelope>> handleList(MessageEnvelope envelope, std::string clientID);
  boost::asio::awaitable<std::optional<MessageEnvelope>> handleItem(MessageEnvelope envelope, std::string clientID);
  boost::asio::awaitable<std::optional<MessageEnvelope>> handleDelete(MessageEnvelope envelope, std::string clientID);
  // Queues the update and returns at once; nothing is ever answered.
  void queueOffsetUpdate(const UpdatePlaybackOffsetRequest& request, const std::string& clientID);
  // How many queued offset updates have not been applied (or dropped) yet.
  std::size_t pendingOffsetUpdates() const { return pendingUpdates_.load(); }

 private:
  std::optional<std::string> deviceKey(const std::string& clientID) const;
  void applyOffsetUpdate(const std::string& clientID, const std::string& filePath, double offsetSeconds) const;

  std::shared_ptr<ClientSessionManager> sessionManager_;
  std::shared_ptr<SQLiteDataStore> dataStore_;
  boost::asio::any_io_executor blockingExecutor_;
  boost::asio::strand<boost::asio::any_io_executor> updateStrand_;
  std::atomic<std::size_t> pendingUpdates_{0};
  AppLogger logger_{"ServerMessageHandlers"};
};

}  // namespace marquelle
