/*
 * Checks how StreamInitializationBuilder gathers a codec's parameter sets over several encoded
 * samples and gives a result only when the last needed set has come. Hand-made bytes are wrapped
 * in a GstSample and offered with a duration, then codec, sets, picture size and audio fields are
 * read off the result. Each builder is kept across its offers, so what an earlier offer brought
 * counts in a later one.
 */
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <string>

#include "media/StreamInitializationBuilder.h"

namespace marquelle {
namespace {

// Appending byte by byte keeps the zeros of a start code, at which a string built from a plain C
// literal would end.
std::string raw(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Kept apart from the sets because the builder returns them bare: samples are built with it,
// expectations are written without it.
const std::string kStart = raw({0, 0, 0, 1});
const std::string kSps = raw({0x67, 0x42, 0xC0, 0x1E, 0xDA});
const std::string kPps = raw({0x68, 0xCE, 0x3C, 0x80});
const std::string kIdr = raw({0x65, 0x88, 0x84, 0x21, 0xA0});
const std::string kHevcVps = raw({0x40, 0x01, 0x0C, 0x01});
const std::string kHevcSps = raw({0x42, 0x01, 0x01, 0x01});
const std::string kHevcPps = raw({0x44, 0x01, 0xC1, 0x72});

struct SampleUnref {
  void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};

// An encoded sample of the given Annex-B bytes with caps of the given size.
std::unique_ptr<GstSample, SampleUnref> sample(const std::string& bytes, const char* mediaType, int width = 1280,
                                               int height = 720) {
  GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
  GstCaps* caps = gst_caps_new_simple(mediaType, "width", G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr);
  GstSample* made = gst_sample_new(buffer, caps, nullptr, nullptr);
  // The sample holds its own references to buffer and caps, so both local ones are dropped here.
  gst_buffer_unref(buffer);
  gst_caps_unref(caps);
  return std::unique_ptr<GstSample, SampleUnref>(made);
}

class StreamInitializationBuilderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(StreamInitializationBuilderTest, ReadyOnceEverySetTheCodecNeedsHasBeenSeen) {
  StreamInitializationBuilder h264(false);
  // Sets may come in separate samples; a frame without any adds nothing.
  EXPECT_FALSE(h264.offer(sample(kStart + kIdr, "video/x-h264").get(), 10));
  EXPECT_FALSE(h264.offer(sample(kStart + kSps, "video/x-h264").get(), 10));
  // The SPS came earlier with 1280x720 and duration 10; the result carries 640x360 and 12.5, those
  // of the completing offer.
  const auto init = h264.offer(sample(kStart + kPps + kStart + kIdr, "video/x-h264", 640, 360).get(), 12.5);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->selected_video_codec(), VIDEO_CODEC_H264);
  EXPECT_EQ(init->sps_nal(), kSps);
  EXPECT_EQ(init->pps_nal(), kPps);
  EXPECT_EQ(init->vps_nal(), "");
  EXPECT_EQ(init->width(), 640);
  EXPECT_EQ(init->height(), 360);
  EXPECT_EQ(init->duration_seconds(), 12.5);
  EXPECT_EQ(init->selected_audio_codec(), AUDIO_CODEC_PCM);
  EXPECT_EQ(init->sample_rate(), 48000);
  EXPECT_EQ(init->channel_count(), 2);
  EXPECT_EQ(init->bits_per_sample(), 32);

  // HEVC also needs its VPS.
  StreamInitializationBuilder hevc(true);
  EXPECT_FALSE(hevc.offer(sample(kStart + kHevcSps + kStart + kHevcPps, "video/x-h265").get(), 0));
  const auto hevcInit = hevc.offer(sample(kStart + kHevcVps, "video/x-h265").get(), 0);
  ASSERT_TRUE(hevcInit);
  EXPECT_EQ(hevcInit->selected_video_codec(), VIDEO_CODEC_HEVC);
  EXPECT_EQ(hevcInit->vps_nal(), kHevcVps);
  EXPECT_EQ(hevcInit->sps_nal(), kHevcSps);
}

}  // namespace
}  // namespace marquelle
