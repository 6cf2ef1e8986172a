/*
 * Renders a picture file as a size-limited JPEG held in memory. A render checks the file on disk,
 * makes sure libvips is started, judges the pixel count from the header, and only then decodes and
 * encodes. Errors from libvips become one exception type whose kind tells the stage that gave up,
 * and the library's own error text is cleared so it does not pile up.
 */
#include "photos/ImageThumbnailer.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <vips/vips8>

#include "platform/CodeGeneration.h"

namespace marquelle::image_thumbnailer {

namespace fs = std::filesystem;

void initialize() {
  static std::once_flag once;
  // Concurrent first callers block here until the start has finished, so none of them goes on with
  // libvips half started.
  std::call_once(once, [] {
    chooseCodeGeneration();  // libvips shares GStreamer's code generator
    if (VIPS_INIT("marquelle") != 0) vips_error_clear();
    // Images are read once per request: keeping decoded files open only holds memory and handles.
    vips_cache_set_max(0);
  });
}

void checkReadable(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) {
    throw ImageThumbnailError(ImageThumbnailErrorKind::unreadable, "not a readable file");
  }
  const std::uintmax_t size = fs::file_size(file, error);
  // Tested before the limit, because a failed file_size returns the largest possible value and
  // would be reported as a file that is too large.
  if (error) throw ImageThumbnailError(ImageThumbnailErrorKind::unreadable, error.message());
  if (size > kMaxFileBytes) {
    throw ImageThumbnailError(ImageThumbnailErrorKind::unreadable,
                              fmt::format("the file is larger than {} bytes", kMaxFileBytes));
  }
  // Type and size can be read without permission to read the contents; only opening the file shows
  // that.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ImageThumbnailError(ImageThumbnailErrorKind::unreadable, "the file cannot be opened");
}

std::string render(const fs::path& file, std::int32_t maxWidth, std::int32_t maxHeight, std::int32_t quality) {
  checkReadable(file);
  initialize();
  const int width = std::clamp<std::int32_t>(maxWidth, 1, kMaxSide);
  const int height = std::clamp<std::int32_t>(maxHeight, 1, kMaxSide);
  const int q = std::clamp<std::int32_t>(quality, 1, 100);
  try {
    {
      // Opening reads the header only.
      const vips::VImage header = vips::VImage::new_from_file(file.c_str());
      // Widened before multiplying: 70000 x 70000 is 4.9 billion, too much for a 32-bit int.
      const auto pixels = static_cast<std::uint64_t>(header.width()) * static_cast<std::uint64_t>(header.height());
      if (pixels > kMaxPixels) {
        // Not a VError, so it passes the outer catch with its own kind and text.
        throw ImageThumbnailError(ImageThumbnailErrorKind::undecodable,
                                  fmt::format("the picture has more than {} pixels", kMaxPixels));
      }
    }
    // A 4000x3000 picture in a 400x400 box becomes 400x300; a 200x100 one keeps its size because
    // of VIPS_SIZE_DOWN.
    vips::VImage thumbnail = vips::VImage::thumbnail(
        file.c_str(), width, vips::VImage::option()->set("height", height)->set("size", VIPS_SIZE_DOWN));
    void* buffer = nullptr;
    std::size_t size = 0;
    try {
      thumbnail.write_to_buffer(".jpg", &buffer, &size, vips::VImage::option()->set("Q", q)->set("strip", true));
    } catch (const vips::VError& error) {
      vips_error_clear();
      throw ImageThumbnailError(ImageThumbnailErrorKind::encoding, error.what());
    }
    // libvips hands the buffer over to the caller, so it is copied and then released with g_free.
    std::string jpeg(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return jpeg;
  } catch (const vips::VError& error) {
    vips_error_clear();
    throw ImageThumbnailError(ImageThumbnailErrorKind::undecodable, error.what());
  }
}

}  // namespace marquelle::image_thumbnailer
