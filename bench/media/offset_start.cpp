// Starts at an offset, pushed and over HLS, on films whose colour changes at their key frames.
//
//   build/bench/media/bench_offset_start [repeats] [films]   (by position; 3 and mp4,mkv,avi unless given)
//
// The films (MP4 and MKV with H.264, AVI with MPEG-4; 8 s, a key frame every 2 s, red, green, blue
// and red again for 2 s each) are started at offsets just before, at and just after the key frame
// of 2 s and 4 s, and between key frames. For each start: pushed, the time from start() to the
// first video frame and that frame's colour; HLS, the time until start() answers (its first
// segment exists) and the colour of the first picture of that segment. A start at a key frame's
// instant shows that key frame's colour; before it, the colour of the group before (pushed) or of
// the asked picture (HLS, accurate). Medians over `repeats`, with the machine's load.
//
//   build/bench/media/bench_offset_start [repeats] gop
//
// What a start at an offset costs where the key frames are far apart: 20 s 1080p24 H.264 films
// (x264 veryfast, B-frames) with a key frame every 2 s and every 10 s exactly, started pushed at
// offsets just after a key frame and just before the next; the time from start() to the first
// video frame, median and slowest over `repeats`.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/GStreamerHLSSession.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerTranscodingSession.h"
#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"
#include "support/SourceClips.h"
#include "BenchArguments.h"
#include "MachineLoad.h"

using namespace marquelle;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace fixtures = marquelle::testing;

namespace {

std::string colourName(const std::optional<fixtures::AverageColour>& colour) {
  if (!colour) return "none";
  if (colour->red > 150 && colour->green < 100) return "red";
  if (colour->green > 150 && colour->red < 100) return "green";
  if (colour->blue > 150 && colour->red < 100) return "blue";
  return "other";
}

// The session's first frame as a client re-wraps it (Annex-B, parameter sets in front).
std::vector<std::string> accessUnit(const StreamInitialization& init, const VideoFrameData& frame) {
  const std::string startCode("\0\0\0\1", 4);
  std::string au = startCode + init.sps_nal() + startCode + init.pps_nal();
  const std::string& data = frame.nal_unit_data();
  std::size_t offset = 0;
  while (offset + 4 <= data.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + offset);
    const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    if (length == 0 || offset + 4 + length > data.size()) return {};
    au += startCode + data.substr(offset + 4, length);
    offset += 4 + length;
  }
  return {au};
}

struct Start {
  double milliseconds = -1;
  std::string colour = "none";
};

