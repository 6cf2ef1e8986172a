#include <gtest/gtest.h>

#include <cmath>

#include "media/GStreamerInitializer.h"
#include "media/SessionOutputs.h"
#include "media/StartupAlignment.h"
#include "support/LogCapture.h"

namespace marquelle {
namespace {

namespace fixtures = marquelle::testing;

// ---- The session's outputs -------------------------------------------------------------------------

VideoFrameData frameAt(double pts) {
  VideoFrameData frame;
  frame.set_presentation_timestamp(pts);
  return frame;
}

TEST(SessionOutputs, StampsSequenceNumbersAndLetsAStreamWhoseConsumerLeftGo) {
  SessionOutputs outputs;
  TranscodingStreams streams = outputs.open(4, false);
  EXPECT_TRUE(streams.subtitles->ended()) << "without text tracks the subtitle stream ends at once";
  EXPECT_FALSE(streams.videoFrames->isFinished());

  for (int i = 0; i < 3; ++i) {
    const std::optional<YieldResult> result = outputs.deliverVideo(frameAt(i * 0.04));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, YieldOutcome::enqueued);
  }
  EXPECT_EQ(outputs.videoSequenceNumber(), 3u);
  EXPECT_DOUBLE_EQ(outputs.lastVideoPTS(), 0.08);
  for (std::uint64_t n = 0; n < 3; ++n) EXPECT_EQ(streams.videoFrames->tryNext()->sequence_number(), n);

  // A full stream drops its oldest frame; the numbers still advance, so the client sees the gap.
  for (int i = 3; i < 8; ++i) outputs.deliverVideo(frameAt(i * 0.04));
  EXPECT_EQ(streams.videoFrames->tryNext()->sequence_number(), 4u);

  // A consumer that went away: later frames go nowhere, their numbers still count.
  streams.videoFrames->cancel();
  EXPECT_FALSE(outputs.deliverVideo(frameAt(1.0)));
  EXPECT_EQ(outputs.videoSequenceNumber(), 9u);

  AudioSampleData audio;
  audio.set_presentation_timestamp(0.5);
  outputs.deliverAudio(audio);
  EXPECT_EQ(streams.audioSamples->tryNext()->sequence_number(), 0u);
  EXPECT_DOUBLE_EQ(outputs.lastAudioPTS(), 0.5);
}

TEST(SessionOutputs, AFailureSendsOneErrorThenEndsEveryStream) {
  SessionOutputs outputs;
  TranscodingStreams streams = outputs.open(BoundedStream<VideoFrameData>::kUnbounded, true);
  StreamInitialization initialization;
  initialization.set_width(640);
  outputs.announce(initialization);
  EXPECT_TRUE(outputs.announced());
  EXPECT_EQ(outputs.initialization()->width(), 640);
  SubtitleData cue;
  cue.set_text("Hello");
  outputs.deliverSubtitle(cue);
  outputs.fail(STREAM_ERROR_FFMPEG_FAILED, "The file went away");
  ASSERT_EQ(streams.errors->size(), 1u);
  EXPECT_EQ(streams.errors->tryNext()->error_message(), "The file went away");
  for (bool finished : {streams.initialization->isFinished(), streams.videoFrames->isFinished(),
                        streams.audioSamples->isFinished(), streams.subtitles->isFinished(),
                        streams.errors->isFinished()}) {
    EXPECT_TRUE(finished);
  }
  EXPECT_EQ(streams.initialization->tryNext()->width(), 640);
  EXPECT_EQ(streams.subtitles->tryNext()->text(), "Hello");
  // A second failure sends nothing more.
  outputs.fail(STREAM_ERROR_FFMPEG_FAILED, "again");
  EXPECT_TRUE(streams.errors->ended());
}

// ---- Start-up alignment ----------------------------------------------------------------------------

class StartupAlignmentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }

  // A sample of one buffer at `pts` seconds (none: no timestamp).
  static gst::SamplePtr sampleAt(std::optional<double> pts) {
    GstBuffer* buffer = gst_buffer_new();
    if (pts) GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(*pts * 1e9);
    GstSample* sample = gst_sample_new(buffer, nullptr, nullptr, nullptr);
    gst_buffer_unref(buffer);
    return gst::SamplePtr(sample);
  }

  MediaClock clock = steadyMediaClock();
};

TEST_F(StartupAlignmentTest, MediaOffsetsOfTimestampsAfterASeekAndFromTransportStreams) {
  struct Case {
    double origin, pts, offset;
  };
  for (const Case& c : std::vector<Case>{{1800, 1799.5, 0},
                                         {1800, 1805, 5},
                                         {1800, 2500, 2500},  // beyond the window: the PTS itself
                                         {0.5, 200000, 200000},
                                         {0.5, 3700000, 100000},
                                         {0, 12.5, 12.5}}) {
    StartupAlignment alignment(AppLogger("Test"), clock, c.origin, false);
    alignment.begin(c.origin, true);
    EXPECT_DOUBLE_EQ(alignment.mediaOffset(c.pts), c.offset) << c.origin << " / " << c.pts;
  }
}

