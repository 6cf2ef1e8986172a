/*
 * Takes thumbnail requests and routes each by the form of its path: people, the photo library,
 * saved album art, discs, audio, pictures, and video for the rest. Stills are made on the blocking
 * executor and returned as the handler's answer. A video frame found in the cache is returned the
 * same way; a missing one is left to a detached task, which waits for a turn in the queue, has the
 * frame decoded, caches it and sends the answer itself. Cache errors are logged and treated as
 * misses. The object must be owned by a shared_ptr, as handlers and tasks hold on to it.
 */
#include "handlers/PhotosHandlers.h"
#include "handlers/ThumbnailsConcern.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/BlockingWork.h"
#include "config/VirtualPathMapper.h"
#include "handlers/AlbumArtPath.h"
#include "handlers/ClientPathText.h"
#include "handlers/RequestKinds.h"
#include "logging/LogText.h"
#include "media/BDMVPath.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerThumbnailGenerator.h"
#include "media/ThumbnailGenerationQueue.h"
#include "media/WorkLeftRunning.h"
#include "platform/AppPaths.h"
#include "platform/FreedMemory.h"
#include "platform/MediaExtensions.h"
#include "protocol/Envelopes.h"
#include "providers/HttpClient.h"

namespace marquelle {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Both prefixes end in the slash, so what follows them is the bare name or photo path.
constexpr std::string_view kPersonPrefix = "__person__/";
constexpr std::string_view kPhotosPrefix = "__photos__/";

// The host of an "https://host[:port]" address; empty when there is none.
std::string hostOf(std::string_view address) {
  constexpr std::string_view scheme = "https://";
  // The empty result for any other scheme makes personPhoto refuse to fetch, as it requires a
  // configured host.
  if (!address.starts_with(scheme)) return {};
  address.remove_prefix(scheme.size());
  address = address.substr(0, address.find_first_of("/?#"));
  // Done after the path is cut off, so an "@" in the path is not taken for user information:
  // "user@name:8443/x" gives "name".
  if (const auto at = address.rfind('@'); at != std::string_view::npos) address.remove_prefix(at + 1);
  // The brackets are kept, as httpsHost keeps them too and the two results are compared as text.
  if (address.starts_with('[')) return std::string(address.substr(0, address.find(']') + 1));
  return std::string(address.substr(0, address.find(':')));
}

// How many video frames are made at once: half the media-start pool they run on, so that starts keep
// the other half while frames of files on a share that stopped answering wait out their 3 s, and at
// most four, as each frame holds a decoder's memory. One turn would put every file behind one whose
// open hangs.
std::size_t frameTurns() {
  constexpr std::size_t kMaxFrameTurns = 4;
  // hardware_concurrency may return 0 when the count is unknown; it is then taken as 1.
  const std::size_t pool = GStreamerInitializer::startPoolSize(std::max(1u, std::thread::hardware_concurrency()));
  // A pool of 6 gives 3 turns and one of 16 gives 4. A pool of 1 halves to 0 and is raised to 1,
  // since with no turn no frame would ever be made.
  return std::clamp<std::size_t>(pool / 2, 1, kMaxFrameTurns);
}

}  // namespace

// An executor, queue, generator or folder left empty is replaced by a default: the shared
// media-start pool, a queue with frameTurns() turns, the GStreamer generator, and folders under
// the application support directory. frameTurns() is not applied to a queue that is passed in.
// Each field is tested before it is moved from, and must not be read again afterwards.
ThumbnailsConcern::ThumbnailsConcern(Dependencies dependencies)
    : pathMapper_(std::move(dependencies.pathMapper)),
      dataStore_(std::move(dependencies.dataStore)),
      browse_(std::move(dependencies.browse)),
      photos_(std::move(dependencies.photos)),
      blockingExecutor_(std::move(dependencies.blockingExecutor)),
      generationExecutor_(dependencies.generationExecutor
                              ? std::move(dependencies.generationExecutor)
                              : asio::any_io_executor(GStreamerInitializer::shared().startPool().get_executor())),
      queue_(dependencies.generationQueue
                 ? std::move(dependencies.generationQueue)
                 : ThumbnailGenerationQueue::create(ThumbnailGenerationQueue::kDefaultWaitLimit,
                                                    ThumbnailGenerationQueue::kDefaultMaxWaiting, frameTurns())),
      generator_(dependencies.generator ? std::move(dependencies.generator)
                                        : std::make_shared<const GStreamerThumbnailGenerator>()),
      cache_(dependencies.cacheFolder.empty() ? AppPaths::applicationSupportDirectory() / "thumbnails"
                                              : std::move(dependencies.cacheFolder)),
      albumArtFolder_(dependencies.albumArtFolder.empty() ? AppPaths::applicationSupportDirectory() / "AlbumArt"
                                                          : std::move(dependencies.albumArtFolder)),
      trustedImageHost_(hostOf(dependencies.imageService)) {
  HttpClient::Options options;
  options.caCertificateFile = std::move(dependencies.caCertificateFile);
  // The whole body may be one byte under the limit; one more is refused while downloading.
  options.maxResponseBytes = kMaxRemoteImageBytes;
  // With no redirects followed, the host that was checked before a fetch is the one the picture
  // comes from.
  options.maxRedirects = 0;
  imageClient_ = std::make_unique<HttpClient>(std::move(options));
}

