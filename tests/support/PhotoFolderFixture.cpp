/*
 * Makes photos whose picture and EXIF are known in advance, and measures encoded images so a test
 * can tell which way round the picture lies. One synthetic picture, white on the left and black on
 * the right, is the base of both writers; the JPEG writer also attaches an EXIF block built with
 * libexif. Decoding yields the mean brightness of each half, so a rotation shows as the white
 * moving to another side. The folder builder combines these photos with a cached clip.
 */
#include "support/PhotoFolderFixture.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <libexif/exif-data.h>
#include <vips/vips8>

#include "support/MediaFixtures.h"

namespace marquelle::testing {

namespace fs = std::filesystem;

namespace {

// Drawing and decoding both come through here; std::call_once starts libvips a single time even
// when several threads arrive together.
void initializeVips() {
  static std::once_flag once;
  std::call_once(once, [] { VIPS_INIT("marquelle-tests"); });
}

vips::VImage halfWhite(int width, int height) {
  initializeVips();
  // x < width / 2 gives 255 (white), the rest 0 (black); three bands.
  vips::VImage x = vips::VImage::xyz(width, height).extract_band(0);
  vips::VImage left = (x < width / 2).ifthenelse(255, 0);
  return left.bandjoin({left, left}).cast(VIPS_FORMAT_UCHAR);
}

// The byte size is the format's size times the components, so three rationals take 24 bytes. The
// EXIF content keeps its own reference to the entry, so the returned pointer stays valid after the
// local references are dropped, for as long as `data` lives.
ExifEntry* addEntry(ExifData* data, ExifIfd ifd, ExifTag tag, ExifFormat format, unsigned long components) {
  ExifMem* memory = exif_mem_new_default();
  ExifEntry* entry = exif_entry_new_mem(memory);
  const unsigned int size = exif_format_get_size(format) * components;
  entry->data = static_cast<unsigned char*>(exif_mem_alloc(memory, size));
  entry->size = size;
  entry->tag = tag;
  entry->components = components;
  entry->format = format;
  exif_content_add_entry(data->ifd[ifd], entry);
  exif_mem_unref(memory);
  exif_entry_unref(entry);
  return entry;
}

// An EXIF ASCII count includes the closing NUL: the 19 characters of "2021:05:01 10:00:00" make 20
// components.
void addText(ExifData* data, ExifIfd ifd, ExifTag tag, const std::string& value) {
  ExifEntry* entry = addEntry(data, ifd, tag, EXIF_FORMAT_ASCII, value.size() + 1);
  std::memcpy(entry->data, value.c_str(), value.size() + 1);
}

// Writes degrees, minutes and seconds as three 8-byte rationals, keeping the fraction in the
// minutes: 48.85 becomes 48/1, 510000/10000 (51 minutes) and 0/1. `degrees` must not be negative,
// since the parts are unsigned; the hemisphere belongs in the reference tag.
void addCoordinate(ExifData* data, ExifTag tag, double degrees) {
  ExifEntry* entry = addEntry(data, EXIF_IFD_GPS, tag, EXIF_FORMAT_RATIONAL, 3);
  const ExifByteOrder order = exif_data_get_byte_order(data);
  const double whole = std::floor(degrees);
  const double minutes = (degrees - whole) * 60;
  const ExifRational parts[3] = {{static_cast<ExifLong>(whole), 1},
                                 {static_cast<ExifLong>(std::lround(minutes * 10000)), 10000},
                                 {0, 1}};
  for (int i = 0; i < 3; ++i) exif_set_rational(entry->data + i * 8, order, parts[i]);
}

std::string exifBlob(const PhotoSpec& spec) {
  ExifData* data = exif_data_new();
  exif_data_set_byte_order(data, EXIF_BYTE_ORDER_INTEL);
  exif_data_set_data_type(data, EXIF_DATA_TYPE_COMPRESSED);
  if (spec.orientation != 0) {
    ExifEntry* entry = addEntry(data, EXIF_IFD_0, EXIF_TAG_ORIENTATION, EXIF_FORMAT_SHORT, 1);
    exif_set_short(entry->data, EXIF_BYTE_ORDER_INTEL, static_cast<ExifShort>(spec.orientation));
  }
  if (spec.dateTimeOriginal) addText(data, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, *spec.dateTimeOriginal);
  if (spec.dateTimeDigitized) addText(data, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_DIGITIZED, *spec.dateTimeDigitized);
  if (spec.latitude) {
    addCoordinate(data, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE), *spec.latitude);
    if (!spec.latitudeRef.empty()) addText(data, EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE_REF), spec.latitudeRef);
  }
  if (spec.longitude) {
    addCoordinate(data, static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE), *spec.longitude);
    if (!spec.longitudeRef.empty()) addText(data, EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE_REF), spec.longitudeRef);
  }
  unsigned char* bytes = nullptr;
  unsigned int size = 0;
  exif_data_save_data(data, &bytes, &size);
  std::string blob(reinterpret_cast<const char*>(bytes), size);
  free(bytes);
  exif_data_unref(data);
  return blob;
}

}  // namespace

