#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "media/GStreamerInitializer.h"
#include "media/GstHandles.h"
#include "media/PipelineProgress.h"
#include "media/ProgressWait.h"
#include "support/HangCap.h"
#include "support/TricklingFile.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;
using Verdict = ProgressWait::Verdict;
using testing::SteppedClock;

// ---- The judge ---------------------------------------------------------------------------------

struct Look {
  std::chrono::milliseconds advance;  // the clock moves this much and the count becomes `count`,
  std::uint64_t count;                // then the judge looks
  Verdict expected;
};
struct JudgeCase {
  const char* name;
  std::uint64_t countAtTheStart;
  std::vector<Look> looks;
};

TEST(ProgressWaitTest, EndsOnNoProgressForItsLimitOrAtItsCeiling) {
  // Stall limit 1 s, ceiling 6 s.
  const JudgeCase cases[] = {
      {"progress within the limit goes on past it", 0,
       {{0ms, 0, Verdict::going}, {900ms, 1, Verdict::going}, {900ms, 2, Verdict::going}, {900ms, 3, Verdict::going}}},
      {"nothing for the limit is a hang", 0,
       {{0ms, 0, Verdict::going}, {999ms, 0, Verdict::going}, {1ms, 0, Verdict::stalled}}},
      {"the limit counts from the last progress", 0,
       {{0ms, 0, Verdict::going}, {800ms, 1, Verdict::going}, {999ms, 1, Verdict::going}, {1ms, 1, Verdict::stalled}}},
      {"what happened before the wait is not its progress", 7, {{999ms, 7, Verdict::going}, {1ms, 7, Verdict::stalled}}},
      {"progress before the first look counts", 0, {{999ms, 1, Verdict::going}, {999ms, 1, Verdict::going}}},
      {"work that trickles for ever ends at the ceiling", 0,
       {{0ms, 0, Verdict::going}, {900ms, 1, Verdict::going}, {900ms, 2, Verdict::going}, {900ms, 3, Verdict::going},
        {900ms, 4, Verdict::going}, {900ms, 5, Verdict::going}, {900ms, 6, Verdict::going},
        {600ms, 7, Verdict::overCeiling}}},
      {"an ended wait stays ended", 0, {{1000ms, 0, Verdict::stalled}, {0ms, 1, Verdict::stalled}}},
  };
  for (const JudgeCase& c : cases) {
    SteppedClock clock;
    std::uint64_t count = c.countAtTheStart;
    ProgressWait wait(ProgressLimits::hangAfter(1s, clock.clock()), [&] { return count; });
    for (const Look& look : c.looks) {
      clock.advance(look.advance);
      count = look.count;
      EXPECT_EQ(wait.look(), look.expected) << c.name << " at " << clock.elapsed().count() << " ms";
    }
  }
}

TEST(ProgressWaitTest, SaysWhyItEnded) {
  SteppedClock clock;
  std::uint64_t count = 0;
  ProgressWait stalled(ProgressLimits::hangAfter(10s, clock.clock()), [&] { return count; });
  EXPECT_EQ(stalled.reason(), "");
  clock.advance(10s);
  stalled.look();
  EXPECT_EQ(stalled.reason(), "no progress for 10 s");

  ProgressWait trickling({250ms, 1500ms, clock.clock()}, [&] { return count; });
  while (!trickling.ended()) {
    clock.advance(200ms);
    ++count;
    trickling.look();
  }
  EXPECT_EQ(trickling.reason(), "not done after 1.5 s although still progressing");
}

// ---- Waits on a real pipeline --------------------------------------------------------------------

// appsrc -> valve -> appsink: while the valve is shut the buffers the test pushes pass two pads
// (work, but nothing for the sink); once it is open a buffer reaches the sink (the preroll, the
// picture).
class PipelineWaitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }

  void SetUp() override {
    GError* error = nullptr;
    pipeline.reset(gst_parse_launch(
        "appsrc name=src format=time caps=application/x-test ! valve name=gate drop=true "
        "drop-mode=forward-sticky-events ! appsink name=sink sync=false",
        &error));
    ASSERT_EQ(error, nullptr);
    gst_object_ref_sink(pipeline.get());
    source.reset(gst_bin_get_by_name(GST_BIN(pipeline.get()), "src"));
    sink.reset(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    gate.reset(gst_bin_get_by_name(GST_BIN(pipeline.get()), "gate"));
    progress.emplace(pipeline.get());
  }
  void TearDown() override {
    if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }

  // Pushes one buffer and waits until it has passed the source's pad.
  void push(bool reachesTheSink) {
    const std::uint64_t before = progress->count();
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 16, nullptr);
    g_object_set(gate.get(), "drop", reachesTheSink ? FALSE : TRUE, nullptr);
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(source.get()), buffer), GST_FLOW_OK);
    ASSERT_TRUE(testing::eventually([&] { return progress->count() > before; }));
  }

  // Moves the clock a quarter of the limit at a time until `ended` is ready.
  template <typename T>
  void advanceUntilReady(std::future<T>& ended, std::chrono::milliseconds limit) {
    ASSERT_TRUE(testing::eventually([&] {
      if (ended.wait_for(0ms) == std::future_status::ready) return true;
      clock.advance(limit / 4);
      return false;
    }));
  }

  static constexpr std::chrono::milliseconds kLimit = 2s;
  SteppedClock clock;
  gst::ElementPtr pipeline;
  gst::ElementPtr source;
  gst::ElementPtr sink;
  gst::ElementPtr gate;
  std::optional<PipelineProgress> progress;
};

