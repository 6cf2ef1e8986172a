/*
 * Checks the pieces of the audio pull loop on hand-made buffers, with no pipeline running. The
 * reader gives each buffer its time and cleans its samples; the chunker joins payloads into larger
 * chunks and says why each one closed. Both keep state from call to call, so the order of calls is
 * part of what is tested.
 */
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "media/AudioPullLoopParts.h"

namespace marquelle {
namespace {

std::string floats(const std::vector<float>& values) {
  std::string bytes(values.size() * 4, '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

struct BufferUnref {
  void operator()(GstBuffer* buffer) const { gst_buffer_unref(buffer); }
};
using BufferPtr = std::unique_ptr<GstBuffer, BufferUnref>;

// A stereo F32 buffer of `frames` silent frames stamped `pts` seconds (none when negative).
BufferPtr buffer(std::size_t frames, double pts) {
  const std::string bytes(frames * 8, '\0');
  GstBuffer* made = gst_buffer_new_memdup(bytes.data(), bytes.size());
  // Rounded to whole nanoseconds, as truncation could put the stamp one short. A new buffer has no
  // stamp, so a negative time simply leaves it that way.
  if (pts >= 0) GST_BUFFER_PTS(made) = static_cast<GstClockTime>(std::llround(pts * 1e9));
  return BufferPtr(made);
}

class AudioPullLoopPartsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(AudioPullLoopPartsTest, TimelineFollowsStampsUntilTheyJumpThenCountsFrames) {
  struct Case {
    std::string name;
    std::vector<double> stamps;  // negative: no stamp
    std::vector<double> expected;
    AudioBufferReader::TimelineMode finalMode;
  };
  // Buffers of 1024 frames at 48 kHz: 21.333 ms each.
  const double d = 1024.0 / 48000.0;
  // In the forward jump the third buffer is due at 10.043 s but stamped 11.0. The reader keeps
  // 10.043 and ignores the fourth stamp as well, though that one follows on from the third.
  const std::vector<Case> cases = {
      {"steady stamps", {10.0, 10.0 + d, 10.0 + 2 * d}, {10.0, 10.0 + d, 10.0 + 2 * d},
       AudioBufferReader::TimelineMode::pts},
      {"a jump forward", {10.0, 10.0 + d, 11.0, 11.0 + d}, {10.0, 10.0 + d, 10.0 + 2 * d, 10.0 + 3 * d},
       AudioBufferReader::TimelineMode::frameCount},
      {"a step back", {10.0, 10.0 + d, 9.0}, {10.0, 10.0 + d, 10.0 + 2 * d}, AudioBufferReader::TimelineMode::frameCount},
      {"a missing stamp", {10.0, -1, 10.0 + 2 * d}, {10.0, 10.0 + d, 10.0 + 2 * d},
       AudioBufferReader::TimelineMode::frameCount},
      {"no stamps at all", {-1, -1}, {0.0, d}, AudioBufferReader::TimelineMode::frameCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The switch to counting sticks to a reader, so each case needs a new one.
    AudioBufferReader reader(AppLogger("test"), false);
    for (std::size_t i = 0; i < c.stamps.size(); ++i) {
      // The temporary buffer lives until the end of the whole expression, so the raw pointer stays
      // valid during the call.
      EXPECT_NEAR(reader.timelinePTS(buffer(1024, c.stamps[i]).get(), d, i), c.expected[i], 1e-6) << i;
    }
    EXPECT_EQ(reader.timelineMode(), c.finalMode);
  }
  // A reader told to count frames never trusts the stamps after the first.
  AudioBufferReader counting(AppLogger("test"), true);
  EXPECT_NEAR(counting.timelinePTS(buffer(1024, 5.0).get(), d, 0), 5.0, 1e-9);
  EXPECT_NEAR(counting.timelinePTS(buffer(1024, 5.5).get(), d, 1), 5.0 + d, 1e-9);
}

TEST_F(AudioPullLoopPartsTest, SamplesAreMadeSafeToSend) {
  AudioBufferReader reader(AppLogger("test"), false);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::string bytes = floats({0.5f, -0.25f, nan, 3.0f, -inf, 1.0f});
  BufferPtr noisy(gst_buffer_new_memdup(bytes.data(), bytes.size()));
  const std::optional<std::string> payload = reader.sanitizedPayload(noisy.get());
  ASSERT_TRUE(payload);
  std::vector<float> out(6);
  std::memcpy(out.data(), payload->data(), 24);
  // Exact comparison works because these values have exact float forms, and a NaN left in would
  // fail it, being unequal even to itself.
  EXPECT_EQ(out, (std::vector<float>{0.5f, -0.25f, 0.0f, 1.0f, -1.0f, 1.0f}));
  EXPECT_EQ(reader.frames(payload->size()), 3);  // stereo F32: 8 bytes a frame
  EXPECT_EQ(reader.frames(7), 0);
}

TEST_F(AudioPullLoopPartsTest, ChunksJoinBuffersUpToTheTargetAndBreakAtGaps) {
  AudioChunker chunker(0.2, 98'304, 0.003);
  const double rate = 48000;
  const std::string tenMs(480 * 8, 'a');
  std::vector<AudioChunker::Chunk> chunks;
  double pts = 0;
  for (int i = 0; i < 45; ++i, pts += 0.01) {
    for (auto& chunk : chunker.add(tenMs, pts, 480, rate)) chunks.push_back(std::move(chunk));
  }
  // 450 ms of 10 ms buffers: two chunks of 200 ms, 50 ms still open.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_NEAR(chunks[0].pts, 0.0, 1e-9);
  // Twenty buffers are 9600 frames or 76,800 bytes, under the limit of 98,304, so it is the
  // duration that closes the chunk.
  EXPECT_EQ(chunks[0].frames, 20 * 480);
  EXPECT_EQ(chunks[0].payload.size(), 20 * tenMs.size());
  EXPECT_EQ(chunks[0].reason, "duration_target");
  EXPECT_NEAR(chunks[1].pts, 0.2, 1e-9);
  // A gap closes the open chunk before the new buffer joins a new one.
  const auto afterGap = chunker.add(tenMs, pts + 0.5, 480, rate);
  // The loop left pts at 0.45 s, where the next buffer was due, and this one comes at 0.95 s. Only
  // the five buffers already open come back; the new one waits for the flush.
  ASSERT_EQ(afterGap.size(), 1u);
  EXPECT_EQ(afterGap[0].reason, "pts_discontinuity");
  EXPECT_EQ(afterGap[0].frames, 5 * 480);
  const auto last = chunker.flush("eos");
  ASSERT_TRUE(last);
  EXPECT_NEAR(last->pts, pts + 0.5, 1e-9);
  EXPECT_EQ(last->frames, 480);
  EXPECT_FALSE(chunker.flush("again"));

  // The byte limit closes a chunk before its duration does.
  AudioChunker small(0.2, 1000, 0.003);
  // One buffer of 1200 bytes passes the 1000 byte limit after only 3.1 ms of sound, far from the
  // 200 ms target.
  const auto full = small.add(std::string(1200, 'b'), 0, 150, rate);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].reason, "payload_limit");
}

}  // namespace
}  // namespace marquelle
