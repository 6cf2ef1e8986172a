#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "media/GStreamerInitializer.h"
#include "media/GstHandles.h"
#include "media/PipelineBusWatch.h"
#include "support/HangCap.h"
#include "support/MediaFixtures.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
namespace fixtures = marquelle::testing;
using namespace std::chrono_literals;
using Outcome = PipelineBusWatch::Outcome;

fs::path fortyFourKiloHertzFlac() {
  return fixtures::mediaFixture(
      "watch-44k.mka", fixtures::audioTestSource(2.0, 44100) + " ! audioconvert ! flacenc ! mux.  matroskamux name=mux");
}

class PipelineBusWatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }

  // Parses `description`, hands "source" the file and "sink" the folder, watches its bus and sets
  // it playing.
  void play(const std::string& description, const fs::path& file = {}) {
    GError* error = nullptr;
    pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_parse_launch(description.c_str(), &error))));
    ASSERT_EQ(error, nullptr) << error->message;
    if (gst::ElementPtr source{gst_bin_get_by_name(GST_BIN(pipeline.get()), "source")}) {
      g_object_set(source.get(), "location", file.c_str(), nullptr);
    }
    if (gst::ElementPtr sink{gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink")}) {
      const std::string segments = (home.root() / "segment%05d.ts").string();
      const std::string playlist = (home.root() / "playlist.m3u8").string();
      g_object_set(sink.get(), "location", segments.c_str(), "playlist-location", playlist.c_str(), nullptr);
    }
    bus.reset(gst_element_get_bus(pipeline.get()));
    watch = std::make_unique<PipelineBusWatch>(bus.get(), [this](GstMessage* message) {
      ++logged;
      if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) ++ended;
    });
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  }

  void TearDown() override {
    if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }

  fixtures::TempHome home;
  gst::ElementPtr pipeline;
  gst::BusPtr bus;
  std::unique_ptr<PipelineBusWatch> watch;
  std::atomic<int> logged{0};
  std::atomic<int> ended{0};  // end-of-stream messages among them
};

// The form every HLS start had before its audio chains resampled: a decoder whose output caps
// are held at 48 kHz refuses a 44.1 kHz stream, so the launch parser cannot link the demuxer's
// pad, says so in a warning and the sink would wait for the branch for ever.
TEST_F(PipelineBusWatchTest, ALinkTheDescriptionAskedForThatCannotBeMadeIsAFailure) {
  play("filesrc name=source ! matroskademux name=demux demux.audio_0 ! queue ! flacparse ! avdec_flac ! "
       "audio/x-raw,rate=48000 ! fakesink",
       fortyFourKiloHertzFlac());
  EXPECT_EQ(watch->waitForFirstSegment(10s), Outcome::failed);
  const std::string failure = watch->failure().value_or("");
  EXPECT_NE(failure.find("Delayed linking failed."), std::string::npos) << failure;
  EXPECT_NE(failure.find("failed delayed linking"), std::string::npos) << failure;
}

// The audio-only form of the same fault: decoded 44.1 kHz audio offered to a fixed 48 kHz format
// with nothing to resample it.
TEST_F(PipelineBusWatchTest, AStreamThatCannotBeNegotiatedIsAFailureWithItsReason) {
  play("filesrc name=source ! decodebin ! queue ! audioconvert ! audio/x-raw,format=F32LE,rate=48000,channels=2 ! "
       "fakesink",
       fortyFourKiloHertzFlac());
  EXPECT_EQ(watch->waitForFirstSegment(10s), Outcome::failed);
  const std::string failure = watch->failure().value_or("");
  EXPECT_EQ(failure, "Internal data stream error. (streaming stopped, reason not-negotiated (-4))");
}