ThumbnailsConcern::~ThumbnailsConcern() = default;

// Call this once the object is held by a shared_ptr; from the constructor, shared_from_this would
// throw. Each handler keeps a reference, so the concern lives at least as long as the registry
// holds them.
void ThumbnailsConcern::registerHandlers(RequestHandlerRegistry& registry) {
  const auto self = shared_from_this();
  // The frames' decoders leave their memory in the allocator's arenas of the media threads; once no
  // frame is being made or waits to be, it may go back to the system when the server goes quiet.
  queue_->setIdleHandler([] { FreedMemory::shared().workEnded(); });
  registry.add(MessageEnvelope::kThumbnailRequest,
               [self](const MessageEnvelope& envelope, const RequestContext& context) {
                 return self->handleThumbnailRequest(envelope, context);
               });
  registry.add(MessageEnvelope::kBatchThumbnailRequest,
               [self](const MessageEnvelope& envelope, const RequestContext& context) {
                 return self->handleBatchThumbnailRequest(envelope, context);
               });
}

// The order of the tests matters. Prefixes come before extensions, or "__photos__/x.jpg" would be
// taken for a picture file in a location; the disc form is also tried before the extension. A path
// that matches nothing, such as one without an extension, ends up as video. An empty result means
// that the answer is sent later.
asio::awaitable<std::optional<MessageEnvelope>> ThumbnailsConcern::handleThumbnailRequest(MessageEnvelope envelope,
                                                                                         RequestContext context) {
  logger_.debug("Handling thumbnail request = ThumbnailRequest");
  // A copy, not a reference: the next branch moves the envelope and cuts the name out of the path
  // in one call, and the order in which arguments are evaluated is not fixed.
  const std::string path = envelope.thumbnail_request().path();
  if (path.starts_with(kPersonPrefix)) {
    // Passes on the bare name: "__person__/X" becomes "X".
    co_return co_await personPhoto(std::move(envelope), path.substr(kPersonPrefix.size()));
  }
  if (path.starts_with(kPhotosPrefix) && photos_) {
    // Rendered from the photo folder on the blocking pool, kept in the thumbnail cache.
    auto rendering = runBlocking(blockingExecutor_, [this, request = envelope.thumbnail_request()] {
      return photos_->photoThumbnail(request, &cache_);
    });
    ThumbnailResponse response = co_await std::move(rendering);
    co_return makeResponseEnvelope(envelope, std::move(response));
  }
  if (path.starts_with(kPhotosPrefix)) {
    // No photo library: the asset form is still checked, then access is off.
    const std::string_view text =
        path.starts_with(PhotosHandlers::kAssetPrefix) ? PhotosHandlers::kNotAvailable : "Invalid iCloud photo path";
    // Counts on the thumbnail request having an entry in the table of request kinds.
    co_return findRequestKind(MessageEnvelope::kThumbnailRequest)->failureResponse(envelope, std::string(text));
  }
  // Has to come before the picture extensions, which would send saved art such as a .jpg through
  // the path mapper instead of the album art folder.
  if (album_art_path::isAlbumArtPath(path)) {
    auto rendering = runBlocking(blockingExecutor_, [this, request = envelope.thumbnail_request()] {
      return savedAlbumArtThumbnail(request);
    });
    ThumbnailResponse response = co_await std::move(rendering);
    co_return makeResponseEnvelope(envelope, std::move(response));
  }
  if (parseBDMVPath(path)) co_return co_await discThumbnail(std::move(envelope), std::move(context));
  const std::string extension = pathExtension(path);
  // An audio file has no frame to show, so its album art stands for it.
  if (isAudioFileExtension(extension)) co_return co_await albumArt(std::move(envelope));
  if (isImageFileExtension(extension)) {
    auto rendering = runBlocking(blockingExecutor_, [this, request = envelope.thumbnail_request()] {
      return imageFileThumbnail(request);
    });
    ThumbnailResponse response = co_await std::move(rendering);
    co_return makeResponseEnvelope(envelope, std::move(response));
  }
  co_return co_await videoThumbnail(std::move(envelope), std::move(context));
}

