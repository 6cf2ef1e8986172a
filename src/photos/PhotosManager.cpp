/*
 * Presents a folder of pictures and videos as a photo library of albums. Each query walks the
 * folder into a short-lived index whose albums point at its assets, while a cache keyed by
 * relative path spares describing files whose time and size are unchanged. The enabled flag, the
 * folder, the access status and the cache sit behind one mutex, and observers are notified after
 * it is released. Changed settings arrive through an observation, and a background thread, once
 * started, retests whether the folder can be read.
 */
#include "photos/PhotosManager.h"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "logging/LogText.h"
#include "platform/AppPaths.h"
#include "platform/MediaExtensions.h"
#include "platform/Sha256.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"

namespace marquelle {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSharedFolder = "Shared";
constexpr std::string_view kFavoritesFolder = "Favorites";
constexpr auto kRecentWindow = std::chrono::hours(24 * 30);

bool folderReadable(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) return false;
  // Listing a directory needs a permission that is_directory does not test, so the folder is
  // actually opened.
  fs::directory_iterator probe(folder, error);
  return !error;
}

// Has no undetermined answer, as it serves an explicit request for access; refreshAccess() is the
// one that preserves that state.
PhotosAuthorizationStatus statusOfFolder(const fs::path& folder) {
  return folderReadable(folder) ? PhotosAuthorizationStatus::authorized : PhotosAuthorizationStatus::denied;
}

// Built from the relative path, so an album keeps its identifier across restarts until its folder
// is renamed. 32 hex digits keep 128 bits of the digest.
std::string albumIdentifier(std::string_view kind, const std::string& relativePath) {
  return fmt::format("{}-{}", kind, sha256Hex(relativePath).substr(0, 32));
}

// Direct sub-folders of `folder` that are not hidden, in name order (for a stable fetch order).
std::vector<fs::path> subFolders(const fs::path& folder) {
  std::vector<fs::path> result;
  std::error_code error;
  fs::directory_iterator children(folder, error);
  if (error) return result;
  // With an error code, a failing increment ends the loop instead of throwing; the folders found
  // so far are kept.
  for (const fs::directory_iterator end; children != end; children.increment(error)) {
    const std::string name = children->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    std::error_code kindError;
    if (children->is_directory(kindError)) result.push_back(children->path());
  }
  std::sort(result.begin(), result.end());
  return result;
}

// Whether `file`, with its links resolved, lies inside `folder`.
bool insideFolder(const fs::path& file, const fs::path& folder) {
  std::error_code error;
  // Needs an existing target, so a dangling link counts as outside.
  const fs::path real = fs::canonical(file, error);
  if (error) return false;
  const fs::path root = fs::canonical(folder, error);
  if (error) return false;
  const fs::path relative = real.lexically_relative(root);
  // For the folder /a/b, a link to /a/c/x.jpg gives "../c/x.jpg" and is outside. The first path
  // component is compared, not the text, so a file called "..x.jpg" inside the folder still
  // passes.
  return !relative.empty() && *relative.begin() != "..";
}

// The slash test keeps similar names apart: with "Trip", "Trip/a.jpg" has '/' at position 4 and
// matches, "Trips/a.jpg" has 's' and does not. The size test comes first, so that position exists.
bool isUnder(const std::string& relativePath, const std::string& folderRelative) {
  return relativePath.size() > folderRelative.size() && relativePath.starts_with(folderRelative) &&
         relativePath[folderRelative.size()] == '/';
}

}  // namespace

