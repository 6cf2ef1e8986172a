#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "handlers/BDMVSizeCache.h"
#include "logging/AppLogger.h"
#include "media/AdaptiveBitrateController.h"
#include "media/GStreamerTranscodingTypes.h"
#include "marquelle.pb.h"
#include "protocol/Envelopes.h"

namespace marquelle {

class AuthenticationThrottler;
class ClientConnection;
class GStreamerMetadataExtractor;
class GStreamerTranscodingSession;
class TranscodingSessionManager;
template <typename T>
class AsyncStreamReader;
class ClientSessionManager;
class DevicesManager;
class LocationsManager;
class NetworkingCoordinator;
class SQLiteDataStore;
class SettingsManager;
class VirtualPathMapper;

// What the library knows about the file or disc at a virtual path, as a listing shows it.
struct LibraryInfo {
  std::optional<std::string> title;
  std::int64_t movieId = 0;
  std::int64_t showId = 0;
  std::int64_t episodeId = 0;
  std::int64_t albumId = 0;

  bool operator==(const LibraryInfo&) const = default;
};

// The one object that answers clients' control requests. The transport routes every envelope of
// type MESSAGE_TYPE_CONTROL_REQUEST (WebSocket or HTTP polling) to handleControlRequest(), which
// hands it to the handler of its one-of case. Every handler but login first checks that the client
// has logged in, and every request is answered with exactly one response envelope (except the
// kinds that are never answered), failures included.
//
// Code by concern: ServerMessageHandlers.cpp (object, registration, dispatcher), +Helpers
// (envelope builders, title-year rule), +Auth (login and the login check), +Browse (directory
// listing), +Metadata (library look-ups by virtual path), +Unavailable (answers for request kinds
// whose service this server does not run yet).
//
// Concurrency: bound to no thread. Handlers run as coroutines on the executor of the routing task
// (an I/O thread); everything that blocks (SQLite, file-system walks, the password's key
// derivation, the defaults file) is moved to `blockingExecutor_` and the result handed back.
// Every field is set at construction and never changed except `coordinator_`, which
// registerAll() sets once under coordinatorMutex_. The managers synchronise themselves;
// bdmvSizeCache_ has its own lock.
class ServerMessageHandlers : public std::enable_shared_from_this<ServerMessageHandlers> {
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
    // The computer's name for the login answer; the host name when empty.
    std::function<std::optional<std::string>()> computerName;

    // ---- Playback ----
    // The registry of running playback sessions (shared with the coordinator's disconnect
    // clean-up); without one, playback answers that the media engine is not available.
    std::shared_ptr<TranscodingSessionManager> transcodingSessionManager;
    // Probes media files for their tracks (blocking: used on the blocking pool); one with the
    // 10-second discovery timeout is created when none is given.
    std::shared_ptr<const GStreamerMetadataExtractor> metadataExtractor;
  };

  static std::shared_ptr<ServerMessageHandlers> create(Dependencies dependencies);

  ServerMessageHandlers(const ServerMessageHandlers&) = delete;
  ServerMessageHandlers& operator=(const ServerMessageHandlers&) = delete;

  // Keeps the coordinator (weakly) and registers the dispatcher for MESSAGE_TYPE_CONTROL_REQUEST.
  void registerAll(const std::shared_ptr<NetworkingCoordinator>& coordinator);

  // The dispatcher: routes by the envelope's one-of case. Throws the coordinator's
  // messageRoutingFailed for an envelope without a message.
  boost::asio::awaitable<std::optional<MessageEnvelope>> handleControlRequest(MessageEnvelope envelope,
                                                                               std::string clientID);

  // ---- Handlers ----------------------------------------------------------------------------------
  boost::asio::awaitable<std::optional<MessageEnvelope>> handleLoginRequest(const LoginRequest& request,
                                                                             const MessageEnvelope& envelope,
                                                                             const std::string& clientID);
  boost::asio::awaitable<std::optional<MessageEnvelope>> handleListDirectoryRequest(
      const ListDirectoryRequest& request, const MessageEnvelope& envelope, const std::string& clientID);

  // ---- Library look-ups by virtual path (never fail; empty results when unknown) -------------------
  boost::asio::awaitable<LibraryInfo> lookupLibraryInfo(std::string virtualPath);
  // The same, for callers already on the blocking pool.
  LibraryInfo lookupLibraryInfoBlocking(const std::string& virtualPath);
  boost::asio::awaitable<std::optional<std::string>> lookupOverview(std::string virtualPath);
  struct Ratings {
    std::optional<std::string> rating;
    std::optional<std::int64_t> rottenTomatoesScore;
  };
  boost::asio::awaitable<Ratings> lookupRatings(std::string virtualPath);
  struct CreditsAndGenres {
    std::optional<std::int64_t> year;
    std::vector<std::string> actors;
    std::vector<std::string> genres;
  };
  boost::asio::awaitable<CreditsAndGenres> lookupCreditsAndGenres(std::string virtualPath);
  boost::asio::awaitable<std::optional<std::string>> lookupAlbumArtUrl(std::string virtualPath);

