#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "library/MediaProbe.h"
#include "library/ProbeAhead.h"
#include "support/HangCap.h"
#include "support/LogCapture.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;

class GStreamerProbe : public ::testing::Test {
 protected:
  testing::LogCapture log;
};

// GStreamer's discoverer now and then never finishes a 2-second AIFF (a race in the parser's start,
// more frequent under load): the probe asks once more, with a longer limit, before it gives up.
TEST_F(GStreamerProbe, ATimedOutProbeIsTriedOnceMoreWithTheLongerLimit) {
  const AppLogger logger("LibraryScanner");
  const GStreamerMetadataError timedOut(GStreamerMetadataErrorCode::discoveryFailed, "Discovery timed out");
  // Times out first, then answers.
  std::vector<bool> attempts;
  const double seconds = retryOnceOnTimeout(logger, "/m/a.aiff", [&](bool retrying) {
    attempts.push_back(retrying);
    if (!retrying) throw timedOut;
    return 2.0;
  });
  EXPECT_EQ(seconds, 2.0);
  EXPECT_EQ(attempts, (std::vector<bool>{false, true}));
  EXPECT_EQ(log.count("Discovery timed out for /m/a.aiff; trying once more with a longer limit"), 1u);

  // A second time-out is the caller's; so is any other failure, at once.
  attempts.clear();
  EXPECT_THROW(retryOnceOnTimeout(logger, "/m/b.aiff", [&](bool retrying) -> double {
                 attempts.push_back(retrying);
                 throw timedOut;
               }),
               GStreamerMetadataError);
  EXPECT_EQ(attempts, (std::vector<bool>{false, true}));
  attempts.clear();
  EXPECT_THROW(retryOnceOnTimeout(logger, "/m/c.aiff", [&](bool retrying) -> double {
                 attempts.push_back(retrying);
                 throw GStreamerMetadataError(GStreamerMetadataErrorCode::discoveryFailed, "Could not determine type");
               }),
               GStreamerMetadataError);
  EXPECT_EQ(attempts, std::vector<bool>{false});
}

// A probe that answers after a pause and counts how many run at once.
class SlowProbe final : public MediaProbe {
 public:
  std::optional<double> durationSeconds(const std::string& path) override {
    const int now = ++active;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(20ms);
    --active;
    ++probes;
    if (path == "bad") throw std::runtime_error("cannot read bad");
    return static_cast<double>(path.size());
  }
  MusicTagResult musicTags(const std::string& path) override {
    ++probes;
    return MusicTagResult{.title = path};
  }
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  std::atomic<int> probes{0};
};

TEST(ProbeAheadTest, ProbesInParallelWithinTheWindowAndHandsOutcomesOverInOrder) {
  SlowProbe probe;
  std::vector<ProbeRequest> requests;
  for (int i = 0; i < 40; ++i) {
    if (i % 10 == 3) {
      requests.push_back({});  // an image, or a file already indexed
    } else if (i % 10 == 7) {
      requests.push_back({ProbeRequest::Kind::musicTags, "song" + std::to_string(i)});
    } else {
      requests.push_back({ProbeRequest::Kind::duration, i == 5 ? "bad" : std::string(static_cast<std::size_t>(i), 'x')});
    }
  }
  ProbeAhead ahead(probe, requests, 4, 8);
  // Nothing is taken yet: probing fills the window (the first eight requests hold seven probes)
  // and stops there. The workers wait on nothing the test can move, so the stop is watched a while.
  ASSERT_TRUE(testing::eventually([&] { return probe.probes.load() >= 7; })) << probe.probes.load() << " probes";
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(probe.probes.load(), 9);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto outcome = ahead.take(i);
    if (requests[i].kind == ProbeRequest::Kind::none) {
      EXPECT_FALSE(outcome.has_value()) << i;
      continue;
    }
    ASSERT_TRUE(outcome.has_value()) << i;
    EXPECT_EQ(outcome->path, requests[i].path);
    if (requests[i].kind == ProbeRequest::Kind::musicTags) {
      EXPECT_EQ(outcome->tags->title, requests[i].path);
    } else if (i == 5) {
      EXPECT_EQ(outcome->failure, "cannot read bad");
    } else {
      EXPECT_EQ(outcome->duration, static_cast<double>(i));
    }
  }
  EXPECT_GT(probe.most.load(), 1);
  EXPECT_LE(probe.most.load(), 4);
}

TEST(ProbeAheadTest, ACancelledScanStartsNoFurtherProbe) {
  SlowProbe probe;
  std::vector<ProbeRequest> requests(100, ProbeRequest{ProbeRequest::Kind::duration, "file"});
  std::stop_source cancel;
  ProbeAhead ahead(probe, requests, 2, 50, cancel.get_token());
  ASSERT_TRUE(ahead.take(0).has_value());
  cancel.request_stop();
  const int started = probe.probes.load() + probe.active.load();
  // A request no probe reached gives nothing at once instead of waiting.
  EXPECT_FALSE(ahead.take(99).has_value());
  ahead.stop();
  EXPECT_LE(probe.probes.load(), started + 2);
}

}  // namespace
}  // namespace marquelle
