// The one push loop of every pushed session (video, Blu-ray, audio only): forwards the streams the
// session has to the client's sink, then ends the stream and cleans up. The kinds differ only in the
// labels and log keys of their lines, which one table gives.
#include <atomic>
#include <chrono>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/AsyncStreamReader.h"
#include "async/BlockingWork.h"
#include "handlers/PlaybackSendStatistics.h"
#include "handlers/AbrControllers.h"
#include "handlers/PlaybackConcern.h"
#include "platform/Error.h"
#include "handlers/ServerMessageHandlers.h"
#include "logging/LogText.h"
#include "media/TranscodingSessionManager.h"
#include "protocol/MessageSerializer.h"

namespace marquelle {

namespace asio = boost::asio;

namespace {

std::string streamTail(const std::string& sessionID, const std::string& clientID) {
  return fmt::format("sessionID={} clientID={}", logId(sessionID), logId(clientID));
}

// Which of the session's produced-item counters a consumer's lag is measured against.
enum class Counter { video, audio };

}  // namespace

// A channel that nothing is ever sent on: closing it completes every receive, waiting or later, so
// it is a gate that opens once for any number of waiters. Safe from any thread.
class PlaybackConcern::InitializationGate {
 public:
  explicit InitializationGate(const asio::any_io_executor& executor) : channel_(executor, 0) {}
  void open() { channel_.close(); }
  asio::awaitable<void> wait() { co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable)); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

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
  logger_.error(fmt::format("{}{} error={}", failureKey, streamTail(sessionID, clientID), describeFailure(failure)));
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
asio::awaitable<std::uint64_t> readCounter(asio::any_io_executor pool, std::shared_ptr<PlaybackSession> session,
                                           Counter counter) {
  auto read = runBlocking(pool, [session, counter]() -> std::uint64_t {
    return counter == Counter::video ? session->producedVideoFrames() : session->producedAudioMessages();
  });
  co_return co_await std::move(read);
}

}  // namespace

// What one consumer sends and logs: its messages' event label, the keys of its failure line, of
// the line after each item sent (empty: none) and of its send statistics (frames and samples).
struct PlaybackConcern::ConsumerLabels {
  std::string_view event;
  std::string_view failed;
  std::string_view sent;
  std::string_view metrics;
};

// The labels of one kind's push loop.
struct PlaybackConcern::PushLabels {
  std::string_view started;
  ConsumerLabels initialization, audio, video, subtitle, end;
  std::string_view completed;
  bool endSentNamesReason = false;  // the end-of-stream line gives " reason=" and its number
  bool keepsSendStatistics = false;  // frames and samples keep send statistics against the session's counters
  bool logsSubtitleCount = false;
};

const PlaybackConcern::PushLabels& PlaybackConcern::pushLabelsFor(PlaybackKind kind) {
  static constexpr PushLabels kVideo{
      .started = "stream_event=video_stream_started ",
      .initialization = {.event = "video.streamInitialization",
                         .failed = "stream_event=video_stream_initialization_failed ",
                         .sent = "stream_event=video_stream_initialization_sent "},
      .audio = {.event = "video.audioSampleData",
                .failed = "stream_event=video_audio_sample_send_failed ",
                .metrics = "stream_event=video_audio_send_metrics "},
      .video = {.event = "video.videoFrameData",
                .failed = "stream_event=video_frame_send_failed ",
                .metrics = "stream_event=video_frame_send_metrics "},
      .subtitle = {.event = "video.subtitleData", .failed = "stream_event=subtitle_send_failed "},
      .end = {.event = "video.streamEndOfStream",
              .failed = "stream_event=video_stream_eos_failed ",
              .sent = "stream_event=video_stream_eos_sent "},
      .completed = "stream_event=video_stream_completed ",
      .endSentNamesReason = true,
      .keepsSendStatistics = true,
      .logsSubtitleCount = true,
  };
  static constexpr PushLabels kBDMV{
      .started = "stream_event=bdmv_stream_started ",
      .initialization = {.event = "bdmv.streamInitialization",
                         .failed = "stream_event=bdmv_initialization_failed ",
                         .sent = "stream_event=bdmv_initialization_sent "},
      .audio = {.event = "bdmv.audioSampleData", .failed = "stream_event=bdmv_audio_send_failed "},
      .video = {.event = "bdmv.videoFrameData", .failed = "stream_event=bdmv_video_send_failed "},
      .subtitle = {.event = "bdmv.subtitleData", .failed = "stream_event=bdmv_subtitle_send_failed "},
      .end = {.event = "bdmv.streamEndOfStream",
              .failed = "stream_event=bdmv_stream_eos_failed ",
              .sent = "stream_event=bdmv_stream_eos_sent "},
      .completed = "stream_event=bdmv_stream_completed ",
  };
  static constexpr PushLabels kAudio{
      .started = "stream_event=audio_stream_started ",
      .initialization = {.event = "audio.streamInitialization",
                         .failed = "stream_event=audio_stream_initialization_failed ",
                         .sent = "stream_event=audio_stream_initialization_sent "},
      .audio = {.event = "audio.audioSampleData", .failed = "stream_event=audio_sample_send_failed "},
      .end = {.event = "audio.streamEndOfStream",
              .failed = "stream_event=audio_stream_eos_failed ",
              .sent = "stream_event=audio_stream_eos_sent "},
      .completed = "stream_event=audio_stream_completed ",
      .endSentNamesReason = true,
  };
  switch (kind) {
    case PlaybackKind::bdmv: return kBDMV;
    case PlaybackKind::audio: return kAudio;
    case PlaybackKind::video:
    case PlaybackKind::hls: break;
  }
  return kVideo;
}

