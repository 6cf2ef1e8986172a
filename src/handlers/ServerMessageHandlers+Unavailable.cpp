#include <fmt/format.h>

#include "handlers/ServerMessageHandlers.h"

// Request kinds whose service this server does not run yet. Each is still answered, never dropped:
// with "Authentication required" before login, and otherwise with its kind's response carrying the
// text a client gets when that service is missing.

namespace marquelle {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLibraryUnavailable = "Library data not available";
constexpr std::string_view kChannelsUnavailable = "Channels not available";
constexpr std::string_view kLyricsUnavailable = "No lyrics provider configured";
constexpr std::string_view kThumbnailsUnavailable = "Failed to generate thumbnail: thumbnails are not available";
constexpr std::string_view kMetadataUnavailable = "Failed to extract metadata: file metadata is not available";
constexpr std::string_view kPlaybackUnavailable = "Playback failed: playback is not available";
constexpr std::string_view kRecommendationsUnavailable = "Recommendations are not available";
constexpr std::string_view kSessionNotFound = "Session not found";

template <typename Response>
MessageEnvelope refusal(const MessageEnvelope& envelope, std::string_view text) {
  Response response;
  response.set_error_message(std::string(text));
  return ServerMessageHandlers::createResponseEnvelope(envelope, std::move(response));
}

template <typename Response>
MessageEnvelope refusalWithPath(const MessageEnvelope& envelope, const std::string& path, std::string_view text) {
  Response response;
  response.set_path(path);
  response.set_error_message(std::string(text));
  return ServerMessageHandlers::createResponseEnvelope(envelope, std::move(response));
}

}  // namespace

