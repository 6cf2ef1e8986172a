/*
 * Turns the EXIF block of a picture into a capture date, a signed position and an orientation. A
 * path is opened with libvips, the opened image hands over its EXIF blob, and libexif parses those
 * bytes; a caller that already holds an open image or the raw bytes can enter at that stage.
 * Absent or unusable tags leave defaults behind instead of failing the read. No state is kept
 * between calls.
 */
#include "photos/ExifReader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include <libexif/exif-data.h>
#include <vips/vips8>

#include "photos/ImageThumbnailer.h"

namespace marquelle {

namespace fs = std::filesystem;

namespace {

// "yyyy:MM:dd HH:mm:ss" in the local time zone.
std::optional<std::chrono::system_clock::time_point> parseExifDate(const char* textValue) {
  std::tm parts{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char tail = 0;
  // The final %c only catches text behind the seconds: exactly 6 conversions means a complete date
  // and nothing after it. "2024:05:01 10:20:30Z" gives 7 and a date without a time gives 3, so
  // both are refused.
  if (std::sscanf(textValue, "%4d:%2d:%2d %2d:%2d:%2d%c", &year, &month, &day, &hour, &minute, &second, &tail) != 6) {
    return std::nullopt;
  }
  // A blank date such as "0000:00:00 00:00:00" does parse as six numbers and is refused here for
  // its year 0. Second 60 passes as a leap second, which mktime carries into the next minute.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so 2024:05 becomes 124 and 4.
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // -1 makes mktime work out whether daylight saving time applied on that date; a fixed 0 would
  // shift summer dates by an hour in zones that have it.
  parts.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&parts);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

std::optional<std::string> asciiTag(ExifData* data, ExifIfd ifd, ExifTag tag) {
  ExifEntry* entry = exif_content_get_entry(data->ifd[ifd], tag);
  if (!entry || entry->format != EXIF_FORMAT_ASCII || !entry->data || entry->size == 0) return std::nullopt;
  // The length is bounded by the entry's size because the stored text need not end in a NUL; the
  // copy also outlives the ExifData.
  return std::string(reinterpret_cast<const char*>(entry->data), strnlen(reinterpret_cast<const char*>(entry->data), entry->size));
}

// Degrees from the three rationals (degrees, minutes, seconds) of a GPS coordinate.
std::optional<double> gpsCoordinate(ExifData* data, ExifTag tag) {
  ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_GPS], tag);
  if (!entry || entry->format != EXIF_FORMAT_RATIONAL || entry->components < 1 || !entry->data) return std::nullopt;
  const ExifByteOrder order = exif_data_get_byte_order(data);
  const std::size_t unit = exif_format_get_size(EXIF_FORMAT_RATIONAL);
  // All the announced components must fit in the entry's bytes before the loop reads any of them.
  if (entry->size < entry->components * unit) return std::nullopt;
  double value = 0;
  double scale = 1;
  for (unsigned long i = 0; i < std::min<unsigned long>(entry->components, 3); ++i) {
    const ExifRational part = exif_get_rational(entry->data + i * unit, order);
    if (part.denominator == 0) return std::nullopt;
    // The scale runs 1, 60, 3600: 48 degrees, 51 minutes, 30 seconds give 48 + 0.85 + 0.00833,
    // about 48.8583. Missing minutes or seconds simply add nothing.
    value += static_cast<double>(part.numerator) / part.denominator / scale;
    scale *= 60;
  }
  return value;
}

}  // namespace

// The EXIF facts of an opened picture; the defaults when it carries no EXIF.
ExifFacts readImageExifFacts(VipsImage* image) {
  const void* exif = nullptr;
  std::size_t exifSize = 0;
  if (vips_image_get_typeof(image, VIPS_META_EXIF_NAME) == 0 ||
      vips_image_get_blob(image, VIPS_META_EXIF_NAME, &exif, &exifSize) != 0) {
    return {};
  }
  // The blob still belongs to the image, so it is not freed here and the image must stay alive
  // until the parse is over.
  return readExifFacts(static_cast<const unsigned char*>(exif), exifSize);
}


ExifFacts readFileExifFacts(const fs::path& file) {
  image_thumbnailer::initialize();
  // Opening reads the header only; the pixels are never decoded here.
  VipsImage* image = vips_image_new_from_file(file.c_str(), nullptr);
  if (!image) {
    vips_error_clear();
    return {};
  }
  const ExifFacts facts = readImageExifFacts(image);
  g_object_unref(image);
  vips_error_clear();
  return facts;
}

ExifFacts readExifFacts(const unsigned char* bytes, std::size_t size) {
  ExifFacts facts;
  // libexif takes the length as an unsigned int; a larger size would be cut short by the cast
  // below.
  if (!bytes || size == 0 || size > std::numeric_limits<unsigned int>::max()) return facts;
  ExifData* data = exif_data_new_from_data(bytes, static_cast<unsigned int>(size));
  if (!data) return facts;
  auto date = asciiTag(data, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL);
  if (!date) date = asciiTag(data, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_DIGITIZED);
  if (date) facts.dateTaken = parseExifDate(date->c_str());
  const auto latitude = gpsCoordinate(data, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE));
  const auto longitude = gpsCoordinate(data, static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE));
  // Half a position is useless, so one unreadable coordinate drops both.
  if (latitude && longitude) {
    const auto latitudeRef = asciiTag(data, EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE_REF));
    const auto longitudeRef = asciiTag(data, EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE_REF));
    // The rationals are unsigned and the hemisphere sits in a tag of its own: 33.5 with "S"
    // becomes -33.5. Without that tag north and east are assumed.
    facts.latitude = latitudeRef.value_or("N") == "S" ? -*latitude : *latitude;
    facts.longitude = longitudeRef.value_or("E") == "W" ? -*longitude : *longitude;
  }
  if (ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
      entry && entry->format == EXIF_FORMAT_SHORT && entry->size >= 2) {
    const int orientation = exif_get_short(entry->data, exif_data_get_byte_order(data));
    // EXIF defines orientations 1 to 8; with any other number the default of 1 stays.
    if (orientation >= 1 && orientation <= 8) facts.orientation = orientation;
  }
  exif_data_unref(data);
  return facts;
}

}  // namespace marquelle
