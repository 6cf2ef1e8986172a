#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "config/VirtualPathMapper.h"
#include "async/BlockingWork.h"
#include "media/BlurayFolders.h"
#include "handlers/BrowseConcern.h"
#include "handlers/PhotosHandlers.h"
#include "handlers/ServerMessageHandlers.h"
#include "logging/LogText.h"
#include "platform/MediaExtensions.h"
#include "platform/Text.h"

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

// Folders first, then everything else (Blu-ray folders among the files), each group in the order a
// file browser shows: letters without regard to case, runs of digits by value. Stable.
void sortEntries(google::protobuf::RepeatedPtrField<DirectoryEntry>& entries) {
  std::stable_sort(entries.pointer_begin(), entries.pointer_end(), [](const DirectoryEntry* a, const DirectoryEntry* b) {
    if (a->is_directory() != b->is_directory()) return a->is_directory();
    return text::naturalCompare(a->name(), b->name()) < 0;
  });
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
    entry->set_name(text::sanitizeUtf8(root.name));
    entry->set_is_directory(true);
    entry->set_path(text::sanitizeUtf8(root.virtualPath));
    entry->set_display_name(text::sanitizeUtf8(root.name));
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

  const std::optional<std::string> resolved = pathMapper_->virtualToAbsolute(requestPath);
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

  fs::directory_iterator children(folder, error);
  if (error) {
    logger_.info(fmt::format("Failed to list directory '{}' because {}", loggedPath, error.message()));
    return failedListing(requestPath, fmt::format("Failed to list directory: {}", error.message()));
  }

  ListDirectoryResponse response;
  response.set_path(requestPath);
  // (entry index, virtual path) of every file and disc, for one batched library query at the end.
  std::vector<std::pair<int, std::string>> lookups;
  const std::string discPrefix = requestPath.ends_with('/') ? requestPath : requestPath + "/";
  for (const fs::directory_iterator end; children != end; children.increment(error)) {
    const fs::directory_entry& child = *children;
    const std::string rawName = child.path().filename().string();
    if (rawName.empty() || rawName.front() == '.') {
      continue;  // hidden
    }
    // A name that is not valid UTF-8 is sent with U+FFFD, so one odd name cannot make the whole
    // listing undecodable for the client.
    const std::string name = text::sanitizeUtf8(rawName);

    std::error_code attributeError;
    bool isDirectory = child.is_directory(attributeError);
    if (attributeError) isDirectory = false;
    std::int64_t size = 0;
    if (!isDirectory) {
      const std::uintmax_t fileSize = child.file_size(attributeError);
      size = attributeError ? 0 : static_cast<std::int64_t>(fileSize);
    }

    if (isDirectory && isBlurayFolder(child.path())) {
      const std::string absolute = child.path().string();
      std::optional<std::int64_t> discSize = bdmvSizeCache_.cachedSize(absolute);
      if (!discSize) {
        discSize = calculateDirectorySize(child.path());
        bdmvSizeCache_.storeSize(*discSize, absolute);
      }
      const std::string discPath = discPrefix + name + "#bdmv";
      lookups.emplace_back(response.entries_size(), discPath);
      DirectoryEntry* entry = response.add_entries();
      entry->set_name(name);
      entry->set_is_directory(false);
      entry->set_path(discPath);
      entry->set_size_bytes(*discSize);
      entry->set_media_type(MEDIA_TYPE_VIDEO);
      continue;
    }

    const MediaType mediaType = mediaTypeForName(rawName);
    const std::optional<std::string> virtualPath = pathMapper_->absoluteToVirtual(child.path().native());
    if (!virtualPath) {
      logger_.warning(fmt::format("Could not map absolute path to virtual: {}",
                                  text::escapeControlCharacters(child.path().string())));
      continue;
    }

    DirectoryEntry* entry = response.add_entries();
    entry->set_name(name);
    entry->set_is_directory(isDirectory);
    entry->set_path(text::sanitizeUtf8(*virtualPath));
    entry->set_media_type(mediaType);
    if (!isDirectory) {
      entry->set_size_bytes(size);
      lookups.emplace_back(response.entries_size() - 1, *virtualPath);
    }
  }

  if (error) {
    logger_.info(fmt::format("Failed to list directory '{}' because {}", loggedPath, error.message()));
    return failedListing(requestPath, fmt::format("Failed to list directory: {}", error.message()));
  }

  std::vector<std::string> paths;
  paths.reserve(lookups.size());
  for (const auto& lookup : lookups) paths.push_back(lookup.second);
  const std::map<std::string, LibraryInfo> infos = lookupLibraryInfoBatchBlocking(paths);
  for (const auto& [index, path] : lookups) {
    const auto found = infos.find(path);
    if (found == infos.end()) continue;
    const LibraryInfo& info = found->second;
    DirectoryEntry* entry = response.mutable_entries(index);
    entry->set_metadata_title(text::sanitizeUtf8(info.title.value_or("")));
    entry->set_movie_id(info.movieId);
    entry->set_show_id(info.showId);
    entry->set_episode_id(info.episodeId);
    entry->set_album_id(info.albumId);
  }

  sortEntries(*response.mutable_entries());
  logger_.info(fmt::format("Returning {} entries for {}", response.entries_size(), loggedPath));
  return response;
}

}  // namespace marquelle