PhotosManager::PhotosManager(std::shared_ptr<UserDefaults> userDefaults, Options options)
    : userDefaults_(std::move(userDefaults)), options_(std::move(options)) {
  // The members are set without the lock, since no other thread can know the object yet.
  photoFolder_ = configuredFolder();
  exportFolder_ = options_.exportFolder.empty() ? defaultExportFolder() : options_.exportFolder;
  isEnabled_ = userDefaults_ && userDefaults_->boolForKey(kEnabledKey);
  // Nobody has asked for access yet: a folder that cannot be read is not a refusal.
  status_ = folderReadable(photoFolder_) ? PhotosAuthorizationStatus::authorized : PhotosAuthorizationStatus::notDetermined;
  logger_.info(fmt::format("PhotosManager initialized: isEnabled={}, authStatus={}", isEnabled_ ? "true" : "false",
                           static_cast<int>(status_)));
  if (userDefaults_) {
    // Subscribed last, so a notice finds the folder, the flag and the status already set.
    defaultsObservation_ = userDefaults_->observe([this](const std::string& key) { onDefaultsChanged(key); });
  }
}

PhotosManager::~PhotosManager() {
  // Dropped first, so that settings changes stop being delivered to an object that is being taken
  // down.
  defaultsObservation_.reset();
  if (accessWatch_.joinable()) {
    accessWatch_.request_stop();
    watchWake_.notify_all();
    // Joined here, while the members that refreshAccess() uses on that thread are still alive.
    accessWatch_.join();
  }
}

// A folder given in the options wins over the stored setting; an empty setting counts as none and
// falls through to Pictures in the home directory.
fs::path PhotosManager::configuredFolder() const {
  if (!options_.photoFolder.empty()) return options_.photoFolder;
  if (userDefaults_) {
    if (auto configured = userDefaults_->stringValue(kFolderKey); configured && !configured->empty()) {
      return *configured;
    }
  }
  return AppPaths::homeDirectory() / "Pictures";
}

void PhotosManager::onDefaultsChanged(const std::string& key) {
  if (key == kEnabledKey) {
    // The notice carries only the key, so the current value is read back from the settings.
    applyEnabled(userDefaults_->boolForKey(kEnabledKey));
  } else if (key == kFolderKey) {
    applyFolder(configuredFolder());
  }
}

bool PhotosManager::isEnabled() const {
  std::lock_guard lock(mutex_);
  return isEnabled_;
}

void PhotosManager::applyEnabled(bool enabled) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = isEnabled_ != enabled;
    isEnabled_ = enabled;
  }
  // Notified without the lock, as an observer may well call isEnabled(), which takes the same
  // mutex.
  if (changed) observers_.notify();
}

void PhotosManager::setEnabled(bool enabled) {
  applyEnabled(enabled);
  // Written every time, also when unchanged; the settings' own notice then finds nothing new.
  if (userDefaults_) userDefaults_->set(kEnabledKey, enabled);
}

fs::path PhotosManager::photoFolder() const {
  std::lock_guard lock(mutex_);
  return photoFolder_;
}

void PhotosManager::setPhotoFolder(const fs::path& folder) {
  if (userDefaults_) {
    // The notice resolves the folder through configuredFolder(), so one fixed in the options stays
    // in force and the new value is merely stored.
    userDefaults_->set(kFolderKey, folder.string());  // applied through the settings' notice
  } else {
    applyFolder(folder);
  }
}

void PhotosManager::applyFolder(fs::path folder) {
  {
    std::lock_guard lock(mutex_);
    // Setting the same folder again keeps the cache and notifies nobody.
    if (folder == photoFolder_) return;
    photoFolder_ = folder;
    // Identifiers are places in the folder: what was found or exported for the old one is not
    // the new one's.
    fileCache_.clear();
    exports_.clear();
  }
  logger_.info("Photo folder: " + logClientText(folder.string()));
  observers_.notify();
  // Called after the lock is released, because it takes the mutex itself; the status still
  // describes the old folder until then.
  refreshAccess();
}

PhotosAuthorizationStatus PhotosManager::authorizationStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void PhotosManager::setAuthorizationStatus(PhotosAuthorizationStatus status) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = status_ != status;
    status_ = status;
  }
  if (changed) observers_.notify();
}

