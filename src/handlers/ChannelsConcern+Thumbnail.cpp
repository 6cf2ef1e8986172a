/*
 * Makes the still in up to three stages, with a StillPlan carrying the state between them. The
 * coroutine first has the blocking pool check the request, find the programme and look in the
 * cache; a plan that already holds an answer ends the request there. Otherwise it awaits the frame
 * outside the pool job, then runs a second job that stores the frame and builds the response.
 * Photo slides and album art are complete answers of the first stage, so they never reach the
 * frame stage. The order matters: the later stages use the thumbnails object without testing it,
 * because planning has already done so.
 */
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "async/BlockingWork.h"
#include "config/VirtualPathMapper.h"
#include "handlers/ClientPathText.h"
#include "handlers/ChannelsConcern.h"
#include "handlers/ThumbnailCache.h"
#include "handlers/ThumbnailsConcern.h"
#include "logging/LogText.h"
#include "media/BDMVPath.h"
#include "protocol/Envelopes.h"
#include "store/SQLiteDataStore.h"

// A still of what a channel shows now: the current slide of a photo channel, the album art of a
// music channel's song, a frame of any other programme.

namespace marquelle {

namespace asio = boost::asio;

namespace {

// Larger stills than this are refused, like sizes below 1 and qualities outside 0...100.
constexpr std::int32_t kMaximumThumbnailSide = 8192;
// Album art larger than this is not sent (a response must fit one WebSocket message).
constexpr std::uintmax_t kMaximumAlbumArtBytes = 8u * 1024 * 1024;

// Only the channel id, spelt as the client sent it, and the error text are set; image, size and
// offset keep their default values.
GetChannelThumbnailResponse thumbnailFailure(const std::string& channelID, std::string text) {
  GetChannelThumbnailResponse response;
  response.set_channel_id(channelID);
  response.set_error_message(std::move(text));
  return response;
}

// The whole file, or the reason it cannot be read.
std::string readWholeFile(const std::string& path, std::string& failure) {
  // The overload with an error code reports a missing file as text instead of throwing. The caller
  // has to test `failure`, not the returned bytes, since an empty file also gives an empty string;
  // on success `failure` is left as it was, so it must be passed in empty.
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) {
    failure = error.message();
    return {};
  }
  // Checked before the read, so an oversized file is never loaded into memory. A file of exactly
  // 8388608 bytes still passes.
  if (size > kMaximumAlbumArtBytes) {
    failure = fmt::format("the file is larger than {} bytes", kMaximumAlbumArtBytes);
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    failure = std::strerror(errno);
    return {};
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    failure = "the file could not be read";
    return {};
  }
  return bytes;
}

// The offset truncated to whole seconds (offsets on air are never negative; a value beyond the
// 64-bit range, which no schedule reaches, is held at its end).
std::int64_t wholeSeconds(double offsetSeconds) {
  // Written as a negated comparison so that NaN, which compares false with everything, also gives
  // 0.
  if (!(offsetSeconds > 0)) return 0;
  // 9.2e18 lies just below 2^63 (about 9.223e18), so every value that reaches the cast fits;
  // casting a larger double to a 64-bit integer is undefined. An offset of 754.9 gives 754.
  if (offsetSeconds >= 9.2e18) return std::int64_t{9'200'000'000'000'000'000};
  return static_cast<std::int64_t>(offsetSeconds);
}

// The start of the whole minute of programme position that holds the offset: 0, 60, 120, ...
std::int64_t minuteBucket(double offsetSeconds) { return wholeSeconds(offsetSeconds) / 60 * 60; }

// A frame answers with the requested size (not the image's) and the exact offset.
GetChannelThumbnailResponse frameResponse(const GetChannelThumbnailRequest& request, std::string image,
                                          double offsetSeconds) {
  // Serves both a cached and a newly made frame, so the two answers differ in nothing but their
  // values.
  GetChannelThumbnailResponse response;
  response.set_channel_id(request.channel_id());
  response.set_image_data(std::move(image));
  response.set_width(request.max_width());
  response.set_height(request.max_height());
  response.set_offset_seconds(offsetSeconds);
  return response;
}

}  // namespace

