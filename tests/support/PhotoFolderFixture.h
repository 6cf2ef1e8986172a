#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace marquelle::testing {

// What a generated photo carries in its EXIF.
struct PhotoSpec {
  int width = 80;
  int height = 40;
  std::optional<std::string> dateTimeOriginal;  // "yyyy:MM:dd HH:mm:ss"
  std::optional<std::string> dateTimeDigitized;
  // Degrees; the reference letters are written as given (none when empty).
  std::optional<double> latitude;
  std::string latitudeRef = "N";
  std::optional<double> longitude;
  std::string longitudeRef = "E";
  int orientation = 0;  // 0: no orientation tag
};

// Writes a JPEG whose left half is white and right half black, with the EXIF of `spec`.
void writePhoto(const std::filesystem::path& file, const PhotoSpec& spec);
// Writes a HEIC of the same picture; false when this system's image library cannot encode HEIC.
bool writeHeic(const std::filesystem::path& file, int width, int height);

// The mean brightness (0-255) of the left and right halves, and the size, of an encoded image.
struct DecodedPhoto {
  int width = 0;
  int height = 0;
  double leftMean = 0;
  double rightMean = 0;
  double topMean = 0;
  double bottomMean = 0;
};
DecodedPhoto decodePhoto(const std::string& encoded);

// A photo folder as a user would keep one:
//   "Trip 10/ten.jpg"      EXIF date 2021-05-01 10:00:00, GPS 48.85 S 2.35 W, orientation 6 (80x40 stored)
//   "trip 2/two.jpg"       EXIF date 2022-01-01 12:00:00
//   "Trip 1/one.jpg"       no EXIF (dated by file time), "Trip 1/clip.mp4" a short H.264 video
//   "Été à Paris/paris.heic" (a JPEG named paris.jpg when HEIC cannot be written)
//   "Été/ete.jpg"          EXIF date 2020-07-14 09:30:00
//   "Empty/"               nothing in it
//   "loose.MOV"            a second video, at the top
struct PhotoFolder {
  std::filesystem::path root;
  bool hasHeic = false;
};
PhotoFolder makePhotoFolder(const std::filesystem::path& root);

}  // namespace marquelle::testing