bool PhotosManager::isAvailable() const {
  // Flag and status are read under one lock, so the answer never mixes two moments.
  std::lock_guard lock(mutex_);
  return isEnabled_ && status_ == PhotosAuthorizationStatus::authorized;
}

// An unreadable folder becomes denied here even when the status was undetermined, because now
// somebody has asked.
PhotosAuthorizationStatus PhotosManager::requestAuthorization() {
  const PhotosAuthorizationStatus status = statusOfFolder(photoFolder());
  setAuthorizationStatus(status);
  logger_.info(fmt::format("Photos authorization result: {}", static_cast<int>(status)));
  return status;
}

PhotosAuthorizationStatus PhotosManager::refreshAccess() {
  const fs::path folder = photoFolder();
  // Tested without the lock: a slow disk would otherwise hold up every call that needs the mutex.
  const bool readable = folderReadable(folder);
  PhotosAuthorizationStatus status;
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    if (folder != photoFolder_) return status_;  // the folder changed meanwhile: its own test follows
    // A readable folder is authorized whatever came before. An unreadable one turns authorized
    // into denied but leaves undetermined alone, since this test runs without anybody asking for
    // access.
    status = readable ? PhotosAuthorizationStatus::authorized
             : status_ == PhotosAuthorizationStatus::notDetermined ? PhotosAuthorizationStatus::notDetermined
                                                                   : PhotosAuthorizationStatus::denied;
    changed = status != status_;
    status_ = status;
  }
  if (changed) {
    logger_.info(fmt::format("Photo folder access is now {}", static_cast<int>(status)));
    observers_.notify();
  }
  return status;
}

void PhotosManager::startAccessWatch(std::chrono::milliseconds interval) {
  std::lock_guard lock(mutex_);
  // A second call changes nothing; the first interval stays in force.
  if (accessWatch_.joinable()) return;
  accessWatch_ = std::jthread([this, interval](std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        // The wait has a mutex of its own, so sleeping does not block the manager's state, and the
        // scope frees it before the folder is tested.
        std::unique_lock wait(watchMutex_);
        // The predicate is constantly false, so spurious wake-ups go back to sleep and the wait
        // lasts the whole interval unless a stop is requested. The check after this block tells
        // the two apart.
        if (watchWake_.wait_for(wait, stop, interval, [] { return false; })) break;
      }
      if (stop.stop_requested()) break;
      refreshAccess();
    }
  });
}

std::shared_ptr<const PhotosManager::Index> PhotosManager::buildIndex() {
  auto index = std::make_shared<Index>();
  const fs::path photoFolder = this->photoFolder();
  index->assets = walkFolder(photoFolder);
  // The map and the albums point into index->assets, so that vector must not change from here on,
  // and a caller must hold the returned index for as long as it uses an asset.
  for (const Asset& asset : index->assets) index->byId.emplace(asset.id, &asset);

  auto folderAlbum = [&](const fs::path& folder, const std::string& type) {
    const std::string relative = folder.lexically_relative(photoFolder).generic_string();
    Album album{albumIdentifier(type == "shared" ? "shared" : "album", relative),
                text::sanitizeUtf8(folder.filename().string()), type, {}, 1, type == "shared" ? 101 : 2};
    // Files at any depth count towards the album: "Trip/day1/a.jpg" belongs to "Trip", and "day1"
    // gets no album of its own.
    for (const Asset& asset : index->assets) {
      if (isUnder(asset.relativePath, relative)) album.assets.push_back(&asset);
    }
    return album;
  };
  const std::vector<fs::path> topFolders = subFolders(photoFolder);
  bool hasShared = false;
  bool hasFavorites = false;
  for (const fs::path& folder : topFolders) {
    const std::string name = folder.filename().string();
    if (name == kSharedFolder) {
      hasShared = true;
    } else if (name == kFavoritesFolder) {
      hasFavorites = true;
    } else {
      index->albums.push_back(folderAlbum(folder, "my_albums"));
    }
  }
  if (hasShared) {
    // The shared folder is not an album itself, only its direct sub-folders are; a file lying
    // directly in it appears in the smart albums alone.
    for (const fs::path& folder : subFolders(photoFolder / kSharedFolder)) {
      index->albums.push_back(folderAlbum(folder, "shared"));
    }
  }

  // Read once, so all files are judged against the same moment.
  const auto now = options_.clock();
  Album all{"smart-all-photos", "All Photos", "smart", {}, 2, 209};
  Album videos{"smart-videos", "Videos", "smart", {}, 2, 202};
  Album favorites{"smart-favorites", "Favorites", "smart", {}, 2, 203};
  Album recent{"smart-recently-added", "Recently Added", "smart", {}, 2, 206};
  for (const Asset& asset : index->assets) {
    all.assets.push_back(&asset);
    if (asset.info.mediaType == PhotoMediaType::video) videos.assets.push_back(&asset);
    if (hasFavorites && isUnder(asset.relativePath, std::string(kFavoritesFolder))) favorites.assets.push_back(&asset);
    // Goes by the file's time, not the EXIF date: an old photo copied in yesterday with a new file
    // time is recent. A time in the future is left out, and the limit of exactly 30 days is still
    // in.
    if (asset.fileTime <= now && now - asset.fileTime <= kRecentWindow) recent.assets.push_back(&asset);
  }
  // Moving an album leaves its pointers valid, as they refer to the index's assets and not to the
  // album.
  index->albums.push_back(std::move(all));
  index->albums.push_back(std::move(videos));
  if (hasFavorites) index->albums.push_back(std::move(favorites));
  index->albums.push_back(std::move(recent));
  return index;
}

