// The push loop of a Blu-ray playback session: forwards the wrapped transcoder's five streams to
// the client's sink without send statistics, then ends the stream and removes the session.
#include <atomic>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/AsyncStreamReader.h"
#include "async/BlockingWork.h"
#include "handlers/PlaybackConcern.h"
#include "logging/LogText.h"
#include "media/GStreamerBlurayTranscodingSession.h"
#include "media/TranscodingSessionManager.h"

namespace marquelle {

namespace asio = boost::asio;

namespace {

// Runs one coroutine per stream, each sending one item at a time, while the main coroutine sleeps
// until the video consumer ends. That end, whether the stream ran out, a send failed or the
// coroutine threw, leads to the closing steps: the other four readers are cancelled, an
// end-of-stream message is sent with its reason, and the registry entry is removed. All consumers
// share the sink, and each reader is shared between its consumer and the main coroutine so that
// the latter can cancel it.
std::string streamTail(const std::string& sessionID, const std::string& clientID) {
  return fmt::format("sessionID={} clientID={}", logId(sessionID), logId(clientID));
}

}  // namespace

// Ids and shared pointers are taken by value because the spawned coroutine can outlive its
// caller's locals. The string views are not copied, so they must point at text that lives as long,
// as the literals passed below do.
template <StreamMessage M>
asio::awaitable<void> PlaybackConcern::forwardBDMVItems(std::shared_ptr<PlaybackConcern> self,
                                                        std::shared_ptr<AsyncStreamReader<M>> reader,
                                                        std::shared_ptr<ClientStreamSink> sink, std::string clientID,
                                                        std::string sessionID, std::string_view event,
                                                        std::string_view failureKey, std::string_view sentKey) {
  for (;;) {
    auto next = reader->next();
    std::optional<M> item = co_await std::move(next);
    if (!item) break;
    auto send = self->sendStreamItem(sink, clientID, sessionID, std::move(*item), event, failureKey);
    // sendStreamItem has already logged the failure, so the first failed send just ends this
    // consumer and leaves the others running.
    if (!co_await std::move(send)) break;
    // An empty key means no line per item. Keys end with a space because the tail is appended
    // directly, giving "stream_event=bdmv_initialization_sent sessionID=...".
    if (!sentKey.empty()) self->logger_.info(fmt::format("{}{}", sentKey, streamTail(sessionID, clientID)));
  }
  reader->finish();
}

asio::awaitable<void> PlaybackConcern::streamBDMVFramesToClient(
    std::shared_ptr<GStreamerBlurayTranscodingSession> session, TranscodingStreams streams,
    std::shared_ptr<ClientStreamSink> sink, std::string clientID, std::string sessionID) {
  // Each consumer holds this pointer, which keeps the object alive while any of them runs. The
  // object must already be owned by a shared_ptr, or this call throws.
  auto self = shared_from_this();
  const std::string tail = streamTail(sessionID, clientID);
  logger_.info(fmt::format("stream_event=bdmv_stream_started {}", tail));

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto errors = AsyncStreamReader<StreamError>::create(executor, streams.errors);
  auto audio = AsyncStreamReader<AudioSampleData>::create(executor, streams.audioSamples);
  auto initializations = AsyncStreamReader<StreamInitialization>::create(executor, streams.initialization);
  auto video = AsyncStreamReader<VideoFrameData>::create(executor, streams.videoFrames);
  auto subtitles = AsyncStreamReader<SubtitleData>::create(executor, streams.subtitles);

  auto strand = asio::make_strand(executor);
  // The expiry is the clock's maximum, so in practice only a cancel wakes the waiter.
  auto videoEnded = std::make_shared<asio::steady_timer>(strand, std::chrono::steady_clock::time_point::max());
  // Records the end itself, since a cancel leaves no trace on a timer nobody is waiting on. The
  // wait loop tests it before each wait.
  auto videoFinished = std::make_shared<std::atomic<bool>>(false);

  // Errors have their own forwarder, which carries on after a failed send where forwardBDMVItems
  // would stop.
  asio::co_spawn(executor, forwardErrors(self, errors, sink, clientID, sessionID), asio::detached);
  asio::co_spawn(executor,
                 forwardBDMVItems(self, audio, sink, clientID, sessionID, "bdmv.audioSampleData",
                                  "stream_event=bdmv_audio_send_failed ", ""),
                 asio::detached);
  asio::co_spawn(executor,
                 forwardBDMVItems(self, initializations, sink, clientID, sessionID, "bdmv.streamInitialization",
                                  "stream_event=bdmv_initialization_failed ", "stream_event=bdmv_initialization_sent "),
                 asio::detached);
  asio::co_spawn(executor,
                 forwardBDMVItems(self, video, sink, clientID, sessionID, "bdmv.videoFrameData",
                                  "stream_event=bdmv_video_send_failed ", ""),
                 [videoEnded, videoFinished, strand](std::exception_ptr) {
                   // Runs for a thrown exception as well as a normal return. The flag is set
                   // before the cancel is posted, so a waiter woken by it finds the flag true.
                   videoFinished->store(true);
                   asio::post(strand, [videoEnded] { videoEnded->cancel(); });
                 });
  asio::co_spawn(executor,
                 forwardBDMVItems(self, subtitles, sink, clientID, sessionID, "bdmv.subtitleData",
                                  "stream_event=bdmv_subtitle_send_failed ", ""),
                 asio::detached);

  co_await asio::post(strand, asio::use_awaitable);
  while (!videoFinished->load()) {
    boost::system::error_code ignored;
    // A cancelled wait completes with an error, which would be thrown here if it were not
    // redirected.
    co_await videoEnded->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  audio->cancel();
  initializations->cancel();
  errors->cancel();
  subtitles->cancel();

  // End of stream: the wrapped transcoder's override (a failure) or a natural end.
  std::shared_ptr<GStreamerTranscodingSession> wrapped = session->wrappedSession();
  // Taken on the blocking executor, so this coroutine suspends instead of holding its thread. The
  // captured pointer keeps the wrapped session alive meanwhile.
  auto take = runBlocking(blockingExecutor_, [wrapped] { return wrapped->takeStreamEndOverride(); });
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
  auto sendEnd = sendStreamItem(sink, clientID, sessionID, std::move(end), "bdmv.streamEndOfStream",
                                "stream_event=bdmv_stream_eos_failed ");
  // A failed send only skips this line; removal and the completed line below still follow.
  if (co_await std::move(sendEnd)) logger_.info(fmt::format("stream_event=bdmv_stream_eos_sent {}", tail));

  // Clean-up: the registry entry only (a Blu-ray session has no bitrate controller).
  if (transcodingSessionManager_) transcodingSessionManager_->removeSession(sessionID);
  logger_.info(fmt::format("stream_event=bdmv_stream_completed {}", tail));
}

}  // namespace marquelle
