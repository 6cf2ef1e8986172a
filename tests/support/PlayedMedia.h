#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/HangCap.h"
#include "support/TimedFilms.h"

// What a player got of a stream: every picture and sample decoded, with their times.
namespace marquelle::testing {

// What a client saw and heard of a stream played to its end.
struct PlayedHLS {
  int videoFrames = 0;
  int width = 0;
  int height = 0;
  double lastVideoSeconds = 0;
  int audioBuffers = 0;
  double audioSeconds = 0;  // decoded sample frames over the rate
  int audioRate = 0;
  int audioChannels = 0;
  double toneHz = 0;  // pitch of the first channel
  double firstVideoSeconds = -1;
  double firstAudioSeconds = -1;
  std::vector<Picture> pictures;  // every decoded picture's time and average grey level
  std::string pcm;                // every decoded sample, interleaved 32-bit float, from firstAudioSeconds
  std::vector<std::pair<double, std::size_t>> audioBufferStarts;  // each decoded buffer's time and first frame
  // The time of a frame of `pcm` by its own buffer's time (decoders may leave gaps or overlaps).
  double secondsOfFrame(std::size_t frame) const;
  bool reachedEnd = false;
  std::string error;
};

// Decodes what `source` gives to its end (at most `timeoutSeconds`): `source` is a launch
// description whose first element, named "src", takes `location` ("filesrc name=src",
// "souphttpsrc name=src ! hlsdemux"). Pictures are measured when `expectVideo`, sound when
// `expectAudio`.
PlayedHLS decodeToEnd(const std::string& source, const std::string& location, bool expectVideo, int timeoutSeconds,
                      bool expectAudio = true);

// An HLS address played by ffmpeg's reader (as ffmpeg and mpv play it): the copy of the stream it
// writes, with the segments it chose and their timestamps, decoded.
PlayedHLS playWithFfmpeg(const std::string& url, bool expectVideo, int timeoutSeconds = kHangCapSeconds);

// The text of an HLS session's playlist file once the session has written all of it (it holds
// #EXT-X-ENDLIST); waits for that at most the hang cap and then gives the text as it stands.
std::string finishedPlaylist(const std::filesystem::path& playlist);

// Writes the segments `playlist` names (relative to `folder`), one after the other, to `target`: the
// transport stream a player reads from the first segment.
void writeSegmentsInOrder(const std::string& playlist, const std::filesystem::path& folder,
                          const std::filesystem::path& target);

// Runs a program (looked up in PATH, no shell) to its end, at most `timeoutSeconds`; its exit
// status, or a text saying why it has none.
struct ProgramRun {
  bool finished = false;
  int exitStatus = -1;
  std::string error;
};
ProgramRun runProgram(std::vector<std::string> arguments, int timeoutSeconds = kHangCapSeconds);

}  // namespace marquelle::testing