// Takes the envelope by value: the copy lives in the coroutine frame, so the jobs below can hold
// references to it across every suspension.
asio::awaitable<MessageEnvelope> ChannelsConcern::channelThumbnail(MessageEnvelope envelope) const {
  auto planning = runBlocking(blockingExecutor_, [this, &envelope] { return planChannelThumbnail(envelope); });
  StillPlan plan = co_await std::move(planning);
  // Set for a refusal, a photo slide, album art or a cached frame. Past this line the plan
  // describes a frame still to be made, and `thumbnails_` is known to be set.
  if (plan.answer) co_return std::move(*plan.answer);

  const GetChannelThumbnailRequest& request = envelope.get_channel_thumbnail_request();
  // Both are declared outside the try block because the code after it needs them: an empty
  // `problem` means that `image` holds the frame.
  std::string image;
  std::string problem;
  // A missing clip file is thrown inside the block so that it takes the same path as a failed
  // generation: logged, then answered with the failure prefix.
  try {
    // The turn is given back as soon as the frame is made, before it is stored or sent.
    if (plan.absolutePath.empty()) throw std::runtime_error("The title has no playable clip file");
    auto making = thumbnails_->generateThumbnail(plan.absolutePath, plan.frameSeconds, request.max_width(),
                                                 request.max_height(), request.quality());
    image = co_await std::move(making);
  } catch (const std::exception& error) {
    problem = error.what();
  }
  // The log keeps the error text as it came. The client's copy goes through withVirtualPath with
  // both names of the programme, the server's and the virtual one.
  if (!problem.empty()) {
    logger_.error("Failed to generate channel thumbnail: " + problem);
    co_return makeResponseEnvelope(
        envelope.request_id(),
        thumbnailFailure(request.channel_id(),
                         std::string(kThumbnailFailurePrefix) +
                             withVirtualPath(problem, plan.serverPath, plan.virtualPath)));
  }
  // The image is moved into the job, and the lambda is mutable so that it can be moved on from
  // there without a copy. The plan and the envelope go by reference, as this coroutine waits for
  // the job before it ends.
  auto finishing = runBlocking(blockingExecutor_, [this, &envelope, &plan, image = std::move(image)]() mutable {
    return finishChannelThumbnail(envelope, plan, std::move(image));
  });
  co_return co_await std::move(finishing);
}

