/*
 * Runs subtitles through a transcoding session and checks the cues that come out, along with the
 * text cleaning on its own. One test reads a ready SRT fixture, the other a Matroska file with an
 * ASS track that is first muxed here by a small GStreamer pipeline. Both start a session for text
 * track 0, drain the video, collect two cues from the subtitle stream, stop the session and only
 * then compare text and times.
 */
#include <gtest/gtest.h>

#include "MediaTestSupport.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerTranscodingSession.h"
#include "support/MediaFixtures.h"

namespace marquelle {
namespace {

namespace fixtures = marquelle::testing;

TEST(SubtitleText, Cleaning) {
  // Dialogue text starts after the ninth comma, so the comma in "Hello, world" survives, while the
  // second row has only three commas and comes back unchanged. Drawing commands between \p1 and
  // \p0 vanish along with their tags. "&amp;lt;" ends up as "<", and input that is only markup or
  // blanks gives an empty string.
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
  TranscodingSessionOptions options;
  options.sessionID = "SUBS0001";
  options.filePath = fixtures::h264Ac3SrtMkv().string();
  options.textSubtitleTrackIndices = {0};
  options.codecPreference = CODEC_PREFERENCE_H264;
  auto session = std::make_shared<GStreamerTranscodingSession>(options);
  TranscodingStreams streams = session->start();
  fixtures::drain(*streams.videoFrames);
  fixtures::drain(*streams.audioSamples, 100000, std::chrono::seconds(5));
  // The subtitle loop runs to its own end of stream.
  std::vector<SubtitleData> cues;
  // Leaves at two cues or as soon as next gives nothing, so a missing cue shows up as a wrong
  // count below instead of an endless loop.
  while (cues.size() < 2) {
    auto cue = streams.subtitles->next(std::chrono::seconds(5));
    if (!cue) break;
    cues.push_back(std::move(*cue));
  }
  session->stopAndWait();
  // Must be an ASSERT, since the lines below index both cues.
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].track_index(), 0);
  EXPECT_EQ(cues[0].text(), std::string(fixtures::kFixtureSubtitleFirstCue));
  EXPECT_NEAR(cues[0].presentation_timestamp(), 0.0, 0.01);
  EXPECT_NEAR(cues[0].duration_seconds(), 1.0, 0.01);
  EXPECT_EQ(cues[1].text(), "Second cue");
  EXPECT_NEAR(cues[1].presentation_timestamp(), 1.0, 0.01);
  EXPECT_EQ(cues[1].original_format(), "");
  // The loop stopped at two cues, so this shows that no third one was left behind.
  EXPECT_TRUE(fixtures::drain(*streams.subtitles).empty());
  EXPECT_TRUE(streams.subtitles->ended());
}

}  // namespace
}  // namespace marquelle

#include <gst/app/gstappsrc.h>

#include "support/TempHome.h"

namespace marquelle {
namespace {

// A Matroska file with an ASS track, whose blocks carry the event fields before the text.
std::filesystem::path makeAssMkv(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / "ass.mkv";
  const std::string header =
      "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: Default,Sans,20\n\n"
      "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  GstBuffer* codecData = gst_buffer_new_memdup(header.data(), header.size());
  // The ASS header travels in the caps as codec_data; the caps take their own reference, so the
  // local one can go.
  GstCaps* caps = gst_caps_new_simple("application/x-ass", "codec_data", GST_TYPE_BUFFER, codecData, nullptr);
  gst_buffer_unref(codecData);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      (fixtures::videoTestSource(2.0) + " ! " + fixtures::h264Encoder() + " ! mux.  " + fixtures::audioTestSource(2.0) +
       " ! audioconvert ! avenc_aac ! aacparse ! mux.  appsrc name=subs format=time ! mux.subtitle_%u  matroskamux name=mux ! "
       "filesink name=out")
          .c_str(),
      &error);
  // ASSERT macros need a function returning void, so this helper can only use EXPECT and carries
  // on after a failure.
  EXPECT_EQ(error, nullptr);
  GstElement* subs = gst_bin_get_by_name(GST_BIN(pipeline), "subs");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  g_object_set(out, "location", path.c_str(), nullptr);
  // Set before the pipeline starts, so that the muxer learns the track's type and header ahead of
  // the first block.
  g_object_set(subs, "caps", caps, nullptr);
  gst_caps_unref(caps);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // Blocks hold no times, which come from the buffer instead, so the text follows the eighth
  // comma: "0,0,Default,,0,0,0,," and then the line itself. The comma inside the first text checks
  // that splitting ends there.
  const std::vector<std::pair<double, std::string>> events = {
      {0.0, "0,0,Default,,0,0,0,,{\\i1}Hello{\\i0}, ASS"},
      {1.0, "1,0,Default,,0,0,0,,{\\p1}m 0 0 l 1 1{\\p0}Second\\Nline"},
  };
  for (const auto& [start, text] : events) {
    GstBuffer* buffer = gst_buffer_new_memdup(text.data(), text.size());
    // Timestamps are in nanoseconds: a start of 1.0 becomes 1000000000, and with the one second
    // duration the last event ends at 2.0, as the video and audio do.
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(start * GST_SECOND);
    GST_BUFFER_DURATION(buffer) = GST_SECOND;
    // The push takes ownership of the buffer, so it is not unreferenced here.
    gst_app_src_push_buffer(GST_APP_SRC(subs), buffer);
  }
  // Without this the subtitle branch would never end, and the muxer could not finish the file and
  // pass end of stream to the sink.
  gst_app_src_end_of_stream(GST_APP_SRC(subs));
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                                   static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* failure = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &failure, &debug);
    ADD_FAILURE() << "making the ASS file failed: " << (failure ? failure->message : "") << " " << (debug ? debug : "");
    if (failure) g_error_free(failure);
    g_free(debug);
  }
  // The message is null if 30 seconds pass without end of stream or error, which also fails here;
  // the cleanup below still runs.
  EXPECT_TRUE(message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS);
  if (message) gst_message_unref(message);
  gst_object_unref(bus);
  // Elements must be back in the NULL state before their last reference is dropped. The lookups by
  // name returned references of their own, hence the separate unrefs for both elements.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(subs);
  gst_object_unref(out);
  gst_object_unref(pipeline);
  return path;
}

TEST(SubtitleExtraction, MatroskaAssBlocksGiveTheDialogueTextOnly) {
  GStreamerInitializer::shared().initialize();
  fixtures::TempHome home;
  const auto path = makeAssMkv(home.root());
  TranscodingSessionOptions options;
  options.sessionID = "SUBS0002";
  options.filePath = path.string();
  options.textSubtitleTrackIndices = {0};
  options.codecPreference = CODEC_PREFERENCE_H264;
  auto session = std::make_shared<GStreamerTranscodingSession>(options);
  TranscodingStreams streams = session->start();
  fixtures::drain(*streams.videoFrames);
  std::vector<SubtitleData> cues;
  while (cues.size() < 2) {
    auto cue = streams.subtitles->next(std::chrono::seconds(5));
    if (!cue) break;
    cues.push_back(std::move(*cue));
  }
  session->stopAndWait();
  ASSERT_EQ(cues.size(), 2u);
  // From "{\i1}Hello{\i0}, ASS": block fields and style tags are gone, the comma stays.
  EXPECT_EQ(cues[0].text(), "Hello, ASS");
  EXPECT_EQ(cues[1].text(), "Second\nline");
  EXPECT_NEAR(cues[1].presentation_timestamp(), 1.0, 0.01);
}

}  // namespace
}  // namespace marquelle
