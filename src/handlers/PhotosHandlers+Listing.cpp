/*
 * Presents the photo library as directories: the root lists groups with their albums, a group
 * lists its albums, and an album lists one page of assets. The paths written into entries are the
 * ones later requests bring back, so building and splitting them must stay in step: addAlbum's
 * paths are taken apart by listPhotos, and listAlbum's asset paths by exportVideoForPlayback. The
 * public methods check availability before they use the manager; the private listing methods rely
 * on that check.
 */
#include <fmt/format.h>

#include "handlers/PhotosHandlers.h"
#include "logging/LogText.h"
#include "photos/PhotosManager.h"
#include "platform/Text.h"

namespace marquelle {

namespace {

// A group type not named here gets the plain folder icon.
std::string groupIcon(std::string_view type) {
  if (type == "my_albums") return "rectangle.stack";
  if (type == "shared") return "person.2.square.stack";
  if (type == "smart") return "gearshape";
  return "folder";
}

MediaType assetMediaType(PhotoMediaType type) {
  switch (type) {
    case PhotoMediaType::image:
      return MEDIA_TYPE_IMAGE;
    case PhotoMediaType::video:
      return MEDIA_TYPE_VIDEO;
    default:
      return MEDIA_TYPE_UNSPECIFIED;
  }
}

// The path is the root, the group type and the album identifier joined by slashes, the form
// listPhotos splits again. Only the title is made valid UTF-8; the identifier goes out unchanged,
// because it comes back as the key for fetching the album.
void addAlbum(ListDirectoryResponse& response, const std::string& groupType, const PhotoAlbumInfo& album) {
  DirectoryEntry* entry = response.add_entries();
  entry->set_name(text::sanitizeUtf8(album.title));
  entry->set_is_directory(true);
  entry->set_path(fmt::format("{}/{}/{}", PhotosHandlers::kPhotosRoot, groupType, album.localIdentifier));
  entry->set_media_type(MEDIA_TYPE_UNSPECIFIED);
  entry->set_display_name(text::sanitizeUtf8(album.title));
}

// The path may be a client's own text, so it is made valid UTF-8 before it is echoed.
ListDirectoryResponse failedListing(const std::string& path, std::string message) {
  ListDirectoryResponse response;
  response.set_path(text::sanitizeUtf8(path));
  response.set_error_message(std::move(message));
  response.set_total_count(0);
  return response;
}

}  // namespace

PhotosHandlers::PhotosHandlers(std::shared_ptr<PhotosManager> manager) : manager_(std::move(manager)) {}

// False for a missing manager too, so a true result also means that manager_ may be dereferenced.
bool PhotosHandlers::isAvailable() const { return manager_ && manager_->isAvailable(); }

ListDirectoryResponse PhotosHandlers::listPhotos(const std::string& path, std::int32_t offset, std::int32_t limit) {
  if (!isAvailable()) return failedListing(path, std::string(kNotAvailable));
  const std::string prefix = std::string(kPhotosRoot) + "/";
  // A path that does not begin with the root and a slash leaves this empty and lists the root, as
  // the bare root path does.
  const std::string rest = path.starts_with(prefix) ? path.substr(prefix.size()) : std::string();
  if (rest.empty()) return listRoot(path);
  // Only the first slash separates. After the prefix, "smart" is a group, while "smart/AB/L0"
  // gives the album identifier "AB/L0"; the group type is then dropped, as the identifier alone
  // selects the album.
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return listGroup(path, rest);
  // The album identifier is all that follows the group type, slashes included.
  return listAlbum(path, rest.substr(slash + 1), offset, limit);
}

// Gives one flat list in which each group's heading comes directly before its albums: two groups
// with three and one albums make six entries. Offset and limit do not apply here or in listGroup.
ListDirectoryResponse PhotosHandlers::listRoot(const std::string& path) {
  const auto groups = manager_->fetchAlbumGroups();
  ListDirectoryResponse response;
  response.set_path(text::sanitizeUtf8(path));
  for (const PhotoAlbumGroup& group : groups) {
    DirectoryEntry* header = response.add_entries();
    header->set_name(group.displayName);
    // A heading is no directory and gets no path, which sets it apart from the album entries that
    // follow.
    header->set_is_directory(false);
    header->set_media_type(MEDIA_TYPE_UNSPECIFIED);
    header->set_display_name(group.displayName);
    header->set_icon_name(groupIcon(group.type));
    for (const PhotoAlbumInfo& album : group.albums) addAlbum(response, group.type, album);
  }
  logger_.info(fmt::format("Returning {} entries ({} groups) for photos root", response.entries_size(), groups.size()));
  return response;
}

ListDirectoryResponse PhotosHandlers::listGroup(const std::string& path, const std::string& groupType) {
  const auto groups = manager_->fetchAlbumGroups();
  const auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const PhotoAlbumGroup& candidate) { return candidate.type == groupType; });
  // An unknown type is an error, whereas a known group without albums is a successful, empty
  // listing.
  if (group == groups.end()) return failedListing(path, "Album group not found: " + text::sanitizeUtf8(groupType));
  ListDirectoryResponse response;
  response.set_path(text::sanitizeUtf8(path));
  for (const PhotoAlbumInfo& album : group->albums) addAlbum(response, group->type, album);
  logger_.info(fmt::format("Returning {} albums for group {}", response.entries_size(), logClientText(groupType)));
  return response;
}