asio::awaitable<std::optional<MessageEnvelope>> ServerMessageHandlers::answerUnavailable(
    const MessageEnvelope& envelope, const std::string& clientID) {
  const bool loggedIn = isAuthenticated(clientID);
  const auto text = [loggedIn](std::string_view unavailable) {
    return loggedIn ? unavailable : kAuthenticationRequired;
  };
  switch (envelope.message_case()) {
    case MessageEnvelope::kFileMetadataRequest:
      logger_.debug("Handling file metadata request");
      co_return refusalWithPath<FileMetadataResponse>(envelope, envelope.file_metadata_request().path(),
                                                      text(kMetadataUnavailable));
    case MessageEnvelope::kThumbnailRequest:
      logger_.debug("Handling thumbnail request");
      co_return refusalWithPath<ThumbnailResponse>(envelope, envelope.thumbnail_request().path(),
                                                   text(kThumbnailsUnavailable));
    case MessageEnvelope::kBatchThumbnailRequest:
      logger_.info("Handling batch thumbnail request");
      co_return refusal<BatchThumbnailResponse>(envelope, text(kThumbnailsUnavailable));
    case MessageEnvelope::kStartPlaybackRequest:
      logger_.debug("Handling start playback request");
      co_return refusal<StartPlaybackResponse>(envelope, text(kPlaybackUnavailable));
    case MessageEnvelope::kStopPlaybackRequest:
    case MessageEnvelope::kPausePlaybackRequest: {
      // A pause is carried out as a stop and answered with the stop's response.
      const std::string& sessionID = envelope.has_pause_playback_request()
                                         ? envelope.pause_playback_request().session_id()
                                         : envelope.stop_playback_request().session_id();
      logger_.info("Handling stop playback request");
      StopPlaybackResponse response;
      response.set_session_id(sessionID);
      response.set_error_message(std::string(text(kSessionNotFound)));
      co_return createResponseEnvelope(envelope, std::move(response));
    }
    case MessageEnvelope::kPlaybackStatusReport:
      // A report is never answered; no playback session exists that it could feed.
      logger_.debug("Ignoring playback status report: no playback session is running");
      co_return std::nullopt;
    case MessageEnvelope::kUpdatePlaybackOffsetRequest:
      // Never answered, also when it cannot be applied.
      logger_.debug("Failed to update playback offset: play history is not available");
      co_return std::nullopt;
    case MessageEnvelope::kGetChannelListRequest:
      logger_.debug("Handling channel list request");
      co_return refusal<GetChannelListResponse>(envelope, text(kChannelsUnavailable));
    case MessageEnvelope::kGetChannelProgramRequest:
      logger_.debug("Handling channel program request");
      co_return refusal<GetChannelProgramResponse>(envelope, text(kChannelsUnavailable));
    case MessageEnvelope::kGetChannelCurrentRequest:
      logger_.debug("Handling channel current request");
      co_return refusal<GetChannelCurrentResponse>(envelope, text(kChannelsUnavailable));
    case MessageEnvelope::kGetChannelThumbnailRequest:
      logger_.debug("Handling channel thumbnail request");
      co_return refusal<GetChannelThumbnailResponse>(envelope, text(kChannelsUnavailable));
    case MessageEnvelope::kLibrarySearchRequest:
      logger_.debug("Handling library search request");
      co_return refusal<LibrarySearchResponse>(envelope, text(kLibraryUnavailable));
    case MessageEnvelope::kGetMovieDetailRequest:
      logger_.debug("Handling movie detail request");
      co_return refusal<GetMovieDetailResponse>(envelope, text(kLibraryUnavailable));
    case MessageEnvelope::kGetShowDetailRequest:
      logger_.debug("Handling show detail request");
      co_return refusal<GetShowDetailResponse>(envelope, text(kLibraryUnavailable));
    case MessageEnvelope::kGetEpisodeDetailRequest:
      logger_.debug("Handling episode detail request");
      co_return refusal<GetEpisodeDetailResponse>(envelope, text(kLibraryUnavailable));
    case MessageEnvelope::kGetGenreMediaRequest:
      logger_.debug("Handling genre media request");
      co_return refusal<GetGenreMediaResponse>(envelope, text(kLibraryUnavailable));
    case MessageEnvelope::kGetActorMediaRequest:
      logger_.debug("Handling actor media request");
      co_return refusal<GetActorMediaResponse>(envelope, text(kLibraryUnavailable));
    case MessageEnvelope::kGetGenreListsRequest:
      logger_.debug("Handling genre lists request");
      co_return refusal<GetGenreListsResponse>(envelope, text(kLibraryUnavailable));
    case MessageEnvelope::kGetAlbumDetailRequest:
      logger_.debug("Handling album detail request");
      co_return refusal<GetAlbumDetailResponse>(envelope, text(kLibraryUnavailable));
    case MessageEnvelope::kGetArtistDetailRequest:
      logger_.debug("Handling artist detail request");
      co_return refusal<GetArtistDetailResponse>(envelope, text(kLibraryUnavailable));
    case MessageEnvelope::kGetLibraryStatsRequest:
      logger_.debug("Handling library stats request");
      co_return refusal<GetLibraryStatsResponse>(envelope, text(kLibraryUnavailable));
    case MessageEnvelope::kLyricsRequest:
      logger_.debug("Handling lyrics request");
      co_return refusal<LyricsResponse>(envelope, text(kLyricsUnavailable));
    case MessageEnvelope::kRecommendationSessionRequest:
      logger_.debug("Handling recommendation session request");
      co_return refusal<RecommendationSessionResponse>(envelope, text(kRecommendationsUnavailable));
    case MessageEnvelope::kRecommendationPickRequest:
      logger_.debug("Handling recommendation pick request");
      co_return refusal<RecommendationPickResponse>(envelope, text(kRecommendationsUnavailable));
    case MessageEnvelope::kRecommendationSkipRequest:
      logger_.debug("Handling recommendation skip request");
      co_return refusal<RecommendationSkipResponse>(envelope, text(kRecommendationsUnavailable));
    case MessageEnvelope::kAddPlayHistoryRequest:
      logger_.debug("Handling add play history request");
      co_return refusal<AddPlayHistoryResponse>(envelope, text(kLibraryUnavailable));
    case MessageEnvelope::kGetPlayHistoryRequest:
      logger_.debug("Handling get play history request");
      co_return refusal<GetPlayHistoryResponse>(envelope, text(kLibraryUnavailable));
    case MessageEnvelope::kDeletePlayHistoryRequest:
      logger_.debug("Handling delete play history request");
      co_return refusal<DeletePlayHistoryResponse>(envelope, text(kLibraryUnavailable));
    case MessageEnvelope::kGetPlayHistoryItemRequest:
      logger_.debug("Handling get play history item request");
      co_return refusal<GetPlayHistoryItemResponse>(envelope, text(kLibraryUnavailable));
    default:
      co_return std::nullopt;
  }
}

}  // namespace marquelle
