// The one start path every kind of playback goes through once its preparation has made its session:
// the session limits, the start on the media start pool, the client's stream road, the bitrate
// controller, the push loop and the answers to a refused or failed start.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/BlockingWork.h"
#include "handlers/AbrControllers.h"
#include "handlers/PlaybackConcern.h"
#include "handlers/ServerMessageHandlers.h"
#include "logging/LogText.h"
#include "media/PlaybackSessionLimits.h"
#include "media/TranscodingSessionManager.h"
#include "platform/Error.h"

namespace marquelle {

namespace asio = boost::asio;

namespace {

std::string rewritten(const std::function<std::string(std::string)>& rewrite, std::string text) {
  return rewrite ? rewrite(std::move(text)) : text;
}

bool pushesStreams(const TranscodingStreams& streams) {
  return streams.initialization || streams.videoFrames || streams.audioSamples || streams.subtitles || streams.errors;
}

// Whether the client a start answers has gone. A context without a transport reaches no client at
// all (handlers tried on their own) and is answered as it stands.
bool clientLeft(const RequestContext& context) { return context.transport && !context.isConnected(); }

}  // namespace

std::string_view PlaybackConcern::refusedText(PlaybackKind kind) {
  return kind == PlaybackKind::bdmv ? "BDMV playback start refused" : "Playback start refused";
}

void PlaybackConcern::logAbandoned(std::string_view when, const std::string& sessionID,
                                   const std::string& clientID) const {
  logger_.info(fmt::format("Playback start abandoned: the client left {} (sessionID={}, clientID={})", when,
                           logId(sessionID), logId(clientID)));
}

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

asio::awaitable<std::optional<MessageEnvelope>> PlaybackConcern::startSession(PreparedStart start, MessageEnvelope envelope,
                                                               RequestContext context) {
  const std::shared_ptr<PlaybackSession> session = start.session;
  const std::string sessionID = session->sessionID();
  const std::string& clientID = context.clientID;
  const auto linesWith = [&](std::optional<bool> audioOnly) {
    return fmt::format("media_type={}{}{}", mediaTypeName(session->kind()), start.detail,
                       audioOnly ? fmt::format(" audio_only={}", *audioOnly ? "true" : "false") : "");
  };
  const std::string mediaType = linesWith(start.audioOnly);

  // 1. Registered within the limits (another start may have taken the last place meanwhile), for
  // a client still there. The disconnect clean-up removes only what is registered when it runs:
  // a client that left before the registration is looked at again right after it, so a session
  // registered after the clean-up is never left behind.
  if (clientLeft(context)) {
    logAbandoned("before its session was registered", sessionID, clientID);
    co_return std::nullopt;
  }
  try {
    transcodingSessionManager_->registerSession(session, clientID);
  } catch (const PlaybackSessionLimitError& error) {
    logger_.warning(fmt::format("{}: clientID={}: {}", refusedText(session->kind()), logId(clientID), error.what()));
    co_return playbackErrorResponse(envelope, error.what());
  }
  if (clientLeft(context)) {
    transcodingSessionManager_->removeSession(sessionID);
    logAbandoned("as its session was registered", sessionID, clientID);
    co_return std::nullopt;
  }
  logPlaybackTransition(AppLogger::Level::info, "start", "idle", "starting", "requested", sessionID, clientID,
                        mediaType);

  // 2. The start blocks (probe, preroll, first playlist): on the media start pool.
  PlaybackStarted started;
  std::exception_ptr failure;
  try {
    auto starting = runBlocking(mediaStartExecutor_, [session] { return session->startPlayback(); });
    started = co_await std::move(starting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const std::string description = describeFailure(failure);
    // The failure line names only the media type, whatever the kind adds to its other lines.
    logPlaybackTransition(AppLogger::Level::error, "start", "starting", "failed", "error", sessionID, clientID,
                          fmt::format("media_type={} error={}", mediaTypeName(session->kind()),
                                      rewritten(start.loggedFailure, description)));
    transcodingSessionManager_->removeSession(sessionID);
    co_return playbackErrorResponse(envelope,
                                    std::string(start.failed) + rewritten(start.answeredFailure, description));
  }

  // A client that left while the session started gets nothing more: the session goes at once,
  // whether the disconnect clean-up has already run or not.
  if (clientLeft(context)) {
    transcodingSessionManager_->removeSession(sessionID);
    logAbandoned("while its session started", sessionID, clientID);
    co_return std::nullopt;
  }

  // 3. A pushed session needs the client's stream road (a client reached only by HTTP polling has none).
  const bool pushes = pushesStreams(started.streams);
  std::shared_ptr<ClientStreamSink> sink;
  if (pushes) {
    sink = context.streamSink();
    if (!sink) {
      logger_.error(fmt::format("{}: clientID={}, sessionID={}", start.noStreamRoad, logId(clientID), logId(sessionID)));
      transcodingSessionManager_->removeSession(sessionID);
      // A client still connected has a transport that only answers requests (HTTP polling): its
      // refusal says what would work instead.
      co_return playbackErrorResponse(envelope, context.isConnected()
                                                    ? std::string(kStreamNeedsWebSocket)
                                                    : std::string("Client disconnected before streaming started"));
    }
  }

  // 4. Adaptive bitrate, registered before the push task starts: a stream that ends at once then
  // finds (and removes) its controller instead of leaving it behind.
  if (start.bitrate) {
    if (start.bitrate->targetBitrate != 0) {
      logger_.debug(fmt::format("[ABR] Fixed bitrate mode: session={}, {}kbps", logId(sessionID),
                                start.bitrate->targetBitrate / 1000));
    } else {
      const std::int64_t maxBitrate =
          abrControllers_->add(sessionID, start.bitrate->outputWidth, start.bitrate->outputHeight);
      logger_.info(fmt::format("[ABR] Created controller: session={}, {}x{}, max={}kbps", logId(sessionID),
                               start.bitrate->outputWidth, start.bitrate->outputHeight, maxBitrate / 1000));
    }
  }

  // 5. The answer: the kind's, with the session's length of the file when the kind had none, and no
  // picture size when the session found no picture to play.
  StartPlaybackResponse response = std::move(start.answer);
  response.set_session_id(sessionID);
  if (started.audioOnly) {
    response.set_video_width(0);
    response.set_video_height(0);
  } else if (started.pictureWidth > 0 && started.pictureHeight > 0) {
    response.set_video_width(static_cast<std::int32_t>(started.pictureWidth));
    response.set_video_height(static_cast<std::int32_t>(started.pictureHeight));
  }
  if (!(response.duration_seconds() > 0)) {
    response.set_duration_seconds(started.durationSeconds > 0 ? started.durationSeconds : 0);
  }
  const std::optional<bool> playsAudioOnly =
      start.audioOnly ? std::optional<bool>(*start.audioOnly || started.audioOnly) : std::nullopt;
  logPlaybackTransition(AppLogger::Level::info, "start", "starting", "playing", "success", sessionID, clientID,
                        fmt::format("{} duration_seconds={:.{}f}", linesWith(playsAudioOnly),
                                    response.duration_seconds(), start.durationDecimals));
  MessageEnvelope answer = ServerMessageHandlers::createResponseEnvelope(envelope, std::move(response));

  // 6. The answer leaves before the stream: stream messages carry the session's identifier, which
  // the client learns from it. A client that can no longer be told gets no stream either, and no
  // session of any kind outlives an answer that did not leave: nobody else knows its identifier.
  std::exception_ptr sendFailure;
  try {
    auto send = context.send(std::move(answer));
    co_await std::move(send);
  } catch (...) {
    sendFailure = std::current_exception();
  }
  if (sendFailure) {
    logger_.error(fmt::format("Failed to deliver playback response: {} (requestID={}, clientID={})",
                              describeFailure(sendFailure), logId(envelope.request_id()), logId(clientID)));
    abrControllers_->remove(sessionID);
    transcodingSessionManager_->removeSession(sessionID);
    co_return std::nullopt;
  }

  if (!pushes) co_return std::nullopt;

  // 7. The push task; not awaited.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, pushSessionStreams(session, started.streams, sink, clientID, sessionID), asio::detached);
  co_return std::nullopt;
}

}  // namespace marquelle
