// Audio-only playback: an audio file played as paced PCM pushed to the client, and its push loop.
#include <atomic>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/AsyncStreamReader.h"
#include "async/BlockingWork.h"
#include "handlers/PlaybackConcern.h"
#include "handlers/ServerMessageHandlers.h"
#include "logging/LogText.h"
#include "media/GStreamerAudioSession.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/TranscodingSessionManager.h"
#include "platform/Random.h"

namespace marquelle {

namespace asio = boost::asio;

namespace {

std::string streamTail(const std::string& sessionID, const std::string& clientID) {
  return fmt::format("sessionID={} clientID={}", logId(sessionID), logId(clientID));
}

}  // namespace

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
                                   },
                                   envelope, context);
  StartedSession<AudioSessionStreams> started = co_await std::move(starting);
  if (!started.result) co_return std::move(started.errorResponse);
  const AudioSessionStreams& streams = *started.result;
  const std::shared_ptr<ClientStreamSink>& sink = started.sink;

  // 4. The push loop; not awaited.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, streamAudioToClient(streams, sink, clientID, sessionID), asio::detached);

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

template <StreamMessage M>
asio::awaitable<void> PlaybackConcern::forwardAudioItems(std::shared_ptr<PlaybackConcern> self,
                                                         std::shared_ptr<AsyncStreamReader<M>> reader,
                                                         std::shared_ptr<ClientStreamSink> sink, std::string clientID,
                                                         std::string sessionID, std::string_view event,
                                                         std::string_view failureKey, std::string_view sentKey) {
  for (;;) {
    auto next = reader->next();
    std::optional<M> item = co_await std::move(next);
    if (!item) break;
    auto send = self->sendStreamItem(sink, clientID, sessionID, std::move(*item), event, failureKey);
    if (!co_await std::move(send)) break;
    if (!sentKey.empty()) self->logger_.info(fmt::format("{}{}", sentKey, streamTail(sessionID, clientID)));
  }
  reader->finish();
}

asio::awaitable<void> PlaybackConcern::streamAudioToClient(AudioSessionStreams streams,
                                                           std::shared_ptr<ClientStreamSink> sink, std::string clientID,
                                                           std::string sessionID) {
  auto self = shared_from_this();
  const std::string tail = streamTail(sessionID, clientID);
  logger_.info(fmt::format("stream_event=audio_stream_started {}", tail));

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto initializations = AsyncStreamReader<StreamInitialization>::create(executor, streams.initialization);
  auto samples = AsyncStreamReader<AudioSampleData>::create(executor, streams.samples);

  // The audio consumer's end ends the forwarding.
  auto strand = asio::make_strand(executor);
  auto samplesEnded = std::make_shared<asio::steady_timer>(strand, std::chrono::steady_clock::time_point::max());
  auto samplesFinished = std::make_shared<std::atomic<bool>>(false);

  asio::co_spawn(executor,
                 forwardAudioItems(self, initializations, sink, clientID, sessionID, "audio.streamInitialization",
                                   "stream_event=audio_stream_initialization_failed ",
                                   "stream_event=audio_stream_initialization_sent "),
                 asio::detached);
  asio::co_spawn(executor,
                 forwardAudioItems(self, samples, sink, clientID, sessionID, "audio.audioSampleData",
                                   "stream_event=audio_sample_send_failed ", ""),
                 [samplesEnded, samplesFinished, strand](std::exception_ptr) {
                   samplesFinished->store(true);
                   asio::post(strand, [samplesEnded] { samplesEnded->cancel(); });
                 });

  co_await asio::post(strand, asio::use_awaitable);
  while (!samplesFinished->load()) {
    boost::system::error_code ignored;
    co_await samplesEnded->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  initializations->cancel();

  // The end of stream: always a natural end on this path (a stop ends the samples too).
  StreamEndOfStream end;
  end.set_session_id(sessionID);
  end.set_final_pts_seconds(0);
  end.set_total_frames(0);
  end.set_end_reason(STREAM_END_REASON_NATURAL);
  auto sendEnd = sendStreamItem(sink, clientID, sessionID, std::move(end), "audio.streamEndOfStream",
                                "stream_event=audio_stream_eos_failed ");
  if (co_await std::move(sendEnd)) {
    logger_.info(fmt::format("stream_event=audio_stream_eos_sent {} reason={}", tail,
                             static_cast<int>(STREAM_END_REASON_NATURAL)));
  }

  if (transcodingSessionManager_) transcodingSessionManager_->removeSession(sessionID);
  logger_.info(fmt::format("stream_event=audio_stream_completed {}", tail));
}

}  // namespace marquelle
