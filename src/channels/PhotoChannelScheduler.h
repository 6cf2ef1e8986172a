#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/VirtualPathMapper.h"
#include "photos/PhotosLibrary.h"

namespace marquelle {

// The pictures of a photo channel's slide show: image files below its folders (virtual paths, or
// file-system paths of folders inside a location, as the window's folder picker stores them),
// then the images of its photo albums ("__photos__/asset/<identifier>"), each group sorted, at most
// kMaximumCollectionSize in all. The channels manager shuffles the result with the channel's seed.
//
// No state: each call works alone. It walks folders and reads the photo library, so keep it off
// the network threads.
class PhotoChannelScheduler {
 public:
  static constexpr std::size_t kMaximumCollectionSize = 10000;
  static constexpr std::string_view kPhotosAssetPrefix = "__photos__/asset/";

  static std::vector<std::string> buildCollection(const std::vector<std::string>& mediaPaths,
                                                  const std::vector<std::string>& albumIdentifiers,
                                                  VirtualPathMapper& pathMapper, PhotosLibrary& photosLibrary);
};

// SplitMix64: the generator behind a photo channel's order, so that every client and every
// restart sees the same slide order for the same seed.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform in [0, bound), bound >= 1 (multiply-and-reject, no modulo bias).
  std::uint64_t nextBelow(std::uint64_t bound);

 private:
  std::uint64_t state_;
};

// Shuffles forward: for i = 0 ... n-2, r = draw below n - i, swap i and i + r when r != 0.
void seededShuffle(std::vector<std::string>& entries, std::uint64_t seed);

}  // namespace marquelle