// One consumer: sends each item as it comes, one send at a time, until its stream ends or it is
// cancelled; the first failed send ends it. With `measured`, frames and samples also keep send
// statistics. Returns how many items went out.
template <StreamMessage M>
asio::awaitable<std::int64_t> PlaybackConcern::forwardItems(std::shared_ptr<PlaybackConcern> self,
                                                            std::shared_ptr<AsyncStreamReader<M>> reader,
                                                            std::shared_ptr<ClientStreamSink> sink,
                                                            std::string clientID, std::string sessionID,
                                                            ConsumerLabels labels,
                                                            std::shared_ptr<PlaybackSession> measured,
                                                            std::shared_ptr<InitializationGate> after) {
  constexpr bool isVideo = std::is_same_v<M, VideoFrameData>;
  constexpr bool measurable = isVideo || std::is_same_v<M, AudioSampleData>;
  std::optional<PlaybackSendStatistics> statistics;
  if (measurable && measured) statistics.emplace(labels.metrics, isVideo ? "lagFrames" : "lagPackets");
  const std::string tail = streamTail(sessionID, clientID);
  std::int64_t sent = 0;
  for (;;) {
    auto next = reader->next();
    std::optional<M> item = co_await std::move(next);
    if (!item) break;
    if (after) {
      auto opening = after->wait();
      co_await std::move(opening);
      after.reset();
      if (reader->isCancelled()) break;
    }
    std::uint64_t sequenceNumber = 0;
    if constexpr (measurable) sequenceNumber = item->sequence_number();
    const auto started = statistics ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    auto send = self->sendStreamItem(sink, clientID, sessionID, std::move(*item), labels.event, labels.failed);
    if (!co_await std::move(send)) break;
    ++sent;
    if (!labels.sent.empty()) self->logger_.info(fmt::format("{}{}", labels.sent, tail));
    if (!statistics) continue;
    const double latencyMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::optional<std::uint64_t> produced;
    if (statistics->nextSendSamplesLag()) {
      auto read = readCounter(self->blockingExecutor_, measured, isVideo ? Counter::video : Counter::audio);
      produced = co_await std::move(read);
    }
    if (std::optional<std::string> line = statistics->record(latencyMs, sequenceNumber, produced, tail)) {
      self->logger_.info(*line);
    }
  }
  reader->finish();
  co_return sent;
}

asio::awaitable<void> PlaybackConcern::forwardInitializations(
    std::shared_ptr<PlaybackConcern> self, std::shared_ptr<AsyncStreamReader<StreamInitialization>> reader,
    std::shared_ptr<ClientStreamSink> sink, std::string clientID, std::string sessionID, ConsumerLabels labels,
    std::shared_ptr<InitializationGate> gate) {
  const std::string tail = streamTail(sessionID, clientID);
  auto next = reader->next();
  if (std::optional<StreamInitialization> first = co_await std::move(next)) {
    auto send = self->sendStreamItem(sink, clientID, sessionID, std::move(*first), labels.event, labels.failed);
    if (co_await std::move(send) && !labels.sent.empty()) self->logger_.info(fmt::format("{}{}", labels.sent, tail));
  }
  gate->open();
  auto rest = forwardItems(self, reader, sink, clientID, sessionID, labels, nullptr, nullptr);
  co_await std::move(rest);
}