  // ---- Playback: start, push loop, stop and status reports ---------------------------------------
  // (+Playback: start and stop; +PlaybackPush: the push loop; +PlaybackStatus: status reports and
  // the adaptive bitrate controllers.) Every playback request needs a logged-in client, and a
  // client acts only on its own sessions: another client's session is "Session not found".

  // Returns none at once; the start runs in a task of its own, which sends the answer through the
  // coordinator (the session's stream may reach the client before it).
  boost::asio::awaitable<std::optional<MessageEnvelope>> handleStartPlaybackRequest(const StartPlaybackRequest& request,
                                                                                     const MessageEnvelope& envelope,
                                                                                     const std::string& clientID);
  // Picks the kind of session for the path and starts it; the answer to send (success or error).
  // Throws when a kind start fails in a way that has no answer of its own.
  boost::asio::awaitable<MessageEnvelope> startPlaybackSession(StartPlaybackRequest request, MessageEnvelope envelope,
                                                              std::string clientID);
  boost::asio::awaitable<MessageEnvelope> handleStartVideoPlaybackRequest(StartPlaybackRequest request,
                                                                         MessageEnvelope envelope, std::string clientID,
                                                                         std::string absolutePath);
  // Also serves pause requests (the dispatcher turns them into a stop).
  boost::asio::awaitable<std::optional<MessageEnvelope>> handleStopPlaybackRequest(const StopPlaybackRequest& request,
                                                                                    const MessageEnvelope& envelope,
                                                                                    const std::string& clientID);
  // Never answers; may push a BitrateChangeNotification.
  boost::asio::awaitable<std::optional<MessageEnvelope>> handlePlaybackStatusReport(const PlaybackStatusReport& report,
                                                                                     const MessageEnvelope& envelope,
                                                                                     const std::string& clientID);
  // Forwards a started session's streams to the client's connection until its video ends, then
  // sends the end of stream, drops the session's controller and removes it from the registry.
  boost::asio::awaitable<void> streamRawFramesToClient(std::shared_ptr<GStreamerTranscodingSession> session,
                                                       TranscodingStreams streams,
                                                       std::shared_ptr<ClientConnection> connection,
                                                       std::string clientID, std::string sessionID);
  boost::asio::awaitable<void> sendStreamError(StreamError error, std::shared_ptr<ClientConnection> connection,
                                               std::string clientID, std::string sessionID);

  // Request normalisation: offsets, sizes, quality and bitrate finite and within these ranges.
  static constexpr double kMaxPlaybackOffsetSeconds = 7 * 24 * 3600.0;
  static constexpr std::int32_t kMaxOutputWidth = 7680;
  static constexpr std::int32_t kMaxOutputHeight = 4320;
  static constexpr std::int64_t kMaxTargetBitrateBps = 200'000'000;
  static StartPlaybackRequest normalizedPlaybackRequest(StartPlaybackRequest request);
  // CodecPreference of the session: HEVC only when asked for and the HEVC encoder exists.
  static int negotiateVideoCodec(int requested);
  bool hasAbrController(const std::string& sessionID) const;

  // ---- Envelope builders and the title-year rule -------------------------------------------------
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
  MessageEnvelope createStreamEnvelope(std::string_view sessionID, M&& message, std::string_view event) const {
    warnIfMissingCorrelation(sessionID, event);
    return makeStreamEnvelope(sessionID, std::move(message));
  }
  // The first "(19xx)" or "(20xx)" year a title carries.
  static std::optional<std::int64_t> extractYear(std::string_view title);

  // The server's answer texts that clients may rely on.
  static constexpr std::string_view kAuthenticationRequired = "Authentication required";
  static constexpr std::string_view kNoPasswordSet = "No server password is set. Set one in the server's Settings.";
  static constexpr std::string_view kInvalidPassword = "Invalid password";

  const std::shared_ptr<AuthenticationThrottler>& authThrottler() const { return authThrottler_; }
  BDMVSizeCache& bdmvSizeCache() { return bdmvSizeCache_; }

 private:
  explicit ServerMessageHandlers(Dependencies dependencies);

  bool isAuthenticated(const std::string& clientID) const;
  std::shared_ptr<NetworkingCoordinator> coordinator() const;
  void warnIfMissingCorrelation(std::string_view sessionID, std::string_view event) const;