std::vector<PhotosManager::Asset> PhotosManager::walkFolder(const fs::path& folder) {
  std::vector<Asset> assets;
  std::error_code error;
  // Links to folders are not followed, as the option for that is not set, so a link cycle cannot
  // trap the walk.
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, error);
  // A folder that cannot be opened gives no assets but leaves the cache alone, so its files need
  // not be described again once it is back.
  if (error) return assets;
  std::map<std::string, CachedFile> seen;
  for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
    if (error) break;
    const fs::path& file = walk->path();
    const std::string name = file.filename().string();
    if (name.empty() || name.front() == '.') {
      // Skipping the entry alone would still descend into a hidden folder, so the recursion is
      // switched off as well.
      if (walk->is_directory(error)) walk.disable_recursion_pending();
      continue;
    }
    std::error_code kindError;
    if (walk->is_directory(kindError)) {
      // Entries directly in the photo folder have depth 0. With a maxDepth of 2, "a/b/c.jpg" is
      // still found, but a folder at "a/b/c" is not entered.
      if (walk.depth() >= options_.maxDepth) walk.disable_recursion_pending();
      continue;
    }
    // Follows links, so a link to a regular file passes here and has its target checked on the
    // next line.
    if (!walk->is_regular_file(kindError)) continue;
    if (walk->is_symlink(kindError) && !insideFolder(file, folder)) continue;  // never serve a file outside
    const std::string extension = pathExtension(name);
    if (!isImageFileExtension(extension) && !isVideoFileExtension(extension)) continue;
    // Tested after the filters, so only photos and videos count, and the warning appears only when
    // there is really one more than allowed.
    if (assets.size() >= options_.maxAssets) {
      logger_.warning(fmt::format("Photo folder holds more than {} photos and videos; the rest are not listed",
                                  options_.maxAssets));
      break;
    }
    const std::string relative = file.lexically_relative(folder).generic_string();
    const auto time = walk->last_write_time(kindError);
    const auto size = walk->file_size(kindError);
    std::optional<Asset> cached;
    {
      // Held for the lookup only; describeFile() below may open the file and runs without the
      // lock.
      std::lock_guard lock(mutex_);
      auto found = fileCache_.find(relative);
      // The folder is compared too, because the same relative path in another folder is a
      // different file. A changed time or size makes the entry stale.
      if (fileCacheFolder_ == folder && found != fileCache_.end() && found->second.time == time &&
          found->second.size == size) {
        cached = found->second.asset;
      }
    }
    Asset asset = cached ? std::move(*cached) : describeFile(file, relative);
    seen.emplace(relative, CachedFile{time, size, asset});
    assets.push_back(std::move(asset));
  }
  {
    // Files that are gone leave the cache; a walk of a folder no longer served keeps nothing.
    std::lock_guard lock(mutex_);
    // The folder may have been switched during the walk; storing the result then would bring back
    // entries that applyFolder() has just cleared.
    if (folder == photoFolder_) {
      fileCacheFolder_ = folder;
      fileCache_ = std::move(seen);
    }
  }
  return assets;
}

