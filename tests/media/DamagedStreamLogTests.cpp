#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "media/GStreamerAudioSession.h"
#include "media/GStreamerHLSSession.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMessageBudget.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerTranscodingSession.h"
#include "MediaTestSupport.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"
#include "support/HangCap.h"
#include "support/TempHome.h"

// A transport stream with broken packets (a weak antenna's recording) makes the demuxer complain
// about every packet it cannot place. A client only has to play one: the complaints reach the day
// log within GStreamer's message budget, whether the session plays it pushed or over HLS.

namespace marquelle {
namespace {

namespace fixtures = marquelle::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPacket = 188;

std::string bytesOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// 10 s of 320x240 H.264 at 25 pictures a second and stereo AAC in a transport stream.
std::string cleanTransportStream() {
  return bytesOf(fixtures::mediaFixture(
      "damaged-source.ts", fixtures::videoTestSource(10.0, 320, 240, 25) + " ! " + fixtures::h264Encoder(25) +
                               " ! mux.  " + fixtures::audioTestSource(10.0) +
                               " ! audioconvert ! avenc_aac ! aacparse ! mux.  mpegtsmux name=mux"));
}

// The same stream with the 4-bit continuity counter of every packet scrambled.
std::filesystem::path scrambledCounters() {
  std::string bytes = cleanTransportStream();
  std::uint32_t seed = 7;
  for (std::size_t at = 0; at + kPacket <= bytes.size(); at += kPacket) {
    seed = seed * 1103515245u + 12345u;
    bytes[at + 3] = static_cast<char>((static_cast<unsigned char>(bytes[at + 3]) & 0xF0) | ((seed >> 16) & 0x0F));
  }
  return fixtures::byteFixture("damaged-counters.ts", bytes);
}

// The same stream with 16 bytes overwritten every 6 kB.
std::filesystem::path overwrittenBytes() {
  std::string bytes = cleanTransportStream();
  std::uint32_t seed = 11;
  for (std::size_t at = 3000; at + 16 <= bytes.size(); at += 6000) {
    for (std::size_t i = 0; i < 16; ++i) {
      seed = seed * 1103515245u + 12345u;
      bytes[at + i] = static_cast<char>((seed >> 16) & 0xFF);
    }
  }
  return fixtures::byteFixture("damaged-bytes.ts", bytes);
}

// Plays the file pushed, taking what it sends, until its streams end or `enough` says so.
void playPushedUntil(const std::filesystem::path& file, const std::function<bool()>& enough) {
  TranscodingSessionOptions options;
  options.sessionID = "DA4A6ED0-0000-4000-8000-000000000001";
  options.filePath = file.string();
  options.codecPreference = CODEC_PREFERENCE_H264;
  options.outputWidth = 320;
  options.outputHeight = 240;
  auto session = std::make_shared<GStreamerTranscodingSession>(options);
  try {
    const TranscodingStreams streams = session->start();
    EXPECT_TRUE(fixtures::eventually([&] {
      while (streams.videoFrames->tryNext() || streams.audioSamples->tryNext()) {
      }
      return (streams.videoFrames->ended() && streams.audioSamples->ended()) || enough();
    }));
  } catch (const std::exception&) {
    // A start the damage makes fail has logged what it read all the same.
  }
  session->stopAndWait();
}

// Plays the file pushed until its streams end or the budget is spent.
void playPushed(const std::filesystem::path& file, const fixtures::LogCapture& log) {
  playPushedUntil(file, [&log] { return log.contains("GStreamer messages are many"); });
}

// Plays the file over HLS until its pipeline ends or fails (or the start fails).
void playOverHLS(const std::filesystem::path& file, const fixtures::LogCapture& log) {
  const auto prober = std::make_shared<GStreamerMetadataExtractor>();
  GStreamerHLSSession session("DA4A6ED0-0000-4000-8000-000000000002", file.string(), 0, 320, 240, false, 400, prober);
  try {
    session.start();
    EXPECT_TRUE(
        fixtures::eventually([&] { return log.contains("End of stream from") || log.contains("GST ERROR from"); }));
  } catch (const std::exception&) {
    // As for a pushed start: the failure comes after the lines.
  }
  session.stop();
}

// What the budget lets through in `elapsed`: it may meet a window already begun, so one window
// more than the time spans, each with its messages and its two notices.
std::size_t allowedIn(Clock::duration elapsed) {
  const auto windows = static_cast<std::size_t>(elapsed / GStreamerMessageBudget::kWindow) + 2;
  return windows * (GStreamerMessageBudget::kMessagesPerWindow + 2);
}

TEST(DamagedStreamLogTest, ADamagedTransportStreamAddsItsComplaintsWithinTheBudget) {
  if (const char* asked = std::getenv("GST_DEBUG"); asked != nullptr && *asked != '\0') {
    GTEST_SKIP() << "GST_DEBUG is set: GStreamer's own output was asked for";
  }
  GStreamerInitializer::shared().initialize();
  fixtures::TempHome home;
  std::filesystem::create_directories(home.root() / "run");
  struct Case {
    std::string name;
    std::function<std::filesystem::path()> file;
    std::function<void(const std::filesystem::path&, const fixtures::LogCapture&)> play;
  };
  const std::vector<Case> cases = {
      {"continuity counters scrambled, pushed", scrambledCounters, playPushed},
      {"continuity counters scrambled, over HLS", scrambledCounters, playOverHLS},
      {"bytes overwritten every 6 kB, pushed", overwrittenBytes, playPushed},
      {"bytes overwritten every 6 kB, over HLS", overwrittenBytes, playOverHLS},
  };
  bool filled = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = c.file();
    fixtures::LogCapture log;
    const Clock::time_point began = Clock::now();
    c.play(file, log);
    const Clock::duration elapsed = Clock::now() - began;
    // GStreamer's own lines and the warnings the session read from its bus.
    std::size_t complaints = log.fromCategory("GStreamer").size();
    for (const std::string& line : log.matching("GST WARNING from ")) {
      if (!line.starts_with("[GStreamer]")) ++complaints;
    }
    filled = filled || log.contains("GStreamer messages are many");
    EXPECT_LE(complaints, allowedIn(elapsed))
        << fmt::format("{} lines in {:.1f} s", complaints, std::chrono::duration<double>(elapsed).count());
  }
  // The damage was noticed: the scrambled counters alone fill a window's share.
  EXPECT_TRUE(filled);
}

// Plays the file pushed or its sound alone, taking what the session sends until its streams end.
void playPushedToTheEnd(const std::filesystem::path& file) {
  playPushedUntil(file, [] { return false; });
}

void playSoundToTheEnd(const std::filesystem::path& file) {
  auto session = std::make_shared<GStreamerAudioSession>("DA4A6ED0-0000-4000-8000-000000000004", file.string(), 0);
  try {
    const AudioSessionStreams streams = session->start();
    EXPECT_TRUE(fixtures::eventually([&] {
      while (streams.samples->tryNext()) {
      }
      return streams.samples->ended();
    }));
  } catch (const std::exception&) {
    // As for a pushed start.
  }
  session->stop();
}

// How many times each line was written, by the place in the code that wrote it ("[File.cpp:42]")
// and its text with every number taken out: the lines one place writes about buffer after buffer.
std::map<std::string, std::size_t> repeatedLines(const std::vector<std::string>& lines) {
  std::map<std::string, std::size_t> counts;
  for (const std::string& line : lines) {
    const std::size_t open = line.find(" [", line.find(']') + 1);
    const std::size_t close = open == std::string::npos ? open : line.find(']', open);
    if (close == std::string::npos) continue;
    std::string kind = line.substr(open + 1, close - open);
    const std::size_t text = line.find(" \u2192 ", close);
    bool inNumber = false;
    for (const char c : line.substr(text == std::string::npos ? close + 1 : text)) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit) kind += c;
      if (digit && !inNumber) kind += '#';
      inNumber = digit;
    }
    ++counts[kind];
  }
  return counts;
}

