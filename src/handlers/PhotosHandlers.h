#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/AppLogger.h"
#include "marquelle.pb.h"

namespace marquelle {

class PhotosManager;
struct PhotoAlbumInfo;
struct PhotoAssetMetadata;
class ThumbnailCache;

// The photo-library side of the request handlers, shared by the concerns whose requests can name
// photos: browsing ("__photos__" paths), library search (photo albums), thumbnails and playback
// ("__photos__/asset/<identifier>"). Each serves photos only while the library is switched on and
// fully authorised.
//
// Concurrency: no state of its own beyond its fields, set at construction; every call reads the
// photo folder, so call it from the blocking pool.
class PhotosHandlers {
 public:
  static constexpr std::string_view kPhotosRoot = "__photos__";
  static constexpr std::string_view kAssetPrefix = "__photos__/asset/";
  static constexpr std::string_view kNotAvailable = "iCloud Photos is not enabled or not authorized";

  // `manager` may be null: photos are then never available.
  explicit PhotosHandlers(std::shared_ptr<PhotosManager> manager);

  bool isAvailable() const;

  // The listing of a "__photos__" path (given without its leading "/").
  ListDirectoryResponse listPhotos(const std::string& path, std::int32_t offset, std::int32_t limit);
  // The photo albums whose titles match, or none while photos are not available.
  std::vector<PhotoAlbumInfo> searchAlbums(const std::string& query);
  // The thumbnail of a "__photos__/asset/" path, the right way up, kept in `cache` when one is
  // given (read before rendering, written after; an unreadable entry is made again).
  ThumbnailResponse photoThumbnail(const ThumbnailRequest& request, const ThumbnailCache* cache = nullptr);

  // The date and place of a picture as a thumbnail answer carries them: with a place, the date (0
  // when unknown) and the coordinates; with only a date, the date; none when neither is known.
  static std::optional<PhotoMetadata> wireMetadata(const std::optional<PhotoAssetMetadata>& metadata);

  // The file a photo video plays from after its export, or the error text to answer with.
  struct ExportedVideo {
    std::optional<std::filesystem::path> file;
    std::string errorMessage;
  };
  ExportedVideo exportVideoForPlayback(const std::string& path);

 private:
  ListDirectoryResponse listRoot(const std::string& path);
  ListDirectoryResponse listGroup(const std::string& path, const std::string& groupType);
  ListDirectoryResponse listAlbum(const std::string& path, const std::string& albumId, std::int32_t offset,
                                  std::int32_t limit);

  std::shared_ptr<PhotosManager> manager_;
  AppLogger logger_{"ServerMessageHandlers"};
};

}  // namespace marquelle
