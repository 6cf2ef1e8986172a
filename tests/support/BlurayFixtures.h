#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// A small unencrypted Blu-ray disc folder (BDMV layout) written at test time.
//
// No Blu-ray authoring tool exists on Debian, so the generator writes the navigation files itself:
// BDMV/index.bdmv, BDMV/MovieObject.bdmv, BDMV/PLAYLIST/*.mpls, BDMV/CLIPINF/*.clpi (with the
// entry-point map that seeking by time needs) and, when asked, BDMV/META/DL/bdmt_eng.xml. The
// transport streams in BDMV/STREAM/*.m2ts come from GStreamer (mpegtsmux in M2TS mode, H.264
// video and AC-3 audio on the PIDs a disc uses) through the media fixture cache, and the disc
// folder is cached beside them the same way: made once, published by rename(2), never changed.
//
// Clips (each video a single colour, each audio a sine, so a decoder can tell them apart):
//   00001  64 s  red   440 Hz
//   00002  64 s  blue  880 Hz
//   00003  10 s  green 660 Hz
// Playlists (titles):
//   00001  main feature: 00001 then 00002, whole clips, 128 s, chapters at 0, 32, 64 and 96 s
//   00002  00002 (0-63 s) then 00001 (0-63 s), 126 s, chapters at 0 and 63 s
//   00003  00001 (0-62 s) then 00002 (0-62 s), 124 s, chapters at 0 and 62 s
//   00004  a 10 s extra: 00003 (0-5 s) then 00003 (5-10 s). Its first play item lists two video,
//          three audio and one subtitle stream of assorted coding types (HEVC 2160p/50, VC-1
//          1080i/59.94, DTS-HD MA 5.1, AC-3 stereo, LPCM mono, PGS); its second play item
//          lists only the stream the clip really has. Only the streams of the first play item
//          describe a title.
// The reader lists titles by playlist number whatever order the file system keeps the playlist
// files in; tests still name titles by playlist number rather than by position.
namespace marquelle::testing {

inline constexpr std::uint16_t kBlurayFixtureVideoPID = 0x1011;
inline constexpr std::uint16_t kBlurayFixtureAudioPID = 0x1100;
inline constexpr int kBlurayFixtureFramesPerSecond = 24;
inline constexpr int kBlurayFixtureWidth = 160;
inline constexpr int kBlurayFixtureHeight = 90;

// One playlist of the generated disc, as the disc library should report it.
struct BlurayFixtureTitle {
  std::uint32_t playlist = 0;
  double durationSeconds = 0;
  std::vector<std::string> clipIDs;          // in play order
  std::vector<double> chapterStartSeconds;   // playlist time of each chapter
};

// The four playlists above, in playlist order.
std::vector<BlurayFixtureTitle> blurayFixtureTitles();

struct BlurayFixtureOptions {
  // Write BDMV/META/DL/bdmt_eng.xml: disc name "Fixture Disc", disc 1 of a set of 2, and a table
  // of contents naming title 1 "Main Feature" and title 2 "Bonus".
  bool withMetadata = true;
};

// The disc folder (the folder that holds BDMV). Throws std::runtime_error when it cannot be made.
std::filesystem::path blurayDiscFixture(const BlurayFixtureOptions& options = {});

}  // namespace marquelle::testing
