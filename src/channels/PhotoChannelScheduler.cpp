#include "channels/PhotoChannelScheduler.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "logging/AppLogger.h"
#include "platform/MediaExtensions.h"
#include "platform/Text.h"

namespace marquelle {

namespace {

__extension__ typedef unsigned __int128 UInt128;

bool isHidden(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return !name.empty() && name.front() == '.';
}

// Image files below `root`, hidden files and folders (and all below them) left out. Entries that
// cannot be read are skipped; the walk goes on.
std::vector<std::filesystem::path> imageFilesBelow(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator walk(root, std::filesystem::directory_options::skip_permission_denied,
                                                     ec);
  if (ec) {
    return files;
  }
  for (auto end = std::filesystem::recursive_directory_iterator(); walk != end; walk.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    const auto& entry = *walk;
    if (isHidden(entry.path())) {
      std::error_code dirEc;
      if (entry.is_directory(dirEc)) {
        walk.disable_recursion_pending();
      }
      continue;
    }
    const std::string extension = pathExtension(entry.path().filename().string());
    if (extension.empty() || !isImageFileExtension(extension)) {
      continue;
    }
    files.push_back(entry.path());
  }
  return files;
}

// Ascending by the code points of each text's composed (NFC) form, so a name written with combining
// accents sorts where its precomposed spelling does. The entries themselves keep their bytes, since
// they must still resolve to the files.
void sortByComposedText(std::vector<std::string>& entries) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(entries.size());
  for (auto& entry : entries) {
    keyed.emplace_back(text::nfc(entry), std::move(entry));
  }
  // UTF-8 byte order is code point order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    entries[i] = std::move(keyed[i].second);
  }
}

bool isFolder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The folder a media path names. Channels name folders by virtual path, but a folder picked in
// the window is stored by its file-system path: that is taken too, only when it lies inside a
// location (links and ".." resolved), so nothing outside the locations is ever walked.
std::optional<std::string> folderOf(const std::string& mediaPath, VirtualPathMapper& pathMapper) {
  auto absolute = pathMapper.virtualToAbsolute(mediaPath);
  if (absolute && isFolder(*absolute)) {
    return absolute;
  }
  if (!mediaPath.starts_with('/') || !isFolder(mediaPath)) {
    return absolute;
  }
  if (auto virtualPath = pathMapper.absoluteToVirtual(mediaPath)) {
    if (auto inside = pathMapper.virtualToAbsolute(*virtualPath)) {
      return inside;
    }
  }
  return absolute;
}

}  // namespace

std::vector<std::string> PhotoChannelScheduler::buildCollection(const std::vector<std::string>& mediaPaths,
                                                                const std::vector<std::string>& albumIdentifiers,
                                                                VirtualPathMapper& pathMapper,
                                                                PhotosLibrary& photosLibrary) {
  const AppLogger logger("PhotoChannelScheduler");
  std::vector<std::string> files;
  for (const auto& mediaPath : mediaPaths) {
    auto absolute = folderOf(mediaPath, pathMapper);
    if (!absolute) {
      logger.warning("Could not resolve virtual path: " + mediaPath);
      continue;
    }
    for (const auto& file : imageFilesBelow(*absolute)) {
      if (auto virtualPath = pathMapper.absoluteToVirtual(file.string())) {
        files.push_back(std::move(*virtualPath));
      }
    }
  }
  std::vector<std::string> photos;
  for (const auto& album : albumIdentifiers) {
    for (const auto& asset : photosLibrary.fetchAlbumContents(album, 0, 0).assets) {
      if (asset.mediaType == PhotoMediaType::image) {
        photos.push_back(std::string(kPhotosAssetPrefix) + asset.localIdentifier);
      }
    }
  }
  sortByComposedText(files);
  sortByComposedText(photos);
  const std::size_t fileCount = files.size();
  const std::size_t photoCount = photos.size();
  std::vector<std::string> collection = std::move(files);
  collection.insert(collection.end(), std::make_move_iterator(photos.begin()), std::make_move_iterator(photos.end()));
  if (collection.size() > kMaximumCollectionSize) {
    logger.warning(
        fmt::format("Photo collection has {} items, truncating to {}", collection.size(), kMaximumCollectionSize));
    collection.resize(kMaximumCollectionSize);
  }
  logger.info(fmt::format("Built photo collection: {} filesystem + {} iCloud = {} total", fileCount, photoCount,
                          collection.size()));
  return collection;
}

std::uint64_t SplitMix64::next() {
  state_ += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::uint64_t SplitMix64::nextBelow(std::uint64_t bound) {
  auto product = static_cast<UInt128>(next()) * bound;
  auto low = static_cast<std::uint64_t>(product);
  if (low < bound) {
    const std::uint64_t threshold = (0 - bound) % bound;  // (2^64 - bound) mod bound
    while (low < threshold) {
      product = static_cast<UInt128>(next()) * bound;
      low = static_cast<std::uint64_t>(product);
    }
  }
  return static_cast<std::uint64_t>(product >> 64);
}

void seededShuffle(std::vector<std::string>& entries, std::uint64_t seed) {
  const std::size_t n = entries.size();
  if (n <= 1) {
    return;
  }
  SplitMix64 generator(seed);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const auto r = static_cast<std::size_t>(generator.nextBelow(n - i));
    if (r != 0) {
      std::swap(entries[i], entries[i + r]);
    }
  }
}

}  // namespace marquelle
