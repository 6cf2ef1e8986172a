/*
 * Describes picture and video files for the index and serves their contents: a still is rendered
 * to a JPEG on request, a video is copied into an export folder. Both requests build a fresh
 * index, look the identifier up in it and turn away an asset of the wrong kind. Simultaneous
 * exports of one asset share a single copy through a map of futures guarded by the manager's
 * mutex. A separate cleanup empties the export folder as a whole.
 */
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <vips/vips8>

#include "photos/ExifReader.h"
#include "photos/ImageThumbnailer.h"
#include "photos/PhotosManager.h"
#include "platform/AppPaths.h"
#include "platform/MediaExtensions.h"
#include "platform/Random.h"
#include "platform/Sha256.h"
#include "platform/Text.h"

namespace marquelle {

namespace fs = std::filesystem;

namespace {

constexpr double kMaxImageSide = 4096;
constexpr int kJpegQuality = 85;

void initializeVips() { image_thumbnailer::initialize(); }

// The file clock may count from an epoch of its own, so file times are converted before they are
// compared with EXIF dates or the system clock.
std::chrono::system_clock::time_point toSystemTime(fs::file_time_type time) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(fs::file_time_type::clock::to_sys(time));
}

}  // namespace

PhotosManager::Asset PhotosManager::describeFile(const fs::path& file, const std::string& relativePath) {
  Asset asset;
  // The identifier depends on nothing but the path inside the photo folder: it survives restarts
  // and edits of the file, while a move or rename gives a new one.
  asset.id = sha256Hex(relativePath);
  asset.relativePath = relativePath;
  asset.file = file;
  asset.info.localIdentifier = asset.id;
  asset.info.filename = text::sanitizeUtf8(file.filename().string());
  std::error_code error;
  asset.fileTime = toSystemTime(fs::last_write_time(file, error));
  // The file's time is the fallback that an EXIF date replaces below; fileTime keeps it as well,
  // since the recently added album goes by it.
  asset.info.creationDate = asset.fileTime;
  const std::string extension = pathExtension(file.filename().string());
  if (isVideoFileExtension(extension)) {
    asset.info.mediaType = PhotoMediaType::video;
    // A video is not opened at all: its pixel size stays 0 and it gets no position.
    return asset;
  }
  asset.info.mediaType = PhotoMediaType::image;
  initializeVips();
  // Opening reads the header only; the pixels are never decoded here.
  VipsImage* image = vips_image_new_from_file(file.c_str(), nullptr);
  if (!image) {
    vips_error_clear();
    // A picture libvips cannot open stays in the index, with its file time as date and a pixel
    // size of 0.
    return asset;
  }
  const ExifFacts facts = readImageExifFacts(image);
  if (facts.dateTaken) asset.info.creationDate = facts.dateTaken;
  asset.latitude = facts.latitude;
  asset.longitude = facts.longitude;
  // With orientation 6, a picture stored as 4000x3000 is described as 3000x4000, the way it is
  // shown.
  const bool turned = facts.orientation >= 5;  // a quarter turn: width and height swap
  asset.info.pixelWidth = turned ? vips_image_get_height(image) : vips_image_get_width(image);
  asset.info.pixelHeight = turned ? vips_image_get_width(image) : vips_image_get_height(image);
  g_object_unref(image);
  vips_error_clear();
  return asset;
}

std::optional<std::string> PhotosManager::fetchAssetImage(const std::string& localIdentifier, double targetWidth,
                                                          double targetHeight) {
  const auto index = buildIndex();
  const auto found = index->byId.find(localIdentifier);
  if (found == index->byId.end()) {
    logger_.warning("Asset not found: " + text::escapeControlCharacters(localIdentifier));
    return std::nullopt;
  }
  // The asset lives inside the index, so `index` has to stay in scope until the render is done.
  const Asset& asset = *found->second;
  if (asset.info.mediaType != PhotoMediaType::image) return std::nullopt;
  // Clamped while still a double, because converting one outside the int32 range is undefined: 0.4
  // becomes 1 and 10000 becomes 4096.
  const auto side = [](double target) { return static_cast<std::int32_t>(std::clamp(target, 1.0, kMaxImageSide)); };
  try {
    return image_thumbnailer::render(asset.file, side(targetWidth), side(targetHeight), kJpegQuality);
  } catch (const ImageThumbnailError& e) {
    logger_.warning(fmt::format("Failed to render photo {}: {}", localIdentifier, e.what()));
    return std::nullopt;
  }
}

fs::path PhotosManager::defaultExportFolder() { return AppPaths::applicationSupportDirectory() / "temp-photos"; }

void PhotosManager::cleanupTempFiles(const fs::path& exportFolder) {
  AppLogger logger("PhotosManager");
  const fs::path folder = exportFolder.empty() ? defaultExportFolder() : exportFolder;
  std::error_code error;
  // Without a folder there is nothing to clean, so it is neither created nor logged.
  if (!fs::exists(folder, error)) return;
  fs::remove_all(folder, error);
  if (!error) {
    try {
      // The folder is put back empty after the removal; a failure to do so is folded into `error`
      // and logged like a failed removal.
      AppPaths::ensureDirectory(folder);
    } catch (const fs::filesystem_error& e) {
      error = e.code();
    }
  }
  if (error) {
    logger.warning("Failed to clean temp-photos directory: " + error.message());
  } else {
    logger.info("Cleaned temp-photos directory");
  }
}

