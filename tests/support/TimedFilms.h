#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Short films whose pictures and sound say where in the film they are, so a test can tell from
// what a player decodes which part of the file it got and whether sound and picture agree. Made by
// ffmpeg (SourceClipUnavailable from SourceClips.h when it is not installed).
namespace marquelle::testing {

// "mp4" (H.264 + AAC), "mkv" (H.264 + FLAC, or `audioCodec`: an ffmpeg encoder name), "avi"
// (MPEG-4 Visual + MP3), "ts" (H.264 + AAC), audio only: "mp3", "flac". Key frames every second.
struct TimedFilmKind {
  std::string extension;
  bool hasVideo = true;
  std::string audioCodec;
};

// Every second k of a clock film has its own grey level (timedFilmLevel(k)) and its own tone
// (timedFilmToneHz(k)); 30 fps, 160x120, 44.1 kHz stereo.
std::filesystem::path clockFilm(const TimedFilmKind& kind, int seconds);
int timedFilmLevel(int second);
double timedFilmToneHz(int second);
// The second a picture's average grey level belongs to; -1 when it matches none.
int secondOfLevel(double level);

// A flash film is black and silent but for a white picture and a 1 kHz beep, both 100 ms long and
// starting together at every whole second from 1 s on; 30 fps, 160x120, 44.1 kHz stereo.
std::filesystem::path flashFilm(const TimedFilmKind& kind, int seconds);

// Both at once, for players measured by hand: the clock film's grey levels with the flash film's
// white pictures on top, and its tones (at a tenth of the level, under the onset threshold) with
// the beeps on top.
std::filesystem::path avFilm(const TimedFilmKind& kind, int seconds);

// Onsets in a decoded film: the times at which pictures turn bright (average grey level above
// 128 after one below) and at which sound starts (an absolute sample above 0.2 after at least
// 50 ms below it). `pcm` is interleaved 32-bit float.
struct Picture {
  double seconds = 0;
  double level = 0;  // average grey level, 0 to 255
};
std::vector<double> flashOnsets(const std::vector<Picture>& pictures);
// `secondsOf` gives a frame's time.
std::vector<double> beepOnsets(std::string_view pcm, int channels, int rate,
                               const std::function<double(std::size_t)>& secondsOf);

}  // namespace marquelle::testing
