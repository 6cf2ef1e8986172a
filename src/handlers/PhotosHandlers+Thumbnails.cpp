/*
 * Answers thumbnail requests for photo-library assets and turns asset metadata into its wire form.
 * A request passes the path and availability checks, then has its metadata fetched if wanted, and
 * only then is the image looked up in the cache or fetched from the manager. Cache trouble never
 * fails a request, whereas a missing image does.
 */
#include <chrono>

#include "handlers/PhotosHandlers.h"
#include "handlers/ThumbnailCache.h"
#include "logging/LogText.h"
#include "photos/PhotosManager.h"

namespace marquelle {

namespace {

ThumbnailResponse failedThumbnail(const ThumbnailRequest& request, std::string message) {
  ThumbnailResponse response;
  response.set_path(request.path());
  response.set_error_message(std::move(message));
  return response;
}

}  // namespace

// Latitude without longitude, or the reverse, counts as no place: such a picture is answered with
// its date alone, or with nothing if the date is missing too.
std::optional<PhotoMetadata> PhotosHandlers::wireMetadata(const std::optional<PhotoAssetMetadata>& metadata) {
  if (!metadata) return std::nullopt;
  const double date =
      metadata->dateTaken ? std::chrono::duration<double>(metadata->dateTaken->time_since_epoch()).count() : 0;
  PhotoMetadata wire;
  if (metadata->latitude && metadata->longitude) {
    wire.set_date_taken(date);
    wire.set_latitude(*metadata->latitude);
    wire.set_longitude(*metadata->longitude);
    wire.set_has_location(true);
    return wire;
  }
  if (metadata->dateTaken) {
    wire.set_date_taken(date);
    wire.set_has_location(false);
    return wire;
  }
  return std::nullopt;
}

ThumbnailResponse PhotosHandlers::photoThumbnail(const ThumbnailRequest& request, const ThumbnailCache* cache) {
  if (!request.path().starts_with(kAssetPrefix)) return failedThumbnail(request, "Invalid iCloud photo path");
  // Must come before any use of manager_, which may be null.
  if (!isAvailable()) return failedThumbnail(request, std::string(kNotAvailable));
  const std::string identifier = request.path().substr(kAssetPrefix.size());
  std::optional<PhotoMetadata> metadata;
  // Fetched ahead of the cache lookup because the cache holds only image bytes; a cached picture
  // still needs its date and place.
  if (request.include_photo_metadata()) metadata = wireMetadata(manager_->fetchAssetMetadata(identifier));
  // Size limits and quality are part of the key, so the same photo asked for at 200x200 and at
  // 400x400 gets two entries.
  const std::string cacheKey = ThumbnailCache::cacheKey(ThumbnailCache::keyText(
      "photos|", identifier, 0, request.max_width(), request.max_height(), request.quality()));
  std::optional<std::string> image;
  if (cache) {
    try {
      image = cache->read(cacheKey);
      if (image) logger_.debug("Returning cached iCloud photo thumbnail for: " + logClientText(identifier));
    } catch (const std::exception& error) {
      // The image stays empty after a failed read, so the code below fetches it as on a plain
      // miss.
      logger_.warning(std::string("Failed to read cached iCloud photo thumbnail: ") + error.what());
    }
  }
  if (!image) {
    image = manager_->fetchAssetImage(identifier, static_cast<double>(request.max_width()),
                                      static_cast<double>(request.max_height()));
    if (!image) return failedThumbnail(request, "Failed to fetch iCloud photo");
    if (cache) {
      try {
        cache->save(*image, cacheKey);
      } catch (const std::exception&) {
        // Answered all the same; the next request renders it again.
      }
    }
    logger_.info("Fetched and cached iCloud photo thumbnail for: " + logClientText(identifier));
  }
  ThumbnailResponse response;
  response.set_path(request.path());
  response.set_offset_seconds(0);
  response.set_image_data(std::move(*image));
  response.set_width(request.max_width());
  response.set_height(request.max_height());
  if (metadata) *response.mutable_photo_metadata() = std::move(*metadata);
  return response;
}

}  // namespace marquelle
