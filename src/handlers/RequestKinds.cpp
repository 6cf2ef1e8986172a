/*
 * Holds one table row for each kind of request, tying the envelope's case to a log name, a login
 * rule and a function that builds that kind's failure answer. The small templates ahead of the
 * table generate those functions, differing only in which request field they copy into the
 * response. A caller looks a row up by case with findRequestKind, then calls its failureResponse
 * with the original envelope and the error text. The table is constant and built at compile time,
 * so lookups share no mutable state and need no lock.
 */
#include "handlers/RequestKinds.h"

#include <array>

#include "protocol/Envelopes.h"

namespace marquelle {

namespace {

using Case = MessageEnvelope::MessageCase;

// A response of type R with only error_message set.
template <typename R>
std::optional<MessageEnvelope> plain(const MessageEnvelope& request, std::string errorMessage) {
  // Takes nothing but the request ID from the envelope, so it works for any request whose answer
  // needs no echoed field. That ID ties the answer to its request.
  R response;
  response.set_error_message(std::move(errorMessage));
  return makeResponseEnvelope(request.request_id(), std::move(response));
}

// Responses that echo the request's path.
template <typename R, auto Field>
std::optional<MessageEnvelope> withPath(const MessageEnvelope& request, std::string errorMessage) {
  R response;
  // Field is a pointer to the envelope's accessor for one request message, fixed at compile time
  // by the table row. If the envelope holds another case, protobuf's accessor returns the default
  // message, so the echoed path is empty rather than an error.
  response.set_path((request.*Field)().path());
  response.set_error_message(std::move(errorMessage));
  return makeResponseEnvelope(request.request_id(), std::move(response));
}

// Responses that echo the request's session_id.
template <typename R, auto Field>
std::optional<MessageEnvelope> withSession(const MessageEnvelope& request, std::string errorMessage) {
  R response;
  // R and Field are independent: the pause row reads the ID from pause_playback_request but puts
  // it into a StopPlaybackResponse.
  response.set_session_id((request.*Field)().session_id());
  response.set_error_message(std::move(errorMessage));
  return makeResponseEnvelope(request.request_id(), std::move(response));
}

// Responses that echo the request's channel_id.
template <typename R, auto Field>
std::optional<MessageEnvelope> withChannel(const MessageEnvelope& request, std::string errorMessage) {
  R response;
  // The three channel requests that name a channel use this; the channel list request names none
  // and uses plain.
  response.set_channel_id((request.*Field)().channel_id());
  response.set_error_message(std::move(errorMessage));
  return makeResponseEnvelope(request.request_id(), std::move(response));
}

// Login has its own builder because its response also carries a success flag, which plain does not
// set.
std::optional<MessageEnvelope> loginFailure(const MessageEnvelope& request, std::string errorMessage) {
  LoginResponse response;
  response.set_success(false);
  response.set_error_message(std::move(errorMessage));
  return makeResponseEnvelope(request.request_id(), std::move(response));
}

// Has the signature of the other builders so that a row's pointer is never null and can be called
// without a check; a caller must still test the returned optional before sending. Status reports
// and playback offset updates use it.
std::optional<MessageEnvelope> unanswered(const MessageEnvelope&, std::string) { return std::nullopt; }

// The array's size is deduced from its rows, so adding a kind means adding a row. Each row names
// its request twice, as the case and as the accessor, and the compiler does not check that they
// agree; a mismatch would echo an empty field. Row order does not affect lookups as long as no
// case appears twice, since the first match wins.
constexpr std::array kKinds{
    RequestKind{Case::kLoginRequest, "login", false, &loginFailure},
    RequestKind{Case::kListDirectoryRequest, "list directory", true,
                &withPath<ListDirectoryResponse, &MessageEnvelope::list_directory_request>},
    RequestKind{Case::kFileMetadataRequest, "file metadata", true,
                &withPath<FileMetadataResponse, &MessageEnvelope::file_metadata_request>},
    RequestKind{Case::kThumbnailRequest, "thumbnail", true,
                &withPath<ThumbnailResponse, &MessageEnvelope::thumbnail_request>},
    RequestKind{Case::kStartPlaybackRequest, "start playback", true, &plain<StartPlaybackResponse>},
    // A pause is carried out as a stop and answered with the stop's response.
    RequestKind{Case::kPausePlaybackRequest, "pause playback", true,
                &withSession<StopPlaybackResponse, &MessageEnvelope::pause_playback_request>},
    RequestKind{Case::kResumePlaybackRequest, "resume playback", true,
                &withSession<ResumePlaybackResponse, &MessageEnvelope::resume_playback_request>},
    RequestKind{Case::kStopPlaybackRequest, "stop playback", true,
                &withSession<StopPlaybackResponse, &MessageEnvelope::stop_playback_request>},
    RequestKind{Case::kSeekRequest, "seek", true, &withSession<SeekResponse, &MessageEnvelope::seek_request>},
    RequestKind{Case::kGetChannelListRequest, "channel list", true, &plain<GetChannelListResponse>},
    RequestKind{Case::kGetChannelProgramRequest, "channel program", true,
                &withChannel<GetChannelProgramResponse, &MessageEnvelope::get_channel_program_request>},
    RequestKind{Case::kGetChannelCurrentRequest, "channel current", true,
                &withChannel<GetChannelCurrentResponse, &MessageEnvelope::get_channel_current_request>},
    RequestKind{Case::kGetChannelThumbnailRequest, "channel thumbnail", true,
                &withChannel<GetChannelThumbnailResponse, &MessageEnvelope::get_channel_thumbnail_request>},
    RequestKind{Case::kLibrarySearchRequest, "library search", true, &plain<LibrarySearchResponse>},
    RequestKind{Case::kGetMovieDetailRequest, "movie detail", true, &plain<GetMovieDetailResponse>},
    RequestKind{Case::kGetShowDetailRequest, "show detail", true, &plain<GetShowDetailResponse>},
    RequestKind{Case::kGetEpisodeDetailRequest, "episode detail", true, &plain<GetEpisodeDetailResponse>},
    RequestKind{Case::kGetGenreMediaRequest, "genre media", true, &plain<GetGenreMediaResponse>},
    RequestKind{Case::kGetActorMediaRequest, "actor media", true, &plain<GetActorMediaResponse>},
    RequestKind{Case::kGetGenreListsRequest, "genre lists", true, &plain<GetGenreListsResponse>},
    RequestKind{Case::kGetAlbumDetailRequest, "album detail", true, &plain<GetAlbumDetailResponse>},
    RequestKind{Case::kGetArtistDetailRequest, "artist detail", true, &plain<GetArtistDetailResponse>},
    RequestKind{Case::kLyricsRequest, "lyrics", true, &plain<LyricsResponse>},
    RequestKind{Case::kBatchThumbnailRequest, "batch thumbnail", true,
                &withPath<BatchThumbnailResponse, &MessageEnvelope::batch_thumbnail_request>},
    RequestKind{Case::kPlaybackStatusReport, "playback status report", true, &unanswered},
    RequestKind{Case::kGetLibraryStatsRequest, "library stats", true, &plain<GetLibraryStatsResponse>},
    RequestKind{Case::kRecommendationSessionRequest, "recommendation session", true,
                &plain<RecommendationSessionResponse>},
    RequestKind{Case::kRecommendationPickRequest, "recommendation pick", true, &plain<RecommendationPickResponse>},
    RequestKind{Case::kRecommendationSkipRequest, "recommendation skip", true, &plain<RecommendationSkipResponse>},
    RequestKind{Case::kAddPlayHistoryRequest, "add play history", true, &plain<AddPlayHistoryResponse>},
    RequestKind{Case::kGetPlayHistoryRequest, "get play history", true, &plain<GetPlayHistoryResponse>},
    RequestKind{Case::kDeletePlayHistoryRequest, "delete play history", true, &plain<DeletePlayHistoryResponse>},
    RequestKind{Case::kUpdatePlaybackOffsetRequest, "update playback offset", true, &unanswered},
    RequestKind{Case::kGetPlayHistoryItemRequest, "get play history item", true, &plain<GetPlayHistoryItemResponse>},
};

}  // namespace

// The span views static storage, so callers may keep it for the life of the program.
std::span<const RequestKind> allRequestKinds() { return kKinds; }

const RequestKind* findRequestKind(MessageEnvelope::MessageCase messageCase) {
  // Iterates by reference because the address of the element is returned; a copy would leave the
  // caller with a dangling pointer. The result points into the static table and must not be
  // deleted.
  for (const RequestKind& kind : kKinds) {
    if (kind.messageCase == messageCase) return &kind;
  }
  // An envelope with no message set ends here too, since no row carries that case. Callers must
  // check for null before using the row.
  return nullptr;
}

}  // namespace marquelle
