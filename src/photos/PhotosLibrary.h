#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace marquelle {

// The kind of a photo-library asset, numbered as the photo library numbers them.
enum class PhotoMediaType : int { unspecified = 0, image = 1, video = 2, audio = 3 };

// One asset of an album page.
struct PhotoAssetInfo {
  std::string localIdentifier;
  std::string filename;  // "unknown" when the asset has no resource
  PhotoMediaType mediaType = PhotoMediaType::unspecified;
  std::optional<std::chrono::system_clock::time_point> creationDate;
  std::int64_t pixelWidth = 0;
  std::int64_t pixelHeight = 0;

  bool operator==(const PhotoAssetInfo&) const = default;
};

// One page of an album and the album's total number of assets.
struct PhotoAlbumContents {
  std::vector<PhotoAssetInfo> assets;
  std::int64_t totalCount = 0;
};

// Read access to the user's photo library: albums of assets, each asset named by a local
// identifier (clients see it as "__photos__/asset/<identifier>"). Implementations are safe to call
// from any thread; the calls may read the disk, so keep them off the network threads.
class PhotosLibrary {
 public:
  virtual ~PhotosLibrary() = default;

  // The album's assets sorted by creation date, newest first, from `offset`, at most `limit` of
  // them (a limit below 1 means every asset from the offset on), and the album's total. An album
  // that is not found is logged ("Album not found: " + identifier) and gives nothing and 0.
  virtual PhotoAlbumContents fetchAlbumContents(const std::string& albumId, std::int64_t offset,
                                                std::int64_t limit) = 0;
};

}  // namespace marquelle
