#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/DecodedMedia.h"

// Films whose every picture, as a player shows it, is grey with a red top-left quarter, and the
// checks that a copy of one is shown right way round: the red corner where it belongs, judged by
// the pixels an outside decoder (ffmpeg) makes of it.
namespace marquelle::testing {

// How a phone stores a picture it shows turned: ffmpeg's "rotate" value of the stream's display
// matrix (0 for pictures stored as shown).
enum class PhoneTurn { none = 0, quarterClockwise = 90, half = 180, quarterAnticlockwise = 270 };

// An ffmpeg (lavfi) description of `seconds` of grey pictures with a red top-left quarter, of the
// size given, at `frameRate` ("30", "30000/1001").
std::string redCornerPictures(int width, int height, std::string_view frameRate, double seconds);

// The filters that store pictures (as shown) turned back from how a display matrix of `turn`
// shows them; empty for none. GStreamer's tags name ffmpeg's rotate=270 "rotate-90", a quarter
// clockwise, so such a picture is stored a quarter the other way.
std::string storedTurned(PhoneTurn turn);

// `made` (whose pictures are stored turned by storedTurned(turn)) with the display matrix of
// `turn` put on as phones write it, the pictures copied as they are: the cached file `fileName`.
std::filesystem::path withDisplayMatrix(const std::filesystem::path& made, std::string_view fileName, PhoneTurn turn);

// A phone's video held upright: `seconds` of red-corner pictures shown at `width`x`height`,
// stored turned with the display matrix of `turn`, H.264 at 30 fps with a stereo AAC tone, in
// MP4; the cached file `fileName`.
std::filesystem::path phoneFilm(std::string_view fileName, int width, int height, PhoneTurn turn,
                                double seconds = 2.0);

// An RGB picture as ffmpeg decodes it.
struct RgbPicture {
  int width = 0;
  int height = 0;
  std::string pixels;  // 3 bytes a pixel, rows top to bottom
  // The average colour of the part between the fractions of the width and height given.
  AverageColour average(double left, double top, double right, double bottom) const;
};

// The first picture of `input` (a file, a playlist or its address) as ffmpeg decodes it; none when
// it gives none. `tag` keeps the temporary files of callers apart.
std::optional<RgbPicture> firstPictureByFfmpeg(const std::string& input, const std::string& tag);

// An H.264 Annex-B stream (its access units in order, parameter sets in front of the first)
// written to a temporary file whose name holds `tag`; the caller removes it.
std::filesystem::path writeH264Stream(const std::vector<std::string>& accessUnits, const std::string& tag);

// The first picture of an H.264 Annex-B stream (its access units in order, parameter sets in front
// of the first), as ffmpeg decodes it.
std::optional<RgbPicture> firstPictureOfH264(const std::vector<std::string>& accessUnits, const std::string& tag);

// The picture within the black borders a scaler put round it (HLS pictures are the client's size,
// the shown picture in the middle); the whole picture when it has none.
RgbPicture withoutBorders(const RgbPicture& picture);

bool isRed(const AverageColour& colour);
bool isGrey(const AverageColour& colour);
std::string colourText(const AverageColour& colour);

// The red quarter at the top left and grey at the other corners: the picture is upright and whole.
// The shown picture's aspect (within any borders) is `aspect`, when one is given.
void expectRedTopLeftCorner(const std::optional<RgbPicture>& decoded, const std::string& what, double aspect = 0);

}  // namespace marquelle::testing