Start pushedStart(const fs::path& film, double offset) {
  TranscodingSessionOptions options;
  options.sessionID = "0FF5E700-0000-4000-8000-000000000001";
  options.filePath = film.string();
  options.codecPreference = CODEC_PREFERENCE_H264;
  options.targetBitrate = 1'000'000;
  options.startOffset = offset;
  auto session = std::make_shared<GStreamerTranscodingSession>(options);
  Start start;
  const Clock::time_point began = Clock::now();
  try {
    TranscodingStreams streams = session->start();
    std::optional<VideoFrameData> first = streams.videoFrames->next(std::chrono::seconds(20));
    if (first) start.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    session->stopAndWait();
    std::optional<StreamInitialization> init = streams.initialization->next(std::chrono::seconds(1));
    if (first && init) {
      const std::vector<fixtures::AverageColour> colours = fixtures::pictureColours(accessUnit(*init, *first));
      if (!colours.empty()) start.colour = colourName(colours.front());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pushed start at %.2f s failed: %s\n", offset, error.what());
    session->stopAndWait();
  }
  return start;
}

Start hlsStart(const fs::path& film, double offset, const std::shared_ptr<const GStreamerMetadataExtractor>& prober) {
  GStreamerHLSSession session("0FF5E7A1", film.string(), offset, 320, 240, false, 1'000'000, prober);
  Start start;
  const Clock::time_point began = Clock::now();
  try {
    const GStreamerHLSSession::StartResult started = session.start();
    start.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    std::vector<fs::path> segments;
    for (const auto& entry : fs::directory_iterator(started.outputFolder)) {
      if (entry.path().extension() == ".ts") segments.push_back(entry.path());
    }
    std::sort(segments.begin(), segments.end());
    if (!segments.empty()) {
      const fixtures::DecodedFile decoded = fixtures::decodeFile(segments.front());
      if (!decoded.pictures.empty()) start.colour = colourName(decoded.pictures.front().colour);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "HLS start at %.2f s failed: %s\n", offset, error.what());
  }
  session.stop();
  return start;
}

// A 20 s 1080p24 film with a key frame every `interval` seconds exactly.
fs::path gopFilm(int interval) {
  const std::string frames = std::to_string(interval * 24);
  return fixtures::programFixture(
      "bench-gop" + std::to_string(interval) + "-1080p.mp4",
      {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
       "testsrc2=size=1920x1080:rate=24:duration=20", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=20",
       "-c:v", "libx264", "-preset", "veryfast", "-g", frames, "-keyint_min", frames, "-sc_threshold", "0", "-pix_fmt",
       "yuv420p", "-c:a", "aac", std::string(fixtures::kProgramOutput)},
      std::chrono::seconds(600));
}

double median(std::vector<double> values) {
  values.erase(std::remove(values.begin(), values.end(), -1.0), values.end());
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The colours seen over the repeats, one name when they all agree.
std::string colours(const std::vector<std::string>& seen) {
  std::string text;
  for (const std::string& colour : seen) {
    if (text.find(colour) == std::string::npos) text += (text.empty() ? "" : "/") + colour;
  }
  return text;
}

}  // namespace

int gopRun(int repeats) {
  std::printf("load before: %s\n", bench::loadAverage().c_str());
  std::printf("%-6s %6s | %10s %10s\n", "film", "offset", "median ms", "slowest ms");
  for (const int interval : {2, 10}) {
    const fs::path film = gopFilm(interval);
    const std::vector<double> offsets =
        interval == 2 ? std::vector<double>{0.0, 2.1, 3.9, 9.9} : std::vector<double>{0.0, 10.1, 5.0, 9.9};
    for (const double offset : offsets) {
      std::vector<double> times;
      for (int i = 0; i < repeats; ++i) times.push_back(pushedStart(film, offset).milliseconds);
      std::printf("gop%-3d %6.2f | %10.0f %10.0f\n", interval, offset, median(times),
                  *std::max_element(times.begin(), times.end()));
      std::fflush(stdout);
    }
  }
  std::printf("load after: %s\n", bench::loadAverage().c_str());
  return 0;
}

int main(int argc, char** argv) {
  const bench::Arguments arguments(argc, argv, "[repeats (3)] [gop | films (mp4,mkv,avi)]");
  const int repeats = static_cast<int>(arguments.whole(1, 3, 1, 1000, "repeats"));
  if (argc > 2 && std::string(argv[2]) == "gop") {
    GStreamerInitializer::shared().initialize();
    return gopRun(repeats);
  }
  std::vector<std::string> films;
  for (std::string list = argc > 2 ? argv[2] : "mp4,mkv,avi"; !list.empty();) {
    const std::size_t comma = list.find(',');
    films.push_back(list.substr(0, comma));
    if (films.back() != "mp4" && films.back() != "mkv" && films.back() != "avi")
      arguments.fail("films are mp4, mkv and avi, not \"" + films.back() + "\"");
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  GStreamerInitializer::shared().initialize();
  auto prober = std::make_shared<GStreamerMetadataExtractor>();
  std::printf("load before: %s\n", bench::loadAverage().c_str());
  std::printf("%-4s %6s | %14s %-12s | %14s %-12s\n", "film", "offset", "pushed ms", "colour", "HLS ms", "colour");
  for (const std::string& extension : films) {
    const fs::path film = fixtures::keyFrameColourFilm(extension);
    for (const double offset : {1.95, 2.0, 2.05, 3.0, 4.0, 5.0}) {
      std::vector<double> pushedTimes, hlsTimes;
      std::vector<std::string> pushedColours, hlsColours;
      for (int i = 0; i < repeats; ++i) {
        const Start pushed = pushedStart(film, offset);
        pushedTimes.push_back(pushed.milliseconds);
        pushedColours.push_back(pushed.colour);
        const Start hls = hlsStart(film, offset, prober);
        hlsTimes.push_back(hls.milliseconds);
        hlsColours.push_back(hls.colour);
      }
      std::printf("%-4s %6.2f | %14.0f %-12s | %14.0f %-12s\n", extension.c_str(), offset, median(pushedTimes),
                  colours(pushedColours).c_str(), median(hlsTimes), colours(hlsColours).c_str());
      std::fflush(stdout);
    }
  }
  std::printf("load after: %s\n", bench::loadAverage().c_str());
  return 0;
}
