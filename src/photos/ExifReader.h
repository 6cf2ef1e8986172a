#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>

typedef struct _VipsImage VipsImage;

namespace marquelle {

// What the EXIF of an image says: the date it was taken (DateTimeOriginal, else DateTimeDigitized,
// read in the local time zone) and its GPS position; none of either when absent or unreadable.
struct ExifFacts {
  std::optional<std::chrono::system_clock::time_point> dateTaken;
  std::optional<double> latitude;
  std::optional<double> longitude;
  int orientation = 1;
};
ExifFacts readExifFacts(const unsigned char* data, std::size_t size);
// The same of a picture file, reading its header only; the defaults when the file cannot be opened
// as a picture or carries no EXIF. Blocking.
ExifFacts readFileExifFacts(const std::filesystem::path& file);

// The same of a picture libvips has opened (its header read); the defaults when it carries no EXIF.
ExifFacts readImageExifFacts(VipsImage* image);

}  // namespace marquelle
