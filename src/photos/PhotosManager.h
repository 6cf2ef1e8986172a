#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/ObserverList.h"
#include "logging/AppLogger.h"
#include "photos/PhotosLibrary.h"

namespace marquelle {

class UserDefaults;

// Photo-library authorisation, numbered as the photo library numbers it. On this system access
// means the photo folder can be read: authorized when it can, denied when it cannot.
enum class PhotosAuthorizationStatus : int { notDetermined = 0, restricted = 1, denied = 2, authorized = 3, limited = 4 };

struct PhotoAlbumInfo {
  std::string localIdentifier;
  std::string title;
  std::int64_t count = 0;
  std::string albumType;  // "my_albums", "shared" or "smart"
  bool operator==(const PhotoAlbumInfo&) const = default;
};

struct PhotoAlbumGroup {
  std::string type;
  std::string displayName;
  std::vector<PhotoAlbumInfo> albums;
};

struct PhotoAssetMetadata {
  std::optional<std::chrono::system_clock::time_point> dateTaken;
  std::optional<double> latitude;
  std::optional<double> longitude;
};

// The user's photo library, kept as a photo folder (the setting "com.ostrel.Marquelle.photosFolder",
// default ~/Pictures):
//   - every sub-folder is a user album ("My Albums"), its photos and videos at any depth;
//   - the sub-folders of a folder "Shared" are the shared albums (none without that folder);
//   - smart albums are derived: "All Photos" (everything), "Videos", "Favorites" (the folder
//     "Favorites", when it exists) and "Recently Added" (file time within the last 30 days).
// Assets and albums are named by opaque identifiers (hashes of their place in the folder) that are
// resolved through an index of the folder; a client never names a path.
//
// Concurrency: one mutex guards the switch, the status, the per-file cache and the running exports;
// folder walks, EXIF reads and image work run outside it. Every operation may read the disk: call
// from the blocking pool.
class PhotosManager : public PhotosLibrary {
 public:
  struct Options {
    // The photo folder; empty: the setting, else ~/Pictures.
    std::filesystem::path photoFolder;
    // Where videos are exported for playback; empty: "temp-photos" in the application-support folder.
    std::filesystem::path exportFolder;
    // Bounds on the folder walk and the export folder.
    std::size_t maxAssets = 200'000;
    int maxDepth = 12;
    std::uintmax_t maxExportBytes = std::uintmax_t{16} << 30;
    std::uintmax_t maxExportFolderBytes = std::uintmax_t{64} << 30;
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  };

  static constexpr std::string_view kEnabledKey = "com.ostrel.Marquelle.iCloudPhotosEnabled";
  static constexpr std::string_view kFolderKey = "com.ostrel.Marquelle.photosFolder";

  PhotosManager(std::shared_ptr<UserDefaults> userDefaults, Options options);
  explicit PhotosManager(std::shared_ptr<UserDefaults> userDefaults) : PhotosManager(std::move(userDefaults), Options{}) {}

  bool isEnabled() const;
  void setEnabled(bool enabled);
  PhotosAuthorizationStatus authorizationStatus() const;
  void setAuthorizationStatus(PhotosAuthorizationStatus status);
  // Called after the switch or the status changes (not when a value is written again unchanged).
  [[nodiscard]] ObserverToken observe(std::function<void()> observer) { return observers_.add(std::move(observer)); }
  // Enabled and fully authorised (limited access does not count).
  bool isAvailable() const;
  // Tests the photo folder again and stores the answer.
  PhotosAuthorizationStatus requestAuthorization();

  const std::filesystem::path& photoFolder() const { return photoFolder_; }
  const std::filesystem::path& exportFolder() const { return exportFolder_; }

  std::vector<PhotoAlbumGroup> fetchAlbumGroups();
  std::vector<PhotoAlbumInfo> searchAlbums(const std::string& query);

  // A negative offset counts as 0.
  PhotoAlbumContents fetchAlbumContents(const std::string& albumId, std::int64_t offset, std::int64_t limit) override;
  // JPEG (quality 0.85) of the asset fitted into the target size (each side at most 4096), the
  // right way up; none when the asset is unknown or not an image that can be decoded.
  std::optional<std::string> fetchAssetImage(const std::string& localIdentifier, double targetWidth, double targetHeight);
  std::optional<PhotoAssetMetadata> fetchAssetMetadata(const std::string& localIdentifier);
  // Copies a video asset into the export folder (once per run; concurrent calls for one asset
  // share one copy); the copy's path, or none.
  std::optional<std::filesystem::path> exportAssetVideo(const std::string& localIdentifier);
  // The file of an asset identifier, or none: only identifiers of the index resolve.
  std::optional<std::filesystem::path> assetFile(const std::string& localIdentifier);

  // Empties the export folder when it exists (at start-up).
  static void cleanupTempFiles(const std::filesystem::path& exportFolder = {});
  static std::filesystem::path defaultExportFolder();

 private:
  struct Asset {
    std::string id;
    std::string relativePath;  // inside the photo folder
    std::filesystem::path file;
    PhotoAssetInfo info;
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::chrono::system_clock::time_point fileTime;
  };
  struct Album {
    std::string id;
    std::string title;
    std::string type;
    std::vector<const Asset*> assets;
    // The collection kind and sub-kind under the photo library's own numbering (album 1,
    // smart album 2; regular 2, shared 101, smart kinds 2xx), as the album listing logs them.
    int collectionType = 1;
    int collectionSubtype = 2;
  };
  struct Index {
    std::vector<Asset> assets;  // never resized after the albums are made
    std::map<std::string, const Asset*> byId;
    std::vector<Album> albums;  // fetch order: user, shared, smart
  };
  struct CachedFile {
    std::filesystem::file_time_type time;
    std::uintmax_t size = 0;
    Asset asset;
  };

  std::shared_ptr<const Index> buildIndex();
  std::vector<Asset> walkFolder(const std::filesystem::path& folder);
  Asset describeFile(const std::filesystem::path& file, const std::string& relativePath);
  std::vector<PhotoAlbumInfo> collectAlbumInfos(const Index& index, const std::string& type);
  std::optional<std::filesystem::path> exportOnce(const Asset& asset);

  std::shared_ptr<UserDefaults> userDefaults_;
  Options options_;
  std::filesystem::path photoFolder_;
  std::filesystem::path exportFolder_;
  AppLogger logger_{"PhotosManager"};

  ObserverList observers_;
  mutable std::mutex mutex_;
  bool isEnabled_ = false;
  PhotosAuthorizationStatus status_ = PhotosAuthorizationStatus::notDetermined;
  std::map<std::string, CachedFile> fileCache_;
  std::map<std::string, std::shared_future<std::optional<std::filesystem::path>>> exports_;
};

}  // namespace marquelle
