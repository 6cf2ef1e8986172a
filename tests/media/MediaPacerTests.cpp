#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "MediaTestSupport.h"
#include "media/MediaPacer.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;

using marquelle::testing::ManualClock;

TEST(MediaPacer, TheBurstGoesOutUnpacedThenMediaKeepsItsLeadOverRealTime) {
  ManualClock clock;
  MediaPacer pacer(5.0, clock.clock());
  // 24 fps made four times faster than real time.
  double pts = 100.0;  // a stream that does not start at 0
  const auto first = pacer.pace(pts);
  EXPECT_EQ(first.event, MediaPacer::Event::started);
  EXPECT_EQ(first.waitSeconds, 0);
  double wall = 0;
  while (pts - 100.0 < 5.0 - 1e-9) {
    pts += 1.0 / 24;
    clock.advance(1.0 / 96);
    wall += 1.0 / 96;
    const auto decision = pacer.pace(pts);
    if (pts - 100.0 < 5.0 - 1e-9) {
      EXPECT_EQ(decision.waitSeconds, 0) << pts;
    } else {
      EXPECT_EQ(decision.event, MediaPacer::Event::burstEnded);
    }
  }
  EXPECT_TRUE(pacer.burstCompleted());
  EXPECT_EQ(pacer.itemsInBurst(), 120u);  // five seconds at 24 fps
  // Past the burst each item is due at the burst's end plus its distance from it: the stream stays
  // five seconds ahead of real time and runs at 1.0x.
  for (int i = 1; i <= 48; ++i) {
    pts += 1.0 / 24;
    const auto decision = pacer.pace(pts);
    EXPECT_NEAR(decision.waitSeconds, i / 24.0, 1e-6) << i;
  }
  clock.advance(2.0);
  EXPECT_NEAR(pacer.pace(pts).waitSeconds, 0, 1e-6);
  EXPECT_NEAR(pacer.pace(pts + 1).waitSeconds, 1.0, 1e-6);
  EXPECT_DOUBLE_EQ(pacer.firstPTS(), 100.0);
}

TEST(MediaPacer, AudioKeepsTheVideoAnchorAndNoBurstMeansPacedFromTheStart) {
  ManualClock clock;
  const auto videoFirstFrame = *clock.now;
  clock.advance(0.5);  // audio starts half a second after the first video frame
  MediaPacer audio(5.0, clock.clock());
  audio.pace(0.0, videoFirstFrame);
  clock.advance(1.0);
  // Burst ends at 5 s of audio after 1.5 s since the video anchor: the lead is kept against the
  // anchor, so the next second of audio is due 1 s after the anchor, which has passed.
  EXPECT_EQ(audio.pace(5.0, videoFirstFrame).event, MediaPacer::Event::burstEnded);
  EXPECT_NEAR(audio.pace(6.0, videoFirstFrame).waitSeconds, 0, 1e-6);
  EXPECT_NEAR(audio.pace(7.0, videoFirstFrame).waitSeconds, 0.5, 1e-6);

  MediaPacer unbuffered(0, clock.clock());
  EXPECT_EQ(unbuffered.pace(10.0).waitSeconds, 0);
  EXPECT_NEAR(unbuffered.pace(10.25).waitSeconds, 0.25, 1e-6);
  // Invalid media times are never paced.
  EXPECT_EQ(unbuffered.pace(-1).waitSeconds, 0);
  EXPECT_EQ(unbuffered.pace(std::nan("")).waitSeconds, 0);
}

}  // namespace
}  // namespace marquelle
