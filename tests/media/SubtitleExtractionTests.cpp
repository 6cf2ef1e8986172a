#include <gtest/gtest.h>

#include "MediaTestSupport.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerTranscodingSession.h"
#include "support/MediaFixtures.h"

namespace marquelle {
namespace {

namespace fixtures = marquelle::testing;

TEST(SubtitleText, Cleaning) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Dialogue: 0,0:00:01.00,0:00:03.00,Default,,0,0,0,,Hello, world", "Hello, world"},
      {"Dialogue: 0,0:00:01.00,Default,Hi", "Dialogue: 0,0:00:01.00,Default,Hi"},
      {"{\\p1}m 0 0 l 100 0 100 100{\\p0}{\\c&H00FF00&}Green\\Nline <i>italic</i>", "Green\nline italic"},
      {"a &amp;lt; b &amp; c &gt; d &apos;e&apos; &quot;f&quot;", "a < b & c > d 'e' \"f\""},
      {"Non\\hbreaking\\nnew", "Non breaking\nnew"},
      {"<font color=\"red\">{\\b1}</font>", ""},
      {"   \n  ", ""},
      {"  Grüße, 世界  ", "Grüße, 世界"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(GStreamerTranscodingSession::cleanSubtitleText(input), expected) << input;
  }
}

TEST(SubtitleExtraction, TextTrackArrivesAsTimedText) {
  GStreamerInitializer::shared().initialize();
  auto session = std::make_shared<GStreamerTranscodingSession>(
      "SUBS0001", fixtures::h264Ac3SrtMkv().string(), 0, 0, -1, std::vector<std::int32_t>{0}, CODEC_PREFERENCE_H264, 0,
      0.0, 1920, 1080, 0.5);
  TranscodingStreams streams = session->start();
  fixtures::drain(*streams.videoFrames);
  fixtures::drain(*streams.audioSamples, 100000, std::chrono::seconds(5));
  // The subtitle loop runs to its own end of stream.
  std::vector<SubtitleData> cues;
  while (cues.size() < 2) {
    auto cue = streams.subtitles->next(std::chrono::seconds(5));
    if (!cue) break;
    cues.push_back(std::move(*cue));
  }
  session->stopAndWait();
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].track_index(), 0);
  EXPECT_EQ(cues[0].text(), std::string(fixtures::kFixtureSubtitleFirstCue));
  EXPECT_NEAR(cues[0].presentation_timestamp(), 0.0, 0.01);
  EXPECT_NEAR(cues[0].duration_seconds(), 1.0, 0.01);
  EXPECT_EQ(cues[1].text(), "Second cue");
  EXPECT_NEAR(cues[1].presentation_timestamp(), 1.0, 0.01);
  EXPECT_EQ(cues[1].original_format(), "");
  EXPECT_TRUE(fixtures::drain(*streams.subtitles).empty());
  EXPECT_TRUE(streams.subtitles->ended());
}

}  // namespace
}  // namespace marquelle