std::vector<PhotoAlbumInfo> PhotosManager::collectAlbumInfos(const Index& index, const std::string& type) {
  std::vector<PhotoAlbumInfo> result;
  int position = 0;
  for (const Album& album : index.albums) {
    if (album.type != type) continue;
    const auto count = static_cast<std::int64_t>(album.assets.size());
    // Logged before the empty albums are dropped, so the position counts those as well.
    logger_.debug(fmt::format("  collectAlbumInfos[{}] #{}: \"{}\" id={} type={} subtype={} count={}{}", type,
                              position++, album.title, album.id, album.collectionType, album.collectionSubtype,
                              count, count == 0 ? " SKIPPED(empty)" : ""));
    if (count < 1) continue;
    result.push_back(PhotoAlbumInfo{album.id, album.title.empty() ? "Untitled" : album.title, count, type});
  }
  // The stable sort keeps albums whose titles compare equal in index order.
  std::stable_sort(result.begin(), result.end(), [](const PhotoAlbumInfo& a, const PhotoAlbumInfo& b) {
    return text::naturalLess(a.title, b.title);
  });
  return result;
}

std::vector<PhotoAlbumGroup> PhotosManager::fetchAlbumGroups() {
  const auto index = buildIndex();
  std::vector<PhotoAlbumGroup> groups;
  for (const auto& [type, displayName] : {std::pair{"my_albums", "My Albums"}, std::pair{"shared", "Shared Albums"},
                                          std::pair{"smart", "Smart Albums"}}) {
    auto albums = collectAlbumInfos(*index, type);
    // A group without albums is left out, and the others keep the fixed order of the list above.
    if (!albums.empty()) groups.push_back(PhotoAlbumGroup{type, displayName, std::move(albums)});
  }
  return groups;
}

std::vector<PhotoAlbumInfo> PhotosManager::searchAlbums(const std::string& query) {
  const auto index = buildIndex();
  // The query is a client's text: escaped and bounded in log lines.
  const std::string loggedQuery = logClientText(query);
  std::vector<PhotoAlbumInfo> result;
  std::set<std::string> seen;
  // Counts for the log lines only; empty albums are included, so the number can be higher than
  // what the search returns.
  auto fetched = [&](const std::string& type, bool ignoreDiacritics) {
    std::int64_t count = 0;
    for (const Album& album : index->albums) {
      if (album.type != type) continue;
      if (ignoreDiacritics ? text::containsInsensitive(album.title, query) : true) ++count;
    }
    return count;
  };
  // User and shared albums match ignoring case and diacritics; smart albums are all fetched and
  // matched ignoring case only.
  const auto userCount = fetched("my_albums", true);
  logger_.debug(fmt::format("Photo album search '{}': userAlbums fetch returned {} results", loggedQuery, userCount));
  for (const PhotoAlbumInfo& album : collectAlbumInfos(*index, "my_albums")) {
    // The identifier is inserted only after the title has matched, and a repeated one is skipped.
    // The result therefore lists own, shared and smart albums in that order, each sorted by title.
    if (text::containsInsensitive(album.title, query) && seen.insert(album.localIdentifier).second) {
      result.push_back(album);
    }
  }
  const auto sharedCount = fetched("shared", true);
  logger_.debug(fmt::format("Photo album search '{}': sharedAlbums fetch returned {} results", loggedQuery, sharedCount));
  for (const PhotoAlbumInfo& album : collectAlbumInfos(*index, "shared")) {
    if (text::containsInsensitive(album.title, query) && seen.insert(album.localIdentifier).second) {
      result.push_back(album);
    }
  }
  const auto smartCount = fetched("smart", false);
  logger_.debug(fmt::format("Photo album search '{}': smartAlbums fetch returned {} results (filtering in memory)",
                            loggedQuery, smartCount));
  for (const PhotoAlbumInfo& album : collectAlbumInfos(*index, "smart")) {
    if (text::containsCaseInsensitive(album.title, query) && seen.insert(album.localIdentifier).second) {
      result.push_back(album);
    }
  }
  logger_.debug(fmt::format("Photo album search '{}': returning {} results ({} unique identifiers seen)", loggedQuery,
                            result.size(), seen.size()));
  return result;
}