// Gives the cached bytes, or nothing for a miss and for a failed read alike, so callers simply go
// on to make the image. `readFailure` is the opening of the log line, not an error itself.
asio::awaitable<std::optional<std::string>> ThumbnailsConcern::readCached(std::string cacheKey,
                                                                         std::string readFailure) {
  // The error text travels back in the pair's second part: empty for a hit or a plain miss, filled
  // when the read threw.
  auto reading = runBlocking(blockingExecutor_, [this, cacheKey]() -> std::pair<std::optional<std::string>, std::string> {
    try {
      return {cache_.read(cacheKey), {}};
    } catch (const std::exception& error) {
      return {std::nullopt, error.what()};
    }
  });
  auto [bytes, failure] = co_await std::move(reading);
  if (!failure.empty()) logger_.warning(readFailure + failure);
  co_return bytes;
}

// Comes back when the write has ended, whether it worked or not, and does not tell the caller
// which. The bytes are taken by value, so a caller that still has to send them passes a copy.
asio::awaitable<void> ThumbnailsConcern::saveCached(std::string bytes, std::string cacheKey) {
  auto saving = runBlocking(blockingExecutor_, [this, bytes = std::move(bytes), cacheKey]() -> bool {
    try {
      cache_.save(bytes, cacheKey);
      logger_.debug("Cached thumbnail: " + cacheKey);
      return true;
    } catch (const std::exception& error) {
      // A generated image is answered all the same.
      logger_.warning(std::string("Could not cache thumbnail: ") + error.what());
      return false;
    }
  });
  co_await std::move(saving);
}

// Returns a hit or a refusal directly. For a miss it returns nothing and hands envelope, context
// and queue ticket to generateAndSend.
asio::awaitable<std::optional<MessageEnvelope>> ThumbnailsConcern::videoThumbnail(MessageEnvelope envelope,
                                                                                 RequestContext context) {
  // Points into `envelope`, so it must not be used after the envelope is moved into the task
  // below.
  const ThumbnailRequest& request = envelope.thumbnail_request();
  const std::optional<std::string> absolutePath = resolveClientPath(*pathMapper_, request.path());
  if (!absolutePath) {
    logger_.warning("Invalid virtual path for thumbnail: " + logClientText(request.path()));
    co_return findRequestKind(MessageEnvelope::kThumbnailRequest)
        ->failureResponse(envelope, "Access denied: invalid virtual path");
  }
  // The offset is part of the key text here, so that frames of one file at 10 and 20 seconds are
  // asked for apart; the still pictures pass 0.
  const std::string key = ThumbnailCache::cacheKey(ThumbnailCache::keyText(
      "", request.path(), request.offset_seconds(), request.max_width(), request.max_height(), request.quality()));
  // The place in line is taken before the cache is read, so misses are made in the order their
  // requests came; a hit gives the place up.
  ThumbnailGenerationQueue::Ticket ticket = queue_->reserve(co_await asio::this_coro::executor);
  if (std::optional<std::string> cached = co_await readCached(key, "Failed to read cached thumbnail: ")) {
    logger_.debug("Returning cached thumbnail for: " + logClientText(request.path()));
    ThumbnailResponse response;
    response.set_path(request.path());
    response.set_offset_seconds(request.offset_seconds());
    response.set_image_data(std::move(*cached));
    response.set_width(request.max_width());
    response.set_height(request.max_height());
    co_return makeResponseEnvelope(envelope, std::move(response));
  }
  // A miss is answered later, when its frame has been made in turn.
  // The task holds the concern (`self`) until its answer has gone.
  asio::co_spawn(co_await asio::this_coro::executor,
                 generateAndSend(shared_from_this(), std::move(envelope), std::move(context), *absolutePath, key,
                                 std::move(ticket)),
                 asio::detached);
  // Tells the caller that there is no answer yet; the spawned task sends it through its own
  // context.
  co_return std::nullopt;
}

// For callers that want the frame in any case. With no check passed on, the other overload can't
// return empty, so its result is dereferenced without a test.
asio::awaitable<std::string> ThumbnailsConcern::generateThumbnail(
    std::string absolutePath, double offsetSeconds, std::int32_t maxWidth, std::int32_t maxHeight,
    std::int32_t quality, std::optional<ThumbnailGenerationQueue::Ticket> ticket) {
  auto making = generateThumbnail(std::move(absolutePath), offsetSeconds, maxWidth, maxHeight, quality,
                                  std::move(ticket), nullptr);
  co_return *co_await std::move(making);
}

