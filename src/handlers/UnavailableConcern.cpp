#include "handlers/UnavailableConcern.h"

#include <array>

#include <fmt/format.h>

#include "handlers/RequestKinds.h"
#include "logging/LogText.h"

namespace marquelle {

namespace asio = boost::asio;

namespace {

using Case = MessageEnvelope::MessageCase;

constexpr std::string_view kRecommendationsUnavailable = "Recommendations are not available";

struct Unavailable {
  Case kind;
  std::string_view entryLine;
  std::string_view text;
};

constexpr std::array kUnavailable{
    Unavailable{Case::kRecommendationSessionRequest, "Handling recommendation session request",
                kRecommendationsUnavailable},
    Unavailable{Case::kRecommendationPickRequest, "Handling recommendation pick request", kRecommendationsUnavailable},
    Unavailable{Case::kRecommendationSkipRequest, "Handling recommendation skip request", kRecommendationsUnavailable},
};

}  // namespace

void UnavailableConcern::registerHandlers(RequestHandlerRegistry& registry) {
  for (const Unavailable& entry : kUnavailable) {
    registry.add(entry.kind, [this, entry](const MessageEnvelope& envelope,
                                           const RequestContext&) -> asio::awaitable<std::optional<MessageEnvelope>> {
      logger_.debug(std::string(entry.entryLine));
      co_return findRequestKind(entry.kind)->failureResponse(envelope, std::string(entry.text));
    });
  }

  // The retired kinds: answered with a fixed text; no session is touched.
  registry.add(Case::kResumePlaybackRequest,
               [this](const MessageEnvelope& envelope,
                      const RequestContext&) -> asio::awaitable<std::optional<MessageEnvelope>> {
                 const std::string& sessionID = envelope.resume_playback_request().session_id();
                 logger_.warning(fmt::format("Received deprecated ResumePlaybackRequest for session {}; client should "
                                             "use StartPlaybackRequest",
                                             logId(sessionID)));
                 co_return findRequestKind(Case::kResumePlaybackRequest)
                     ->failureResponse(envelope,
                                       "Resume is no longer supported. Use StartPlaybackRequest with offset_seconds "
                                       "instead.");
               });
  registry.add(Case::kSeekRequest,
               [this](const MessageEnvelope& envelope,
                      const RequestContext&) -> asio::awaitable<std::optional<MessageEnvelope>> {
                 const std::string& sessionID = envelope.seek_request().session_id();
                 logger_.warning(fmt::format("Received deprecated SeekRequest for session {}; client should use "
                                             "StopPlaybackRequest + StartPlaybackRequest",
                                             logId(sessionID)));
                 co_return findRequestKind(Case::kSeekRequest)
                     ->failureResponse(envelope,
                                       "Seek is no longer supported. Use StopPlaybackRequest followed by "
                                       "StartPlaybackRequest with offset_seconds.");
               });
}

}  // namespace marquelle
