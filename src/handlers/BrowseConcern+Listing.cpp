#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "async/BlockingWork.h"
#include "async/SideJob.h"
#include "config/PathResolution.h"
#include "config/VirtualPathMapper.h"
#include "handlers/BrowseConcern.h"
#include "handlers/ClientPathText.h"
#include "handlers/FolderEntries.h"
#include "handlers/PhotosHandlers.h"
#include "handlers/ServerMessageHandlers.h"
#include "logging/LogText.h"
#include "media/BlurayFolders.h"
#include "platform/MediaExtensions.h"
#include "platform/Text.h"
#include "protocol/WirePaths.h"

namespace marquelle {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPhotosRoot = "__photos__";

MediaType mediaTypeForName(std::string_view name) {
  const std::string extension = pathExtension(name);
  if (isVideoFileExtension(extension)) return MEDIA_TYPE_VIDEO;
  if (isAudioFileExtension(extension)) return MEDIA_TYPE_AUDIO;
  if (isImageFileExtension(extension)) return MEDIA_TYPE_IMAGE;
  return MEDIA_TYPE_UNSPECIFIED;
}

ListDirectoryResponse failedListing(const std::string& path, std::string errorMessage) {
  ListDirectoryResponse response;
  response.set_path(path);
  response.set_error_message(std::move(errorMessage));
  return response;
}

}  // namespace

BrowseConcern::BrowseConcern(Dependencies dependencies)
    : pathMapper_(std::move(dependencies.pathMapper)),
      dataStore_(std::move(dependencies.dataStore)),
      blockingExecutor_(std::move(dependencies.blockingExecutor)),
      photos_(std::move(dependencies.photos)) {}

void BrowseConcern::registerHandlers(RequestHandlerRegistry& registry) {
  registry.add(MessageEnvelope::kListDirectoryRequest,
               [self = shared_from_this()](const MessageEnvelope& envelope, const RequestContext& context) {
                 return self->handleListDirectoryRequest(envelope.list_directory_request(), envelope, context);
               });
}

asio::awaitable<std::optional<MessageEnvelope>> BrowseConcern::handleListDirectoryRequest(
    const ListDirectoryRequest& request, const MessageEnvelope& envelope, const RequestContext&) {
  logger_.debug(fmt::format("Handling list directory request: {}", logClientText(request.path())));
  std::string_view shortened = request.path();
  if (shortened.starts_with('/')) {
    shortened.remove_prefix(1);
  }
  if (shortened.starts_with(kPhotosRoot)) {
    if (!photos_) {
      co_return ServerMessageHandlers::createResponseEnvelope(
          envelope, failedListing(request.path(), std::string(PhotosHandlers::kNotAvailable)));
    }
    // The photo folder is read on the blocking pool.
    auto photos = runBlocking(blockingExecutor_, [photos = photos_, path = std::string(shortened),
                                                  offset = request.offset(), limit = request.limit()] {
      return photos->listPhotos(path, offset, limit);
    });
    ListDirectoryResponse response = co_await std::move(photos);
    co_return ServerMessageHandlers::createResponseEnvelope(envelope, std::move(response));
  }

  // The path mapper, reading the folder, the Blu-ray tests and sizes and the library look-ups all
  // touch the disk.
  const bool isRoot = request.path().empty() || request.path() == "/";
  auto listing = runBlocking(blockingExecutor_, [self = shared_from_this(), request, isRoot] {
    return isRoot ? self->listRoots(request) : self->listFolder(request);
  });
  ListDirectoryResponse response = co_await std::move(listing);
  co_return ServerMessageHandlers::createResponseEnvelope(envelope, std::move(response));
}

