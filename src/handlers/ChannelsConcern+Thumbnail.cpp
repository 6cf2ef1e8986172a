#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "config/VirtualPathMapper.h"
#include "handlers/ChannelsConcern.h"
#include "logging/LogText.h"
#include "protocol/Envelopes.h"
#include "store/SQLiteDataStore.h"

// A still of what a channel shows now: the current slide of a photo channel, the album art of a
// music channel's song, a frame of any other programme.

namespace marquelle {

namespace {

// Larger stills than this are refused, like sizes below 1 and qualities outside 0...100.
constexpr std::int32_t kMaximumThumbnailSide = 8192;
// Album art larger than this is not sent (a response must fit one WebSocket message).
constexpr std::uintmax_t kMaximumAlbumArtBytes = 8u * 1024 * 1024;

GetChannelThumbnailResponse thumbnailFailure(const std::string& channelID, std::string text) {
  GetChannelThumbnailResponse response;
  response.set_channel_id(channelID);
  response.set_error_message(std::move(text));
  return response;
}

// The whole file, or the reason it cannot be read.
std::string readWholeFile(const std::string& path, std::string& failure) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) {
    failure = error.message();
    return {};
  }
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

}  // namespace

MessageEnvelope ChannelsConcern::channelThumbnail(const MessageEnvelope& envelope) const {
  const GetChannelThumbnailRequest& request = envelope.get_channel_thumbnail_request();
  const std::string& channelID = request.channel_id();
  logger_.debug("Handling get channel thumbnail request for channel: " + logClientText(channelID));
  const auto failure = [&](std::string text) {
    return makeResponseEnvelope(envelope.request_id(), thumbnailFailure(channelID, std::move(text)));
  };
  const std::optional<std::string> id = canonicalUuid(channelID);
  if (!id) return failure(std::string(kInvalidChannelId));
  if (request.max_width() < 1 || request.max_height() < 1 || request.max_width() > kMaximumThumbnailSide ||
      request.max_height() > kMaximumThumbnailSide || request.quality() < 0 || request.quality() > 100) {
    return failure(fmt::format("{}max_width and max_height must be from 1 to {}, quality from 0 to 100",
                               kThumbnailFailurePrefix, kMaximumThumbnailSide));
  }
  if (const std::optional<Channel> channel = photoChannel(*id)) {
    return photoChannelThumbnail(*channel, envelope);
  }

  const std::vector<ProgramItem> programmes = schedule(*id);
  const Timestamp now = clock_();
  const ProgramItem* item = programOnAir(programmes, now);
  if (!item) return failure(std::string(kNothingOnAir));
  const double offset = (now - item->startTime).count();
  if (item->mediaId.type == ChannelMediaId::MediaType::song && item->albumId) {
    return musicChannelThumbnail(envelope, *item->albumId, offset);
  }

  const std::optional<std::string> absolute =
      pathMapper_ ? pathMapper_->virtualToAbsolute(item->filePath) : std::nullopt;
  if (!absolute) {
    logger_.warning("Invalid file path for channel thumbnail: " + logClientText(item->filePath));
    return failure(std::string(kInvalidFilePath));
  }
  // Frames come from the media engine's thumbnail generator, which this server does not have yet.
  logger_.error(fmt::format("Failed to generate channel thumbnail: {}", kThumbnailsUnavailable));
  return failure(fmt::format("{}{}", kThumbnailFailurePrefix, kThumbnailsUnavailable));
}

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
    const std::optional<Album> album = dataStore_->getAlbum(albumId);
    if (!album || !album->artUrl) return failure(std::string(kNoAlbumArt));
    bytes = readWholeFile(*album->artUrl, problem);
  } catch (const std::exception& e) {
    problem = e.what();
  }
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
