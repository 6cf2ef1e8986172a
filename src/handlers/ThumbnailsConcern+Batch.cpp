#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/AsyncStreamReader.h"
#include "async/BlockingWork.h"
#include "config/VirtualPathMapper.h"
#include "handlers/ClientPathText.h"
#include "handlers/ThumbnailsConcern.h"
#include "logging/LogText.h"
#include "media/BDMVPath.h"
#include "media/BlurayClipTime.h"
#include "media/BoundedStream.h"
#include "media/GStreamerThumbnailGenerator.h"
#include "media/ThumbnailGenerationQueue.h"
#include "protocol/Envelopes.h"

namespace marquelle {

namespace asio = boost::asio;

namespace {

// The closing or refusing message of a batch: only the path and the text.
MessageEnvelope closing(const MessageEnvelope& request, const std::string& text) {
  BatchThumbnailResponse response;
  response.set_path(request.batch_thumbnail_request().path());
  response.set_error_message(text);
  return makeResponseEnvelope(request, std::move(response), true);
}

// The answer for one offset: its image, or (for a disc title) why it could not be made.
MessageEnvelope image(const MessageEnvelope& request, double offset, std::string bytes, bool isEof,
                      std::string failure = {}) {
  const BatchThumbnailRequest& batch = request.batch_thumbnail_request();
  BatchThumbnailResponse response;
  response.set_path(batch.path());
  response.set_offset_seconds(offset);
  response.set_image_data(std::move(bytes));
  response.set_width(batch.max_width());
  response.set_height(batch.max_height());
  response.set_error_message(std::move(failure));
  return makeResponseEnvelope(request, std::move(response), isEof);
}

// The cache entry of one offset: the path as the client wrote it and the offset as it sent it, so
// a video file's frames are shared with single thumbnails and a disc title's never meet them.
std::string batchKey(const BatchThumbnailRequest& request, double offset) {
  return ThumbnailCache::cacheKey(ThumbnailCache::keyText("", request.path(), offset, request.max_width(),
                                                          request.max_height(), request.quality()));
}

// A failed send is ignored: the batch goes on (and fills the cache) for a client that has gone.
asio::awaitable<void> sendQuietly(const RequestContext& context, MessageEnvelope message) {
  try {
    co_await context.send(std::move(message));
  } catch (const std::exception&) {
  }
}

// Frames on their way from the generating thread to the coroutine that caches and sends them.
// The generator waits while `maxBytes` of made frames wait to be sent, so a batch holds little
// whatever its length, and it stops at its next frame once stop() was called.
//
// Concurrency: push() on the generating thread; taken() and stop() on the consumer's; the byte
// count and the stop flag are guarded by `mutex_`, the stream guards itself.
class FrameHandOff {
 public:
  struct Frame {
    double offset = 0;
    std::string jpeg;
  };

  explicit FrameHandOff(std::size_t maxBytes) : maxBytes_(maxBytes) {}

  const std::shared_ptr<BoundedStream<Frame>>& stream() const { return stream_; }

  // False once the batch is to stop (the generator then ends it).
  bool push(double offset, std::string jpeg) {
    const std::size_t size = jpeg.size();
    {
      std::unique_lock lock(mutex_);
      while (!stopped_ && waitingBytes_ != 0 && waitingBytes_ + size > maxBytes_) {
        // A consumer that went away without stop() (its coroutine was destroyed) cancelled the
        // stream: looked at now and then, so the generator never waits for it for ever.
        if (stream_->isFinished()) return false;
        drained_.wait_for(lock, std::chrono::milliseconds(200));
      }
      if (stopped_) return false;
      waitingBytes_ += size;
    }
    return stream_->yield(Frame{offset, std::move(jpeg)}).outcome == YieldOutcome::enqueued;
  }
  // The generator is done: the consumer takes what is left, then the stream ends.
  void finish() { stream_->finish(); }

  void taken(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      waitingBytes_ -= std::min(bytes, waitingBytes_);
    }
    drained_.notify_all();
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    drained_.notify_all();
  }

 private:
  const std::size_t maxBytes_;
  const std::shared_ptr<BoundedStream<Frame>> stream_ =
      std::make_shared<BoundedStream<Frame>>(BoundedStream<Frame>::kUnbounded);
  std::mutex mutex_;
  std::condition_variable drained_;
  std::size_t waitingBytes_ = 0;  // guarded by mutex_
  bool stopped_ = false;          // guarded by mutex_
};

}  // namespace

