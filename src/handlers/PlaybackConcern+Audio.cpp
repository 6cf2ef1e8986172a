// Audio-only playback: an audio file played as paced PCM pushed to the client (the push loop is
// the shared one, +Push).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/BlockingWork.h"
#include "handlers/ClientPathText.h"
#include "handlers/PlaybackConcern.h"
#include "platform/Error.h"
#include "handlers/ServerMessageHandlers.h"
#include "logging/LogText.h"
#include "media/GStreamerAudioSession.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/TranscodingSessionManager.h"
#include "platform/Random.h"

namespace marquelle {

namespace asio = boost::asio;

asio::awaitable<MessageEnvelope> PlaybackConcern::handleStartAudioPlaybackRequest(StartPlaybackRequest request,
                                                                                 MessageEnvelope envelope,
                                                                                 RequestContext context,
                                                                                 std::string absolutePath) {
  const std::string& clientID = context.clientID;
  if (!transcodingSessionManager_) throw std::runtime_error("the media engine is not available");
  logger_.info(fmt::format("Starting audio-only playback for: {}", absolutePath));

  // 1-3. A new session, registered within the session limits, started (the preroll), and the
  // client's stream road.
  const std::string sessionID = makeUuidString();
  auto session = std::make_shared<GStreamerAudioSession>(sessionID, absolutePath, request.offset_seconds());
  auto starting = registerAndStart(session, sessionID,
                                   SessionStartTexts{
                                       .refused = "Playback start refused",
                                       .mediaType = "media_type=audio",
                                       .failed = "Audio playback failed: ",
                                       .noStreamRoad = "Client disconnected before audio streaming started",
                                       .answeredFailure =
                                           [&absolutePath, &request](std::string description) {
                                             return withVirtualPath(std::move(description), absolutePath,
                                                                    request.path());
                                           },
                                   },
                                   envelope, context);
  StartedSession<AudioSessionStreams> started = co_await std::move(starting);
  if (!started.result) co_return std::move(started.errorResponse);

  // 4. The push loop; not awaited.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, streamAudioToClient(*started.result, started.sink, clientID, sessionID), asio::detached);

  // 5. The duration: the session's, else the file's metadata.
  auto readDuration = runBlocking(blockingExecutor_, [session] { return session->queryDuration(); });
  double duration = co_await std::move(readDuration);
  if (!(duration > 0)) {
    std::exception_ptr failure;
    double fallback = 0;
    try {
      auto probe = runBlocking(mediaStartExecutor_, [extractor = metadataExtractor_, absolutePath] {
        if (!extractor) throw std::runtime_error("file metadata is not available");
        return extractor->extractMetadata(absolutePath).duration_seconds();
      });
      fallback = co_await std::move(probe);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      logger_.warning(fmt::format("Audio session duration unavailable and metadata fallback failed for path={}: {}",
                                  absolutePath, describeFailure(failure)));
    } else if (fallback > 0) {
      logger_.warning(fmt::format("Audio session duration unavailable; using metadata fallback duration={:.3f}s for path={}",
                                  fallback, absolutePath));
      duration = fallback;
    } else {
      logger_.warning(fmt::format("Audio session and metadata duration unavailable for path={}", absolutePath));
    }
  }

  logPlaybackTransition(AppLogger::Level::info, "start", "starting", "playing", "success", sessionID, clientID,
                        fmt::format("media_type=audio duration_seconds={:.3f}", duration));
  StartPlaybackResponse response;
  response.set_session_id(sessionID);
  response.set_duration_seconds(duration);
  response.set_video_width(0);
  response.set_video_height(0);
  co_return ServerMessageHandlers::createResponseEnvelope(envelope, std::move(response));
}

}  // namespace marquelle