TEST_F(PipelineWaitTest, APrerollThatTricklesPastTheLimitCompletes) {
  ProgressWait wait(ProgressLimits::hangAfter(kLimit, clock.clock()), progress->counter());
  gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
  auto done = std::async(std::launch::async, [&] {
    return gst::waitForStateWhileProgressing(pipeline.get(), nullptr, nullptr, wait);
  });
  // Three times the limit of work that reaches nothing, a little at a time, then the preroll.
  for (int step = 0; step < 10; ++step) {
    clock.advance(kLimit * 3 / 10);
    push(false);
  }
  push(true);
  ASSERT_EQ(done.wait_for(testing::kHangCap), std::future_status::ready);
  EXPECT_EQ(done.get(), GST_STATE_CHANGE_SUCCESS);
  EXPECT_FALSE(wait.ended());
  EXPECT_GT(clock.elapsed(), kLimit);
}

TEST_F(PipelineWaitTest, APrerollThatStopsIsAHangWithinItsLimit) {
  ProgressWait wait(ProgressLimits::hangAfter(kLimit, clock.clock()), progress->counter());
  gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
  push(false);
  auto done = std::async(std::launch::async, [&] {
    return gst::waitForStateWhileProgressing(pipeline.get(), nullptr, nullptr, wait);
  });
  advanceUntilReady(done, kLimit);
  EXPECT_EQ(done.get(), GST_STATE_CHANGE_ASYNC);
  EXPECT_EQ(wait.verdict(), Verdict::stalled);
  EXPECT_EQ(wait.reason(), "no progress for 2 s");
  EXPECT_GE(clock.elapsed(), kLimit);
}

TEST_F(PipelineWaitTest, APullThatTricklesPastTheLimitGetsItsSample) {
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  // The puller looks between slices of its pull: each step waits for its look, so that the wait
  // sees every moment of the trickle, however fast the steps run.
  std::atomic<int> looks{0};
  ProgressWait wait(ProgressLimits::hangAfter(kLimit, clock.clock()), [&] {
    ++looks;
    return progress->count();
  });
  auto pulled = std::async(std::launch::async, [&] {
    return gst::SamplePtr(gst::pullWhileProgressing(sink.get(), false, wait));
  });
  for (int step = 0; step < 10; ++step) {
    clock.advance(kLimit * 3 / 10);
    push(false);
    const int seen = looks;
    ASSERT_TRUE(testing::eventually(
        [&] { return looks > seen || pulled.wait_for(0ms) == std::future_status::ready; }));
  }
  push(true);
  ASSERT_EQ(pulled.wait_for(testing::kHangCap), std::future_status::ready);
  EXPECT_NE(pulled.get(), nullptr);
  EXPECT_FALSE(wait.ended());
}

TEST_F(PipelineWaitTest, APullThatStopsEndsWithoutASample) {
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  ProgressWait wait(ProgressLimits::hangAfter(kLimit, clock.clock()), progress->counter());
  auto pulled = std::async(std::launch::async, [&] {
    return gst::SamplePtr(gst::pullWhileProgressing(sink.get(), false, wait));
  });
  push(false);
  advanceUntilReady(pulled, kLimit);
  EXPECT_EQ(pulled.get(), nullptr);
  EXPECT_EQ(wait.verdict(), Verdict::stalled);
}

TEST_F(PipelineWaitTest, ElementsAddedLaterAreWatchedToo) {
  // A bin added once the watch began (as decodebin plugs its elements) is watched from then on.
  gst::ElementPtr later(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("later"))));
  PipelineProgress watched(later.get());
  EXPECT_EQ(watched.count(), 0u);
  GError* error = nullptr;
  GstElement* chain = gst_parse_bin_from_description(
      "fakesrc num-buffers=3 sizetype=fixed ! identity ! fakesink sync=false", FALSE, &error);
  ASSERT_EQ(error, nullptr);
  gst_bin_add(GST_BIN(later.get()), chain);
  gst_element_set_state(later.get(), GST_STATE_PLAYING);
  gst::BusPtr bus(gst_element_get_bus(later.get()));
  GstMessage* end = gst_bus_timed_pop_filtered(bus.get(), GST_CLOCK_TIME_NONE,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
  gst_message_unref(end);
  gst_element_set_state(later.get(), GST_STATE_NULL);
  // Three buffers over the four pads of the chain, besides the elements added.
  EXPECT_GE(watched.count(), 3u * 4);
}

}  // namespace
}  // namespace marquelle
