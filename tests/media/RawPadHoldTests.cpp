// A raw parser's data (AIFF) waits in a decoding bin until what follows is linked, however late
// that link comes: a start on a loaded machine, whose linking handler runs late, gets every buffer
// instead of a parser stopped with "not-linked".
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/GStreamerInitializer.h"
#include "media/GstHandles.h"
#include "media/PipelineBusWatch.h"
#include "media/RawPadHold.h"
#include "support/HangCap.h"
#include "support/MediaFixtures.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
namespace fixtures = marquelle::testing;
using namespace std::chrono_literals;

// A ten-second stereo 440 Hz tone; `-nostdin` and `-y` keep ffmpeg from waiting on a prompt.
fs::path tone() {
  return fixtures::programFixture("tone-10s.aiff", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                    "sine=f=440:d=10", "-ac", "2", "-ar", "44100",
                                                    std::string(fixtures::kProgramOutput)});
}

// Links each pad the decoding bin adds to `head` after `lateness`, from a thread of its own.
struct LateLink {
  // Borrowed: the caller keeps the element alive until the linkers are joined.
  GstElement* head = nullptr;
  std::chrono::milliseconds lateness{0};
  std::mutex mutex;
  std::vector<std::thread> linkers;  // guarded

  // Returns without linking, so the thread that added the pad can go on and push data while the
  // pad still has no peer. Even a lateness of 0 ms links from another thread.
  static void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
    auto& self = *static_cast<LateLink*>(data);
    // A reference of its own keeps the pad valid after the signal call returns.
    gst::PadPtr added(GST_PAD(gst_object_ref(pad)));
    std::lock_guard lock(self.mutex);
    self.linkers.emplace_back([&self, added = std::move(added)] {
      std::this_thread::sleep_for(self.lateness);
      gst::PadPtr input(gst_element_get_static_pad(self.head, "sink"));
      EXPECT_EQ(gst_pad_link(added.get(), input.get()), GST_PAD_LINK_OK);
    });
  }
  // Joining here keeps `self` and `head` valid for every linker. The lock can be held meanwhile
  // because the linkers never take it.
  ~LateLink() {
    std::lock_guard lock(mutex);
    for (std::thread& linker : linkers) linker.join();
  }
};

TEST(RawPadHold, AnAiffChainLinkedAtOnceOrLateGetsItsDataAndPrerolls) {
  GStreamerInitializer::shared().initialize();
  const fs::path song = tone();
  for (const auto lateness : {0ms, 300ms}) {
    // Thread timing differs from run to run, so each lateness gets several rounds.
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(::testing::Message() << "linked after " << lateness.count() << " ms, round " << round);
      GError* rawError = nullptr;
      // No "!" stands between the decoder and `head`: these are two separate chains, and only
      // LateLink joins them.
      gst::ElementPtr pipeline(GST_ELEMENT(gst_object_ref_sink(gst_parse_launch(
          "filesrc name=source ! decodebin name=decoder  audioconvert name=head ! fakesink sync=false", &rawError))));
      gst::ErrorPtr error(rawError);
      ASSERT_TRUE(pipeline) << (error ? error->message : "");
      gst::ElementPtr source(gst_bin_get_by_name(GST_BIN(pipeline.get()), "source"));
      gst::ElementPtr decoder(gst_bin_get_by_name(GST_BIN(pipeline.get()), "decoder"));
      gst::ElementPtr head(gst_bin_get_by_name(GST_BIN(pipeline.get()), "head"));
      g_object_set(source.get(), "location", song.c_str(), nullptr);
      // Comes before the state change, because decodebin puts its inner chain together once data
      // flows.
      holdRawPadsInDecodingBins(pipeline.get());
      {
        // Scoped so that the linkers are joined before the pipeline goes to NULL.
        LateLink link;
        link.head = head.get();
        link.lateness = lateness;
        g_signal_connect(decoder.get(), "pad-added", G_CALLBACK(&LateLink::onPadAdded), &link);
        gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
        GstState state = GST_STATE_VOID_PENDING;
        // The change to PAUSED completes only when fakesink has a buffer, so success shows that
        // data crossed the late link.
        EXPECT_EQ(gst_element_get_state(pipeline.get(), &state, nullptr, fixtures::kHangCapSeconds * GST_SECOND),
                  GST_STATE_CHANGE_SUCCESS);
        EXPECT_EQ(state, GST_STATE_PAUSED);
        gst::BusPtr bus(gst_element_get_bus(pipeline.get()));
        // Popping passes ownership of the message, hence the unref below.
        if (GstMessage* failed = gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR)) {
          ADD_FAILURE() << PipelineBusWatch::failureText(failed).value_or("an error");
          gst_message_unref(failed);
        }
      }
      gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    }
  }
}

}  // namespace
}  // namespace marquelle
