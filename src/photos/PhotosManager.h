#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
// The switch, the photo folder and access are one live state, shared by the Library screen, the
// request handlers and the photo channel editor, each of which observes it:
//   - the switch and the folder follow their settings, also when something else writes them;
//   - access means the photo folder can be read. It is tested at creation (a folder that cannot
//     be read is "not determined" until access is asked for), by requestAuthorization(), when
//     the folder changes, and every few seconds once startAccessWatch() has run, so a folder
//     created or made readable later is served without a restart (and one that goes is refused).
//
// Concurrency: one mutex guards the switch, the folder, the status, the per-file cache and the
// running exports; folder walks, EXIF reads and image work run outside it, each on a snapshot of
// the folder. The access watch is a thread of its own, stopped when the manager goes. Every
// operation may read the disk: call from the blocking pool.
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

  static constexpr std::chrono::milliseconds kDefaultAccessWatchInterval{2000};

  PhotosManager(std::shared_ptr<UserDefaults> userDefaults, Options options);
  explicit PhotosManager(std::shared_ptr<UserDefaults> userDefaults) : PhotosManager(std::move(userDefaults), Options{}) {}
  ~PhotosManager() override;
  PhotosManager(const PhotosManager&) = delete;
  PhotosManager& operator=(const PhotosManager&) = delete;

  bool isEnabled() const;
  // Stores the switch (written every time, also when unchanged).
  void setEnabled(bool enabled);
  PhotosAuthorizationStatus authorizationStatus() const;
  void setAuthorizationStatus(PhotosAuthorizationStatus status);
  // Called after the switch, the folder or the status changes (not when a value is written again
  // unchanged), on the thread that changed it.
  [[nodiscard]] ObserverToken observe(std::function<void()> observer) { return observers_.add(std::move(observer)); }
  // Enabled and fully authorised (limited access does not count).
  bool isAvailable() const;
  // Asks for access: tests the photo folder again and stores the answer (authorized or denied).
  PhotosAuthorizationStatus requestAuthorization();
  // Tests the photo folder again without asking: authorized when it can be read; otherwise denied,
  // or still not determined when access was never asked for and never granted.
  PhotosAuthorizationStatus refreshAccess();
  // Tests access every `interval` on a thread of its own until the manager goes (at most one).
  void startAccessWatch(std::chrono::milliseconds interval = kDefaultAccessWatchInterval);

  std::filesystem::path photoFolder() const;
  // Stores the folder setting; the folder is served from now on (not when the folder was given
  // in the options, which then stays).
  void setPhotoFolder(const std::filesystem::path& folder);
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
  // The folder the settings name (the option's when one was given).
  std::filesystem::path configuredFolder() const;
  void applyEnabled(bool enabled);
  void applyFolder(std::filesystem::path folder);
  void onDefaultsChanged(const std::string& key);
  Asset describeFile(const std::filesystem::path& file, const std::string& relativePath);
  std::vector<PhotoAlbumInfo> collectAlbumInfos(const Index& index, const std::string& type);
  std::optional<std::filesystem::path> exportOnce(const Asset& asset);

  std::shared_ptr<UserDefaults> userDefaults_;
  Options options_;
  std::filesystem::path photoFolder_;  // guarded by mutex_
  std::filesystem::path exportFolder_;
  AppLogger logger_{"PhotosManager"};

  ObserverList observers_;
  mutable std::mutex mutex_;
  bool isEnabled_ = false;                                              // guarded by mutex_
  PhotosAuthorizationStatus status_ = PhotosAuthorizationStatus::notDetermined;  // guarded by mutex_
  std::filesystem::path fileCacheFolder_;                               // guarded by mutex_
  std::map<std::string, CachedFile> fileCache_;                         // guarded by mutex_
  std::map<std::string, std::shared_future<std::optional<std::filesystem::path>>> exports_;  // guarded by mutex_
  std::mutex watchMutex_;
  std::condition_variable_any watchWake_;
  std::jthread accessWatch_;                                            // started once under mutex_
  // Last, so the settings stop calling in before anything else goes.
  std::shared_ptr<void> defaultsObservation_;
};

}  // namespace marquelle
