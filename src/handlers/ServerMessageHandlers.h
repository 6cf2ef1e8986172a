#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "handlers/HandlerConcern.h"
#include "handlers/LoginConcern.h"
#include "logging/AppLogger.h"
#include "marquelle.pb.h"
#include "protocol/Envelopes.h"
#include "server/RequestContext.h"

namespace marquelle {

class PhotosManager;

class AuthenticationThrottler;
class BrowseConcern;
class ChannelsConcern;
class ChannelsManager;
class ClientSessionManager;
class DevicesManager;
class LibraryConcern;
class GStreamerMetadataExtractor;
class LocationsManager;
class LyricsConcern;
class MessageRouter;
class PlaybackConcern;
class PlayHistoryConcern;
class GStreamerThumbnailGenerator;
class ThumbnailGenerationQueue;
class ThumbnailsConcern;
class ProgrammingStore;
class ProviderManager;
class SQLiteDataStore;
class SettingsManager;
class StatusReportConcern;
class TranscodingSessionManager;

// The one object that answers clients' control requests. The transport routes every envelope
// (WebSocket or HTTP polling) with its request context to handleControlRequest(), the request
// edge: it looks the kind up in the one table of request kinds (RequestKinds.h), refuses a client
// that is not logged in for every kind that needs it, hands the request to the handler its concern
// registered, and turns any failure of that handler into the kind's response with error_message
// set, logged once. A request is never left unanswered (but the kinds that are never answered) and
// a handler's failure never closes the connection.
//
// Only a request of type MESSAGE_TYPE_CONTROL_REQUEST is acted on. A request sent under any other
// type gets its kind's response saying so. Everything else that asks for no answer is logged and
// ignored, never closing the connection (clients send such envelopes as keep-alives): an envelope
// of another type ("No handler registered for message type: N"; an empty heartbeat only at debug
// level), a response, stream message or notification ("Client sent a response/data message type,
// ignoring"). A request envelope without a message is a failed request: "Envelope has no message
// in oneof", then the routing failure, and no answer.
//
// The handlers live in concerns (HandlerConcern.h), each with its own state and code: login,
// browsing and look-ups, playback with its push loop, status reports, lyrics, and the kinds whose service
// does not exist yet. ServerMessageHandlers.cpp is where they are registered.
//
// Concurrency: bound to no thread. Handlers run as coroutines on the executor of the routing task
// (an I/O thread); blocking work goes to the blocking pool. The concerns and the handler table are
// set up at construction and never changed afterwards.
class ServerMessageHandlers : public std::enable_shared_from_this<ServerMessageHandlers>,
                              private RequestHandlerRegistry {
 public:
  struct Dependencies {
    std::shared_ptr<ClientSessionManager> sessionManager;
    std::shared_ptr<SettingsManager> settingsManager;
    std::shared_ptr<DevicesManager> devicesManager;
    std::shared_ptr<LocationsManager> locationsManager;
    // Absent when the library could not be opened: library answers say so.
    std::shared_ptr<SQLiteDataStore> dataStore;
    // Where blocking work runs (the blocking pool); never an I/O thread's executor.
    boost::asio::any_io_executor blockingExecutor;
    // The throttler shared with the HTTP polling login; one is created when none is given.
    std::shared_ptr<AuthenticationThrottler> authThrottler;
    // The computer's name for the login answer; when empty, the name the service advertisement
    // and the HTTP polling login give (the pretty host name, else the host name).
    std::function<std::optional<std::string>()> computerName;
    // The running listeners' ports for the login answer.
    std::function<ListenerPorts()> listenerPorts;

    // ---- Playback ----
    // The registry of running playback sessions (shared with the coordinator's disconnect
    // clean-up); without one, playback answers that the media engine is not available.
    std::shared_ptr<TranscodingSessionManager> transcodingSessionManager;
    // Probes media files for their tracks (blocking: used on the blocking pool); one with the
    // 10-second discovery timeout is created when none is given.
    std::shared_ptr<const GStreamerMetadataExtractor> metadataExtractor;

    // ---- Photos ----
    // The photo library; none: photos are never available.
    std::shared_ptr<PhotosManager> photosManager;

    // ---- Channels ----
    // Absent when the channels are not set up: the channel list says so.
    std::shared_ptr<ChannelsManager> channelsManager;
    // The stored schedules; the channels manager's when absent.
    std::shared_ptr<ProgrammingStore> programmingStore;
    // ---- Lyrics ----
    // The metadata services (their cached lyrics look-up); without one, lyrics requests answer
    // that no lyrics provider is configured.
    std::shared_ptr<ProviderManager> providerManager;

    // ---- Thumbnails ----
    // The server-wide turn for video frames, shared with the channel thumbnails; one is created
    // when none is given. The cache folder is "thumbnails" in the application-support folder when
    // empty. Person photos come from the provider manager's TMDB image service.
    std::shared_ptr<ThumbnailGenerationQueue> thumbnailQueue;
    std::filesystem::path thumbnailCacheFolder;
    // Makes the video frames; one with the designed waits is created when none is given.
    std::shared_ptr<const GStreamerThumbnailGenerator> thumbnailGenerator;

    // Concerns registered after the built-in ones (so they replace their handlers for the kinds
    // they serve).
    std::vector<std::shared_ptr<HandlerConcern>> additionalConcerns;
  };

  static std::shared_ptr<ServerMessageHandlers> create(Dependencies dependencies);

  ServerMessageHandlers(const ServerMessageHandlers&) = delete;
  ServerMessageHandlers& operator=(const ServerMessageHandlers&) = delete;
  ~ServerMessageHandlers() override;

  // Registers the request edge with the router for MESSAGE_TYPE_CONTROL_REQUEST and for every type
  // without a handler of its own.
  void registerAll(MessageRouter& router);

  // The request edge. Throws (a routing failure) only for a request envelope without a message.
  boost::asio::awaitable<std::optional<MessageEnvelope>> handleControlRequest(MessageEnvelope envelope,
                                                                               RequestContext context);

  // The concerns, for the composition root and tests.
  const std::shared_ptr<LoginConcern>& login() const { return login_; }
  const std::shared_ptr<BrowseConcern>& browse() const { return browse_; }
  const std::shared_ptr<PlaybackConcern>& playback() const { return playback_; }
  const std::shared_ptr<StatusReportConcern>& statusReports() const { return statusReports_; }
  const std::shared_ptr<LyricsConcern>& lyrics() const { return lyrics_; }
  const std::shared_ptr<PlayHistoryConcern>& playHistory() const { return playHistory_; }
  const std::shared_ptr<ThumbnailsConcern>& thumbnails() const { return thumbnails_; }
  const std::shared_ptr<AuthenticationThrottler>& authThrottler() const { return authThrottler_; }

  // ---- Envelope builders and the title-year rule (+Helpers) ---------------------------------------
  // The answer to `request`: fresh request_id, MESSAGE_TYPE_CONTROL_RESPONSE, the request's
  // request_id as correlation_id, is_eof set.
  template <EnvelopeMessage M>
    requires(!std::is_lvalue_reference_v<M>)
  static MessageEnvelope createResponseEnvelope(const MessageEnvelope& request, M&& response) {
    return makeResponseEnvelope(request, std::move(response));
  }
  // A playback session's stream envelope. An identifier that is empty once trimmed is logged
  // with the event label; the envelope is still built.
  template <StreamMessage M>
    requires(!std::is_lvalue_reference_v<M>)
  static MessageEnvelope createStreamEnvelope(std::string_view sessionID, M&& message, std::string_view event) {
    warnIfMissingCorrelation(sessionID, event);
    return makeStreamEnvelope(sessionID, std::move(message));
  }
  // The first "(19xx)" or "(20xx)" year a title carries.
  static std::optional<std::int64_t> extractYear(std::string_view title);

  // The server's answer texts that clients may rely on.
  static constexpr std::string_view kAuthenticationRequired = "Authentication required";
  static constexpr std::string_view kNoPasswordSet = "No server password is set. Set one in the server's Settings.";
  static constexpr std::string_view kInvalidPassword = "Invalid password";

 private:
  explicit ServerMessageHandlers(Dependencies dependencies);

  // RequestHandlerRegistry: what the concerns register into.
  void add(MessageEnvelope::MessageCase kind, RequestHandler handler) override;
  void registerConcerns(std::vector<std::shared_ptr<HandlerConcern>> additional);
  RequestHandler handlerFor(MessageEnvelope::MessageCase kind) const;
  bool isAuthenticated(const std::string& clientID) const;
  static void warnIfMissingCorrelation(std::string_view sessionID, std::string_view event);

  std::shared_ptr<ClientSessionManager> sessionManager_;
  std::shared_ptr<AuthenticationThrottler> authThrottler_;
  AppLogger logger_{"ServerMessageHandlers"};

  std::shared_ptr<LoginConcern> login_;
  std::shared_ptr<BrowseConcern> browse_;
  std::shared_ptr<PlaybackConcern> playback_;
  std::shared_ptr<StatusReportConcern> statusReports_;
  std::shared_ptr<ChannelsConcern> channels_;
  std::shared_ptr<LibraryConcern> library_;
  std::shared_ptr<LyricsConcern> lyrics_;
  std::shared_ptr<PlayHistoryConcern> playHistory_;
  std::shared_ptr<ThumbnailsConcern> thumbnails_;
  std::vector<std::shared_ptr<HandlerConcern>> concerns_;  // in registration order

  mutable std::mutex handlersMutex_;
  std::map<int, RequestHandler> handlers_;  // guarded by handlersMutex_; keyed by the one-of case
};

}  // namespace marquelle
