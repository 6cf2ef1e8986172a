#include <cmath>

#include <fmt/format.h>

#include "channels/ChannelsManager.h"
#include "handlers/ChannelsConcern.h"
#include "handlers/PhotosHandlers.h"
#include "handlers/ThumbnailsConcern.h"
#include "logging/LogText.h"
#include "platform/Text.h"
#include "protocol/Envelopes.h"
#include "protocol/WirePaths.h"

// Photo channels: a slide show over the channel's collection, one item every slideInterval
// seconds from epochStart. The current-photo request starts a new order once a pass is complete;
// the thumbnail request never does.

namespace marquelle {

namespace {

constexpr double kSlideNumberLimit = 9.2e18;  // below 2^63

bool isUsableInterval(double interval) { return std::isfinite(interval) && interval > 0; }

std::string lastComponent(const std::string& item) {
  const auto slash = item.rfind('/');
  return slash == std::string::npos ? item : item.substr(slash + 1);
}

}  // namespace

std::optional<SlidePosition> ChannelsConcern::slidePosition(const Channel& channel, std::size_t count, Timestamp now) {
  const double interval = channel.slideInterval;
  if (count == 0 || !isUsableInterval(interval)) return std::nullopt;
  const double elapsed = (now - channel.epochStart).count();
  if (std::isnan(elapsed)) return std::nullopt;
  const double clamped = elapsed < 0 ? 0 : elapsed;
  const double slides = std::floor(clamped / interval);
  if (!(slides < kSlideNumberLimit)) return std::nullopt;
  SlidePosition position;
  position.slideNumber = static_cast<std::int64_t>(slides);
  position.index = static_cast<std::size_t>(static_cast<std::uint64_t>(position.slideNumber) % count);
  position.offset = std::fmod(clamped, interval);
  position.remaining = interval - position.offset;
  position.duration = interval;
  return position;
}

MessageEnvelope ChannelsConcern::photoChannelCurrent(const Channel& seen, const MessageEnvelope& envelope) const {
  const std::string& channelID = envelope.get_channel_current_request().channel_id();
  const auto failure = [&](std::string_view text) {
    GetChannelCurrentResponse response;
    response.set_channel_id(channelID);
    response.set_error_message(std::string(text));
    return makeResponseEnvelope(envelope.request_id(), std::move(response));
  };

  std::optional<std::vector<std::string>> collection = channelsManager_->getPhotoCollection(seen);
  if (!collection || collection->empty()) return failure(kNoPhotos);
  if (!isUsableInterval(seen.slideInterval)) return failure(kInvalidSlideInterval);

  Channel channel = seen;
  Timestamp now = clock_();
  const double passes = std::floor((now - channel.epochStart).count() / channel.slideInterval);
  if (passes >= static_cast<double>(collection->size())) {
    // Every photo of this order has been shown: start a new one. The rotation only happens while
    // the listed channel still has the seed and start this request saw, so requests that meet at
    // the end of a pass start one new order between them, not one each.
    channelsManager_->rotatePhotoChannelSeed(seen);
    if (std::optional<Channel> listed = channelsManager_->channel(seen.id)) channel = std::move(*listed);
    std::optional<std::vector<std::string>> fresh = channelsManager_->getPhotoCollection(channel);
    if (fresh && !fresh->empty()) collection = std::move(fresh);
    now = clock_();
  }

  const std::optional<SlidePosition> position = slidePosition(channel, collection->size(), now);
  if (!position) return failure(kInvalidSlideInterval);
  const std::string& item = (*collection)[position->index];
  const std::string title = text::sanitizeUtf8(lastComponent(item));

  GetChannelCurrentResponse response;
  response.set_channel_id(channelID);
  response.set_file_path(wirePath(item));
  response.set_title(title);
  response.set_offset_seconds(position->offset);
  response.set_remaining_seconds(position->remaining);
  response.set_duration_seconds(position->duration);
  response.set_media_type("photo");
  logger_.info(fmt::format("Current photo for channel {}: {} (index {}/{})", logClientText(channelID),
                           logClientText(title), position->index, collection->size()));
  return makeResponseEnvelope(envelope.request_id(), std::move(response));
}

MessageEnvelope ChannelsConcern::photoChannelThumbnail(const Channel& channel, const MessageEnvelope& envelope) const {
  const GetChannelThumbnailRequest& request = envelope.get_channel_thumbnail_request();
  const auto failure = [&](std::string_view text) {
    GetChannelThumbnailResponse response;
    response.set_channel_id(request.channel_id());
    response.set_error_message(std::string(text));
    return makeResponseEnvelope(envelope.request_id(), std::move(response));
  };

  const std::optional<std::vector<std::string>> collection = channelsManager_->getPhotoCollection(channel);
  if (!collection || collection->empty()) return failure(kNoPhotos);
  const std::optional<SlidePosition> position = slidePosition(channel, collection->size(), clock_());
  if (!position) return failure(kInvalidSlideInterval);

  const ThumbnailResponse image = imageThumbnail((*collection)[position->index], request);
  GetChannelThumbnailResponse response;
  response.set_channel_id(request.channel_id());
  response.set_image_data(image.image_data());
  response.set_width(image.width());
  response.set_height(image.height());
  response.set_error_message(image.error_message());
  response.set_offset_seconds(position->offset);
  logger_.debug("Returning photo channel thumbnail for: " + logClientText(request.channel_id()));
  return makeResponseEnvelope(envelope.request_id(), std::move(response));
}

ThumbnailResponse ChannelsConcern::imageThumbnail(const std::string& item,
                                                  const GetChannelThumbnailRequest& channelRequest) const {
  // The slide's picture as a thumbnail request for it would be answered: the whole picture (no
  // offset, no date or place), fitted into the requested size.
  // A picture file is named as a client would name it (the thumbnail reads the wire form); a photo
  // library identifier is its own text.
  const bool asset = item.starts_with(PhotosHandlers::kAssetPrefix);
  ThumbnailRequest request;
  request.set_path(asset ? item : wirePath(item));
  request.set_offset_seconds(0);
  request.set_max_width(channelRequest.max_width());
  request.set_max_height(channelRequest.max_height());
  request.set_quality(channelRequest.quality());
  request.set_include_photo_metadata(false);
  ThumbnailResponse response;
  response.set_path(request.path());
  if (asset) {
    // Rendered the right way up from the photo library, kept in the thumbnail cache.
    if (photos_) return photos_->photoThumbnail(request, thumbnails_ ? &thumbnails_->cache() : nullptr);
    response.set_error_message(std::string(PhotosHandlers::kNotAvailable));
    return response;
  }
  if (thumbnails_) return thumbnails_->imageFileThumbnail(request);
  response.set_error_message(fmt::format("{}{}", kThumbnailFailurePrefix, kThumbnailsUnavailable));
  return response;
}

}  // namespace marquelle