ListDirectoryResponse BrowseConcern::listRoots(const ListDirectoryRequest&) {
  ListDirectoryResponse response;
  response.set_path("/");
  for (const VirtualRoot& root : pathMapper_->virtualRoots()) {
    DirectoryEntry* entry = response.add_entries();
    // Root names go out in their wire form, like every name and path of a listing.
    entry->set_name(wirePath(root.name));
    entry->set_is_directory(true);
    entry->set_path(wirePath(root.virtualPath));
    entry->set_display_name(wirePath(root.name));
    entry->set_icon_name(text::sanitizeUtf8(root.iconName));
  }
  // The photo library follows the locations while it is switched on and fully authorised.
  if (photos_ && photos_->isAvailable()) {
    DirectoryEntry* entry = response.add_entries();
    entry->set_name("Photos");
    entry->set_is_directory(true);
    entry->set_path(std::string(kPhotosRoot));
    entry->set_media_type(MEDIA_TYPE_UNSPECIFIED);
    entry->set_display_name("Photos");
    entry->set_icon_name("photo.on.rectangle");
  }
  logger_.info(fmt::format("Returning {} virtual roots", response.entries_size()));
  return response;
}

ListDirectoryResponse BrowseConcern::listFolder(const ListDirectoryRequest& request) {
  const std::string& requestPath = request.path();
  const std::string loggedPath = logClientText(requestPath);

  // The folder's virtual path as the library and the mapper know it (the client's text may
  // carry escaped bytes).
  const std::optional<std::string> requestVirtual = clientVirtualPath(requestPath);
  const std::optional<std::string> resolved =
      requestVirtual ? pathMapper_->virtualToAbsolute(*requestVirtual) : std::nullopt;
  if (!resolved) {
    logger_.warning(fmt::format("Invalid virtual path requested: {}", loggedPath));
    return failedListing(requestPath, "Access denied: invalid virtual path");
  }
  const fs::path folder(*resolved);
  const std::string loggedFolder = logClientText(folder.string());
  logger_.debug(fmt::format("Translated path: {} \u2192 {}", loggedPath, loggedFolder));

  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    logger_.warning(fmt::format("Directory not found: {}", loggedFolder));
    return failedListing(requestPath, "Directory not found or not accessible");
  }

  // The library's files of this folder are asked for by another thread of the pool while the
  // folder is read (the question needs only the folder's virtual path), or below by this one.
  const std::optional<std::string> folderVirtual = pathMapper_->absoluteToVirtual(folder.native());
  SideJob<std::unordered_map<std::string, LibraryInfo>> folderInfos(
      blockingExecutor_, [this, &folderVirtual] { return lookupLibraryInfoInFolderBlocking(folderVirtual, {}); });

  FolderEntries folderEntries(blockingExecutor_);
  if (const auto failure = folderEntries.read(folder)) {
    logger_.info(fmt::format("Failed to list directory '{}' because {}", loggedPath, failure->message()));
    return failedListing(requestPath, fmt::format("Failed to list directory: {}", failure->message()));
  }

  // An entry that is neither a link nor a location of its own lies in the location that holds the
  // folder, so its virtual path is the folder's followed by its name; the others are mapped one by
  // one (a link under the location of its target, a location inside this folder under whichever
  // location comes first).
  std::vector<FolderEntry>& entries = folderEntries.entries();
  folderEntries.startDetails();

  std::unordered_set<std::string> locationsHere;
  for (const RootTableEntry& location : pathMapper_->rootTable()) {
    const std::optional<std::string> root = paths::resolved(location.url);
    if (root && fs::path(*root).parent_path() == folder) locationsHere.insert(fs::path(*root).filename().string());
  }

  ListDirectoryResponse response;
  response.set_path(requestPath);
  const std::string discPrefix = requestVirtual->ends_with('/') ? *requestVirtual : *requestVirtual + "/";
  // The library is asked for the folder's own stored files (above), and once more for the paths of
  // entries that lie elsewhere (links, discs of a request path written otherwise).
  const auto inFolder = [&](std::string_view path) {
    return folderVirtual && path.size() > folderVirtual->size() + 1 && path.starts_with(*folderVirtual) &&
           path[folderVirtual->size()] == '/' && path.find('/', folderVirtual->size() + 1) == std::string_view::npos;
  };
  std::vector<std::string> otherPaths;
  std::vector<std::pair<std::size_t, std::int64_t>> discSizes;
  std::vector<std::size_t> listed;
  listed.reserve(entries.size());
  for (std::size_t index = 0; index < entries.size(); ++index) {
    FolderEntry& entry = entries[index];

    if (entry.isDirectory) {
      const fs::path child = folder / entry.rawName;
      if (isBlurayFolder(child)) {
        const std::string absolute = child.string();
        std::optional<std::int64_t> discSize = bdmvSizeCache_.cachedSize(absolute);
        if (!discSize) {
          discSize = calculateDirectorySize(child);
          bdmvSizeCache_.storeSize(*discSize, absolute);
        }
        entry.isDirectory = false;
        entry.mediaType = MEDIA_TYPE_VIDEO;
        entry.virtualPath = discPrefix + entry.rawName + "#bdmv";
        discSizes.emplace_back(index, *discSize);
        entry.looksUp = true;
        if (!inFolder(entry.virtualPath)) otherPaths.push_back(entry.virtualPath);
        listed.push_back(index);
        continue;
      }
    }

    std::string virtualPath;
    bool mappedHere = false;
    if (folderVirtual && !entry.isLink && !locationsHere.contains(entry.rawName)) {
      virtualPath.reserve(folderVirtual->size() + 1 + entry.rawName.size());
      virtualPath.append(*folderVirtual).append("/").append(entry.rawName);
      mappedHere = true;
    } else {
      const fs::path child = folder / entry.rawName;
      std::optional<std::string> mapped = pathMapper_->absoluteToVirtual(child.native());
      if (!mapped) {
        logger_.warning(
            fmt::format("Could not map absolute path to virtual: {}", text::escapeControlCharacters(child.string())));
        continue;
      }
      virtualPath = std::move(*mapped);
    }
    entry.mediaType = mediaTypeForName(entry.rawName);
    if (!entry.isDirectory) {
      entry.looksUp = true;
      if (!mappedHere || !inFolder(virtualPath)) otherPaths.push_back(virtualPath);
    }
    entry.virtualPath = std::move(virtualPath);
    listed.push_back(index);
  }

  std::unordered_map<std::string, LibraryInfo> infos = folderInfos.get();
  if (!otherPaths.empty()) {
    std::unordered_map<std::string, LibraryInfo> others = lookupLibraryInfoInFolderBlocking(std::nullopt, otherPaths);
    infos.merge(others);
  }
  for (const std::size_t index : listed) {
    FolderEntry& entry = entries[index];
    if (!entry.looksUp) continue;
    const auto found = infos.find(entry.virtualPath);
    if (found != infos.end()) entry.library = &found->second;
  }

  folderEntries.finishDetails();
  for (const auto& [index, size] : discSizes) entries[index].size = size;

  // Folders first, then everything else (discs among the files), each group in the order a file
  // browser shows: letters without regard to case, runs of digits by value. Stable. Each name's
  // collation key is built once (with the details); the sort compares keys.
  std::stable_sort(listed.begin(), listed.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].isDirectory != entries[b].isDirectory) return entries[a].isDirectory;
    return entries[a].sortKey < entries[b].sortKey;
  });

  response.mutable_entries()->Reserve(static_cast<int>(listed.size()));
  for (const std::size_t index : listed) {
    FolderEntry& listedEntry = entries[index];
    DirectoryEntry* entry = response.add_entries();
    // Names and paths go out in their wire form: a name whose bytes are not UTF-8 keeps the
    // whole listing decodable and still reads back to its file.
    entry->set_name(wirePath(listedEntry.rawName));
    entry->set_is_directory(listedEntry.isDirectory);
    entry->set_path(wirePath(listedEntry.virtualPath));
    entry->set_media_type(static_cast<MediaType>(listedEntry.mediaType));
    if (!listedEntry.isDirectory) entry->set_size_bytes(listedEntry.size);
    if (const LibraryInfo* info = listedEntry.library) {
      entry->set_metadata_title(text::sanitizeUtf8(info->title.value_or("")));
      entry->set_movie_id(info->movieId);
      entry->set_show_id(info->showId);
      entry->set_episode_id(info->episodeId);
      entry->set_album_id(info->albumId);
    }
  }
  logger_.info(fmt::format("Returning {} entries for {}", response.entries_size(), loggedPath));
  return response;
}

}  // namespace marquelle
