#include <gst/gst.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "media/GStreamerInitializer.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

// GStreamer's own warnings (a missing plug-in, a stream it mends) go to the application's log,
// where a report finds them, and never to the terminal the server was started from.

namespace marquelle {
namespace {

GST_DEBUG_CATEGORY_STATIC(testCategory);

// Everything written to standard output and standard error while it exists goes to a file.
class TerminalCapture {
 public:
  explicit TerminalCapture(std::filesystem::path file) : file_(std::move(file)) {
    std::fflush(stdout);
    std::fflush(stderr);
    savedOut_ = ::dup(1);
    savedErr_ = ::dup(2);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~TerminalCapture() { restore(); }

  std::string finish() {
    restore();
    std::ifstream in(file_);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

 private:
  void restore() {
    if (savedOut_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut_, 1);
    ::dup2(savedErr_, 2);
    ::close(savedOut_);
    ::close(savedErr_);
    savedOut_ = savedErr_ = -1;
  }

  std::filesystem::path file_;
  int savedOut_ = -1;
  int savedErr_ = -1;
};

TEST(GStreamerDebugOutput, WarningsAndErrorsGoToTheLogNotTheTerminal) {
  if (const char* asked = std::getenv("GST_DEBUG"); asked != nullptr && *asked != '\0') {
    GTEST_SKIP() << "GST_DEBUG is set: GStreamer's own output was asked for";
  }
  testing::TempHome home;
  GStreamerInitializer::shared().initialize();
  GST_DEBUG_CATEGORY_INIT(testCategory, "marquelletest", 0, "the messages of a test");
  testing::LogCapture log;
  TerminalCapture terminal(home.root() / "terminal.out");

  gst_debug_log(testCategory, GST_LEVEL_WARNING, "qtdemux.c", "qtdemux_parse", 42, nullptr, "%s",
                "the stream has no sample table");
  gst_debug_log(testCategory, GST_LEVEL_ERROR, "avviddec.c", "decode", 7, nullptr, "%s", "the decoder failed");
  gst_debug_log(testCategory, GST_LEVEL_DEBUG, "qtdemux.c", "qtdemux_parse", 43, nullptr, "%s",
                "a detail nobody asked for");

  const std::string printed = terminal.finish();
  EXPECT_EQ(printed.find("no sample table"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("the decoder failed"), std::string::npos) << printed;
  const auto lines = log.fromCategory("GStreamer");
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  EXPECT_TRUE(log.contains("marquelletest: the stream has no sample table (qtdemux.c:42)")) << all;
  EXPECT_TRUE(log.contains("marquelletest: the decoder failed (avviddec.c:7)")) << all;
  EXPECT_FALSE(log.contains("a detail nobody asked for")) << all;
}

// The lines GStreamer writes about states normal for our pipelines and sound files (a file
// source asked whether it reads at random before its pad is active, the muxer's first latency
// question, the segment sink handed the muxer's time segment, the AAC encoder's held-back last
// frames, a plain MP4's missing fragment defaults, ffmpeg's sample groups and Matroska cue positions,
// the type finder's error for every WAV that is not DTS, the AIFF chunks the parser does not read)
// are not written; the same element's other lines, the same words from another element or at
// another level, and a real complaint all are.
TEST(GStreamerDebugOutput, OnlyTheKnownNoiseOfNormalPipelinesIsLeftOut) {
  if (const char* asked = std::getenv("GST_DEBUG"); asked != nullptr && *asked != '\0') {
    GTEST_SKIP() << "GST_DEBUG is set: GStreamer's own output was asked for";
  }
  GStreamerInitializer::shared().initialize();
  struct Case {
    const char* category;
    GstDebugLevel level;
    const char* text;
    bool written;
  };
  const Case cases[] = {
      {"basesrc", GST_LEVEL_WARNING, "pad not activated yet", false},
      {"gio_base_sink", GST_LEVEL_WARNING, "ignored SEGMENT event in time format", false},
      {"audioencoder", GST_LEVEL_WARNING, "Can't copy metadata because input buffer disappeared", false},
      {"aggregator", GST_LEVEL_WARNING, "Latency query failed", false},
      {"qtdemux", GST_LEVEL_WARNING, "failed to find fragment defaults for stream 2", false},
      {"qtdemux", GST_LEVEL_WARNING, "unknown QuickTime node type sgpd", false},
      {"qtdemux", GST_LEVEL_WARNING, "unknown QuickTime node type sbgp", false},
      {"qtdemux", GST_LEVEL_WARNING, "unknown QuickTime node type xyzw", true},
      {"matroskareadcommon", GST_LEVEL_WARNING, "Unknown CueTrackPositions subelement 0xf0 - ignoring", false},
      {"matroskareadcommon", GST_LEVEL_WARNING, "Unknown CueTrackPositions subelement 0xf9 - ignoring", true},
      {"qtdemux", GST_LEVEL_WARNING, "failed to find fragment defaults for stream ", true},
      {"qtdemux", GST_LEVEL_WARNING, "failed to find fragment defaults for stream 2 of 3", true},
      {"basesrc", GST_LEVEL_WARNING, "Failed to start in push mode", true},
      {"basesrc", GST_LEVEL_ERROR, "pad not activated yet", true},
      {"gio_base_sink", GST_LEVEL_WARNING, "ignored SEGMENT event in bytes format", true},
      {"audioencoder", GST_LEVEL_WARNING, "pushing header returned error", true},
      {"videoencoder", GST_LEVEL_WARNING, "Can't copy metadata because input frame disappeared", true},
      {"qtdemux", GST_LEVEL_WARNING, "pad not activated yet", true},
      {"default", GST_LEVEL_ERROR, "Failed to typefind for caps: audio/x-dts", false},
      {"default", GST_LEVEL_WARNING, "Failed to typefind for caps: audio/x-dts", true},
      {"default", GST_LEVEL_ERROR, "Failed to typefind for caps: audio/x-ac3", true},
      {"wavparse", GST_LEVEL_ERROR, "Failed to typefind for caps: audio/x-dts", true},
      {"aiffparse", GST_LEVEL_WARNING, "Ignoring tag NAME", false},
      {"aiffparse", GST_LEVEL_WARNING, "Ignoring tag (c) ", false},
      {"aiffparse", GST_LEVEL_WARNING, "Ignoring tag ANNO", false},
      {"aiffparse", GST_LEVEL_WARNING, "Ignoring tag XYZW", true},
      {"aiffparse", GST_LEVEL_WARNING, "Ignoring tag (c)", true},
      {"aiffparse", GST_LEVEL_ERROR, "Ignoring tag NAME", true},
      {"wavparse", GST_LEVEL_WARNING, "Ignoring tag NAME", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.category) + ": " + c.text);
    // The category of that name, the element's own where it is registered already.
    GstDebugCategory* const category = _gst_debug_category_new(c.category, 0, "a category of GStreamer's");
    testing::LogCapture log;
    gst_debug_log(category, c.level, "gstelement.c", "act", 1, nullptr, "%s", c.text);
    const std::string line = std::string(c.category) + ": " + c.text + " (gstelement.c:1)";
    EXPECT_EQ(log.contains(line), c.written);
  }
}

// A file that makes a decoder complain about every picture does not fill the day log: past a
// budget, messages are counted, and the log says so.
TEST(GStreamerDebugOutput, AFloodOfWarningsIsCountedNotWrittenLineByLine) {
  if (const char* asked = std::getenv("GST_DEBUG"); asked != nullptr && *asked != '\0') {
    GTEST_SKIP() << "GST_DEBUG is set: GStreamer's own output was asked for";
  }
  GStreamerInitializer::shared().initialize();
  GST_DEBUG_CATEGORY_INIT(testCategory, "marquelletest", 0, "the messages of a test");
  testing::LogCapture log;
  for (int picture = 0; picture < 5000; ++picture) {
    gst_debug_log(testCategory, GST_LEVEL_WARNING, "avviddec.c", "decode", 7, nullptr, "picture %d is damaged",
                  picture);
  }
  const std::size_t written = log.count("marquelletest: picture");
  EXPECT_GT(written, 0u);
  EXPECT_LE(written, 100u);
  EXPECT_TRUE(log.contains("GStreamer messages are many: the rest of these 10 s are counted, not logged one by one"));
}

}  // namespace
}  // namespace marquelle
