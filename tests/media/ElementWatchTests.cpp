// The watches over a pipeline's elements and pads: what is there and what comes later, each handed
// over once, and nothing of a watch left once its pipeline is gone.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/ElementWatch.h"
#include "media/GStreamerInitializer.h"
#include "media/GstHandles.h"
#include "support/HangCap.h"
#include "support/MediaFixtures.h"

namespace marquelle {
namespace {

using gst::Found;

// What a watch handed over, by object name, safe to fill from streaming threads.
class Seen {
 public:
  void add(GstObject* object, Found found) {
    const gst::CharPtr name(gst_object_get_name(object));
    std::lock_guard lock(mutex_);
    calls_.push_back({name ? name.get() : "", found});
  }
  std::map<std::string, std::vector<Found>> byName() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::vector<Found>> names;
    for (const auto& [name, found] : calls_) names[name].push_back(found);
    return names;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Found>> calls_;  // guarded by mutex_
};

// Counts its own destructions, so a test can tell a closure holding it was freed.
struct Freed {
  explicit Freed(std::atomic<int>& count) : count_(count) {}
  Freed(const Freed&) = delete;
  ~Freed() { count_.fetch_add(1); }
  std::atomic<int>& count_;
};

GstElement* make(const char* factory, const char* name) {
  GstElement* element = gst_element_factory_make(factory, name);
  EXPECT_NE(element, nullptr) << factory;
  return element;
}

// Adds a new element of `factory` named `name` to `bin`, and returns it (owned by the bin).
GstElement* addTo(GstElement* bin, const char* factory, const char* name) {
  GstElement* element = make(factory, name);
  EXPECT_TRUE(gst_bin_add(GST_BIN(bin), element));
  return element;
}

class ElementWatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
};

TEST_F(ElementWatchTest, HandsOverEveryElementInsideOnceNowAndAsBinsAddThem) {
  gst::ElementPtr pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("top"))));
  addTo(pipeline.get(), "identity", "a");
  GstElement* outer = addTo(pipeline.get(), "bin", "outer");
  addTo(outer, "identity", "b");
  GstElement* inner = addTo(outer, "bin", "inner");
  addTo(inner, "identity", "c");

  Seen seen;
  gst::forEachElement(pipeline.get(), [&](GstElement* element, Found found) { seen.add(GST_OBJECT(element), found); });
  addTo(pipeline.get(), "identity", "d");  // to the bin watched
  addTo(inner, "identity", "e");           // to a bin two levels down
  // A bin that comes with children, then gets one more.
  GstElement* later = make("bin", "later");
  addTo(later, "identity", "f");
  GstElement* deeper = addTo(later, "bin", "deeper");
  addTo(deeper, "identity", "g");
  ASSERT_TRUE(gst_bin_add(GST_BIN(outer), later));
  addTo(deeper, "identity", "h");

  const std::map<std::string, std::vector<Found>> expected = {
      {"a", {Found::present}}, {"outer", {Found::present}}, {"b", {Found::present}},
      {"inner", {Found::present}}, {"c", {Found::present}}, {"d", {Found::added}},
      {"e", {Found::added}}, {"later", {Found::added}}, {"f", {Found::added}},
      {"deeper", {Found::added}}, {"g", {Found::added}}, {"h", {Found::added}},
  };
  EXPECT_EQ(seen.byName(), expected);  // the pipeline itself is not inside it
}

TEST_F(ElementWatchTest, AnElementTakenOutAndPutBackIsNotHandedOverAgain) {
  gst::ElementPtr pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("top"))));
  GstElement* element = addTo(pipeline.get(), "identity", "a");
  Seen seen;
  gst::forEachElement(pipeline.get(), [&](GstElement* e, Found found) { seen.add(GST_OBJECT(e), found); });
  gst_object_ref(element);
  ASSERT_TRUE(gst_bin_remove(GST_BIN(pipeline.get()), element));
  ASSERT_TRUE(gst_bin_add(GST_BIN(pipeline.get()), element));
  gst_object_unref(element);
  EXPECT_EQ(seen.byName(), (std::map<std::string, std::vector<Found>>{{"a", {Found::present}}}));
}

