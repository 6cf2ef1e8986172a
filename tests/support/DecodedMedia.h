#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/HangCap.h"

// What a client would see and hear of a played stream, measured coarsely: the average colour of a
// decoded picture and the pitch of a sine tone. Tests use it to tell generated clips apart.
namespace marquelle::testing {

struct AverageColour {
  double red = 0;
  double green = 0;
  double blue = 0;
};

// Decodes H.264 access units (Annex-B, parameter sets in front of the first) with GStreamer and
// averages the last picture; none when nothing decodes.
std::optional<AverageColour> lastPictureColour(const std::vector<std::string>& accessUnits);

// The average colour of every picture the access units decode to, in decoding order (the order
// they are shown in, for a stream without B-frames).
std::vector<AverageColour> pictureColours(const std::vector<std::string>& accessUnits);

// A whole media file decoded as a player would: every picture's average colour and every stretch
// of sound as interleaved 32-bit float PCM, each at its stream time (seconds).
struct DecodedPicture {
  double seconds = 0;
  AverageColour colour;
};
struct DecodedSound {
  double seconds = 0;
  int rate = 0;
  int channels = 0;
  std::string pcm;
};
struct DecodedFile {
  std::vector<DecodedPicture> pictures;
  std::vector<DecodedSound> sounds;
};
// Decodes `file` to its end (at most `timeoutSeconds` without a new picture or sound).
DecodedFile decodeFile(const std::filesystem::path& file, int timeoutSeconds = kHangCapSeconds);

struct PictureSize {
  int width = 0;
  int height = 0;
};

// Decodes one JPEG image with GStreamer; none when it does not decode.
std::optional<PictureSize> jpegPictureSize(std::string_view jpeg);

// The average luma stored in a JPEG over a rectangle given in fractions of the picture (0 to 1),
// as the file holds it (0 to 255, a JFIF picture being full range): what every viewer shows as
// black is 0, white 255. None when the JPEG does not decode to planar YUV.
std::optional<double> jpegStoredLuma(std::string_view jpeg, double left, double top, double width, double height);

// Frequency of the first channel of interleaved 32-bit float PCM, from its zero crossings after
// the first 0.05 s; 0 for less than 0.1 s of sound.
// Decodes one JPEG image with GStreamer and averages it; none when it does not decode.
std::optional<AverageColour> jpegPictureColour(std::string_view jpeg);

double toneFrequencyHz(std::string_view interleavedFloat, int channels = 2, int sampleRate = 48000);

// The same measure for sound that went through lossy coding: crossings of a band around zero (a
// quarter of the peak) instead of zero itself, so coding noise near zero does not count.
double tonePitchHz(std::string_view interleavedFloat, int channels, int sampleRate);

}  // namespace marquelle::testing