PhotoAlbumContents PhotosManager::fetchAlbumContents(const std::string& albumId, std::int64_t offset,
                                                     std::int64_t limit) {
  const auto index = buildIndex();
  const auto album = std::find_if(index->albums.begin(), index->albums.end(),
                                  [&](const Album& candidate) { return candidate.id == albumId; });
  if (album == index->albums.end()) {
    logger_.warning("Album not found: " + text::escapeControlCharacters(albumId));
    return {};
  }
  // Sorts a copy of the pointers, as the index is const; the assets themselves are not copied.
  std::vector<const Asset*> sorted = album->assets;
  // Newest first; assets without a date last; equal dates by path so pages never overlap.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Asset* a, const Asset* b) {
    // An optional without a value compares less than any date, which is what puts undated assets
    // last in this descending order.
    if (a->info.creationDate != b->info.creationDate) return a->info.creationDate > b->info.creationDate;
    return a->relativePath < b->relativePath;
  });
  PhotoAlbumContents contents;
  // The total is that of the whole album, whatever page is asked for.
  contents.totalCount = static_cast<std::int64_t>(sorted.size());
  std::int64_t start = 0;
  std::int64_t stop = contents.totalCount;
  if (limit >= 1) {
    // With 25 assets, offset 20 and limit 10 give positions 20 to 24. Offset 40 is held to 25 and
    // gives an empty page, and a negative one starts at 0.
    start = std::min(std::max<std::int64_t>(offset, 0), contents.totalCount);
    // The limit is cut to what remains before it is added, so a huge limit cannot overflow the
    // sum.
    stop = start + std::min(limit, contents.totalCount - start);
  }
  for (std::int64_t position = start; position < stop; ++position) {
    contents.assets.push_back(sorted[static_cast<std::size_t>(position)]->info);
  }
  return contents;
}

std::optional<fs::path> PhotosManager::assetFile(const std::string& localIdentifier) {
  const auto index = buildIndex();
  const auto found = index->byId.find(localIdentifier);
  if (found == index->byId.end()) return std::nullopt;
  // Returned as a copy, since the index and its assets are gone once this call ends.
  return found->second->file;
}

std::optional<PhotoAssetMetadata> PhotosManager::fetchAssetMetadata(const std::string& localIdentifier) {
  const auto index = buildIndex();
  const auto found = index->byId.find(localIdentifier);
  if (found == index->byId.end()) {
    logger_.warning("Asset not found for metadata: " + text::escapeControlCharacters(localIdentifier));
    return std::nullopt;
  }
  const Asset& asset = *found->second;
  PhotoAssetMetadata metadata;
  // This is the EXIF date when the picture has one and the file's time otherwise.
  metadata.dateTaken = asset.info.creationDate;
  if (asset.latitude && asset.longitude) {
    metadata.latitude = asset.latitude;
    metadata.longitude = asset.longitude;
  }
  return metadata;
}

}  // namespace marquelle
