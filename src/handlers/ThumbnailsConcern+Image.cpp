/*
 * Turns a picture's client path into a thumbnail answer with blocking calls, so the request
 * handler runs it on the blocking executor. Two ways in settle where the file lies, one through
 * the path mapper and one through the album art folder, and both hand the absolute path to one
 * shared routine. That routine checks the file, gathers metadata, looks in the cache, and renders
 * and saves on a miss. The failures caught on the way become answers with an error text.
 */
#include <algorithm>

#include "config/VirtualPathMapper.h"
#include "handlers/AlbumArtPath.h"
#include "handlers/ClientPathText.h"
#include "handlers/PhotosHandlers.h"
#include "handlers/ThumbnailsConcern.h"
#include "logging/LogText.h"
#include "photos/ExifReader.h"
#include "photos/ImageThumbnailer.h"
#include "photos/PhotosManager.h"

// Thumbnails of picture files inside the library locations, with the date and place the picture
// was taken when asked for. The date and place are read from the file's EXIF on every request,
// cached thumbnail or not, so they follow the file when it is replaced.

namespace marquelle {

namespace {

// Sets the path and the text alone; image, width and height stay at their protobuf defaults.
ThumbnailResponse imageFailure(const ThumbnailRequest& request, std::string message) {
  ThumbnailResponse response;
  response.set_path(request.path());
  response.set_error_message(std::move(message));
  return response;
}

}  // namespace

ThumbnailResponse ThumbnailsConcern::imageFileThumbnail(const ThumbnailRequest& request) const {
  const std::string& path = request.path();
  // A concern without a mapper and a path the mapper turns down both end as no value, and so get
  // the same refusal.
  const std::optional<std::string> absolutePath = pathMapper_ ? resolveClientPath(*pathMapper_, path) : std::nullopt;
  if (!absolutePath) {
    logger_.warning("Invalid virtual path for image thumbnail: " + logClientText(path));
    return imageFailure(request, "Access denied: invalid virtual path");
  }
  return pictureThumbnail(request, *absolutePath);
}

ThumbnailResponse ThumbnailsConcern::savedAlbumArtThumbnail(const ThumbnailRequest& request) const {
  const album_art_path::Resolved art = album_art_path::resolve(request.path(), albumArtFolder_);
  switch (art.outcome) {
    case album_art_path::Resolved::Outcome::file:
      return pictureThumbnail(request, art.file.string());
    // Answered with the text that pictureThumbnail uses for an unreadable file, so the client sees
    // one failure for both.
    case album_art_path::Resolved::Outcome::missing:
      logger_.error("Failed to create image source for: " + logClientText(request.path()));
      return imageFailure(request, "Failed to read image file");
    case album_art_path::Resolved::Outcome::invalidPath:
      break;
  }
  logger_.warning("Invalid album art path for thumbnail: " + logClientText(request.path()));
  return imageFailure(request, "Access denied: invalid virtual path");
}

ThumbnailResponse ThumbnailsConcern::pictureThumbnail(const ThumbnailRequest& request,
                                                      const std::string& absoluteFile) const {
  const std::string& path = request.path();
  // The key is built from the client's path and both bounds as asked. Requests for 320 by 180 and
  // 180 by 320 therefore pass different key parts, though both would be rendered with a side of
  // 320.
  const std::string key = ThumbnailCache::cacheKey(ThumbnailCache::keyText(
      "image|", path, 0, request.max_width(), request.max_height(), request.quality()));
  // A cached thumbnail of a file that can no longer be read is not served.
  try {
    image_thumbnailer::checkReadable(absoluteFile);
  } catch (const ImageThumbnailError& error) {
    logger_.error("Failed to create image source for: " + logClientText(absoluteFile) + " (" + logClientText(error.what()) + ")");
    // The absolute path and the cause go to the log; the client gets a fixed text.
    return imageFailure(request, "Failed to read image file");
  }

  std::optional<PhotoMetadata> metadata;
  // Gathered ahead of the cache lookup, so hits and fresh renders carry it alike. When not asked
  // for, the field stays unset.
  if (request.include_photo_metadata()) {
    const ExifFacts facts = readFileExifFacts(absoluteFile);
    metadata = PhotosHandlers::wireMetadata(PhotoAssetMetadata{facts.dateTaken, facts.latitude, facts.longitude});
  }

  std::optional<std::string> image;
  try {
    // A miss and a failed read both leave `image` empty, which leads to the render below.
    image = cache_.read(key);
    if (image) logger_.debug("Returning cached image thumbnail for: " + logClientText(path));
  } catch (const std::exception& error) {
    logger_.warning(std::string("Failed to read cached image thumbnail: ") + error.what());
  }
  if (!image) {
    try {
      // The picture keeps its shape: its longer side is held to the larger of the two bounds.
      const std::int32_t side = std::max(request.max_width(), request.max_height());
      // With 320 by 180 asked, both bounds passed here are 320.
      image = image_thumbnailer::render(absoluteFile, side, side, request.quality());
    } catch (const ImageThumbnailError& error) {
      switch (error.kind()) {
        case ImageThumbnailErrorKind::unreadable:
          logger_.error("Failed to create image source for: " + logClientText(absoluteFile));
          return imageFailure(request, "Failed to read image file");
        case ImageThumbnailErrorKind::undecodable:
          logger_.error("Failed to create thumbnail for: " + logClientText(absoluteFile) + " (" + logClientText(error.what()) +
                        ")");
          return imageFailure(request, "Failed to generate image thumbnail");
        case ImageThumbnailErrorKind::encoding:
          logger_.error("Failed to finalize JPEG for: " + logClientText(absoluteFile));
          return imageFailure(request, "Failed to finalize image encoding");
      }
      // Catches a kind that matches no case, so no failed render gets past this block with `image`
      // still empty.
      return imageFailure(request, "Failed to generate image thumbnail");
    }
    try {
      cache_.save(*image, key);
    } catch (const std::exception& error) {
      // Answered all the same; the next request renders it again.
      logger_.warning(std::string("Could not cache thumbnail: ") + error.what());
    }
    logger_.info("Generated and cached image thumbnail for: " + logClientText(path));
  }
  ThumbnailResponse response;
  response.set_path(path);
  response.set_offset_seconds(0);
  // Set on each path that arrives here: by the cache hit or by the render, as failures have
  // returned.
  response.set_image_data(std::move(*image));
  // Width and height repeat the bounds asked for, not the measured size of the picture.
  response.set_width(request.max_width());
  response.set_height(request.max_height());
  if (metadata) *response.mutable_photo_metadata() = std::move(*metadata);
  return response;
}

}  // namespace marquelle
