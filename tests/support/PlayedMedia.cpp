/*
 * Plays media to its end without a screen or speakers and records what came out: frame counts,
 * times, picture brightness and raw sound. The central routine builds a GStreamer pipeline whose
 * decoded streams end in appsinks, then polls them in turn until both finish, an error arrives or
 * time runs out. The ffmpeg route first has that program copy the stream into a temporary file,
 * then sends the file through the same routine, so both players' results can be compared. The
 * remaining helpers run a child process under a time limit, wait for a playlist to be completed
 * and join its segments.
 */
#include "support/PlayedMedia.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"

namespace marquelle::testing {


namespace {

// GStreamer requires an element to be in the NULL state before its last reference goes, so every
// return path stops the pipeline first.
struct Pipeline {
  GstElement* element = nullptr;
  ~Pipeline() {
    if (element) {
      gst_element_set_state(element, GST_STATE_NULL);
      gst_object_unref(element);
    }
  }
};

// gst_bin_get_by_name returns a new reference, or null when the pipeline has no element of that
// name; a null one means that stream was not asked for.
struct Sink {
  GstElement* element = nullptr;
  ~Sink() {
    if (element) gst_object_unref(element);
  }
};


}  // namespace

double PlayedHLS::secondsOfFrame(std::size_t frame) const {
  // The last buffer that begins at or before the frame gives its time.
  auto after = std::upper_bound(audioBufferStarts.begin(), audioBufferStarts.end(), frame,
                                [](std::size_t f, const std::pair<double, std::size_t>& start) { return f < start.second; });
  if (after == audioBufferStarts.begin() || audioRate <= 0) return firstAudioSeconds + static_cast<double>(frame) / std::max(audioRate, 1);
  const auto& [seconds, first] = *std::prev(after);
  return seconds + static_cast<double>(frame - first) / audioRate;
}

// `source` is launch text that must contain an element named "src" with a "location" property. The
// location is set as a property after parsing, so its characters are never read as launch syntax.
// A timeout sets no error text; it shows as `reachedEnd` being false.
PlayedHLS decodeToEnd(const std::string& source, const std::string& location, bool expectVideo, int timeoutSeconds,
                      bool expectAudio) {
  gst_init(nullptr, nullptr);
  std::string description = source + " ! decodebin name=d ";
  if (expectVideo) {
    description += "d. ! video/x-raw ! queue ! videoconvert ! video/x-raw,format=GRAY8 ! appsink name=video sync=false ";
  }
  if (expectAudio) {
    description +=
        "d. ! audio/x-raw ! queue ! audioconvert ! audio/x-raw,format=F32LE,layout=interleaved ! appsink name=audio "
        "sync=false";
  }
  PlayedHLS played;
  GError* error = nullptr;
  // Parsing can report an error and still return a partial pipeline, so the result is owned before
  // the error is looked at.
  Pipeline pipeline{gst_parse_launch(description.c_str(), &error)};
  if (error) {
    played.error = error->message;
    g_error_free(error);
    return played;
  }
  {
    Sink sourceElement{gst_bin_get_by_name(GST_BIN(pipeline.element), "src")};
    g_object_set(sourceElement.element, "location", location.c_str(), nullptr);
  }
  Sink video{gst_bin_get_by_name(GST_BIN(pipeline.element), "video")};
  Sink audio{gst_bin_get_by_name(GST_BIN(pipeline.element), "audio")};
  gst_element_set_state(pipeline.element, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline.element);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  // A stream that was not requested counts as done from the start, otherwise the loop would wait
  // for it until the timeout.
  bool videoDone = video.element == nullptr;
  bool audioDone = audio.element == nullptr;
  std::int64_t audioFrames = 0;
  while ((!videoDone || !audioDone) && std::chrono::steady_clock::now() < giveUp) {
    if (!videoDone) {
      // A null sample means either that 20 ms passed or that the stream ended, so end-of-stream is
      // tested only after a failed pull. The short wait lets the other sink and the bus have their
      // turn.
      if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(video.element), 20 * GST_MSECOND)) {
        ++played.videoFrames;
        GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        gst_structure_get_int(caps, "width", &played.width);
        gst_structure_get_int(caps, "height", &played.height);
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        if (GST_CLOCK_TIME_IS_VALID(pts)) {
          played.lastVideoSeconds = static_cast<double>(pts) / GST_SECOND;
          if (played.firstVideoSeconds < 0) played.firstVideoSeconds = played.lastVideoSeconds;
        }
        GstMapInfo map;
        // The padding matters when the width is no multiple of 4: 162 pixels occupy 164 bytes per
        // row, and the sum must skip the last two.
        if (played.width > 0 && played.height > 0 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
          // GRAY8 rows are padded to 4 bytes.
          const std::size_t stride = (static_cast<std::size_t>(played.width) + 3) / 4 * 4;
          double sum = 0;
          for (int row = 0; row < played.height; ++row) {
            for (int column = 0; column < played.width; ++column) sum += map.data[row * stride + column];
          }
          played.pictures.push_back({played.lastVideoSeconds, sum / (played.width * played.height)});
          gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
      } else if (gst_app_sink_is_eos(GST_APP_SINK(video.element))) {
        videoDone = true;
      }
    }
    if (!audioDone) {
      if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(audio.element), 20 * GST_MSECOND)) {
        ++played.audioBuffers;
        GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        gst_structure_get_int(caps, "rate", &played.audioRate);
        gst_structure_get_int(caps, "channels", &played.audioChannels);
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (played.firstAudioSeconds < 0 && GST_BUFFER_PTS_IS_VALID(buffer)) {
          played.firstAudioSeconds = static_cast<double>(GST_BUFFER_PTS(buffer)) / GST_SECOND;
        }
        GstMapInfo map;
        if (played.audioChannels > 0 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
          // The start is recorded before this buffer's frames are added, so it is the index of its
          // first frame in `pcm`. A buffer without a timestamp gets no entry but is still counted,
          // which keeps later indexes right.
          if (GST_BUFFER_PTS_IS_VALID(buffer)) {
            played.audioBufferStarts.emplace_back(static_cast<double>(GST_BUFFER_PTS(buffer)) / GST_SECOND,
                                                  static_cast<std::size_t>(audioFrames));
          }
          played.pcm.append(reinterpret_cast<const char*>(map.data), map.size);
          audioFrames += static_cast<std::int64_t>(map.size / (sizeof(float) * played.audioChannels));
          gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
      } else if (gst_app_sink_is_eos(GST_APP_SINK(audio.element))) {
        audioDone = true;
      }
    }
    // Popping with a filter discards the other messages queued ahead of an error, so the bus does
    // not fill up during a long decode.
    if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      GError* failure = nullptr;
      gst_message_parse_error(message, &failure, nullptr);
      played.error = failure ? failure->message : "error";
      if (failure) g_error_free(failure);
      gst_message_unref(message);
      break;
    }
  }
  gst_object_unref(bus);
  played.reachedEnd = videoDone && audioDone;
  // This length counts decoded frames, not timestamps: 96000 frames at 48 kHz are 2 s even if the
  // timeline has a gap.
  if (played.audioRate > 0) {
    played.audioSeconds = static_cast<double>(audioFrames) / played.audioRate;
    played.toneHz = tonePitchHz(played.pcm, played.audioChannels, played.audioRate);
  }
  return played;
}



