#pragma once

// The film most benchmarks play: GStreamer's test pattern and a tone, H.264 and AAC in MP4, made
// once into the fixture cache (the same arguments find the same file on every later run).

#include <chrono>
#include <filesystem>
#include <string>

#include "support/MediaFixtures.h"

namespace marquelle::bench {

// `seconds` of the pattern at the size and rate given, a key frame every `keyframeInterval`
// frames, with a 48 kHz stereo tone; `timeout` is the longest its making may stall.
inline std::filesystem::path testPatternFilm(const std::string& fileName, double seconds, int width, int height,
                                             int framesPerSecond, int keyframeInterval,
                                             const std::string& pattern = "smpte",
                                             std::chrono::seconds timeout = std::chrono::seconds(60)) {
  testing::MediaFixtureSpec spec;
  spec.pipeline = testing::videoTestSource(seconds, width, height, framesPerSecond, pattern) + " ! " +
                  testing::h264Encoder(keyframeInterval) + " ! mux.  " + testing::audioTestSource(seconds, 48000, 2) +
                  " ! audioconvert ! avenc_aac ! aacparse ! mux.  mp4mux name=mux";
  spec.timeout = timeout;
  return testing::mediaFixture(fileName, spec);
}

}  // namespace marquelle::bench
