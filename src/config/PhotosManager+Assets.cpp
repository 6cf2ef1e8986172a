/*
 * Describes photo and video files as assets, renders pictures and copies videos into an export
 * folder. A description combines the file's time and extension with, for pictures, the header size
 * and EXIF facts. Rendering and exporting both look the identifier up in the index from
 * buildIndex. Exports of one asset are merged through a shared future in exports_, guarded by
 * mutex_, and the copy itself runs outside that lock.
 */
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <libexif/exif-data.h>
#include <vips/vips8>

#include "config/ImageThumbnailer.h"
#include "config/PhotosManager.h"
#include "platform/AppPaths.h"
#include "platform/MediaExtensions.h"
#include "platform/Random.h"
#include "platform/Sha256.h"
#include "platform/Text.h"

namespace marquelle {

namespace fs = std::filesystem;

namespace {

// Applies to each side separately, whatever size the caller asks for.
constexpr double kMaxImageSide = 4096;
constexpr int kJpegQuality = 85;

void initializeVips() { image_thumbnailer::initialize(); }

// The file clock may have another epoch and a finer tick, so the time is converted first and then
// cut to the system clock's tick.
std::chrono::system_clock::time_point toSystemTime(fs::file_time_type time) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(fs::file_time_type::clock::to_sys(time));
}

// "yyyy:MM:dd HH:mm:ss" in the local time zone.
std::optional<std::chrono::system_clock::time_point> parseExifDate(const char* textValue) {
  std::tm parts{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char tail = 0;
  // The final %c catches trailing text: "2024:05:01 10:20:30Z" converts seven items instead of six
  // and is refused.
  if (std::sscanf(textValue, "%4d:%2d:%2d %2d:%2d:%2d%c", &year, &month, &day, &hour, &minute, &second, &tail) != 6) {
    return std::nullopt;
  }
  // Second 60 allows for a leap second; mktime carries it into the next minute.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so May 2024 is stored as 124 and 4.
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // -1 lets mktime work out whether daylight saving applied on that date.
  parts.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&parts);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

std::optional<std::string> asciiTag(ExifData* data, ExifIfd ifd, ExifTag tag) {
  ExifEntry* entry = exif_content_get_entry(data->ifd[ifd], tag);
  if (!entry || entry->format != EXIF_FORMAT_ASCII || !entry->data || entry->size == 0) return std::nullopt;
  // EXIF text may lack its closing NUL, so the entry size bounds the search for one.
  return std::string(reinterpret_cast<const char*>(entry->data), strnlen(reinterpret_cast<const char*>(entry->data), entry->size));
}

// Degrees from the three rationals (degrees, minutes, seconds) of a GPS coordinate.
std::optional<double> gpsCoordinate(ExifData* data, ExifTag tag) {
  ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_GPS], tag);
  if (!entry || entry->format != EXIF_FORMAT_RATIONAL || entry->components < 1 || !entry->data) return std::nullopt;
  const ExifByteOrder order = exif_data_get_byte_order(data);
  const std::size_t unit = exif_format_get_size(EXIF_FORMAT_RATIONAL);
  // The component count comes from the file, so the bytes present are checked before any rational
  // is read.
  if (entry->size < entry->components * unit) return std::nullopt;
  double value = 0;
  double scale = 1;
  // Each part is divided by 1, 60 and then 3600: 48, 51 and 30 give 48 + 0.85 + 0.00833, about
  // 48.8583. The sign is applied by readExifFacts.
  for (unsigned long i = 0; i < std::min<unsigned long>(entry->components, 3); ++i) {
    const ExifRational part = exif_get_rational(entry->data + i * unit, order);
    if (part.denominator == 0) return std::nullopt;
    value += static_cast<double>(part.numerator) / part.denominator / scale;
    scale *= 60;
  }
  return value;
}