// Damage gives the session's own pull loops something to say about nearly every buffer (sound cut
// while the pictures wait for a key frame, times that jump): such lines stay within a budget, as
// GStreamer's own do (one line, then a count), whichever kind of session reads the buffers. A line
// written for the first few buffers (ten at most) is no such line.
TEST(DamagedStreamLogTest, TheSessionsOwnLinesPerBufferStayWithinABudget) {
  GStreamerInitializer::shared().initialize();
  fixtures::TempHome home;
  std::filesystem::create_directories(home.root() / "run");
  struct Case {
    std::string name;
    std::string category;
    std::function<void(const std::filesystem::path&)> play;
  };
  const std::vector<Case> cases = {
      {"pushed", "GStreamerSession[DA4A6ED0]", playPushedToTheEnd},
      {"sound alone", "AudioSession[DA4A6ED0]", playSoundToTheEnd},
  };
  const std::filesystem::path file = overwrittenBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::LogCapture log;
    const Clock::time_point began = Clock::now();
    c.play(file);
    const Clock::duration elapsed = Clock::now() - began;
    const auto windows = static_cast<std::size_t>(elapsed / GStreamerMessageBudget::kWindow) + 2;
    const std::vector<std::string> lines = log.fromCategory(c.category);
    for (const auto& [kind, count] : repeatedLines(lines)) {
      EXPECT_LE(count, 10 + 2 * windows) << kind << ": " << count << " times in "
                                         << std::chrono::duration<double>(elapsed).count() << " s, of "
                                         << lines.size() << " lines";
    }
  }
}

}  // namespace
}  // namespace marquelle
