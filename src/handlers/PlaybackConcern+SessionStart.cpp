// What every kind of playback start shares: the session limits, the start on the media start pool
// and the answers to a refused or failed start.
#include <fmt/format.h>

#include "async/BlockingWork.h"
#include "handlers/PlaybackConcern.h"
#include "platform/Error.h"
#include "logging/LogText.h"
#include "media/GStreamerAudioSession.h"
#include "media/GStreamerBlurayTranscodingSession.h"
#include "media/GStreamerHLSSession.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/PlaybackSessionLimits.h"
#include "media/TranscodingSessionManager.h"

namespace marquelle {

namespace {

// Each kind has its own place in the registry; every place counts towards the same limits.
void registerIn(TranscodingSessionManager& registry, std::shared_ptr<GStreamerTranscodingSession> session,
                const std::string& clientID) {
  registry.registerSession(std::move(session), clientID);
}
void registerIn(TranscodingSessionManager& registry, std::shared_ptr<GStreamerAudioSession> session,
                const std::string& clientID) {
  registry.registerAudioSession(std::move(session), clientID);
}
void registerIn(TranscodingSessionManager& registry, std::shared_ptr<GStreamerBlurayTranscodingSession> session,
                const std::string& clientID) {
  registry.registerBDMVSession(std::move(session), clientID);
}
void registerIn(TranscodingSessionManager& registry, std::shared_ptr<GStreamerHLSSession> session,
                const std::string& clientID) {
  registry.registerHLSSession(std::move(session), clientID);
}

std::string rewritten(const std::function<std::string(std::string)>& rewrite, std::string text) {
  return rewrite ? rewrite(std::move(text)) : text;
}

}  // namespace

std::optional<MessageEnvelope> PlaybackConcern::refusedByLimits(const std::string& clientID,
                                                                const MessageEnvelope& envelope,
                                                                std::string_view refused) const {
  try {
    transcodingSessionManager_->checkCanStart(clientID);
  } catch (const PlaybackSessionLimitError& error) {
    logger_.warning(fmt::format("{}: clientID={}: {}", refused, logId(clientID), error.what()));
    return playbackErrorResponse(envelope, error.what());
  }
  return std::nullopt;
}

template <typename Session>
boost::asio::awaitable<PlaybackConcern::StartedSession<PlaybackConcern::StartResultOf<Session>>>
PlaybackConcern::registerAndStart(std::shared_ptr<Session> session, std::string sessionID, SessionStartTexts texts,
                                  MessageEnvelope envelope, RequestContext context) {
  const std::string& clientID = context.clientID;
  StartedSession<StartResultOf<Session>> started;
  try {
    registerIn(*transcodingSessionManager_, session, clientID);
  } catch (const PlaybackSessionLimitError& error) {
    // Another start took the last place while this one prepared.
    logger_.warning(fmt::format("{}: clientID={}: {}", texts.refused, logId(clientID), error.what()));
    started.errorResponse = playbackErrorResponse(envelope, error.what());
    co_return started;
  }
  logPlaybackTransition(AppLogger::Level::info, "start", "idle", "starting", "requested", sessionID, clientID,
                        texts.mediaType + texts.requested);

  // The start blocks (preroll, first playlist): on the media start pool.
  std::exception_ptr failure;
  try {
    auto start = runBlocking(mediaStartExecutor_, [session] { return session->start(); });
    started.result = co_await std::move(start);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const std::string description = describeFailure(failure);
    logPlaybackTransition(AppLogger::Level::error, "start", "starting", "failed", "error", sessionID, clientID,
                          texts.mediaType + " error=" + rewritten(texts.loggedFailure, description));
    transcodingSessionManager_->removeSession(sessionID);
    started.errorResponse =
        playbackErrorResponse(envelope, std::string(texts.failed) + rewritten(texts.answeredFailure, description));
    co_return started;
  }

  if (!texts.noStreamRoad.empty()) {
    started.sink = context.streamSink();
    if (!started.sink) {
      logger_.error(fmt::format("{}: clientID={}, sessionID={}", texts.noStreamRoad, logId(clientID), sessionID));
      transcodingSessionManager_->removeSession(sessionID);
      started.result.reset();
      started.errorResponse = playbackErrorResponse(envelope, "Client disconnected before streaming started");
    }
  }
  co_return started;
}

template boost::asio::awaitable<PlaybackConcern::StartedSession<TranscodingStreams>>
PlaybackConcern::registerAndStart(std::shared_ptr<GStreamerTranscodingSession>, std::string, SessionStartTexts,
                                  MessageEnvelope, RequestContext);
template boost::asio::awaitable<PlaybackConcern::StartedSession<AudioSessionStreams>>
PlaybackConcern::registerAndStart(std::shared_ptr<GStreamerAudioSession>, std::string, SessionStartTexts,
                                  MessageEnvelope, RequestContext);
template boost::asio::awaitable<PlaybackConcern::StartedSession<TranscodingStreams>>
PlaybackConcern::registerAndStart(std::shared_ptr<GStreamerBlurayTranscodingSession>, std::string, SessionStartTexts,
                                  MessageEnvelope, RequestContext);
template boost::asio::awaitable<PlaybackConcern::StartedSession<GStreamerHLSSession::StartResult>>
PlaybackConcern::registerAndStart(std::shared_ptr<GStreamerHLSSession>, std::string, SessionStartTexts,
                                  MessageEnvelope, RequestContext);

}  // namespace marquelle