// A failure's text is the error's and what the element said of it; where GStreamer raised it (its
// source file, function and the element's path, the first line of the debug detail) is left to the
// day log.
TEST(PipelineFailureText, IsTheErrorAndTheElementsWordsWithoutWhereItWasRaised) {
  GStreamerInitializer::shared().initialize();
  struct Case {
    const char* message;
    const char* debug;  // nullptr: none
    std::string text;
  };
  const Case cases[] = {
      {"Could not determine type of stream.",
       "../plugins/elements/gsttypefindelement.c(1186): gst_type_find_element_loop (): "
       "/GstPipeline:pipeline4/GstDecodeBin:demux/GstTypeFindElement:typefind",
       "Could not determine type of stream."},
      {"Internal data stream error.",
       "../libs/gst/base/gstbasesrc.c(3132): gst_base_src_loop (): /GstPipeline:pipeline0/GstFileSrc:source:\n"
       "streaming stopped, reason not-negotiated (-4)",
       "Internal data stream error. (streaming stopped, reason not-negotiated (-4))"},
      {"Your GStreamer installation is missing a plug-in.",
       "../gst/playback/gstdecodebin2.c(4719): gst_decode_bin_expose (): /GstPipeline:pipeline0/GstDecodeBin:demux:\n"
       "no suitable plugins found:\nMissing decoder: audio/x-unknown (audio/x-unknown)\n",
       "Your GStreamer installation is missing a plug-in. (Missing decoder: audio/x-unknown (audio/x-unknown))"},
      {"Could not read.", nullptr, "Could not read."},
  };
  gst::ElementPtr source(GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("fakesrc", "source"))));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, c.message);
    GstMessage* message = gst_message_new_error(GST_OBJECT(source.get()), error, c.debug);
    g_error_free(error);
    EXPECT_EQ(PipelineBusWatch::failureText(message).value_or(""), c.text);
    gst_message_unref(message);
  }
}

TEST_F(PipelineBusWatchTest, TheFirstWrittenSegmentEndsTheWaitAndNothingStaysOnTheBus) {
  play("audiotestsrc num-buffers=400 ! audioconvert ! avenc_aac ! aacparse ! hlssink2 name=sink target-duration=1 "
       "max-files=0");
  EXPECT_EQ(watch->waitForFirstSegment(10s), Outcome::segmentWritten);
  EXPECT_TRUE(fs::exists(home.root() / "playlist.m3u8"));
  EXPECT_EQ(watch->failure(), std::nullopt);
  EXPECT_GT(logged.load(), 0);
  // Serviced as posted: the bus holds nothing for anyone to drain.
  EXPECT_FALSE(gst_bus_have_pending(bus.get()));
}

// Every message the watch serviced is given back: a message holds its source element, so one kept
// would keep the whole pipeline alive, with its bus and the segment its sink was writing.
TEST_F(PipelineBusWatchTest, APipelineWhoseBusWasWatchedIsFreedWithItsLastReference) {
  play("audiotestsrc num-buffers=400 ! audioconvert ! avenc_aac ! aacparse ! hlssink2 name=sink target-duration=1 "
       "max-files=0");
  ASSERT_EQ(watch->waitForFirstSegment(10s), Outcome::segmentWritten);
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  bool freed = false;
  const GWeakNotify noteFreed = [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; };
  GObject* const object = G_OBJECT(pipeline.get());
  g_object_weak_ref(object, noteFreed, &freed);
  bus.reset();
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(pipeline.get()), 1);
  pipeline.reset();
  EXPECT_TRUE(freed);
  if (!freed) g_object_weak_unref(object, noteFreed, &freed);  // the flag goes with this test
}

TEST_F(PipelineBusWatchTest, CancelEndsAWaitAtOnce) {
  // A live source that never ends and writes nothing.
  play("audiotestsrc is-live=true ! fakesink");
  std::thread canceller([this] {
    std::this_thread::sleep_for(100ms);
    watch->cancel();
  });
  EXPECT_EQ(watch->waitForFirstSegment(30s), Outcome::cancelled);
  canceller.join();
  EXPECT_TRUE(watch->cancelled());
  EXPECT_EQ(watch->waitForFirstSegment(30s), Outcome::cancelled);
}

TEST_F(PipelineBusWatchTest, AWatchMayGoBeforeItsPipeline) {
  play("audiotestsrc num-buffers=20 ! fakesink");
  watch.reset();
  // The bus keeps the state it hands to the handler: messages still posted are safe, up to the
  // stream's end.
  EXPECT_TRUE(fixtures::eventually([&] { return ended.load() > 0; })) << "the stream never ended";
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  pipeline.reset();
  bus.reset();
  EXPECT_GT(logged.load(), 0);
}

}  // namespace
}  // namespace marquelle