asio::awaitable<std::optional<MessageEnvelope>> ThumbnailsConcern::handleBatchThumbnailRequest(
    MessageEnvelope envelope, RequestContext context) {
  const BatchThumbnailRequest& request = envelope.batch_thumbnail_request();
  logger_.info(fmt::format("Handling batch thumbnail request for {} with {} offsets", logClientText(request.path()),
                           request.offset_seconds_size()));
  // A disc title's frames come from the disc folder.
  const std::optional<BDMVPathInfo> disc = parseBDMVPath(request.path());
  const std::optional<std::string> absolutePath = resolveClientPath(*pathMapper_, disc ? disc->cleanPath : request.path());
  if (!absolutePath) {
    co_await context.send(closing(envelope, "Access denied: invalid virtual path"));
    co_return std::nullopt;
  }
  if (static_cast<std::size_t>(request.offset_seconds_size()) > kMaxBatchOffsets) {
    co_await context.send(
        closing(envelope, fmt::format("Too many offsets in one batch (at most {})", kMaxBatchOffsets)));
    co_return std::nullopt;
  }
  // The place in line is taken now, before the cache pass, so batches keep the order they came in.
  ThumbnailGenerationQueue::Ticket ticket = queue_->reserve(co_await asio::this_coro::executor);
  // The task holds the concern (`self`) until the batch has ended.
  asio::co_spawn(co_await asio::this_coro::executor,
                 processBatch(shared_from_this(), std::move(envelope), std::move(context), *absolutePath,
                              std::move(ticket)),
                 asio::detached);
  co_return std::nullopt;
}

asio::awaitable<void> ThumbnailsConcern::processBatch(std::shared_ptr<ThumbnailsConcern> self,
                                                      MessageEnvelope envelope, RequestContext context,
                                                      std::string absolutePath,
                                                      ThumbnailGenerationQueue::Ticket ticket) {
  const BatchThumbnailRequest request = envelope.batch_thumbnail_request();
  (void)self;
  const std::size_t total = static_cast<std::size_t>(request.offset_seconds_size());
  const auto send = [&context](MessageEnvelope message) { return sendQuietly(context, std::move(message)); };

  // Cached offsets are answered first, in the request's order. The pass only looks at the
  // entries; each is read just before it is sent, so a batch never holds its cached images at once.
  std::vector<std::string> keys;
  keys.reserve(total);
  for (const double offset : request.offset_seconds()) keys.push_back(batchKey(request, offset));
  auto looking = runBlocking(blockingExecutor_, [this, keys] {
    std::vector<bool> present;
    present.reserve(keys.size());
    for (const std::string& key : keys) {
      std::error_code error;
      const auto size = std::filesystem::file_size(cache_.entryPath(key), error);
      present.push_back(!error && size > 0);
    }
    return present;
  });
  const std::vector<bool> present = co_await std::move(looking);
  std::vector<std::size_t> cached;
  std::vector<double> uncached;
  for (std::size_t i = 0; i < total; ++i) {
    if (present[i]) {
      cached.push_back(i);
    } else {
      uncached.push_back(request.offset_seconds(static_cast<int>(i)));
    }
  }
  std::size_t sent = 0;
  for (std::size_t n = 0; n < cached.size(); ++n) {
    const std::size_t i = cached[n];
    const double offset = request.offset_seconds(static_cast<int>(i));
    std::optional<std::string> bytes = co_await readCached(keys[i], "Failed to read cached thumbnail: ");
    if (!bytes) {
      // Gone or unreadable since the pass: made with the others.
      uncached.push_back(offset);
      continue;
    }
    const bool last = n + 1 == cached.size() && uncached.empty();
    co_await send(image(envelope, offset, std::move(*bytes), last));
    ++sent;
  }
  if (uncached.empty()) {
    { const ThumbnailGenerationQueue::Ticket done = std::move(ticket); }  // nothing to make: leave the line
    if (total == 0) co_await send(closing(envelope, ""));
    co_return;
  }
  if (parseBDMVPath(request.path())) {
    co_await discBatch(envelope, context, absolutePath, std::move(uncached), sent, total, std::move(ticket));
    co_return;
  }

  // One pipeline seeks from offset to offset on the media pool, in the order the client asked
  // for them; each frame is cached and sent from here as soon as it is made. The turn is held for
  // the whole run.
  std::string failure;
  ThumbnailGenerationQueue::Turn turn;
  try {
    turn = co_await queue_->waitForTurn(std::move(ticket));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure.empty()) {
    auto handOff = std::make_shared<FrameHandOff>(kMaxBatchBytes);
    auto setUpFailure = std::make_shared<std::string>();  // written by the generating thread before it finishes
    auto reader = AsyncStreamReader<FrameHandOff::Frame>::create(co_await asio::this_coro::executor, handOff->stream());
    asio::post(generationExecutor_, [generator = generator_, absolutePath, uncached, request, handOff, setUpFailure] {
      try {
        generator->generateBatchThumbnails(
            absolutePath, uncached, request.max_width(), request.max_height(), request.quality(),
            [&handOff](double offset, std::string jpeg) { return handOff->push(offset, std::move(jpeg)); });
      } catch (const std::exception& error) {
        *setUpFailure = error.what();
      }
      handOff->finish();
    });
    bool stopped = false;
    while (std::optional<FrameHandOff::Frame> frame = co_await reader->next()) {
      const std::size_t bytes = frame->jpeg.size();
      if (!stopped) {
        co_await saveCached(frame->jpeg, batchKey(request, frame->offset));
        const bool last = sent + 1 == total;
        co_await send(image(envelope, frame->offset, std::move(frame->jpeg), last));
        ++sent;
      }
      handOff->taken(bytes);
      if (!stopped && !context.isConnected()) {
        // The generator stops at its next frame; the turn is kept until it has.
        logger_.info(fmt::format("Batch thumbnails for {} stopped after {} of {}: the client has gone",
                                 logClientText(request.path()), sent, total));
        handOff->stop();
        stopped = true;
      }
    }
    failure = *setUpFailure;
    if (stopped) co_return;
  }
  turn.release();
  if (!failure.empty()) {
    logger_.error("Batch thumbnail generation failed: " + logClientText(failure));
    co_await send(
        closing(envelope, "Batch thumbnail generation failed: " + withVirtualPath(failure, absolutePath, request.path())));
    co_return;
  }
  if (sent < total) co_await send(closing(envelope, "Some thumbnails could not be generated"));
}

