// What the media benchmarks share: the machine's load to print beside a figure, processor seconds,
// films made with ffmpeg from its test pattern and a tone, the H.264 session and plan a start makes
// for a client's picture size, and ffmpeg itself run as a reference.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MachineLoad.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/MediaProbe.h"
#include "media/PipelinePlanner.h"
#include "media/TranscodingSessionOptions.h"

namespace marquelle::bench {

double seconds(std::chrono::steady_clock::duration d);

// User and system processor seconds.
double cpuOf(const rusage& usage);

// ffmpeg's command line up to its outputs' options: ffmpeg's test pattern at the size and frame
// rate given as the first input, a 440 Hz tone at 48 kHz as the second, both `lengthSeconds` long.
std::vector<std::string> ffmpegPatternAndTone(int width, int height, int framesPerSecond, int lengthSeconds);

// That pattern and tone (the tone in stereo) encoded with `encoding` (ffmpeg's output options) into
// `fileName`: made by ffmpeg at the first run and kept in the build's fixture cache after.
std::filesystem::path patternFilm(const std::string& fileName, int width, int height, int framesPerSecond,
                                  int lengthSeconds, const std::vector<std::string>& encoding);

// The thread counts the server gives a session on this machine.
CodecThreadCounts serverThreadCounts();

// What a start asks for a client of the size given: H.264 pictures, the server's thread counts.
PipelineRequest h264Request(int width, int height);

// A pushed session of the file as a start makes it (the file probed first), H.264 at the size given.
TranscodingSessionOptions h264SessionOptions(const std::string& sessionID, const std::filesystem::path& file,
                                             const DetectedMediaFormat& format, int width, int height);

// The session's streams once it has started; none (and why, on stderr) when its start threw.
std::optional<TranscodingStreams> startOrSayWhy(GStreamerTranscodingSession& session);

struct ProgramTimes {
  bool ok = false;  // ended with status 0
  double wholeSeconds = 0;
  double cpuSeconds = 0;
};

// Runs the program (found on PATH) to its end; `inChild` runs in the child before the program starts.
ProgramTimes timeProgram(const std::vector<std::string>& arguments, const std::function<void()>& inChild = {});

}  // namespace marquelle::bench
