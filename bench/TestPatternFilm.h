#pragma once

// The films the benchmarks play: GStreamer's test pattern and a tone, H.264 and AAC, made once
// into the fixture cache (the same arguments find the same file on every later run).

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

// A moving picture (the pattern scrolling, 24 a second) at a film's bit rate, with B-frames and a
// key frame every 240 pictures, and the tone, muxed by `muxer`: decoding and reading it cost what
// they cost for a film.
inline std::filesystem::path movingPatternFilm(const std::string& fileName, double seconds, int width, int height,
                                               int kilobitsPerSecond, const std::string& muxer) {
  testing::MediaFixtureSpec spec;
  spec.pipeline = testing::videoTestSource(seconds, width, height, 24, "smpte horizontal-speed=8") +
                  " ! videoconvert ! x264enc speed-preset=ultrafast bitrate=" + std::to_string(kilobitsPerSecond) +
                  " key-int-max=240 bframes=3 ! h264parse ! mux.  " + testing::audioTestSource(seconds) +
                  " ! audioconvert ! avenc_aac ! aacparse ! mux.  " + muxer + " name=mux";
  spec.timeout = std::chrono::seconds(900);
  return testing::mediaFixture(fileName, spec);
}

}  // namespace marquelle::bench