asio::awaitable<void> ThumbnailsConcern::discBatch(const MessageEnvelope& envelope, const RequestContext& context,
                                                   const std::string& discFolder, std::vector<double> offsets,
                                                   std::size_t sent, std::size_t total,
                                                   ThumbnailGenerationQueue::Ticket ticket) {
  const BatchThumbnailRequest& request = envelope.batch_thumbnail_request();
  const BDMVPathInfo disc = *parseBDMVPath(request.path());
  // One title serves the whole batch.
  auto reading = runBlocking(blockingExecutor_, [discFolder, wanted = disc.titleIndex] {
    return readDiscTitle(discFolder, wanted);
  });
  const DiscTitle title = co_await std::move(reading);
  switch (title.failure) {
    case DiscTitle::Failure::cannotOpen:
      co_await sendQuietly(context, closing(envelope, "Failed to open BDMV disc"));
      co_return;
    case DiscTitle::Failure::noTitles:
      co_await sendQuietly(context, closing(envelope, "No titles found on BDMV disc"));
      co_return;
    case DiscTitle::Failure::none:
      break;
  }

  // Each frame comes from the clip that plays its moment, in a turn of its own, so other
  // thumbnails are made between them; the batch's own place in line serves the first.
  bool first = true;
  for (const double offset : offsets) {
    if (!context.isConnected()) {
      logger_.info(fmt::format("Batch thumbnails for {} stopped after {} of {}: the client has gone",
                               logClientText(request.path()), sent, total));
      co_return;
    }
    // Before the start (or no number at all): the title's first moment.
    const double titleSeconds = offset >= 0 ? offset : 0;
    const BlurayClipTime clip = mapTitleOffsetToClip(discFolder, title.title, titleSeconds);
    std::optional<ThumbnailGenerationQueue::Ticket> place;
    if (first) place.emplace(std::move(ticket));
    first = false;
    std::string bytes;
    std::string failure;
    try {
      if (clip.clipPath.empty()) throw std::runtime_error("The title has no playable clip file");
      auto making = generateThumbnail(clip.clipPath, clip.clipOffsetSeconds, request.max_width(),
                                      request.max_height(), request.quality(), std::move(place));
      bytes = co_await std::move(making);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    const bool last = sent + 1 == total;
    if (failure.empty()) {
      co_await saveCached(bytes, batchKey(request, offset));
      co_await sendQuietly(context, image(envelope, offset, std::move(bytes), last));
    } else {
      // One frame that cannot be made does not end the batch.
      co_await sendQuietly(context, image(envelope, offset, {}, last,
                                          fmt::format("Thumbnail generation failed at {:.1f}s: {}", offset,
                                                      withVirtualPath(failure, discFolder, disc.cleanPath))));
    }
    ++sent;
  }
}

}  // namespace marquelle