// Checks run from cheap to costly, and each one that fails returns at once: the id, the sizes, the
// kind of channel, the schedule, the path, the cache and last the disc.
ChannelsConcern::StillPlan ChannelsConcern::planChannelThumbnail(const MessageEnvelope& envelope) const {
  const GetChannelThumbnailRequest& request = envelope.get_channel_thumbnail_request();
  const std::string& channelID = request.channel_id();
  logger_.debug("Handling get channel thumbnail request for channel: " + logClientText(channelID));
  // Wraps a finished response in a plan whose other fields stay at their defaults;
  // channelThumbnail reads none of them once `answer` is set.
  const auto answer = [&](MessageEnvelope response) {
    StillPlan plan;
    plan.answer = std::move(response);
    return plan;
  };
  const auto failure = [&](std::string text) {
    return answer(makeResponseEnvelope(envelope.request_id(), thumbnailFailure(channelID, std::move(text))));
  };
  // Two spellings of the id are in use: `id` for the look-ups of channel and schedule, `channelID`
  // as the client wrote it for answers, log lines and the cache key.
  const std::optional<std::string> id = canonicalUuid(channelID);
  if (!id) return failure(std::string(kInvalidChannelId));
  // Tested before the kind of channel is known, so the limits hold for album art too, although
  // that is sent at its own size. 8192 is accepted, 8193 refused.
  if (request.max_width() < 1 || request.max_height() < 1 || request.max_width() > kMaximumThumbnailSide ||
      request.max_height() > kMaximumThumbnailSide || request.quality() < 0 || request.quality() > 100) {
    return failure(fmt::format("{}max_width and max_height must be from 1 to {}, quality from 0 to 100",
                               kThumbnailFailurePrefix, kMaximumThumbnailSide));
  }
  if (const std::optional<Channel> channel = photoChannel(*id)) {
    return answer(photoChannelThumbnail(*channel, envelope));
  }

  // `item` points into this vector, so the vector has to stay in scope for as long as the item is
  // used.
  const std::vector<ProgramItem> programmes = schedule(*id);
  const Timestamp now = clock_();
  const ProgramItem* item = programOnAir(programmes, now);
  if (!item) return failure(std::string(kNothingOnAir));
  // Uses the same clock reading that chose the item, so the offset cannot be negative. A programme
  // that began at 1000 gives 754.3 when the clock reads 1754.3.
  const double offset = (now - item->startTime).count();
  // Album art needs neither the path mapper nor the thumbnails object, so it is answered before
  // both are tested. A song without an album id goes on as an ordinary programme.
  if (item->mediaId.type == ChannelMediaId::MediaType::song && item->albumId) {
    return answer(musicChannelThumbnail(envelope, *item->albumId, offset));
  }

  // A disc programme's frame comes from the disc folder's title, like a disc thumbnail's.
  const std::optional<BDMVPathInfo> disc = parseBDMVPath(item->filePath);
  // For a disc the cleaned path is resolved, not the stored one. Without a mapper the result is
  // empty, and the answer is the same as for a path that does not resolve.
  const std::optional<std::string> absolute =
      pathMapper_ ? pathMapper_->virtualToAbsolute(disc ? disc->cleanPath : item->filePath) : std::nullopt;
  if (!absolute) {
    logger_.warning("Invalid file path for channel thumbnail: " + logClientText(item->filePath));
    return failure(std::string(kInvalidFilePath));
  }
  // The cache read below, the frame generation and the later save all rely on this test.
  if (!thumbnails_) {
    logger_.error(fmt::format("Failed to generate channel thumbnail: {}", kThumbnailsUnavailable));
    return failure(fmt::format("{}{}", kThumbnailFailurePrefix, kThumbnailsUnavailable));
  }

  // One entry per whole minute of programme position, per channel as the client spelt it, size
  // and quality: the first request of a minute makes the frame, the rest read it.
  const std::int64_t bucket = minuteBucket(offset);
  // Filled in as for a plain file, where the frame position equals the programme position. Only
  // the disc branch below changes `absolutePath` and `frameSeconds`.
  StillPlan plan;
  plan.absolutePath = *absolute;
  plan.virtualPath = disc ? disc->cleanPath : item->filePath;
  plan.serverPath = *absolute;
  plan.offsetSeconds = offset;
  plan.frameSeconds = offset;
  // The minute, not the exact offset, goes into the key. Offsets 721.0 and 754.3 both give 720 and
  // share one frame: a request at 754.3 may get the picture made at 721.0, but its answer still
  // says 754.3.
  plan.cacheKey = ThumbnailCache::cacheKey(fmt::format("channel|{}|{}|{}|{}|{}|{}", channelID, item->filePath, bucket,
                                                       request.max_width(), request.max_height(), request.quality()));
  // A cache that cannot be read counts as a miss: the exception is logged as a warning, `cached`
  // stays empty and the frame is made anew.
  std::optional<std::string> cached;
  try {
    cached = thumbnails_->cache().read(plan.cacheKey);
  } catch (const std::exception& error) {
    logger_.warning(std::string("Failed to read cached channel thumbnail: ") + error.what());
  }
  if (cached) {
    logger_.debug("Returning cached channel thumbnail for: " + logClientText(channelID));
    return answer(makeResponseEnvelope(envelope.request_id(), frameResponse(request, std::move(*cached), offset)));
  }
  // Done only after a cache miss, so a hit does not have to search the disc folder.
  if (disc) {
    const ThumbnailsConcern::DiscFrameSource source =
        ThumbnailsConcern::locateDiscFrame(*absolute, disc->titleIndex, offset);
    if (!source.failure.empty()) {
      logger_.error(fmt::format("Failed to generate channel thumbnail: {}", source.failure));
      return failure(fmt::format("{}{}", kThumbnailFailurePrefix, source.failure));
    }
    // The frame is now taken from one clip at that clip's own position. `serverPath` stays the
    // disc folder, matching `virtualPath` in error texts, and `offsetSeconds` stays the programme
    // position that the client is told.
    plan.absolutePath = source.clip.clipPath;
    plan.frameSeconds = source.clip.clipOffsetSeconds;
  }
  return plan;
}

