#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace marquelle {

enum class ImageThumbnailErrorKind {
  unreadable,   // missing, not a regular file, too large, or cannot be opened
  undecodable,  // not an image libvips can read, or more pixels than allowed
  encoding,     // the JPEG could not be written
};

class ImageThumbnailError : public std::runtime_error {
 public:
  ImageThumbnailError(ImageThumbnailErrorKind kind, const std::string& message)
      : std::runtime_error("Image thumbnail failed: " + message), kind_(kind) {}
  ImageThumbnailErrorKind kind() const { return kind_; }

 private:
  ImageThumbnailErrorKind kind_;
};

// Still pictures turned into small JPEGs with libvips: the whole picture turned the right way up by
// its EXIF orientation, fitted into the box (sides clamped to 1...kMaxSide), never enlarged, shrunk
// while loading where the format allows, metadata stripped.
//
// Concurrency: no state but libvips' one-time start; safe from any thread. Blocking (file reads and
// decoding): call it off the I/O threads.
namespace image_thumbnailer {

inline constexpr std::int32_t kMaxSide = 4096;
// Larger files are refused before they are decoded.
inline constexpr std::uintmax_t kMaxFileBytes = 256u * 1024 * 1024;
// Pictures with more pixels than this (as their header says) are refused before they are decoded.
inline constexpr std::uint64_t kMaxPixels = 400'000'000;

// Starts libvips once per process (no operation cache: each picture is read once).
void initialize();

// Throws ImageThumbnailError with kind unreadable when the file cannot be opened for reading; the
// check a caller makes before trusting a cached thumbnail of it.
void checkReadable(const std::filesystem::path& file);

// The JPEG bytes; `quality` is held to 1...100. Throws ImageThumbnailError.
std::string render(const std::filesystem::path& file, std::int32_t maxWidth, std::int32_t maxHeight,
                   std::int32_t quality);

}  // namespace image_thumbnailer

}  // namespace marquelle