std::optional<fs::path> PhotosManager::exportAssetVideo(const std::string& localIdentifier) {
  const auto index = buildIndex();
  const auto found = index->byId.find(localIdentifier);
  if (found == index->byId.end() || found->second->info.mediaType != PhotoMediaType::video) {
    logger_.warning("Video asset not found: " + text::escapeControlCharacters(localIdentifier));
    return std::nullopt;
  }
  const Asset asset = *found->second;
  // Concurrent exports of one asset share the first one's result.
  std::promise<std::optional<fs::path>> promise;
  std::shared_future<std::optional<fs::path>> result;
  bool owner = false;
  {
    // Lookup and insertion share one lock, so exactly one of several simultaneous callers becomes
    // the owner. The copy itself runs after the lock is released and does not hold up other calls.
    std::lock_guard lock(mutex_);
    auto running = exports_.find(asset.id);
    if (running != exports_.end()) {
      result = running->second;
    } else {
      result = promise.get_future().share();
      exports_.emplace(asset.id, result);
      owner = true;
    }
  }
  // Waits, without the lock, until the owner has set its result; a failed export gives the waiters
  // an empty result too.
  if (!owner) return result.get();
  std::optional<fs::path> exported;
  try {
    // An exception must not leave this function: the promise would break for the waiters and the
    // entry would stay in exports_. It becomes an empty result instead.
    exported = exportOnce(asset);
  } catch (const std::exception& e) {
    logger_.error(fmt::format("Failed to export video asset: {}", e.what()));
  }
  // Set before the entry is removed, so whoever finds the entry gets an answer. Later callers find
  // the finished file on disk, or try again after a failure.
  promise.set_value(exported);
  std::lock_guard lock(mutex_);
  exports_.erase(asset.id);
  return exported;
}

std::optional<fs::path> PhotosManager::exportOnce(const Asset& asset) {
  try {
    AppPaths::ensureDirectory(exportFolder_);
  } catch (const fs::filesystem_error& e) {
    logger_.error(fmt::format("Failed to create temp-photos directory: {}", e.code().message()));
    return std::nullopt;
  }
  std::string extension = pathExtension(asset.file.filename().string());
  if (extension.empty()) extension = "mov";
  // Named by the digest of the whole identifier, so two assets never share a file.
  const fs::path target = exportFolder_ / (sha256Hex(asset.id).substr(0, 32) + "." + extension);
  std::error_code error;
  // Tested ahead of the size limits, so a finished export is still served when the folder is full.
  if (fs::exists(target, error)) {
    logger_.debug("Video already exported: " + target.string());
    return target;
  }
  const std::uintmax_t size = fs::file_size(asset.file, error);
  if (error) {
    logger_.error(fmt::format("Failed to export video asset: {}", error.message()));
    return std::nullopt;
  }
  if (size > options_.maxExportBytes) {
    logger_.error(fmt::format("Failed to export video asset: {} bytes is more than the limit of {}", size,
                              options_.maxExportBytes));
    return std::nullopt;
  }
  std::uintmax_t used = 0;
  fs::directory_iterator files(exportFolder_, error);
  for (const fs::directory_iterator end; !error && files != end; files.increment(error)) {
    // Entries without a size of their own, such as sub-folders, are left out of the sum; their
    // error must not end the loop, hence the second error code.
    std::error_code sizeError;
    const auto fileSize = files->file_size(sizeError);
    if (!sizeError) used += fileSize;
  }
  // The new file counts before it is written: with a limit of 100 bytes, 70 in use and 40 to add,
  // the export is refused.
  if (used + size > options_.maxExportFolderBytes) {
    logger_.error(fmt::format("Failed to export video asset: the export folder would exceed {} bytes",
                              options_.maxExportFolderBytes));
    return std::nullopt;
  }
  // Written under a temporary name and renamed, so a half-written copy is never taken for a whole one.
  const fs::path partial = exportFolder_ / fmt::format(".{}.partial-{}", target.filename().string(), makeUuidString());
  fs::copy_file(asset.file, partial, fs::copy_options::overwrite_existing, error);
  // copy_file also copies the source's permissions; the export gets owner read and write whatever
  // the source had.
  if (!error) fs::permissions(partial, fs::perms::owner_read | fs::perms::owner_write, error);
  // Both names lie in the same folder, so the rename stays on one file system and the target
  // appears in one step.
  if (!error) fs::rename(partial, target, error);
  // Each step runs only if the one before succeeded, so `error` holds the first failure and one
  // branch cleans up for all three.
  if (error) {
    logger_.error(fmt::format("Failed to export video asset: {}", error.message()));
    std::error_code ignored;
    fs::remove(partial, ignored);
    return std::nullopt;
  }
  logger_.info("Exported video asset to: " + target.string());
  return target;
}

}  // namespace marquelle