asio::awaitable<void> PlaybackConcern::forwardSubtitles(std::shared_ptr<PlaybackConcern> self,
                                                        std::shared_ptr<AsyncStreamReader<SubtitleData>> reader,
                                                        std::shared_ptr<ClientStreamSink> sink, std::string clientID,
                                                        std::string sessionID, ConsumerLabels labels, bool logsCount,
                                                        std::shared_ptr<InitializationGate> after) {
  auto forward = forwardItems(self, reader, sink, clientID, sessionID, labels, nullptr, std::move(after));
  const std::int64_t sent = co_await std::move(forward);
  if (logsCount) self->logger_.info(fmt::format("Subtitle streaming ended: {} cues sent", sent));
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

asio::awaitable<void> PlaybackConcern::pushSessionStreams(std::shared_ptr<PlaybackSession> session,
                                                          TranscodingStreams streams,
                                                          std::shared_ptr<ClientStreamSink> sink, std::string clientID,
                                                          std::string sessionID) {
  auto self = shared_from_this();
  const PushLabels& labels = pushLabelsFor(session->kind());
  const std::string tail = streamTail(sessionID, clientID);
  logger_.info(fmt::format("{}{}", labels.started, tail));
  const std::shared_ptr<PlaybackSession> measured = labels.keepsSendStatistics ? session : nullptr;

  // A reader for each stream the session has.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto readerOf = [&executor]<typename M>(const std::shared_ptr<BoundedStream<M>>& stream) {
    return stream ? AsyncStreamReader<M>::create(executor, stream) : nullptr;
  };
  auto errors = readerOf(streams.errors);
  auto audio = readerOf(streams.audioSamples);
  auto initializations = readerOf(streams.initialization);
  auto video = readerOf(streams.videoFrames);
  auto subtitles = readerOf(streams.subtitles);

  // The loop sleeps on this strand until the consumer whose end ends it (the video's, else the
  // audio's) reports that end.
  auto strand = asio::make_strand(executor);
  auto lastEnded = std::make_shared<asio::steady_timer>(strand, std::chrono::steady_clock::time_point::max());
  auto lastFinished = std::make_shared<std::atomic<bool>>(false);
  const auto reportEnd = [lastEnded, lastFinished, strand](std::exception_ptr, std::int64_t) {
    lastFinished->store(true);
    asio::post(strand, [lastEnded] { lastEnded->cancel(); });
  };
  const auto ignoreEnd = [](std::exception_ptr, std::int64_t) {};

  // Independent tasks, started in this order: errors, audio, initializations, video, subtitles.
  // Frames, samples and cues wait for the first initialization to go out: a client can decode no
  // frame and play no sample before it knows the formats. The session produces the initialization
  // before its first frame (its first sample, without video), so this holds nothing back; the gate
  // also opens when the initialization stream ends without one, and when the loop ends.
  const std::shared_ptr<InitializationGate> initialized =
      initializations ? std::make_shared<InitializationGate>(executor) : nullptr;
  if (errors) asio::co_spawn(executor, forwardErrors(self, errors, sink, clientID, sessionID), asio::detached);
  if (audio) {
    auto forwardAudio = forwardItems(self, audio, sink, clientID, sessionID, labels.audio, measured, initialized);
    if (video) {
      asio::co_spawn(executor, std::move(forwardAudio), ignoreEnd);
    } else {
      asio::co_spawn(executor, std::move(forwardAudio), reportEnd);
    }
  }
  if (initializations) {
    asio::co_spawn(executor,
                   forwardInitializations(self, initializations, sink, clientID, sessionID, labels.initialization,
                                          initialized),
                   asio::detached);
  }
  if (video) {
    asio::co_spawn(executor,
                   forwardItems(self, video, sink, clientID, sessionID, labels.video, measured, initialized), reportEnd);
  }
  if (subtitles) {
    asio::co_spawn(executor,
                   forwardSubtitles(self, subtitles, sink, clientID, sessionID, labels.subtitle,
                                    labels.logsSubtitleCount, initialized),
                   asio::detached);
  }
  if (!video && !audio) reportEnd(nullptr, 0);

  co_await asio::post(strand, asio::use_awaitable);
  while (!lastFinished->load()) {
    boost::system::error_code ignored;
    co_await lastEnded->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  // The other consumers stop when they next wait for an item; they are not awaited. One still held
  // at the gate finds its reader cancelled and sends nothing.
  if (video && audio) audio->cancel();
  if (subtitles) subtitles->cancel();
  if (initialized) initialized->open();
  if (initializations) initializations->cancel();
  if (errors) errors->cancel();

  // End of stream: the session's override (a failure or the real-time rule) or a natural end.
  auto take = runBlocking(blockingExecutor_, [session] { return session->takeStreamEndOverride(); });
  const std::optional<StreamEndOverride> endOverride = co_await std::move(take);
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
  auto sendEnd = sendStreamItem(sink, clientID, sessionID, std::move(end), labels.end.event, labels.end.failed);
  if (co_await std::move(sendEnd)) {
    logger_.info(labels.endSentNamesReason ? fmt::format("{}{} reason={}", labels.end.sent, tail, reason)
                                           : fmt::format("{}{}", labels.end.sent, tail));
  }

  // Clean-up: the bitrate controller and the registry entry (nothing to do if a stop came first).
  abrControllers_->remove(sessionID);
  if (transcodingSessionManager_) transcodingSessionManager_->removeSession(sessionID);
  logger_.info(fmt::format("{}{}", labels.completed, tail));
}

}  // namespace marquelle
