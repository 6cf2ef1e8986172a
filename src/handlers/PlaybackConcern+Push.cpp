// The push loop of a pushed video session: forwards the session's five streams to the client's
// sink, then ends the stream and cleans up.
#include <atomic>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/AsyncStreamReader.h"
#include "async/BlockingWork.h"
#include "handlers/PlaybackSendStatistics.h"
#include "handlers/AbrControllers.h"
#include "handlers/PlaybackConcern.h"
#include "handlers/ServerMessageHandlers.h"
#include "logging/LogText.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/TranscodingSessionManager.h"
#include "protocol/MessageSerializer.h"

namespace marquelle {

namespace asio = boost::asio;

namespace {

std::string streamTail(const std::string& sessionID, const std::string& clientID) {
  return fmt::format("sessionID={} clientID={}", logId(sessionID), logId(clientID));
}

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "Unknown error";
  }
}

// Which of the session's produced-item counters a consumer's lag is measured against.
enum class Counter { video, audio };

}  // namespace

// One item: build the stream envelope, serialise it and hand it to the sink, waiting until
// the send completes (so a consumer never has more than one send outstanding). A failure is
// logged with `failureKey` and reported as false.
template <StreamMessage M>
asio::awaitable<bool> PlaybackConcern::sendStreamItem(const std::shared_ptr<ClientStreamSink>& sink,
                                                            const std::string& clientID, const std::string& sessionID,
                                                            M message, std::string_view event,
                                                            std::string_view failureKey) {
  std::exception_ptr failure;
  try {
    std::string bytes = MessageSerializer::serialize(ServerMessageHandlers::createStreamEnvelope(sessionID, std::move(message), event));
    auto send = sink->sendStreamData(std::move(bytes));
    co_await std::move(send);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return true;
  logger_.error(fmt::format("{}{} error={}", failureKey, streamTail(sessionID, clientID), describe(failure)));
  co_return false;
}

asio::awaitable<void> PlaybackConcern::sendStreamError(StreamError error,
                                                             std::shared_ptr<ClientStreamSink> sink,
                                                             std::string clientID, std::string sessionID) {
  const std::string text = error.error_message();
  auto send = sendStreamItem(sink, clientID, sessionID, std::move(error), "stream.error",
                             "stream_event=stream_error_send_failed ");
  if (co_await std::move(send)) {
    logger_.debug(
        fmt::format("stream_event=stream_error_sent {} error={}", streamTail(sessionID, clientID), text));
  }
}

namespace {

// Reads a session's produced-item counter on the blocking pool: it sits behind the session's lock,
// which a pipeline being torn down may hold for a while, and no I/O thread may wait on that.
asio::awaitable<std::uint64_t> readCounter(asio::any_io_executor pool,
                                           std::shared_ptr<GStreamerTranscodingSession> session, Counter counter) {
  auto read = runBlocking(pool, [session, counter]() -> std::uint64_t {
    return counter == Counter::video ? session->videoSequenceNumber() : session->audioSequenceNumber();
  });
  co_return co_await std::move(read);
}

}  // namespace

// Audio and video: forward with send statistics; the first failure ends the consumer.
template <typename M>
asio::awaitable<void> PlaybackConcern::forwardWithStatistics(
    std::shared_ptr<PlaybackConcern> self, std::shared_ptr<GStreamerTranscodingSession> session,
    std::shared_ptr<AsyncStreamReader<M>> reader, std::shared_ptr<ClientStreamSink> sink, std::string clientID,
    std::string sessionID) {
  constexpr bool isVideo = std::is_same_v<M, VideoFrameData>;
  const std::string_view event = isVideo ? "video.videoFrameData" : "video.audioSampleData";
  const std::string_view failureKey =
      isVideo ? "stream_event=video_frame_send_failed " : "stream_event=video_audio_sample_send_failed ";
  PlaybackSendStatistics statistics(
      isVideo ? "stream_event=video_frame_send_metrics " : "stream_event=video_audio_send_metrics ",
      isVideo ? "lagFrames" : "lagPackets");
  const std::string tail = streamTail(sessionID, clientID);
  for (;;) {
    auto next = reader->next();
    std::optional<M> item = co_await std::move(next);
    if (!item) break;
    const std::uint64_t sequenceNumber = item->sequence_number();
    const auto started = std::chrono::steady_clock::now();
    auto send = self->sendStreamItem(sink, clientID, sessionID, std::move(*item), event, failureKey);
    if (!co_await std::move(send)) break;
    const double latencyMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::optional<std::uint64_t> produced;
    if (statistics.nextSendSamplesLag()) {
      auto read = readCounter(self->blockingExecutor_, session, isVideo ? Counter::video : Counter::audio);
      produced = co_await std::move(read);
    }
    if (std::optional<std::string> line = statistics.record(latencyMs, sequenceNumber, produced, tail)) {
      self->logger_.info(*line);
    }
  }
  reader->finish();
}

asio::awaitable<void> PlaybackConcern::forwardInitializations(
    std::shared_ptr<PlaybackConcern> self, std::shared_ptr<AsyncStreamReader<StreamInitialization>> reader,
    std::shared_ptr<ClientStreamSink> sink, std::string clientID, std::string sessionID) {
  for (;;) {
    auto next = reader->next();
    std::optional<StreamInitialization> item = co_await std::move(next);
    if (!item) break;
    auto send = self->sendStreamItem(sink, clientID, sessionID, std::move(*item), "video.streamInitialization",
                                     "stream_event=video_stream_initialization_failed ");
    if (!co_await std::move(send)) break;
    self->logger_.info(
        fmt::format("stream_event=video_stream_initialization_sent {}", streamTail(sessionID, clientID)));
  }
  reader->finish();
}

asio::awaitable<void> PlaybackConcern::forwardSubtitles(
    std::shared_ptr<PlaybackConcern> self, std::shared_ptr<AsyncStreamReader<SubtitleData>> reader,
    std::shared_ptr<ClientStreamSink> sink, std::string clientID, std::string sessionID) {
  std::int64_t sent = 0;
  for (;;) {
    auto next = reader->next();
    std::optional<SubtitleData> item = co_await std::move(next);
    if (!item) break;
    auto send = self->sendStreamItem(sink, clientID, sessionID, std::move(*item), "video.subtitleData",
                                     "stream_event=subtitle_send_failed ");
    if (!co_await std::move(send)) break;
    ++sent;
  }
  reader->finish();
  self->logger_.info(fmt::format("Subtitle streaming ended: {} cues sent", sent));
}

asio::awaitable<void> PlaybackConcern::forwardErrors(std::shared_ptr<PlaybackConcern> self,
                                                           std::shared_ptr<AsyncStreamReader<StreamError>> reader,
                                                           std::shared_ptr<ClientStreamSink> sink,
                                                           std::string clientID, std::string sessionID) {
  // A failed error send does not end this consumer: the next error is still forwarded.
  for (;;) {
    auto next = reader->next();
    std::optional<StreamError> item = co_await std::move(next);
    if (!item) break;
    auto send = self->sendStreamError(std::move(*item), sink, clientID, sessionID);
    co_await std::move(send);
  }
  reader->finish();
}

asio::awaitable<void> PlaybackConcern::streamRawFramesToClient(std::shared_ptr<GStreamerTranscodingSession> session,
                                                                     TranscodingStreams streams,
                                                                     std::shared_ptr<ClientStreamSink> sink,
                                                                     std::string clientID, std::string sessionID) {
  auto self = shared_from_this();
  const std::string tail = streamTail(sessionID, clientID);
  logger_.info(fmt::format("stream_event=video_stream_started {}", tail));

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto errors = AsyncStreamReader<StreamError>::create(executor, streams.errors);
  auto audio = AsyncStreamReader<AudioSampleData>::create(executor, streams.audioSamples);
  auto initializations = AsyncStreamReader<StreamInitialization>::create(executor, streams.initialization);
  auto video = AsyncStreamReader<VideoFrameData>::create(executor, streams.videoFrames);
  auto subtitles = AsyncStreamReader<SubtitleData>::create(executor, streams.subtitles);

  // The loop sleeps on this strand until the video consumer reports its end.
  auto strand = asio::make_strand(executor);
  auto videoEnded = std::make_shared<asio::steady_timer>(strand, std::chrono::steady_clock::time_point::max());
  auto videoFinished = std::make_shared<std::atomic<bool>>(false);

  // Five independent tasks, none waiting for another.
  asio::co_spawn(executor, forwardErrors(self, errors, sink, clientID, sessionID), asio::detached);
  asio::co_spawn(executor, forwardWithStatistics<AudioSampleData>(self, session, audio, sink, clientID, sessionID),
                 asio::detached);
  asio::co_spawn(executor, forwardInitializations(self, initializations, sink, clientID, sessionID),
                 asio::detached);
  asio::co_spawn(executor, forwardWithStatistics<VideoFrameData>(self, session, video, sink, clientID, sessionID),
                 [videoEnded, videoFinished, strand](std::exception_ptr) {
                   videoFinished->store(true);
                   asio::post(strand, [videoEnded] { videoEnded->cancel(); });
                 });
  asio::co_spawn(executor, forwardSubtitles(self, subtitles, sink, clientID, sessionID), asio::detached);

  co_await asio::post(strand, asio::use_awaitable);
  while (!videoFinished->load()) {
    boost::system::error_code ignored;
    co_await videoEnded->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  // The other consumers stop when they next wait for an item; they are not awaited.
  audio->cancel();
  initializations->cancel();
  errors->cancel();
  subtitles->cancel();

  // End of stream: the session's override (a failure or the real-time rule) or a natural end.
  auto take = runBlocking(blockingExecutor_, [session] { return session->takeStreamEndOverride(); });
  std::optional<StreamEndOverride> endOverride = co_await std::move(take);
  StreamEndOfStream end;
  end.set_session_id(sessionID);
  end.set_final_pts_seconds(0);
  end.set_total_frames(0);
  if (endOverride) {
    end.set_end_reason(endOverride->reason);
    end.set_end_message(endOverride->message);
  } else {
    end.set_end_reason(STREAM_END_REASON_NATURAL);
  }
  const int reason = end.end_reason();
  auto sendEnd = sendStreamItem(sink, clientID, sessionID, std::move(end), "video.streamEndOfStream",
                                "stream_event=video_stream_eos_failed ");
  if (co_await std::move(sendEnd)) {
    logger_.info(fmt::format("stream_event=video_stream_eos_sent {} reason={}", tail, reason));
  }

  // Clean-up: the bitrate controller and the registry entry (nothing to do if a stop came first).
  abrControllers_->remove(sessionID);
  if (transcodingSessionManager_) transcodingSessionManager_->removeSession(sessionID);
  logger_.info(fmt::format("stream_event=video_stream_completed {}", tail));
}

// The Blu-ray push loop (+BlurayPush) sends its items through the same one-item send.
template asio::awaitable<bool> PlaybackConcern::sendStreamItem<StreamInitialization>(
    const std::shared_ptr<ClientStreamSink>&, const std::string&, const std::string&, StreamInitialization,
    std::string_view, std::string_view);
template asio::awaitable<bool> PlaybackConcern::sendStreamItem<VideoFrameData>(const std::shared_ptr<ClientStreamSink>&,
                                                                              const std::string&, const std::string&,
                                                                              VideoFrameData, std::string_view,
                                                                              std::string_view);
template asio::awaitable<bool> PlaybackConcern::sendStreamItem<AudioSampleData>(const std::shared_ptr<ClientStreamSink>&,
                                                                               const std::string&, const std::string&,
                                                                               AudioSampleData, std::string_view,
                                                                               std::string_view);
template asio::awaitable<bool> PlaybackConcern::sendStreamItem<SubtitleData>(const std::shared_ptr<ClientStreamSink>&,
                                                                            const std::string&, const std::string&,
                                                                            SubtitleData, std::string_view,
                                                                            std::string_view);
template asio::awaitable<bool> PlaybackConcern::sendStreamItem<StreamEndOfStream>(
    const std::shared_ptr<ClientStreamSink>&, const std::string&, const std::string&, StreamEndOfStream,
    std::string_view, std::string_view);

}  // namespace marquelle