TEST_F(ElementWatchTest, ElementsAddedWhileTheWatchBeginsAreHandedOverOnceEach) {
  // Another thread fills nested bins while the watch starts listening and looking (a walk over
  // bins that change under it starts again): whichever sees an element first hands it over, and
  // never both.
  constexpr int kPresent = 200;
  constexpr int kAdded = 100;
  for (int round = 0; round < 20; ++round) {
    gst::ElementPtr pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("top"))));
    GstElement* inner = addTo(pipeline.get(), "bin", "inner");
    for (int i = 0; i < kPresent; ++i) addTo(inner, "identity", ("p" + std::to_string(i)).c_str());
    std::atomic<bool> go{false};
    std::thread adder([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kAdded; ++i) {
        addTo(i % 2 == 0 ? pipeline.get() : inner, "identity", ("a" + std::to_string(i)).c_str());
      }
    });
    Seen seen;
    go.store(true);
    gst::forEachElement(pipeline.get(), [&](GstElement* element, Found found) { seen.add(GST_OBJECT(element), found); });
    adder.join();
    const auto names = seen.byName();
    ASSERT_EQ(names.size(), 1u + kPresent + kAdded) << "round " << round;
    for (const auto& [name, calls] : names) ASSERT_EQ(calls.size(), 1u) << name << ", round " << round;
  }
}

TEST_F(ElementWatchTest, HandsOverThePadsOfTheAskedDirectionNowAndAsTheyAreAdded) {
  struct Case {
    const char* what;
    GstPadDirection direction;
    std::map<std::string, std::vector<Found>> expected;
  };
  const Case cases[] = {
      {"source pads", GST_PAD_SRC, {{"src_0", {Found::present}}, {"src_1", {Found::added}}, {"src_2", {Found::added}}}},
      {"sink pads", GST_PAD_SINK, {{"sink", {Found::present}}}},
      {"every pad",
       GST_PAD_UNKNOWN,
       {{"sink", {Found::present}},
        {"src_0", {Found::present}},
        {"src_1", {Found::added}},
        {"src_2", {Found::added}}}},
  };
  for (const Case& c : cases) {
    gst::ElementPtr tee(GST_ELEMENT(gst_object_ref_sink(make("tee", "tee"))));
    std::vector<gst::PadPtr> requested;
    requested.emplace_back(gst_element_request_pad_simple(tee.get(), "src_%u"));
    Seen seen;
    gst::forEachPad(tee.get(), c.direction, [&](GstPad* pad, Found found) { seen.add(GST_OBJECT(pad), found); });
    requested.emplace_back(gst_element_request_pad_simple(tee.get(), "src_%u"));
    requested.emplace_back(gst_element_request_pad_simple(tee.get(), "src_%u"));
    EXPECT_EQ(seen.byName(), c.expected) << c.what;
    for (gst::PadPtr& pad : requested) gst_element_release_request_pad(tee.get(), pad.get());
  }
}

TEST_F(ElementWatchTest, ReachesADemuxerABinPicksAndEachStreamItFinds) {
  // decodebin adds its demuxer once it knows the container, and the demuxer adds a pad for each
  // stream (pictures, sound, text) as it reads the headers.
  const std::string location = marquelle::testing::h264Ac3SrtMkv().string();
  gst::ElementPtr pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("top"))));
  GstElement* source = addTo(pipeline.get(), "filesrc", "source");
  g_object_set(source, "location", location.c_str(), nullptr);
  GstElement* decoder = addTo(pipeline.get(), "decodebin", "decoder");
  ASSERT_TRUE(gst_element_link(source, decoder));

  auto streams = std::make_shared<Seen>();
  auto demuxers = std::make_shared<Seen>();
  gst::forEachElement(pipeline.get(), [streams, demuxers](GstElement* element, Found found) {
    if (!gst::isDemuxer(element)) return;
    demuxers->add(GST_OBJECT(element), found);
    gst::forEachSourcePad(element, [streams](GstPad* pad, Found padFound) { streams->add(GST_OBJECT(pad), padFound); });
  });
  gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
  const bool three = marquelle::testing::eventually([&] { return streams->size() >= 3; });
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  ASSERT_TRUE(three) << streams->size();

  ASSERT_EQ(demuxers->byName().size(), 1u);
  EXPECT_EQ(demuxers->byName().begin()->second, std::vector<Found>{Found::added});
  EXPECT_EQ(streams->size(), 3u);
  for (const auto& [name, calls] : streams->byName()) EXPECT_EQ(calls, std::vector<Found>{Found::added}) << name;
}

