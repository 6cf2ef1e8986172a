/*
 * Builds the inputs of the media benchmarks and runs what they compare. Films come from ffmpeg's
 * generated picture and tone, extended with the caller's encoding options. The pipeline request
 * and the session options draw on the same thread counts, so a plan and a session of one size
 * match in that respect. Reference programs run as child processes, whose elapsed and processor
 * time are gathered when they end. The functions share no state.
 */
#include "MediaBench.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "support/MediaFixtures.h"

namespace marquelle::bench {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuOf(const rusage& usage) {
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

std::vector<std::string> ffmpegPatternAndTone(int width, int height, int framesPerSecond, int lengthSeconds) {
  // `-f lavfi` stands before each `-i` because ffmpeg applies an input option only to the next
  // input.
  return {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
          fmt::format("testsrc2=size={}x{}:rate={}:duration={}", width, height, framesPerSecond, lengthSeconds), "-f",
          "lavfi", "-i", fmt::format("sine=frequency=440:sample_rate=48000:duration={}", lengthSeconds)};
}

std::filesystem::path patternFilm(const std::string& fileName, int width, int height, int framesPerSecond,
                                  int lengthSeconds, const std::vector<std::string>& encoding) {
  std::vector<std::string> arguments = ffmpegPatternAndTone(width, height, framesPerSecond, lengthSeconds);
  // Stereo is set ahead of `encoding`, so a channel count given there wins; the output comes last
  // because ffmpeg applies output options to the file that follows them.
  arguments.insert(arguments.end(), {"-ac", "2"});
  arguments.insert(arguments.end(), encoding.begin(), encoding.end());
  arguments.emplace_back(testing::kProgramOutput);
  return testing::programFixture(fileName, arguments, std::chrono::seconds(900));
}

CodecThreadCounts serverThreadCounts() {
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  return codecThreadCountsFor(std::max(1u, std::thread::hardware_concurrency()));
}

PipelineRequest h264Request(int width, int height) {
  PipelineRequest request;
  request.codecPreference = CODEC_PREFERENCE_H264;
  request.outputWidth = width;
  request.outputHeight = height;
  request.threads = serverThreadCounts();
  return request;
}

TranscodingSessionOptions h264SessionOptions(const std::string& sessionID, const std::filesystem::path& file,
                                             const DetectedMediaFormat& format, int width, int height) {
  TranscodingSessionOptions options;
  options.sessionID = sessionID;
  options.filePath = file.string();
  options.codecPreference = CODEC_PREFERENCE_H264;
  options.outputWidth = width;
  options.outputHeight = height;
  options.probedFormat = format;
  options.threads = serverThreadCounts();
  return options;
}

std::optional<TranscodingStreams> startOrSayWhy(GStreamerTranscodingSession& session) {
  try {
    return session.start();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "session failed: %s\n", error.what());
    return std::nullopt;
  }
}

ProgramTimes timeProgram(const std::vector<std::string>& arguments, const std::function<void()>& inChild) {
  ProgramTimes run;
  // The clock starts before the fork, so the elapsed time includes creating the process and
  // loading the program.
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    if (inChild) inChild();
    // The pointers borrow from `arguments`, which must hold at least the program's name; execvp
    // needs the closing null.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp(argv.front(), argv.data());
    // Reached only if execvp failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and 127 makes `ok` false.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // Reports this child's usage alone, where RUSAGE_CHILDREN would add up every child waited for so
  // far.
  wait4(child, &status, 0, &usage);
  run.wholeSeconds = seconds(std::chrono::steady_clock::now() - start);
  run.cpuSeconds = cpuOf(usage);
  // A program ended by a signal is not ok either, though its times are still filled in.
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

}  // namespace marquelle::bench