void writePhoto(const fs::path& file, const PhotoSpec& spec) {
  fs::create_directories(file.parent_path());
  vips::VImage image = halfWhite(spec.width, spec.height).copy();
  const std::string blob = exifBlob(spec);
  void* copy = g_malloc(blob.size());
  std::memcpy(copy, blob.data(), blob.size());
  // The image takes over this g_malloc'd buffer and releases it through the callback, so it must
  // not be freed here.
  image.set(VIPS_META_EXIF_NAME, [](void* data, void*) -> int {
    g_free(data);
    return 0;
  }, copy, blob.size());
  if (spec.orientation != 0) image.set(VIPS_META_ORIENTATION, spec.orientation);
  image.jpegsave(file.c_str(), vips::VImage::option()->set("Q", 95));
}

bool writeHeic(const fs::path& file, int width, int height) {
  fs::create_directories(file.parent_path());
  try {
    halfWhite(width, height).heifsave(file.c_str(), vips::VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
    // libvips opens files lazily; the average forces every pixel to be decoded, so a system that
    // encodes HEIC but cannot decode it also ends in the catch block.
    vips::VImage::new_from_file(file.c_str()).avg();  // it must read back, too
    return true;
  } catch (const vips::VError&) {
    vips_error_clear();
    std::error_code ignored;
    fs::remove(file, ignored);
    return false;
  }
}

DecodedPhoto decodePhoto(const std::string& encoded) {
  initializeVips();
  vips::VImage image = vips::VImage::new_from_buffer(encoded.data(), encoded.size(), "");
  DecodedPhoto decoded;
  decoded.width = image.width();
  decoded.height = image.height();
  // For an odd size the middle line belongs to neither half (width 5 compares columns 0-1 with
  // 3-4), and the minimum of 1 keeps the crops valid for a one-pixel image.
  const int halfWidth = std::max(1, image.width() / 2);
  const int halfHeight = std::max(1, image.height() / 2);
  decoded.leftMean = image.crop(0, 0, halfWidth, image.height()).avg();
  decoded.rightMean = image.crop(image.width() - halfWidth, 0, halfWidth, image.height()).avg();
  decoded.topMean = image.crop(0, 0, image.width(), halfHeight).avg();
  decoded.bottomMean = image.crop(0, image.height() - halfHeight, image.width(), halfHeight).avg();
  return decoded;
}

// `root` must not hold an earlier result: fs::copy_file throws when its target exists. Each photo
// is written before a clip is copied beside it, because writePhoto creates the folder.
PhotoFolder makePhotoFolder(const fs::path& root) {
  PhotoFolder folder{root, false};
  fs::create_directories(root);
  PhotoSpec ten;
  ten.dateTimeOriginal = "2021:05:01 10:00:00";
  ten.latitude = 48.85;
  ten.latitudeRef = "S";
  ten.longitude = 2.35;
  ten.longitudeRef = "W";
  ten.orientation = 6;
  writePhoto(root / "Trip 10" / "ten.jpg", ten);
  PhotoSpec two;
  two.dateTimeOriginal = "2022:01:01 12:00:00";
  writePhoto(root / "trip 2" / "two.jpg", two);
  writePhoto(root / "Trip 1" / "one.jpg", PhotoSpec{});
  fs::copy_file(h264AacMp4(), root / "Trip 1" / "clip.mp4");
  folder.hasHeic = writeHeic(root / "Été à Paris" / "paris.heic", 64, 48);
  if (!folder.hasHeic) writePhoto(root / "Été à Paris" / "paris.jpg", PhotoSpec{});
  PhotoSpec ete;
  ete.dateTimeOriginal = "2020:07:14 09:30:00";
  writePhoto(root / "Été" / "ete.jpg", ete);
  fs::create_directories(root / "Empty");
  fs::copy_file(h264AacMp4(), root / "loose.MOV");
  return folder;
}

}  // namespace marquelle::testing
