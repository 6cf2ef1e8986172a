/*
 * Answers a single-thumbnail request for a disc path by turning a title and an offset into a clip
 * file and a position inside it. discThumbnail does the disc work on the blocking pool, then takes
 * a place in the generation queue, tries the cache, and only on a miss has the frame made and
 * saved. readDiscTitle is the shared step that opens the disc and picks the title; it reports
 * trouble through a failure value that each caller words for itself.
 */
#include <algorithm>
#include <cmath>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/BlockingWork.h"
#include "config/VirtualPathMapper.h"
#include "handlers/ClientPathText.h"
#include "handlers/RequestKinds.h"
#include "handlers/ThumbnailsConcern.h"
#include "logging/LogText.h"
#include "media/BDMVPath.h"
#include "media/BlurayClipTime.h"
#include "media/BlurayDiscReader.h"
#include "protocol/Envelopes.h"

// A frame of a Blu-ray title: the disc is opened, the title chosen (the path's, else the disc's
// main title, else the first), and the moment taken from the clip file that plays it. Answered in
// the same call, from the cache or once the frame is made in its turn.

namespace marquelle {

namespace asio = boost::asio;

namespace {

// Builds the refusal through the request-kind entry for single thumbnails, so that entry must
// exist.
std::optional<MessageEnvelope> discFailure(const MessageEnvelope& envelope, std::string message) {
  return findRequestKind(MessageEnvelope::kThumbnailRequest)->failureResponse(envelope, std::move(message));
}

}  // namespace

ThumbnailsConcern::DiscTitle ThumbnailsConcern::readDiscTitle(const std::string& discFolder,
                                                              std::optional<std::uint32_t> titleIndex) {
  DiscTitle found;
  // The reader logs its own failure to open.
  const std::unique_ptr<BlurayDiscReader> reader = BlurayDiscReader::open(discFolder);
  if (!reader) {
    found.failure = DiscTitle::Failure::cannotOpen;
    return found;
  }
  const std::vector<BlurayTitleInfo> titles = reader->getTitles(kMinimumDiscTitleSeconds);
  if (titles.empty()) {
    found.failure = DiscTitle::Failure::noTitles;
    return found;
  }
  // A disc without a main title may report a negative number; it is raised to 0 before the cast,
  // since -1 would turn into 4294967295. The number kept is the one looked for, not one read back
  // from the chosen title.
  found.number = titleIndex ? *titleIndex : static_cast<std::uint32_t>(std::max<std::int32_t>(reader->mainTitle(), 0));
  found.title = chooseBlurayTitle(titles, found.number);
  return found;
}

ThumbnailsConcern::DiscFrameSource ThumbnailsConcern::locateDiscFrame(const std::string& discFolder,
                                                                    std::optional<std::uint32_t> titleIndex,
                                                                    double titleSeconds) {
  const DiscTitle chosen = readDiscTitle(discFolder, titleIndex);
  switch (chosen.failure) {
    case DiscTitle::Failure::cannotOpen: return {"Failed to open BDMV disc", {}};
    case DiscTitle::Failure::noTitles: return {"No titles found on disc", {}};
    case DiscTitle::Failure::none: break;
  }
  // Negative, infinite and NaN offsets all mean the start of the title here, whereas discThumbnail
  // takes a missing offset as a tenth of the way in.
  const double seconds = std::isfinite(titleSeconds) && titleSeconds > 0 ? titleSeconds : 0;
  return {{}, mapTitleOffsetToClip(discFolder, chosen.title, seconds)};
}

asio::awaitable<std::optional<MessageEnvelope>> ThumbnailsConcern::discThumbnail(MessageEnvelope envelope,
                                                                                RequestContext context) {
  const ThumbnailRequest request = envelope.thumbnail_request();
  const std::optional<BDMVPathInfo> disc = parseBDMVPath(request.path());
  if (!disc) co_return discFailure(envelope, "Invalid BDMV path");

  // Resolving the folder, opening the disc and reading its playlists touch the disk.
  struct Located {
    // When this is set, the other fields keep their defaults and must not be used.
    std::string error;
    std::string folder;
    std::uint32_t titleNumber = 0;
    // The offset really used, after the default has been applied; the cache key is built from it.
    double titleOffset = 0;
    BlurayClipTime clip;
  };
  // Everything the task needs is captured by value, so it touches neither the concern nor the
  // coroutine's locals from the pool thread.
  auto locating = runBlocking(blockingExecutor_, [mapper = pathMapper_, cleanPath = disc->cleanPath,
                                                  wanted = disc->titleIndex,
                                                  requested = request.offset_seconds()]() -> Located {
    Located located;
    // Without a mapper no path can be resolved, and the request is refused like an invalid one.
    const std::optional<std::string> folder = mapper ? resolveClientPath(*mapper, cleanPath) : std::nullopt;
    if (!folder) return {"Access denied: invalid virtual path"};
    const DiscTitle chosen = readDiscTitle(*folder, wanted);
    switch (chosen.failure) {
      case DiscTitle::Failure::cannotOpen: return {"Failed to open BDMV disc"};
      case DiscTitle::Failure::noTitles: return {"No titles found on disc"};
      case DiscTitle::Failure::none: break;
    }
    located.folder = *folder;
    located.titleNumber = chosen.number;
    // No offset (0, negative or not a number): a tenth into the title.
    located.titleOffset = requested > 0 ? requested : chosen.title.durationSeconds * 0.1;
    // An infinite request passes the test for a positive offset, so it is caught here and becomes
    // the start. For a 7200 s title, a request of 0 gives 720 and a request of infinity gives 0.
    if (!std::isfinite(located.titleOffset)) located.titleOffset = 0;
    located.clip = mapTitleOffsetToClip(*folder, chosen.title, located.titleOffset);
    return located;
  });
  Located located = co_await std::move(locating);
  // Leaving here, before a place is reserved, keeps requests that cannot succeed out of the queue.
  if (!located.error.empty()) co_return discFailure(envelope, located.error);

  // The title number is part of the key because the path may not name one. Path P, title 3, offset
  // 720, 320 by 180 at quality 80 gives "bdmv|P|title3|720.0|320|180|80"; a request without an
  // offset that resolves to 720 shares that entry.
  const std::string key = ThumbnailCache::cacheKey(
      ThumbnailCache::keyText("bdmv|", fmt::format("{}|title{}", request.path(), located.titleNumber),
                              located.titleOffset, request.max_width(), request.max_height(), request.quality()));
  ThumbnailResponse response;
  response.set_path(request.path());
  // The client gets back the offset it sent, even when the frame comes from the default position.
  response.set_offset_seconds(request.offset_seconds());
  response.set_width(request.max_width());
  response.set_height(request.max_height());

  // Reserved before the cache read suspends, so a slow read does not cost the request its place.
  // On a hit the unused ticket ends with the coroutine.
  ThumbnailGenerationQueue::Ticket ticket = queue_->reserve(co_await asio::this_coro::executor);
  if (std::optional<std::string> cached = co_await readCached(key, "Failed to read cached BDMV thumbnail: ")) {
    logger_.debug("Returning cached BDMV thumbnail for: " + logClientText(request.path()));
    response.set_image_data(std::move(*cached));
    co_return makeResponseEnvelope(envelope, std::move(response));
  }

  std::string image;
  std::string failure;
  try {
    // Thrown inside the try so that a title without a clip takes the same path as a failed
    // generation.
    if (located.clip.clipPath.empty()) throw std::runtime_error("The title has no playable clip file");
    // The ticket is given up here, and the callback holds its own copy of the context to tell
    // whether the client is still connected.
    auto making = generateThumbnail(located.clip.clipPath, located.clip.clipOffsetSeconds, request.max_width(),
                                    request.max_height(), request.quality(), std::move(ticket),
                                    [context] { return context.isConnected(); });
    std::optional<std::string> made = co_await std::move(making);
    // No image and no exception means the client left while the frame waited, so there is nobody
    // to answer.
    if (!made) {
      logger_.info(fmt::format("Thumbnail for {} not made: the client has gone", logClientText(request.path())));
      co_return std::nullopt;
    }
    image = std::move(*made);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) {
    logger_.error("Failed to generate BDMV thumbnail: " + logClientText(failure));
    // The log gets the failure text with its real path; the client's copy goes through
    // withVirtualPath with the disc folder and the path the client knows.
    co_return discFailure(envelope,
                          "Failed to generate BDMV thumbnail: " + withVirtualPath(failure, located.folder, disc->cleanPath));
  }
  // As for a video frame, a frame that was made is answered even when the cache cannot keep it.
  co_await saveCached(image, key);
  // Moved only now, because saveCached above still needs the bytes.
  response.set_image_data(std::move(image));
  co_return makeResponseEnvelope(envelope, std::move(response));
}

}  // namespace marquelle