MessageEnvelope ChannelsConcern::finishChannelThumbnail(const MessageEnvelope& envelope, const StillPlan& plan,
                                                        std::string image) const {
  const GetChannelThumbnailRequest& request = envelope.get_channel_thumbnail_request();
  // Saving comes before the response is built because the response takes the image's bytes by
  // move.
  try {
    // filesystem_error derives from std::exception, so its handler has to stand first. Its what()
    // may include paths, which is why that text goes to the log only.
    thumbnails_->cache().save(image, plan.cacheKey);
  } catch (const std::filesystem::filesystem_error& error) {
    logger_.error(std::string("Failed to generate channel thumbnail: ") + error.what());
    // The cache's place on the server is not the client's business: the cause alone.
    return makeResponseEnvelope(
        envelope.request_id(),
        thumbnailFailure(request.channel_id(),
                         std::string(kThumbnailFailurePrefix) + "the thumbnail cache cannot be written: " +
                             error.code().message()));
  } catch (const std::exception& error) {
    logger_.error(std::string("Failed to generate channel thumbnail: ") + error.what());
    return makeResponseEnvelope(envelope.request_id(),
                                thumbnailFailure(request.channel_id(), std::string(kThumbnailFailurePrefix) + error.what()));
  }
  logger_.info(fmt::format("Generated channel thumbnail for: {} at offset {}s", logClientText(request.channel_id()),
                           wholeSeconds(plan.offsetSeconds)));
  return makeResponseEnvelope(envelope.request_id(), frameResponse(request, std::move(image), plan.offsetSeconds));
}

// Sends the art file's bytes unchanged. The width and height in the answer are the requested ones,
// not measured from the image.
MessageEnvelope ChannelsConcern::musicChannelThumbnail(const MessageEnvelope& envelope, std::int64_t albumId,
                                                       double offsetSeconds) const {
  const GetChannelThumbnailRequest& request = envelope.get_channel_thumbnail_request();
  const std::string& channelID = request.channel_id();
  const auto failure = [&](std::string text) {
    return makeResponseEnvelope(envelope.request_id(), thumbnailFailure(channelID, std::move(text)));
  };
  if (!dataStore_) return failure(std::string(kDataStoreUnavailable));

  std::string problem;
  std::string bytes;
  try {
    const std::optional<Album> album = dataStore_->read().getAlbum(albumId);
    // An unknown album and an album without art get the same answer, and no warning is logged for
    // either.
    if (!album || !album->artUrl) return failure(std::string(kNoAlbumArt));
    bytes = readWholeFile(*album->artUrl, problem);
  } catch (const std::exception& e) {
    problem = e.what();
  }
  // Reached with a problem from either source: a database exception caught above, or a reason set
  // by readWholeFile.
  if (!problem.empty()) {
    logger_.warning(fmt::format("Failed to load album art for channel {}: {}", logClientText(channelID), problem));
    return failure(fmt::format("{}{}", kAlbumArtFailurePrefix, problem));
  }
  logger_.debug("Returning album art for music channel: " + logClientText(channelID));
  GetChannelThumbnailResponse response;
  response.set_channel_id(channelID);
  response.set_image_data(std::move(bytes));
  response.set_width(request.max_width());
  response.set_height(request.max_height());
  response.set_offset_seconds(offsetSeconds);
  return makeResponseEnvelope(envelope.request_id(), std::move(response));
}

}  // namespace marquelle
