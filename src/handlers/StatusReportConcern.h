#pragma once

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "handlers/HandlerConcern.h"
#include "logging/AppLogger.h"

namespace marquelle {

class AbrControllers;
class TranscodingSessionManager;

// The clients' playback status reports: they drive the adaptive bitrate of each video session and
// may push a BitrateChangeNotification through the request context. Reports are never answered.
//
// Concurrency: bound to no thread; the encoder setting runs on the blocking pool. Fields are set at
// construction; the controllers synchronise themselves.
class StatusReportConcern : public HandlerConcern, public std::enable_shared_from_this<StatusReportConcern> {
 public:
  struct Dependencies {
    boost::asio::any_io_executor blockingExecutor;
    std::shared_ptr<TranscodingSessionManager> transcodingSessionManager;
    std::shared_ptr<AbrControllers> abrControllers;
  };

  explicit StatusReportConcern(Dependencies dependencies);

  void registerHandlers(RequestHandlerRegistry& registry) override;

  boost::asio::awaitable<std::optional<MessageEnvelope>> handlePlaybackStatusReport(const PlaybackStatusReport& report,
                                                                                     const MessageEnvelope& envelope,
                                                                                     const RequestContext& context);

 private:
  Dependencies services_;
  AppLogger logger_{"ServerMessageHandlers"};
};

}  // namespace marquelle