// The EXIF facts of an opened picture; the defaults when it carries no EXIF.
ExifFacts exifFactsOf(VipsImage* image) {
  const void* exif = nullptr;
  std::size_t exifSize = 0;
  // The type is asked first because fetching an absent field is an error in vips. The blob still
  // belongs to the image, so it has to be parsed before the image is released.
  if (vips_image_get_typeof(image, VIPS_META_EXIF_NAME) == 0 ||
      vips_image_get_blob(image, VIPS_META_EXIF_NAME, &exif, &exifSize) != 0) {
    return {};
  }
  return readExifFacts(static_cast<const unsigned char*>(exif), exifSize);
}

}  // namespace

ExifFacts readFileExifFacts(const fs::path& file) {
  initializeVips();
  // Opening reads the header only; the pixels are never decoded here.
  VipsImage* image = vips_image_new_from_file(file.c_str(), nullptr);
  if (!image) {
    // vips collects its messages in an error buffer; clearing it keeps them from piling up or
    // showing up in a later failure.
    vips_error_clear();
    return {};
  }
  const ExifFacts facts = exifFactsOf(image);
  g_object_unref(image);
  vips_error_clear();
  return facts;
}

ExifFacts readExifFacts(const unsigned char* bytes, std::size_t size) {
  ExifFacts facts;
  // libexif takes the size as an unsigned int, so a larger block is refused instead of being cut
  // by the cast.
  if (!bytes || size == 0 || size > std::numeric_limits<unsigned int>::max()) return facts;
  ExifData* data = exif_data_new_from_data(bytes, static_cast<unsigned int>(size));
  if (!data) return facts;
  auto date = asciiTag(data, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL);
  // The digitised date is tried only when the original one is absent or not text. An original that
  // is present but does not parse leaves dateTaken unset.
  if (!date) date = asciiTag(data, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_DIGITIZED);
  if (date) facts.dateTaken = parseExifDate(date->c_str());
  // libexif defines the GPS tags as plain numbers, hence the casts; they have their meaning only
  // within the GPS directory.
  const auto latitude = gpsCoordinate(data, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE));
  const auto longitude = gpsCoordinate(data, static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE));
  // A position needs both halves. A missing reference counts as north or east, while "S" and "W"
  // negate: 33.5 with "S" becomes -33.5.
  if (latitude && longitude) {
    const auto latitudeRef = asciiTag(data, EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE_REF));
    const auto longitudeRef = asciiTag(data, EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE_REF));
    facts.latitude = latitudeRef.value_or("N") == "S" ? -*latitude : *latitude;
    facts.longitude = longitudeRef.value_or("E") == "W" ? -*longitude : *longitude;
  }
  // A short takes two bytes, so the size is checked before reading. Values outside 1 to 8 leave
  // the default orientation.
  if (ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
      entry && entry->format == EXIF_FORMAT_SHORT && entry->size >= 2) {
    const int orientation = exif_get_short(entry->data, exif_data_get_byte_order(data));
    if (orientation >= 1 && orientation <= 8) facts.orientation = orientation;
  }
  // The entries belong to data, so it is released only after the last one has been read.
  exif_data_unref(data);
  return facts;
}