  // +Metadata: one look-up on the blocking pool; a thrown error is logged with `failureText`.
  template <typename Result, typename Body>
  boost::asio::awaitable<Result> lookUp(std::string virtualPath, std::string_view failureText, Body body);

  // +Auth
  std::string clientAddress(const std::string& clientID) const;
  std::string computerName() const;
  void fillListenerPorts(LoginResponse& response) const;

  // +Browse
  ListDirectoryResponse listRoots(const ListDirectoryRequest& request);
  ListDirectoryResponse listFolder(const ListDirectoryRequest& request);

  // +Unavailable: the answers for kinds whose service is not part of this server yet.
  boost::asio::awaitable<std::optional<MessageEnvelope>> answerUnavailable(const MessageEnvelope& envelope,
                                                                          const std::string& clientID);

  std::shared_ptr<ClientSessionManager> sessionManager_;
  std::shared_ptr<SettingsManager> settingsManager_;
  std::shared_ptr<DevicesManager> devicesManager_;
  std::shared_ptr<LocationsManager> locationsManager_;
  std::shared_ptr<VirtualPathMapper> pathMapper_;
  std::shared_ptr<SQLiteDataStore> dataStore_;
  std::shared_ptr<AuthenticationThrottler> authThrottler_;
  boost::asio::any_io_executor blockingExecutor_;
  std::function<std::optional<std::string>()> computerName_;
  AppLogger logger_{"ServerMessageHandlers"};
  BDMVSizeCache bdmvSizeCache_;

  mutable std::mutex coordinatorMutex_;
  std::weak_ptr<NetworkingCoordinator> coordinator_;  // guarded by coordinatorMutex_

  // ---- Playback (+Playback, +PlaybackPush, +PlaybackStatus) ----
  static MessageEnvelope playbackErrorResponse(const MessageEnvelope& envelope, std::string text);
  void logPlaybackTransition(AppLogger::Level level, std::string_view event, std::string_view fromState,
                             std::string_view toState, std::string_view outcome, std::string_view sessionID,
                             std::string_view clientID, std::string_view extra,
                             std::source_location where = std::source_location::current()) const;
  static boost::asio::awaitable<void> runPlaybackStart(std::shared_ptr<ServerMessageHandlers> self,
                                                       StartPlaybackRequest request, MessageEnvelope envelope,
                                                       std::string clientID);
  template <StreamMessage M>
  boost::asio::awaitable<bool> sendStreamItem(const std::shared_ptr<ClientConnection>& connection,
                                              const std::string& clientID, const std::string& sessionID, M message,
                                              std::string_view event, std::string_view failureKey);
  template <typename M>
  static boost::asio::awaitable<void> forwardWithStatistics(std::shared_ptr<ServerMessageHandlers> self,
                                                            std::shared_ptr<GStreamerTranscodingSession> session,
                                                            std::shared_ptr<AsyncStreamReader<M>> reader,
                                                            std::shared_ptr<ClientConnection> connection,
                                                            std::string clientID, std::string sessionID);
  static boost::asio::awaitable<void> forwardInitializations(
      std::shared_ptr<ServerMessageHandlers> self, std::shared_ptr<AsyncStreamReader<StreamInitialization>> reader,
      std::shared_ptr<ClientConnection> connection, std::string clientID, std::string sessionID);
  static boost::asio::awaitable<void> forwardSubtitles(std::shared_ptr<ServerMessageHandlers> self,
                                                       std::shared_ptr<AsyncStreamReader<SubtitleData>> reader,
                                                       std::shared_ptr<ClientConnection> connection,
                                                       std::string clientID, std::string sessionID);
  static boost::asio::awaitable<void> forwardErrors(std::shared_ptr<ServerMessageHandlers> self,
                                                    std::shared_ptr<AsyncStreamReader<StreamError>> reader,
                                                    std::shared_ptr<ClientConnection> connection,
                                                    std::string clientID, std::string sessionID);
  // Creates the session's controller for its output size; returns its maximum bitrate.
  std::int64_t addAbrController(const std::string& sessionID, std::int64_t outputWidth, std::int64_t outputHeight);
  // The controller's last bitrate when there was one.
  std::optional<std::int64_t> removeAbrController(const std::string& sessionID);

  std::shared_ptr<TranscodingSessionManager> transcodingSessionManager_;
  std::shared_ptr<const GStreamerMetadataExtractor> metadataExtractor_;
  mutable std::mutex abrMutex_;
  std::map<std::string, AdaptiveBitrateController> abrControllers_;  // guarded by abrMutex_
};

}  // namespace marquelle