TEST_F(ElementWatchTest, ClosuresAreFreedWithThePipelineTheyWatch) {
  // An element watch whose closure starts a pad watch on each element: every closure goes when the
  // pipeline goes; a watch a caller still holds keeps only its own closure, until it is let go.
  for (const bool keepWatch : {false, true}) {
    std::atomic<int> made{0};
    std::atomic<int> freed{0};
    std::atomic<int> padCalls{0};
    GstElement* pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("top")));
    GstElement* inner = addTo(pipeline, "bin", "inner");
    addTo(inner, "tee", "present");
    std::optional<gst::Watch> kept;
    {
      auto freedWithIt = std::make_shared<Freed>(freed);
      made += 1;
      gst::Watch watch = gst::forEachElement(pipeline, [&, freedWithIt](GstElement* element, Found) {
        made += 1;
        auto freedWithPads = std::make_shared<Freed>(freed);
        gst::forEachSourcePad(element, [&, freedWithPads](GstPad*, Found) { padCalls += 1; });
      });
      if (keepWatch) kept = watch;
    }
    GstElement* tee = addTo(inner, "tee", "added");
    gst::PadPtr pad(gst_element_request_pad_simple(tee, "src_%u"));
    EXPECT_EQ(padCalls.load(), 1);
    gst_element_release_request_pad(tee, pad.get());
    pad.reset();
    EXPECT_EQ(made.load(), 4);  // the element watch, and a pad watch for inner, present and added
    EXPECT_EQ(freed.load(), 0) << "keep " << keepWatch;

    gst_object_unref(pipeline);
    EXPECT_EQ(freed.load(), keepWatch ? made.load() - 1 : made.load()) << "keep " << keepWatch;
    kept.reset();
    EXPECT_EQ(freed.load(), made.load()) << "keep " << keepWatch;
  }
}

TEST_F(ElementWatchTest, AStoppedWatchHandsOverNothingMoreAndLetsItsClosureGo) {
  gst::ElementPtr pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("top"))));
  GstElement* inner = addTo(pipeline.get(), "bin", "inner");
  std::atomic<int> freed{0};
  Seen seen;
  {
    auto freedWithIt = std::make_shared<Freed>(freed);
    gst::Watch watch = gst::forEachElement(
        pipeline.get(), [&, freedWithIt](GstElement* element, Found found) { seen.add(GST_OBJECT(element), found); });
    freedWithIt.reset();
    addTo(inner, "identity", "before");
    watch.stop();
    addTo(inner, "identity", "after");
    EXPECT_EQ(freed.load(), 0) << "held by the watch itself";
  }
  EXPECT_EQ(freed.load(), 1) << "freed while the pipeline lives on";
  EXPECT_EQ(seen.byName(), (std::map<std::string, std::vector<Found>>{{"inner", {Found::present}},
                                                                      {"before", {Found::added}}}));
}

TEST_F(ElementWatchTest, AProcessWideWatchSeesEachElementAddedToAnyBinOnce) {
  // The watch stays for the process: it counts only the elements this test names.
  static std::mutex mutex;
  static std::map<std::string, int> calls;
  static const bool watching = gst::forEachElementAddedAnywhere([](GstElement* element) {
    const gst::CharPtr name(gst_object_get_name(GST_OBJECT(element)));
    if (name == nullptr || std::string(name.get()).rfind("anywhere-", 0) != 0) return;
    std::lock_guard lock(mutex);
    calls[name.get()] += 1;
  });
  ASSERT_TRUE(watching);
  {
    std::lock_guard lock(mutex);
    calls.clear();  // what an earlier run of this test counted
  }
  gst::ElementPtr pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("anywhere-top"))));
  GstElement* inner = addTo(pipeline.get(), "bin", "anywhere-inner");
  GstElement* nested = addTo(inner, "identity", "anywhere-nested");
  gst::ElementPtr elsewhere(GST_ELEMENT(gst_object_ref_sink(gst_bin_new("anywhere-elsewhere"))));
  addTo(elsewhere.get(), "identity", "anywhere-loose");
  gst_object_ref(nested);
  ASSERT_TRUE(gst_bin_remove(GST_BIN(inner), nested));
  ASSERT_TRUE(gst_bin_add(GST_BIN(elsewhere.get()), nested));
  gst_object_unref(nested);

  std::lock_guard lock(mutex);
  // A pipeline or bin no bin holds is not added anywhere.
  EXPECT_EQ(calls, (std::map<std::string, int>{{"anywhere-inner", 1}, {"anywhere-nested", 1}, {"anywhere-loose", 1}}));
}

}  // namespace
}  // namespace marquelle
