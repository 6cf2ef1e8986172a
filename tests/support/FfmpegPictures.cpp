/*
 * Runs ffprobe and ffmpeg as external programs, lets them write their results to files and reads
 * those back. Raw grey video is one byte per pixel with no header, so the reader must know the
 * picture size: either it has ffmpeg scale to a fixed size, or it asks ffprobe first. Failed runs
 * give an empty result instead of an exception. The remaining functions compute on the pictures in
 * memory.
 */
#include "support/FfmpegPictures.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "support/PlayedMedia.h"

namespace marquelle::testing {

std::optional<PictureSize> ffprobePictureSize(const std::filesystem::path& file) {
  // Written beside the input, so the input's folder must be writable.
  const std::filesystem::path listed = file.string() + ".size.txt";
  const ProgramRun run = runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "stream=width,height", "-of", "csv=p=0:s=x", "-o", listed.string(), file.string()});
  std::ifstream in(listed);
  PictureSize size;
  char separator = 0;
  // The options make ffprobe print just "640x360", which reads as 640, 'x', 360. A file without a
  // video stream leaves nothing to parse and so gives none.
  if (!run.finished || run.exitStatus != 0 || !(in >> size.width >> separator >> size.height) || separator != 'x') {
    return std::nullopt;
  }
  return size;
}

std::vector<GreyPicture> ffmpegGreyPictures(const std::filesystem::path& file, const std::filesystem::path& work) {
  const std::filesystem::path raw = work / (file.filename().string() + ".grey");
  const ProgramRun run = runProgram({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-i", file.string(),
                                     "-map", "0:v:0", "-vf", fmt::format("scale={}:{}", kGreyWidth, kGreyHeight),
                                     "-pix_fmt", "gray", "-f", "rawvideo", raw.string()});
  std::vector<GreyPicture> pictures;
  if (!run.finished || run.exitStatus != 0) return pictures;
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 64 x 48 is 3072 bytes per picture.
  constexpr std::size_t kPicture = static_cast<std::size_t>(kGreyWidth) * kGreyHeight;
  // Cuts whole pictures only: 7000 bytes give two, and the last 856 are left out.
  for (std::size_t at = 0; at + kPicture <= bytes.size(); at += kPicture) {
    pictures.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + kPicture));
  }
  return pictures;
}

// Pixel (x, y) lies at y * width + x. x is not checked and must be from 0 to width - 1; a height
// of 0 gives 0.
double LumaPicture::columnMean(int x) const {
  double sum = 0;
  for (int y = 0; y < height; ++y) sum += luma[static_cast<std::size_t>(y) * width + x];
  return height > 0 ? sum / height : 0;
}

// As columnMean, with y required to be from 0 to height - 1.
double LumaPicture::rowMean(int y) const {
  double sum = 0;
  for (int x = 0; x < width; ++x) sum += luma[static_cast<std::size_t>(y) * width + x];
  return width > 0 ? sum / width : 0;
}

std::optional<LumaPicture> ffmpegFirstLumaPicture(const std::filesystem::path& file,
                                                  const std::filesystem::path& work) {
  const std::optional<PictureSize> size = ffprobePictureSize(file);
  if (!size || size->width <= 0 || size->height <= 0) return std::nullopt;
  const std::filesystem::path raw = work / (file.filename().string() + ".luma");
  const ProgramRun run = runProgram({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-i", file.string(),
                                     "-map", "0:v:0", "-frames:v", "1", "-pix_fmt", "gray", "-f", "rawvideo",
                                     raw.string()});
  if (!run.finished || run.exitStatus != 0) return std::nullopt;
  std::ifstream in(raw, std::ios::binary);
  LumaPicture picture{size->width, size->height,
                      std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
  // Guards the index arithmetic of the means: an empty output, or pictures of another size than
  // ffprobe reported, is refused.
  if (picture.luma.size() != static_cast<std::size_t>(picture.width) * picture.height) return std::nullopt;
  return picture;
}

// Compares sums of absolute differences, which rank like means because only pictures of equal size
// are compared. Others are skipped, so -1 also comes back when no size matches. On a tie the lower
// index wins.
int mostLikePicture(const GreyPicture& picture, const std::vector<GreyPicture>& pictures) {
  int best = -1;
  long bestDifference = std::numeric_limits<long>::max();
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    if (pictures[i].size() != picture.size()) continue;
    long difference = 0;
    for (std::size_t p = 0; p < picture.size(); ++p) difference += std::abs(int{picture[p]} - int{pictures[i][p]});
    if (difference < bestDifference) {
      bestDifference = difference;
      best = static_cast<int>(i);
    }
  }
  return best;
}

}  // namespace marquelle::testing
