/*
 * Stands in for the photo library: tests fill albums through addAsset, and the code under test
 * reads them back page by page through fetchAlbumContents.
 */
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "photos/PhotosLibrary.h"

namespace marquelle::testing {

// Albums of assets held in memory; counts the album fetches so tests can see when a collection is
// built again.
class FakePhotosLibrary : public PhotosLibrary {
 public:
  void addAsset(const std::string& album, const std::string& identifier, PhotoMediaType type = PhotoMediaType::image) {
    PhotoAssetInfo asset;
    asset.localIdentifier = identifier;
    asset.filename = identifier + ".jpg";
    asset.mediaType = type;
    albums_[album].push_back(asset);
  }

  // A limit below 1 returns the whole album and ignores offset. Otherwise both ends are capped at
  // the album size: with 5 assets, offset 3 and limit 10 give the last two, and totalCount stays
  // 5. An unknown album gives empty contents but still counts as a fetch. A negative offset is not
  // handled.
  PhotoAlbumContents fetchAlbumContents(const std::string& albumId, std::int64_t offset, std::int64_t limit) override {
    ++fetches;
    auto found = albums_.find(albumId);
    if (found == albums_.end()) return {};
    const auto& assets = found->second;
    const auto total = static_cast<std::int64_t>(assets.size());
    PhotoAlbumContents contents;
    contents.totalCount = total;
    const std::int64_t start = limit < 1 ? 0 : std::min(offset, total);
    const std::int64_t end = limit < 1 ? total : std::min(total, start + limit);
    contents.assets.assign(assets.begin() + start, assets.begin() + end);
    return contents;
  }

  std::atomic<int> fetches{0};

 private:
  std::map<std::string, std::vector<PhotoAssetInfo>> albums_;
};

}  // namespace marquelle::testing
