#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/DecodedMedia.h"

// What ffmpeg, the reference decoder, makes of a file's pictures: their size, and each picture as
// a small grey image to tell pictures apart by their content (ffmpeg's test pictures show their own
// time, so the picture a stream begins with says which instant of the source it is).
namespace marquelle::testing {

// The size of the first video stream's pictures as ffprobe reads it; none when it reads none.
std::optional<PictureSize> ffprobePictureSize(const std::filesystem::path& file);

// A picture scaled to kGreyWidth x kGreyHeight, 8-bit luma, row by row.
inline constexpr int kGreyWidth = 64;
inline constexpr int kGreyHeight = 48;
using GreyPicture = std::vector<std::uint8_t>;

// Every picture ffmpeg decodes of `file` (its first video stream), in the order shown; empty
// when it decodes none. `work` holds the raw output while it is read.
std::vector<GreyPicture> ffmpegGreyPictures(const std::filesystem::path& file, const std::filesystem::path& work);

// A picture's luma at its full size, row by row (8-bit, as ffmpeg converts it to grey).
struct LumaPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> luma;
  // The mean of one column or row.
  double columnMean(int x) const;
  double rowMean(int y) const;
};

// The first picture ffmpeg decodes of `file` (its first video stream) at its full size; none when
// it decodes none. `work` holds the raw output while it is read.
std::optional<LumaPicture> ffmpegFirstLumaPicture(const std::filesystem::path& file, const std::filesystem::path& work);

// The index of the picture of `pictures` most like `picture` (least mean absolute difference);
// -1 when `pictures` is empty.
int mostLikePicture(const GreyPicture& picture, const std::vector<GreyPicture>& pictures);

}  // namespace marquelle::testing