// The time limit applies to the copying and to the decoding separately, so a call can take about
// twice `timeoutSeconds`.
PlayedHLS playWithFfmpeg(const std::string& url, bool expectVideo, int timeoutSeconds) {
  PlayedHLS played;
  if (!programAvailable("ffmpeg")) {
    played.error = "ffmpeg is not installed";
    return played;
  }
  // ffmpeg's HLS reader picks the segments and keeps their timestamps; the copy it writes is then
  // decoded here like the other player's output.
  static int copies = 0;
  // The process id and the counter keep parallel test processes and repeated calls from sharing a
  // copy.
  const std::filesystem::path copyPath =
      std::filesystem::temp_directory_path() / ("ffmpeg-played-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(++copies) + ".ts");
  const std::string copy = copyPath.string();
  const ProgramRun run = runProgram({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-i", url, "-map", "0",
                                      "-c", "copy", "-f", "mpegts", copy},
                                     timeoutSeconds);
  if (!run.finished || run.exitStatus != 0) {
    played.error = run.error.empty() ? "ffmpeg failed" : run.error;
    return played;
  }
  played = decodeToEnd("filesrc name=src", copy, expectVideo, timeoutSeconds);
  std::error_code ignored;
  std::filesystem::remove(copyPath, ignored);
  return played;
}

// The arguments are taken by value because posix_spawnp wants mutable char pointers, which point
// into these strings. `finished` says only that the program ended by itself; success also needs an
// `exitStatus` of 0. A program ended by a signal gets -1.
ProgramRun runProgram(std::vector<std::string> arguments, int timeoutSeconds) {
  ProgramRun run;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (argv.size() < 2 || ::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    run.error = "cannot start " + (arguments.empty() ? std::string("a program") : arguments.front());
    return run;
  }
  int status = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    // After the kill, a blocking waitpid collects the child so that no zombie is left behind.
    if (std::chrono::steady_clock::now() > giveUp) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      run.error = arguments.front() + " did not finish in time";
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.finished = true;
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (run.exitStatus != 0) run.error = arguments.front() + " failed";
  return run;
}

// Reopens and rereads the whole file every 50 ms until the end tag appears. When `kHangCap` runs
// out it returns the last text read, which may lack the tag or be empty, so callers must check.
std::string finishedPlaylist(const std::filesystem::path& playlist) {
  const auto giveUp = std::chrono::steady_clock::now() + kHangCap;
  for (;;) {
    std::ifstream in(playlist);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("#EXT-X-ENDLIST") != std::string::npos || std::chrono::steady_clock::now() >= giveUp) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Joins the segments in playlist order, taking each line that is not a tag as a path relative to
// `folder`. An initialization section named in an EXT-X-MAP tag is skipped with the other tags, so
// this suits segments that can simply be joined, such as MPEG-TS.
void writeSegmentsInOrder(const std::string& playlist, const std::filesystem::path& folder,
                          const std::filesystem::path& target) {
  std::ofstream out(target, std::ios::binary);
  std::istringstream lines(playlist);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::ifstream segment(folder / line, std::ios::binary);
    out << segment.rdbuf();
  }
}

}  // namespace marquelle::testing
