#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "media/GStreamerInitializer.h"
#include "media/GstHandles.h"
#include "media/PreSeekHold.h"
#include "support/HangCap.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;

// A source that ends after a few buffers, held at the input of "held" (as an encoder's input is
// held), with counters on both sides of the hold: what the source sent, and what got past it.
class PreSeekHoldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }

  void SetUp() override {
    GError* error = nullptr;
    pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_parse_launch(
        "audiotestsrc name=source num-buffers=5 samplesperbuffer=441 ! identity name=held ! fakesink sync=false",
        &error))));
    ASSERT_EQ(error, nullptr) << error->message;
    gst::ElementPtr source{gst_bin_get_by_name(GST_BIN(pipeline.get()), "source")};
    gst::ElementPtr held{gst_bin_get_by_name(GST_BIN(pipeline.get()), "held")};
    sourceOutput.reset(gst_element_get_static_pad(source.get(), "src"));
    heldInput.reset(gst_element_get_static_pad(held.get(), "sink"));
    heldOutput.reset(gst_element_get_static_pad(held.get(), "src"));
    gst_pad_add_probe(sourceOutput.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &countEnd, &endsSent, nullptr);
    gst_pad_add_probe(heldOutput.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &countEnd, &endsPassed, nullptr);
  }

  void TearDown() override {
    if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }

  static GstPadProbeReturn countEnd(GstPad*, GstPadProbeInfo* info, gpointer counter) {
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) ++*static_cast<std::atomic<int>*>(counter);
    return GST_PAD_PROBE_OK;
  }

  static GstEvent* seekToStart() {
    return gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_NONE,
                              -1);
  }

  gst::ElementPtr pipeline;
  gst::PadPtr sourceOutput;
  gst::PadPtr heldInput;
  gst::PadPtr heldOutput;
  std::atomic<int> endsSent{0};
  std::atomic<int> endsPassed{0};
};

// On a loaded machine the start seek can come after a short file has been read to its end. That
// end is from before the seek: were it let through, the encoders (and the HLS sink behind them)
// would take the stream as ended while the seek's data is still to come. What ends the stream is
// the end after the seek.
TEST_F(PreSeekHoldTest, AnEndBeforeTheSeekIsHeldAndTheEndAfterItPasses) {
  PreSeekHold hold({heldInput.get()});
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_EQ(hold.waitForData(testing::kHangCap, {}), PreSeekHold::Outcome::dataArrived);
  ASSERT_TRUE(testing::eventually([&] { return endsSent.load() == 1; })) << "the source never ended";

  EXPECT_EQ(endsPassed.load(), 0) << "the end from before the seek got past the hold";
  ASSERT_TRUE(hold.seek(seekToStart()));
  hold.release();
  ASSERT_TRUE(testing::eventually([&] { return endsSent.load() == 2; })) << "the source did not end again";
  EXPECT_TRUE(testing::eventually([&] { return endsPassed.load() == 1; }));
}

// Without a seek (none was possible), the held end is not lost: the stream still ends.
TEST_F(PreSeekHoldTest, AHeldEndPassesWhenTheHoldIsLetGoWithoutASeek) {
  PreSeekHold hold({heldInput.get()});
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE(testing::eventually([&] { return endsSent.load() == 1; })) << "the source never ended";
  hold.release();
  EXPECT_TRUE(testing::eventually([&] { return endsPassed.load() == 1; }));
  EXPECT_EQ(endsSent.load(), 1);
}

}  // namespace
}  // namespace marquelle