TEST_F(StartupAlignmentTest, VideoWaitsForItsFirstKeyframeThenPassesEverything) {
  fixtures::LogCapture logs;
  StartupAlignment alignment(AppLogger("Test"), clock, 0, false);
  alignment.begin(0, true);
  EXPECT_TRUE(alignment.dropVideoAtStartup(0.00, FRAME_TYPE_DELTA));
  EXPECT_TRUE(alignment.dropVideoAtStartup(0.04, FRAME_TYPE_DELTA));
  EXPECT_FALSE(alignment.dropVideoAtStartup(0.08, FRAME_TYPE_KEYFRAME));
  auto first = sampleAt(0.08);
  alignment.videoFrameAdmitted(0.08, first.get(), gst_sample_get_buffer(first.get()));
  EXPECT_TRUE(alignment.videoStarted());
  EXPECT_FALSE(alignment.dropVideoAtStartup(0.12, FRAME_TYPE_DELTA));
  EXPECT_TRUE(logs.contains("Dropping startup video while waiting for keyframe (dropped 1 frame(s), rawPTS=0.000s)"));
  EXPECT_TRUE(logs.contains("Startup keyframe acquired after dropping 2 leading delta frame(s)"));
}

// A Blu-ray title's lead-in of 0.5 s whose first keyframe is at 10.0 s: keyframes before 10.5 s are
// dropped, the first at or after it opens the gate.
TEST_F(StartupAlignmentTest, ADiscsDamagedLeadInIsDropped) {
  fixtures::LogCapture logs;
  StartupAlignment alignment(AppLogger("Test"), clock, 0, true);
  alignment.setPreIDRVideoGap(0.5);
  alignment.begin(0, true);
  EXPECT_TRUE(alignment.dropVideoAtStartup(9.96, FRAME_TYPE_DELTA));
  EXPECT_TRUE(alignment.dropVideoAtStartup(10.0, FRAME_TYPE_KEYFRAME));
  EXPECT_TRUE(alignment.dropVideoAtStartup(10.2, FRAME_TYPE_DELTA));
  EXPECT_TRUE(alignment.dropVideoAtStartup(10.25, FRAME_TYPE_KEYFRAME));
  EXPECT_FALSE(alignment.dropVideoAtStartup(10.5, FRAME_TYPE_KEYFRAME));
  EXPECT_TRUE(logs.contains("BDMV pre-IDR video gap set to 0.500s"));
  EXPECT_TRUE(logs.contains("Pre-IDR video gate passed: dropped 4 corrupt frame(s), first clean PTS=10.500s"));
}

TEST_F(StartupAlignmentTest, AudioIsHeldThenDroppedUntilTheVideoStartsThenLinedUpWithIt) {
  StartupAlignment alignment(AppLogger("Test"), clock, 0, false);
  alignment.begin(0, true);
  // No video yet: held, with or without a time.
  auto early = sampleAt(0.0);
  EXPECT_EQ(alignment.audioGate(early.get()), AudioPullLoop::Gate::hold);
  auto untimed = sampleAt(std::nullopt);
  EXPECT_EQ(alignment.audioGate(untimed.get()), AudioPullLoop::Gate::hold);
  // The video starts at 0.2 s.
  auto frame = sampleAt(0.2);
  EXPECT_FALSE(alignment.dropVideoAtStartup(0.2, FRAME_TYPE_KEYFRAME));
  alignment.videoFrameAdmitted(0.2, frame.get(), gst_sample_get_buffer(frame.get()));
  // Once the video has started the gate passes; alignment drops what ends before the video's start
  // and cuts the part before it off the buffer that reaches it, so the sound starts at 0.2 s.
  EXPECT_EQ(alignment.audioGate(early.get()), AudioPullLoop::Gate::pass);
  EXPECT_GE(alignment.audioCutForAlignment(0.0, 0.0, 0.15, early.get()), 0.15);
  auto reaching = sampleAt(0.15);
  EXPECT_NEAR(alignment.audioCutForAlignment(0.15, 0.15, 0.1, reaching.get()), 0.05, 1e-9);
  auto later = sampleAt(0.25);
  EXPECT_EQ(alignment.audioCutForAlignment(0.25, 0.25, 0.1, later.get()), 0);

  // Without video, audio is never held.
  StartupAlignment audioOnly(AppLogger("Test"), clock, 0, false);
  audioOnly.begin(0, false);
  EXPECT_EQ(audioOnly.audioGate(early.get()), AudioPullLoop::Gate::pass);
}

}  // namespace
}  // namespace marquelle
