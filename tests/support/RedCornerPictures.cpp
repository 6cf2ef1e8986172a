/*
 * Makes short films that are grey with a red box in the top left corner, stores them turned as a
 * phone would, and checks that a decoded copy comes out upright. A film starts as an ffmpeg filter
 * description, is encoded in one ffmpeg run and gets its rotation tag in a second run that copies
 * the streams. For the check, ffmpeg writes the first picture as a PPM file, which is parsed into
 * RGB bytes, trimmed of dark borders and sampled near its four corners. The colour limits are
 * wide, so the small shifts of lossy encoding do not matter.
 */
#include "support/RedCornerPictures.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/MediaFixtures.h"
#include "support/PlayedMedia.h"

namespace marquelle::testing {

using namespace std::chrono_literals;

// The box spans a quarter of the width and a quarter of the height: at 320x240 it covers 80x60
// pixels. The corner samples of expectRedTopLeftCorner rely on this size.
std::string redCornerPictures(int width, int height, std::string_view frameRate, double seconds) {
  return fmt::format("color=c=0x404040:s={}x{}:r={}:d={},drawbox=x=0:y=0:w=iw/4:h=ih/4:color=red:t=fill", width,
                     height, frameRate, seconds);
}

std::string storedTurned(PhoneTurn turn) {
  switch (turn) {
    case PhoneTurn::none:
      return "";
    // Quarter turns also swap the sides: pictures shown at 360x640 are stored at 640x360.
    case PhoneTurn::quarterClockwise:
      return "transpose=clock";
    case PhoneTurn::half:
      return "hflip,vflip";
    case PhoneTurn::quarterAnticlockwise:
      return "transpose=cclock";
  }
  return "";
}

std::filesystem::path withDisplayMatrix(const std::filesystem::path& made, std::string_view fileName, PhoneTurn turn) {
  // "-c copy" leaves the encoded pictures alone, so only the container's rotation changes. The
  // enumerator's value is the number written: quarterClockwise gives "rotate=90".
  return programFixture(fileName,
                        {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-i", made.string(), "-c", "copy",
                         "-metadata:s:v:0", fmt::format("rotate={}", static_cast<int>(turn)),
                         std::string(kProgramOutput)},
                        60s);
}

std::filesystem::path phoneFilm(std::string_view fileName, int width, int height, PhoneTurn turn, double seconds) {
  std::string pictures = redCornerPictures(width, height, "30", seconds);
  // Without a turn the comma must stay out too, as no filter would follow it.
  if (turn != PhoneTurn::none) pictures += "," + storedTurned(turn);
  // The "stored_" prefix keeps this intermediate film apart from the finished one, which takes
  // `fileName` itself.
  const std::filesystem::path stored = programFixture(
      fmt::format("stored_{}", fileName),
      {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i", pictures, "-f", "lavfi", "-i",
       fmt::format("sine=frequency=440:sample_rate=48000:duration={}", seconds), "-c:v", "libx264", "-preset",
       "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-f", "mp4", std::string(kProgramOutput)},
      180s);
  return withDisplayMatrix(stored, fileName, turn);
}

// Fractions are cut down to whole pixels, and the right and bottom edges are exclusive: at a width
// of 320, 0.04 to 0.20 covers columns 12 to 63. The fractions must lie within 0 to 1, as the pixel
// index is not checked. An area without pixels gives the default colour, with no division by zero.
AverageColour RgbPicture::average(double left, double top, double right, double bottom) const {
  AverageColour sum;
  int count = 0;
  for (int y = static_cast<int>(top * height); y < static_cast<int>(bottom * height); ++y) {
    for (int x = static_cast<int>(left * width); x < static_cast<int>(right * width); ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
      // Plain char may be signed; without the cast, values from 128 up would count as negative.
      sum.red += static_cast<unsigned char>(pixels[at]);
      sum.green += static_cast<unsigned char>(pixels[at + 1]);
      sum.blue += static_cast<unsigned char>(pixels[at + 2]);
      ++count;
    }
  }
  if (count > 0) sum = {sum.red / count, sum.green / count, sum.blue / count};
  return sum;
}

std::optional<RgbPicture> firstPictureByFfmpeg(const std::string& input, const std::string& tag) {
  const std::filesystem::path output =
      std::filesystem::temp_directory_path() / fmt::format("red-corner-{}-{}.ppm", ::getpid(), tag);
  const ProgramRun run =
      runProgram({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-i", input, "-frames:v", "1", "-f",
                  "image2", "-pix_fmt", "rgb24", "-vcodec", "ppm", output.string()});
  // Read and removed before the run is judged, so a failed run leaves no picture file behind
  // either.
  std::ifstream in(output, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ignored;
  std::filesystem::remove(output, ignored);
  if (!run.finished || run.exitStatus != 0) return std::nullopt;
  // "P6 <width> <height> 255" and one white-space byte before the pixels.
  RgbPicture picture;
  int maximum = 0;
  // "%n" stores how many characters were read and does not count as a field, hence the 3 expected
  // below. For "P6\n320 240\n255\n" it gives 14, and the pixels start at byte 15.
  int consumed = 0;
  if (std::sscanf(bytes.c_str(), "P6 %d %d %d%n", &picture.width, &picture.height, &maximum, &consumed) != 3 ||
      maximum != 255) {
    return std::nullopt;
  }
  picture.pixels = bytes.substr(static_cast<std::size_t>(consumed) + 1);
  // Refuses a picture cut short, since average() and withoutBorders() index by width and height
  // alone.
  if (picture.pixels.size() < static_cast<std::size_t>(picture.width) * picture.height * 3) return std::nullopt;
  return picture;
}

std::filesystem::path writeH264Stream(const std::vector<std::string>& accessUnits, const std::string& tag) {
  const std::filesystem::path stream =
      std::filesystem::temp_directory_path() / fmt::format("red-corner-{}-{}.h264", ::getpid(), tag);
  std::ofstream out(stream, std::ios::binary);
  // Nothing goes between the units: Annex-B start codes inside them mark where each begins.
  for (const std::string& unit : accessUnits) out << unit;
  return stream;
}

std::optional<RgbPicture> firstPictureOfH264(const std::vector<std::string>& accessUnits, const std::string& tag) {
  const std::filesystem::path stream = writeH264Stream(accessUnits, tag);
  // The same tag serves both temporary files; their extensions keep them apart. The stream can go
  // afterwards because the decoder has ended by then.
  std::optional<RgbPicture> first = firstPictureByFfmpeg(stream.string(), tag);
  std::error_code ignored;
  std::filesystem::remove(stream, ignored);
  return first;
}

bool isRed(const AverageColour& c) { return c.red > 150 && c.green < 90 && c.blue < 90; }

// Neighbouring channels must be close and red below 140, which keeps light greys and white out.
// There is no lower limit, so black passes as well.
bool isGrey(const AverageColour& c) {
  return std::abs(c.red - c.green) < 30 && std::abs(c.green - c.blue) < 30 && c.red < 140;
}

std::string colourText(const AverageColour& c) {
  return fmt::format("rgb({:.0f}, {:.0f}, {:.0f})", c.red, c.green, c.blue);
}

// Moves each edge inwards until a line of pixels is bright enough, and keeps at least one column
// and row. Take a 320x256 frame with 32 black rows above and below a picture of grey 64: a grey
// column averages 64 * 192 / 256 = 48, so the sides stay, then the rows move to 32 and 224 and
// leave 320x192.
RgbPicture withoutBorders(const RgbPicture& picture) {
  auto bright = [&](double left, double top, double right, double bottom) {
    const AverageColour c = picture.average(left, top, right, bottom);
    // 32 lies between black borders and the films' grey of 0x40 (64), with room for columns whose
    // average the black rows pull down.
    return (c.red + c.green + c.blue) / 3 > 32;
  };
  int left = 0;
  int right = picture.width;
  int top = 0;
  int bottom = picture.height;
  const double w = picture.width;
  const double h = picture.height;
  while (left < right - 1 && !bright(left / w, 0, (left + 1) / w, 1)) ++left;
  while (right > left + 1 && !bright((right - 1) / w, 0, right / w, 1)) --right;
  // Rows between the side borders only.
  while (top < bottom - 1 && !bright(left / w, top / h, right / w, (top + 1) / h)) ++top;
  while (bottom > top + 1 && !bright(left / w, (bottom - 1) / h, right / w, bottom / h)) --bottom;
  RgbPicture inner;
  inner.width = right - left;
  inner.height = bottom - top;
  for (int y = top; y < bottom; ++y) {
    // Rows in the source are a full picture width apart, so each one is cut out on its own,
    // starting at `left`.
    inner.pixels += picture.pixels.substr((static_cast<std::size_t>(y) * picture.width + left) * 3,
                                          static_cast<std::size_t>(inner.width) * 3);
  }
  return inner;
}

void expectRedTopLeftCorner(const std::optional<RgbPicture>& decoded, const std::string& what, double aspect) {
  SCOPED_TRACE(what);
  // A failed ASSERT returns from this function only; the caller's test goes on. It has to come
  // before the picture is dereferenced.
  ASSERT_TRUE(decoded.has_value()) << "no picture";
  const RgbPicture picture = withoutBorders(*decoded);
  // The samples keep off the picture's edges and end at 0.20, short of the red box's edge at 0.25,
  // where encoding blurs the colours.
  const AverageColour topLeft = picture.average(0.04, 0.04, 0.20, 0.20);
  const AverageColour topRight = picture.average(0.80, 0.04, 0.96, 0.20);
  const AverageColour bottomLeft = picture.average(0.04, 0.80, 0.20, 0.96);
  const AverageColour bottomRight = picture.average(0.80, 0.80, 0.96, 0.96);
  EXPECT_TRUE(isRed(topLeft)) << colourText(topLeft);
  EXPECT_TRUE(isGrey(topRight)) << colourText(topRight);
  EXPECT_TRUE(isGrey(bottomLeft)) << colourText(bottomLeft);
  EXPECT_TRUE(isGrey(bottomRight)) << colourText(bottomRight);
  // The proportion may be 3 % off: for an aspect of 16:9, 320x180 passes, while 320x192 gives 0.94
  // and fails. An aspect of 0 skips the check.
  if (aspect > 0) {
    EXPECT_NEAR(static_cast<double>(picture.width) / picture.height / aspect, 1.0, 0.03)
        << picture.width << "x" << picture.height << " within " << decoded->width << "x" << decoded->height;
  }
}

}  // namespace marquelle::testing
