#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/BlockingWork.h"
#include "config/VirtualPathMapper.h"
#include "handlers/ThumbnailsConcern.h"
#include "logging/LogText.h"
#include "media/BDMVPath.h"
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

MessageEnvelope image(const MessageEnvelope& request, double offset, std::string bytes, bool isEof) {
  const BatchThumbnailRequest& batch = request.batch_thumbnail_request();
  BatchThumbnailResponse response;
  response.set_path(batch.path());
  response.set_offset_seconds(offset);
  response.set_image_data(std::move(bytes));
  response.set_width(batch.max_width());
  response.set_height(batch.max_height());
  return makeResponseEnvelope(request, std::move(response), isEof);
}

}  // namespace

asio::awaitable<std::optional<MessageEnvelope>> ThumbnailsConcern::handleBatchThumbnailRequest(
    MessageEnvelope envelope, RequestContext context) {
  const BatchThumbnailRequest& request = envelope.batch_thumbnail_request();
  logger_.info(fmt::format("Handling batch thumbnail request for {} with {} offsets", logClientText(request.path()),
                           request.offset_seconds_size()));
  if (parseBDMVPath(request.path())) {
    co_await context.send(closing(envelope, "Failed to generate thumbnail: thumbnails of this kind are not available"));
    co_return std::nullopt;
  }
  const std::optional<std::string> absolutePath = pathMapper_->virtualToAbsolute(request.path());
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
  const auto keyOf = [&](double offset) {
    return ThumbnailCache::cacheKey(ThumbnailCache::keyText("", request.path(), offset, request.max_width(),
                                                            request.max_height(), request.quality()));
  };
  // A failed send is ignored: the batch goes on (and fills the cache) for a client that has gone.
  const auto send = [&context](MessageEnvelope message) -> asio::awaitable<void> {
    try {
      co_await context.send(std::move(message));
    } catch (const std::exception&) {
    }
  };

  // Cached offsets are answered first, in the request's order.
  std::vector<std::pair<double, std::string>> cached;
  std::vector<double> uncached;
  for (const double offset : request.offset_seconds()) {
    if (std::optional<std::string> bytes = co_await readCached(keyOf(offset), "Failed to read cached thumbnail: ")) {
      cached.emplace_back(offset, std::move(*bytes));
    } else {
      uncached.push_back(offset);
    }
  }
  std::size_t sent = 0;
  for (std::size_t i = 0; i < cached.size(); ++i) {
    const bool last = i + 1 == cached.size() && uncached.empty();
    co_await send(image(envelope, cached[i].first, std::move(cached[i].second), last));
    ++sent;
  }
  if (uncached.empty()) {
    { const ThumbnailGenerationQueue::Ticket done = std::move(ticket); }  // nothing to make: leave the line
    if (total == 0) co_await send(closing(envelope, ""));
    co_return;
  }

  // The frames are made on the media pool; each is cached and sent from here as it comes, while
  // the turn is held for the whole run (one pipeline seeks from offset to offset).
  struct Channel {
    std::mutex mutex;
    std::deque<std::pair<double, std::string>> images;  // guarded by mutex
    std::size_t bytes = 0;                               // guarded by mutex
  };
  auto made = std::make_shared<Channel>();
  std::string failure;
  try {
    ThumbnailGenerationQueue::Turn turn = co_await queue_->waitForTurn(std::move(ticket));
    auto making = runBlocking(generationExecutor_, [generator = generator_, absolutePath, uncached, request, made] {
      generator->generateBatchThumbnails(absolutePath, uncached, request.max_width(), request.max_height(),
                                         request.quality(), [made](double offset, std::string jpeg) {
                                           std::lock_guard lock(made->mutex);
                                           // The images wait here until the turn is given back:
                                           // past the byte bound the batch ends short.
                                           if (made->bytes + jpeg.size() > kMaxBatchBytes) return false;
                                           made->bytes += jpeg.size();
                                           made->images.emplace_back(offset, std::move(jpeg));
                                           return true;
                                         });
      return true;
    });
    co_await std::move(making);
    turn.release();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) {
    logger_.error("Batch thumbnail generation failed: " + failure);
    co_await send(closing(envelope, "Batch thumbnail generation failed: " + failure));
    co_return;
  }
  std::deque<std::pair<double, std::string>> images;
  {
    std::lock_guard lock(made->mutex);
    images.swap(made->images);
  }
  for (auto& [offset, bytes] : images) {
    co_await saveCached(bytes, keyOf(offset));
    const bool last = sent + 1 == total;
    co_await send(image(envelope, offset, std::move(bytes), last));
    ++sent;
  }
  if (sent < total) co_await send(closing(envelope, "Some thumbnails could not be generated"));
}

}  // namespace marquelle
