#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/BlockingWork.h"
#include "config/VirtualPathMapper.h"
#include "handlers/ClientPathText.h"
#include "handlers/ThumbnailsConcern.h"
#include "logging/LogText.h"
#include "media/BDMVPath.h"
#include "media/BlurayClipTime.h"
#include "media/GStreamerThumbnailGenerator.h"
#include "media/ThumbnailGenerationQueue.h"
#include "media/WorkLeftRunning.h"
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

// A failed send does not end the batch: it goes on (and fills the cache) for a client that has
// gone, and the answer left unsent is logged.
asio::awaitable<void> sendQuietly(const RequestContext& context, MessageEnvelope message, AppLogger logger) {
  try {
    co_await context.send(std::move(message));
  } catch (const std::exception& error) {
    logger.info(fmt::format("A batch thumbnail answer was not sent ({}); the batch goes on", error.what()));
  }
}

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
  ThumbnailGenerationQueue::Ticket ticket =
      queue_->reserve(co_await asio::this_coro::executor, ThumbnailGenerationQueue::Kind::batch);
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
  const auto send = [this, &context](MessageEnvelope message) {
    return sendQuietly(context, std::move(message), logger_);
  };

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
  // for them; each frame is cached and sent as soon as it is made. The turn is held for the whole
  // run, but single frames that wait have it between two frames of the batch.
  std::string failure;
  ThumbnailGenerationQueue::Turn turn;
  std::shared_ptr<GStreamerThumbnailGenerator::Batch> frames;
  try {
    // A file whose earlier work still waits in its open or read is refused before it takes a turn.
    refuseIfLeftHanging(absolutePath);
    turn = co_await queue_->waitForTurn(std::move(ticket));
    // A client gone while the batch waited gets no pipeline opened for it.
    if (!context.isConnected()) {
      logger_.info(fmt::format("Batch thumbnails for {} stopped after {} of {}: the client has gone",
                               logClientText(request.path()), sent, total));
      co_return;
    }
    auto opening = runBlocking(generationExecutor_, [generator = generator_, absolutePath, count = uncached.size(),
                                                     request]() -> std::shared_ptr<GStreamerThumbnailGenerator::Batch> {
      const WorkOnFile reading(absolutePath);
      return generator->openBatch(absolutePath, count, request.max_width(), request.max_height(), request.quality());
    });
    frames = co_await std::move(opening);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (frames) {
    try {
      for (std::size_t n = 0; n < uncached.size(); ++n) {
        if (!context.isConnected()) {
          logger_.info(fmt::format("Batch thumbnails for {} stopped after {} of {}: the client has gone",
                                   logClientText(request.path()), sent, total));
          break;
        }
        if (n > 0) turn = co_await queue_->letWaitingSinglesPass(std::move(turn));
        const double offset = uncached[n];
        // The generator goes along: the batch logs through it, and this coroutine may go first.
        auto making = runBlocking(generationExecutor_, [generator = generator_, frames, offset, absolutePath] {
          const WorkOnFile reading(absolutePath);
          return frames->frameAt(offset);
        });
        GStreamerThumbnailGenerator::Batch::Frame frame = co_await std::move(making);
        if (frame.step == GStreamerThumbnailGenerator::Batch::Step::ended) break;
        if (frame.step == GStreamerThumbnailGenerator::Batch::Step::skipped) continue;
        co_await saveCached(frame.jpeg, batchKey(request, offset));
        const bool last = sent + 1 == total;
        co_await send(image(envelope, offset, std::move(frame.jpeg), last));
        ++sent;
      }
    } catch (const ThumbnailQueueError& error) {
      // The turn did not come back in time; what was made has gone out.
      logger_.warning(fmt::format("Batch thumbnails for {} stopped after {} of {}: {}", logClientText(request.path()),
                                  sent, total, error.what()));
    }
    // The pipeline is let go on the media pool: setting it to NULL waits for its threads.
    auto closing = runBlocking(generationExecutor_, [generator = generator_, frames = std::move(frames),
                                                     absolutePath]() mutable {
      const WorkOnFile reading(absolutePath);
      frames->close();
      frames.reset();
    });
    co_await std::move(closing);
    if (!context.isConnected()) co_return;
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
      co_await sendQuietly(context, closing(envelope, "Failed to open BDMV disc"), logger_);
      co_return;
    case DiscTitle::Failure::noTitles:
      co_await sendQuietly(context, closing(envelope, "No titles found on BDMV disc"), logger_);
      co_return;
    case DiscTitle::Failure::none:
      break;
  }

  // Each frame comes from the clip that plays its moment, in a turn of its own, so other
  // thumbnails are made between them; the batch's own place in line serves the first, and every
  // later frame asks as a batch, so single frames still go first.
  const auto clientGone = [&] {
    logger_.info(fmt::format("Batch thumbnails for {} stopped after {} of {}: the client has gone",
                             logClientText(request.path()), sent, total));
  };
  bool first = true;
  for (const double offset : offsets) {
    if (!context.isConnected()) {
      clientGone();
      co_return;
    }
    // Before the start (or no number at all): the title's first moment.
    const double titleSeconds = offset >= 0 ? offset : 0;
    const BlurayClipTime clip = mapTitleOffsetToClip(discFolder, title.title, titleSeconds);
    std::optional<ThumbnailGenerationQueue::Ticket> place;
    if (first) {
      place.emplace(std::move(ticket));
    } else {
      place.emplace(queue_->reserve(co_await asio::this_coro::executor, ThumbnailGenerationQueue::Kind::batch));
    }
    first = false;
    std::string bytes;
    std::string failure;
    try {
      if (clip.clipPath.empty()) throw std::runtime_error("The title has no playable clip file");
      auto making = generateThumbnail(clip.clipPath, clip.clipOffsetSeconds, request.max_width(),
                                      request.max_height(), request.quality(), std::move(place),
                                      [&context] { return context.isConnected(); });
      std::optional<std::string> made = co_await std::move(making);
      if (!made) {  // gone while the frame waited for its turn
        clientGone();
        co_return;
      }
      bytes = std::move(*made);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    const bool last = sent + 1 == total;
    if (failure.empty()) {
      co_await saveCached(bytes, batchKey(request, offset));
      co_await sendQuietly(context, image(envelope, offset, std::move(bytes), last), logger_);
    } else {
      // One frame that cannot be made does not end the batch.
      co_await sendQuietly(context, image(envelope, offset, {}, last,
                                          fmt::format("Thumbnail generation failed at {:.1f}s: {}", offset,
                                                      withVirtualPath(failure, discFolder, disc.cleanPath))),
                         logger_);
    }
    ++sent;
  }
}

}  // namespace marquelle