PhotosManager::Asset PhotosManager::describeFile(const fs::path& file, const std::string& relativePath) {
  Asset asset;
  // Derived from the relative path alone: the identifier survives a change of content, but
  // renaming or moving the file gives a new one.
  asset.id = sha256Hex(relativePath);
  asset.relativePath = relativePath;
  asset.file = file;
  asset.info.localIdentifier = asset.id;
  asset.info.filename = text::sanitizeUtf8(file.filename().string());
  std::error_code error;
  asset.fileTime = toSystemTime(fs::last_write_time(file, error));
  // A fallback for pictures, replaced below when EXIF names the date taken; videos keep it.
  asset.info.creationDate = asset.fileTime;
  const std::string extension = pathExtension(file.filename().string());
  if (isVideoFileExtension(extension)) {
    asset.info.mediaType = PhotoMediaType::video;
    return asset;
  }
  asset.info.mediaType = PhotoMediaType::image;
  initializeVips();
  // Opening reads the header only; the pixels are never decoded here.
  VipsImage* image = vips_image_new_from_file(file.c_str(), nullptr);
  // A picture vips cannot open is still returned as an asset, with the file time and no size or
  // position filled in here.
  if (!image) {
    vips_error_clear();
    return asset;
  }
  const ExifFacts facts = exifFactsOf(image);
  if (facts.dateTaken) asset.info.creationDate = facts.dateTaken;
  asset.latitude = facts.latitude;
  asset.longitude = facts.longitude;
  const bool turned = facts.orientation >= 5;  // a quarter turn: width and height swap
  // A 4000 by 3000 picture with orientation 6 is reported as 3000 by 4000, the way it is shown.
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
    // The text comes from the caller and matched nothing, so control characters are escaped before
    // they reach the log.
    logger_.warning("Asset not found: " + text::escapeControlCharacters(localIdentifier));
    return std::nullopt;
  }
  // A reference reached through the index, which therefore stays in scope until the render is
  // done.
  const Asset& asset = *found->second;
  if (asset.info.mediaType != PhotoMediaType::image) return std::nullopt;
  // Clamped before the cast, because converting a double that does not fit into int32 is
  // undefined. A target of 0 becomes 1 and 10000 becomes 4096.
  const auto side = [](double target) { return static_cast<std::int32_t>(std::clamp(target, 1.0, kMaxImageSide)); };
  try {
    // Only thumbnail errors turn into an absent result; other exceptions reach the caller.
    return image_thumbnailer::render(asset.file, side(targetWidth), side(targetHeight), kJpegQuality);
  } catch (const ImageThumbnailError& e) {
    logger_.warning(fmt::format("Failed to render photo {}: {}", localIdentifier, e.what()));
    return std::nullopt;
  }
}

fs::path PhotosManager::defaultExportFolder() { return AppPaths::applicationSupportDirectory() / "temp-photos"; }

// Deletes the whole folder with its contents and creates it again empty. An empty argument selects
// the default folder, and a folder that does not exist is left uncreated.
void PhotosManager::cleanupTempFiles(const fs::path& exportFolder) {
  AppLogger logger("PhotosManager");
  const fs::path folder = exportFolder.empty() ? defaultExportFolder() : exportFolder;
  std::error_code error;
  if (!fs::exists(folder, error)) return;
  fs::remove_all(folder, error);
  if (!error) {
    // ensureDirectory reports by exception; storing its code in error lets the one check below
    // cover both steps.
    try {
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
    // the owner.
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
  // Waiting happens after the lock is released, so exports of other assets can go on meanwhile.
  if (!owner) return result.get();
  std::optional<fs::path> exported;
  // An exception escaping here would skip set_value and erase: waiters would get a broken promise
  // and the entry would stay in exports_.
  try {
    exported = exportOnce(asset);
  } catch (const std::exception& e) {
    logger_.error(fmt::format("Failed to export video asset: {}", e.what()));
  }
  // Set before the entry is erased, so a caller who finds it in between gets the finished result.
  // Once it is gone, the next call tries again, which is how a failed export can be repeated.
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
  // The target name appears only through the rename below, so an existing file is a complete copy
  // and is returned without a new one.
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
    // An entry whose size cannot be read, such as a subfolder, is skipped; using error here would
    // end the walk.
    std::error_code sizeError;
    const auto fileSize = files->file_size(sizeError);
    if (!sizeError) used += fileSize;
  }
  // Counts what is there plus the new file: with a limit of 1000 bytes, 700 used and 400 more are
  // refused.
  if (used + size > options_.maxExportFolderBytes) {
    logger_.error(fmt::format("Failed to export video asset: the export folder would exceed {} bytes",
                              options_.maxExportFolderBytes));
    return std::nullopt;
  }
  // Written under a temporary name and renamed, so a half-written copy is never taken for a whole one.
  const fs::path partial = exportFolder_ / fmt::format(".{}.partial-{}", target.filename().string(), makeUuidString());
  fs::copy_file(asset.file, partial, fs::copy_options::overwrite_existing, error);
  // copy_file carries over the source's mode, so access is narrowed to the owner before the file
  // gets its final name.
  if (!error) fs::permissions(partial, fs::perms::owner_read | fs::perms::owner_write, error);
  if (!error) fs::rename(partial, target, error);
  // Each step runs only if the one before succeeded, so error holds the first failure. The removal
  // uses its own code to keep that message intact.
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
