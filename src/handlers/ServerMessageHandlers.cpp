#include "handlers/ServerMessageHandlers.h"

#include <fmt/format.h>

#include "config/VirtualPathMapper.h"
#include "media/GStreamerMetadataExtractor.h"
#include "platform/Text.h"
#include "server/AuthenticationThrottler.h"
#include "server/NetworkingCoordinator.h"
#include "server/ServerErrors.h"

namespace marquelle {

namespace asio = boost::asio;

std::shared_ptr<ServerMessageHandlers> ServerMessageHandlers::create(Dependencies dependencies) {
  return std::shared_ptr<ServerMessageHandlers>(new ServerMessageHandlers(std::move(dependencies)));
}

ServerMessageHandlers::ServerMessageHandlers(Dependencies dependencies)
    : sessionManager_(std::move(dependencies.sessionManager)),
      settingsManager_(std::move(dependencies.settingsManager)),
      devicesManager_(std::move(dependencies.devicesManager)),
      locationsManager_(std::move(dependencies.locationsManager)),
      // A path mapper of its own over the shared locations.
      pathMapper_(std::make_shared<VirtualPathMapper>(locationsManager_)),
      dataStore_(std::move(dependencies.dataStore)),
      authThrottler_(dependencies.authThrottler ? std::move(dependencies.authThrottler)
                                                : std::make_shared<AuthenticationThrottler>()),
      blockingExecutor_(std::move(dependencies.blockingExecutor)),
      computerName_(std::move(dependencies.computerName)),
      transcodingSessionManager_(std::move(dependencies.transcodingSessionManager)),
      metadataExtractor_(dependencies.metadataExtractor ? std::move(dependencies.metadataExtractor)
                                                        : std::make_shared<GStreamerMetadataExtractor>()) {}

std::shared_ptr<NetworkingCoordinator> ServerMessageHandlers::coordinator() const {
  std::lock_guard lock(coordinatorMutex_);
  return coordinator_.lock();
}

void ServerMessageHandlers::registerAll(const std::shared_ptr<NetworkingCoordinator>& coordinator) {
  {
    std::lock_guard lock(coordinatorMutex_);
    coordinator_ = coordinator;
  }
  // The router holds this object strongly through the handler; this object holds the coordinator
  // weakly, so there is no cycle.
  coordinator->registerServerHandler(
      MESSAGE_TYPE_CONTROL_REQUEST,
      [self = shared_from_this()](MessageEnvelope envelope,
                                  std::string clientID) -> asio::awaitable<std::optional<MessageEnvelope>> {
        return self->handleControlRequest(std::move(envelope), std::move(clientID));
      });
  logger_.info("Registered all server message handlers");
}

asio::awaitable<std::optional<MessageEnvelope>> ServerMessageHandlers::handleControlRequest(MessageEnvelope envelope,
                                                                                          std::string clientID) {
  switch (envelope.message_case()) {
    case MessageEnvelope::MESSAGE_NOT_SET:
      logger_.error("Envelope has no message in oneof");
      throw NetworkingCoordinatorError(NetworkingCoordinatorErrorCode::messageRoutingFailed, "No message in envelope");

    // Each handler's awaitable is kept in a named variable before it is awaited (see BlockingWork.h).
    case MessageEnvelope::kLoginRequest: {
      auto login = handleLoginRequest(envelope.login_request(), envelope, clientID);
      co_return co_await std::move(login);
    }
    case MessageEnvelope::kListDirectoryRequest: {
      auto listing = handleListDirectoryRequest(envelope.list_directory_request(), envelope, clientID);
      co_return co_await std::move(listing);
    }

    // Playback (+Playback, +PlaybackStatus).
    case MessageEnvelope::kStartPlaybackRequest: {
      auto start = handleStartPlaybackRequest(envelope.start_playback_request(), envelope, clientID);
      co_return co_await std::move(start);
    }
    case MessageEnvelope::kStopPlaybackRequest: {
      auto stop = handleStopPlaybackRequest(envelope.stop_playback_request(), envelope, clientID);
      co_return co_await std::move(stop);
    }
    case MessageEnvelope::kPausePlaybackRequest: {
      // A pause is carried out as a stop and answered with the stop's answer.
      StopPlaybackRequest stopRequest;
      stopRequest.set_session_id(envelope.pause_playback_request().session_id());
      auto stop = handleStopPlaybackRequest(stopRequest, envelope, clientID);
      co_return co_await std::move(stop);
    }
    case MessageEnvelope::kPlaybackStatusReport: {
      auto report = handlePlaybackStatusReport(envelope.playback_status_report(), envelope, clientID);
      co_return co_await std::move(report);
    }

    case MessageEnvelope::kResumePlaybackRequest: {
      const std::string& sessionID = envelope.resume_playback_request().session_id();
      logger_.warning(fmt::format("Received deprecated ResumePlaybackRequest for session {}; client should use "
                                  "StartPlaybackRequest",
                                  text::escapeControlCharacters(sessionID)));
      ResumePlaybackResponse response;
      response.set_session_id(sessionID);
      response.set_error_message(isAuthenticated(clientID)
                                     ? "Resume is no longer supported. Use StartPlaybackRequest with offset_seconds "
                                       "instead."
                                     : std::string(kAuthenticationRequired));
      co_return createResponseEnvelope(envelope, std::move(response));
    }
    case MessageEnvelope::kSeekRequest: {
      const std::string& sessionID = envelope.seek_request().session_id();
      logger_.warning(fmt::format("Received deprecated SeekRequest for session {}; client should use "
                                  "StopPlaybackRequest + StartPlaybackRequest",
                                  text::escapeControlCharacters(sessionID)));
      SeekResponse response;
      response.set_session_id(sessionID);
      response.set_error_message(isAuthenticated(clientID)
                                     ? "Seek is no longer supported. Use StopPlaybackRequest followed by "
                                       "StartPlaybackRequest with offset_seconds."
                                     : std::string(kAuthenticationRequired));
      co_return createResponseEnvelope(envelope, std::move(response));
    }

    case MessageEnvelope::kFileMetadataRequest:
    case MessageEnvelope::kThumbnailRequest:
    case MessageEnvelope::kGetChannelListRequest:
    case MessageEnvelope::kGetChannelProgramRequest:
    case MessageEnvelope::kGetChannelCurrentRequest:
    case MessageEnvelope::kGetChannelThumbnailRequest:
    case MessageEnvelope::kLibrarySearchRequest:
    case MessageEnvelope::kGetMovieDetailRequest:
    case MessageEnvelope::kGetShowDetailRequest:
    case MessageEnvelope::kGetEpisodeDetailRequest:
    case MessageEnvelope::kGetGenreMediaRequest:
    case MessageEnvelope::kGetActorMediaRequest:
    case MessageEnvelope::kGetGenreListsRequest:
    case MessageEnvelope::kGetAlbumDetailRequest:
    case MessageEnvelope::kGetArtistDetailRequest:
    case MessageEnvelope::kLyricsRequest:
    case MessageEnvelope::kBatchThumbnailRequest:
    case MessageEnvelope::kGetLibraryStatsRequest:
    case MessageEnvelope::kRecommendationSessionRequest:
    case MessageEnvelope::kRecommendationPickRequest:
    case MessageEnvelope::kRecommendationSkipRequest:
    case MessageEnvelope::kAddPlayHistoryRequest:
    case MessageEnvelope::kGetPlayHistoryRequest:
    case MessageEnvelope::kDeletePlayHistoryRequest:
    case MessageEnvelope::kUpdatePlaybackOffsetRequest:
    case MessageEnvelope::kGetPlayHistoryItemRequest:
    {
      auto answer = answerUnavailable(envelope, clientID);
      co_return co_await std::move(answer);
    }

    default:
      // Responses, stream messages and notifications are the server's to send, not a client's.
      logger_.warning("Client sent a response/data message type, ignoring");
      co_return std::nullopt;
  }
}

}  // namespace marquelle