// Waits for a turn, then has the frame made on the generation executor. The result is empty when
// `stillWanted` says no; failures are thrown. A null `stillWanted` means the frame is made
// regardless.
asio::awaitable<std::optional<std::string>> ThumbnailsConcern::generateThumbnail(
    std::string absolutePath, double offsetSeconds, std::int32_t maxWidth, std::int32_t maxHeight,
    std::int32_t quality, std::optional<ThumbnailGenerationQueue::Ticket> ticket, std::function<bool()> stillWanted) {
  // A file whose earlier work still waits in its open or read is refused before it takes a turn:
  // a second wait in the same open would only hold a turn and a place for nothing.
  refuseIfLeftHanging(absolutePath);
  // Without a ticket the request joins the line now; a ticket from the caller keeps the place it
  // took earlier.
  if (!ticket) ticket.emplace(queue_->reserve(co_await asio::this_coro::executor));
  ThumbnailGenerationQueue::Turn turn = co_await queue_->waitForTurn(std::move(*ticket));
  // Asked after the wait, which may be long, so that a frame nobody wants any more costs no
  // decoding.
  if (stillWanted && !stillWanted()) co_return std::nullopt;
  logger_.debug(fmt::format("Generating thumbnail for: {}, seconds = {}, maxWidth = {}, maxHeight = {}, quality = {}",
                            logClientText(absolutePath), ThumbnailCache::offsetText(offsetSeconds), maxWidth, maxHeight,
                            quality));
  // The lambda owns all it uses, including a share of the generator, and does not touch the
  // concern from the media thread.
  auto making = runBlocking(generationExecutor_, [generator = generator_, absolutePath, offsetSeconds, maxWidth,
                                                  maxHeight, quality] {
    // Needs its name: an unnamed temporary would be gone before the decoding below begins.
    const WorkOnFile reading(absolutePath);
    return generator->generateThumbnail(absolutePath, offsetSeconds, maxWidth, maxHeight, quality);
  });
  std::string image = co_await std::move(making);
  // The turn is given back here, before the caller saves and sends the image.
  turn.release();
  co_return image;
}

// Nobody awaits this task, so it reports its outcome to the client itself. All parameters are
// taken by value, as the handler that spawned it has returned by the time the frame is ready.
asio::awaitable<void> ThumbnailsConcern::generateAndSend(std::shared_ptr<ThumbnailsConcern> self,
                                                         MessageEnvelope envelope, RequestContext context,
                                                         std::string absolutePath, std::string cacheKey,
                                                         ThumbnailGenerationQueue::Ticket ticket) {
  const ThumbnailRequest request = envelope.thumbnail_request();
  (void)self;
  std::string image;
  std::string failure;
  try {
    // The connection is checked once, when the turn comes up. A client that leaves during the
    // decoding is noticed at the send, if at all.
    auto making = generateThumbnail(absolutePath, request.offset_seconds(), request.max_width(),
                                    request.max_height(), request.quality(), std::move(ticket),
                                    [context] { return context.isConnected(); });
    std::optional<std::string> made = co_await std::move(making);
    // Nothing is cached or sent in this case, as there is neither a frame nor a client.
    if (!made) {
      logger_.info(fmt::format("Thumbnail for {} not made: the client has gone", logClientText(request.path())));
      co_return;
    }
    image = std::move(*made);
  } catch (const std::exception& error) {
    // Kept for after the handler, because C++ does not allow co_await inside a catch block and the
    // error answer has to be awaited.
    failure = error.what();
  }

  ThumbnailResponse response;
  response.set_path(request.path());
  response.set_offset_seconds(request.offset_seconds());
  if (failure.empty()) {
    // Saved before the send, so the frame can serve a later request even if this answer does not
    // get through.
    co_await saveCached(image, cacheKey);
    response.set_image_data(std::move(image));
    response.set_width(request.max_width());
    response.set_height(request.max_height());
    try {
      // Sends a copy. If the send throws, `response` is still whole and is turned into the error
      // answer below.
      co_await context.send(makeResponseEnvelope(envelope, ThumbnailResponse(response)));
      co_return;
    } catch (const std::exception& error) {
      failure = error.what();
    }
    // Image and size are taken out again, so the error answer carries the path, the offset and the
    // text.
    response.clear_image_data();
    response.set_width(0);
    response.set_height(0);
  }
  logger_.error("Failed to generate thumbnail: " + logClientText(failure));
  // The log above gets the raw reason; the client's text goes through withVirtualPath, which is
  // given both the absolute path and the one the client asked for.
  response.set_error_message("Failed to generate thumbnail: " + withVirtualPath(failure, absolutePath, request.path()));
  try {
    co_await context.send(makeResponseEnvelope(envelope, std::move(response)));
  } catch (const std::exception&) {
    // The client is gone; nothing more to tell.
  }
}

}  // namespace marquelle