ListDirectoryResponse PhotosHandlers::listAlbum(const std::string& path, const std::string& albumId,
                                                std::int32_t offset, std::int32_t limit) {
  const PhotoAlbumContents contents = manager_->fetchAlbumContents(albumId, offset, limit);
  ListDirectoryResponse response;
  response.set_path(text::sanitizeUtf8(path));
  for (const PhotoAssetInfo& asset : contents.assets) {
    DirectoryEntry* entry = response.add_entries();
    entry->set_name(text::sanitizeUtf8(asset.filename));
    entry->set_is_directory(false);
    // The prefix marks the path as a photo asset; exportVideoForPlayback cuts it off to get the
    // identifier back.
    entry->set_path(std::string(kAssetPrefix) + asset.localIdentifier);
    entry->set_media_type(assetMediaType(asset.mediaType));
  }
  // The total is the manager's count for the album, not the number of entries in this page. It is
  // clamped before the cast, so 3000000000 goes out as 2147483647 instead of wrapping.
  response.set_total_count(static_cast<std::int32_t>(std::min<std::int64_t>(contents.totalCount, INT32_MAX)));
  logger_.info(fmt::format("Returning {} assets (total: {}) for album {}", response.entries_size(), contents.totalCount,
                           logClientText(albumId)));
  return response;
}

// Unavailable photos give no matches rather than an error, unlike the listings.
std::vector<PhotoAlbumInfo> PhotosHandlers::searchAlbums(const std::string& query) {
  if (!isAvailable()) return {};
  return manager_->searchAlbums(query);
}

// The result holds either the exported file or an error message, never both.
PhotosHandlers::ExportedVideo PhotosHandlers::exportVideoForPlayback(const std::string& path) {
  if (!isAvailable()) {
    logger_.warning("Photos playback requested but iCloud Photos not enabled/authorized");
    return {std::nullopt, std::string(kNotAvailable)};
  }
  // Cuts by length without comparing the prefix, so the caller must pass an asset path. The min
  // keeps substr from throwing on a shorter path, which gives an empty identifier.
  const std::string identifier = path.substr(std::min(path.size(), kAssetPrefix.size()));
  auto file = manager_->exportAssetVideo(identifier);
  if (!file) {
    logger_.warning("Failed to export iCloud video: " + logClientText(identifier));
    return {std::nullopt, "Failed to export iCloud video asset"};
  }
  logger_.info("Exported iCloud video to temp file: " + logClientText(file->string()));
  return {std::move(file), {}};
}

}  // namespace marquelle
