// The high-pass filter of the audio chains, fed buffer by buffer through an app source: what comes
// out must be the filtered input, as long as the input, with no stray samples at its end or where
// the timeline breaks.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/audio/audio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "media/FilterTailGuard.h"
#include "media/GStreamerInitializer.h"
#include "media/GstHandles.h"

namespace marquelle {
namespace {

struct Feed {
  const char* name;
  int channels;
  int rate;
  int buffers;
  int framesPerBuffer;
  double toneAmplitude;       // 0: silence
  int breakBefore = -1;       // index of the buffer before which the timeline breaks
  GstClockTime gap = 0;       // how far the timeline jumps there
  bool discontFlag = false;   // the buffer there is marked as not following on
};

void PrintTo(const Feed& feed, std::ostream* out) { *out << feed.name; }

struct Heard {
  std::vector<double> samples;  // interleaved
  std::int64_t frames = 0;
};

// Runs `feed` through "appsrc ! audiowsinclimit (as the chains set it) ! appsink", the filter
// guarded, and gathers what comes out until the end of the stream.
Heard filter(const Feed& feed) {
  const std::string description =
      "appsrc name=source format=time ! audiowsinclimit mode=high-pass cutoff=20 length=501 ! "
      "appsink name=sink sync=false";
  GError* error = nullptr;
  gst::ElementPtr pipeline(GST_ELEMENT(gst_object_ref_sink(gst_parse_launch(description.c_str(), &error))));
  gst::ErrorPtr parseError(error);
  EXPECT_FALSE(parseError);
  EXPECT_EQ(guardFilterTails(pipeline.get()), 1);
  gst::ElementPtr source(gst_bin_get_by_name(GST_BIN(pipeline.get()), "source"));
  gst::ElementPtr sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
  gst::CapsPtr caps(gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F64LE", "rate", G_TYPE_INT, feed.rate,
                                        "channels", G_TYPE_INT, feed.channels, "layout", G_TYPE_STRING, "interleaved",
                                        "channel-mask", GST_TYPE_BITMASK,
                                        gst_audio_channel_get_fallback_mask(feed.channels), nullptr));
  gst_app_src_set_caps(GST_APP_SRC(source.get()), caps.get());
  g_object_set(source.get(), "max-bytes", static_cast<guint64>(0), "block", FALSE, nullptr);
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);

  std::int64_t frame = 0;
  GstClockTime shift = 0;
  for (int index = 0; index < feed.buffers; ++index) {
    std::vector<double> values(static_cast<std::size_t>(feed.framesPerBuffer) * feed.channels);
    for (int at = 0; at < feed.framesPerBuffer; ++at) {
      const double value =
          feed.toneAmplitude * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(frame + at) / feed.rate);
      std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(at) * feed.channels, feed.channels, value);
    }
    GstBuffer* buffer = gst_buffer_new_memdup(values.data(), values.size() * sizeof(double));
    if (index == feed.breakBefore) {
      shift += feed.gap;
      if (feed.discontFlag) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    }
    GST_BUFFER_PTS(buffer) = shift + gst_util_uint64_scale_int(frame, GST_SECOND, feed.rate);
    GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale_int(feed.framesPerBuffer, GST_SECOND, feed.rate);
    EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(source.get()), buffer), GST_FLOW_OK);
    frame += feed.framesPerBuffer;
  }
  gst_app_src_end_of_stream(GST_APP_SRC(source.get()));

  Heard heard;
  while (gst::SamplePtr sample{gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 5 * GST_SECOND)}) {
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    const std::size_t count = gst_buffer_get_size(buffer) / sizeof(double);
    const std::size_t before = heard.samples.size();
    heard.samples.resize(before + count);
    gst_buffer_extract(buffer, 0, heard.samples.data() + before, count * sizeof(double));
  }
  EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(sink.get())));
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  heard.frames = static_cast<std::int64_t>(heard.samples.size()) / feed.channels;
  return heard;
}

class FilterTailGuardTest : public ::testing::TestWithParam<Feed> {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
};

TEST_P(FilterTailGuardTest, NothingButTheFilteredInputComesOut) {
  const Feed& feed = GetParam();
  const Heard heard = filter(feed);
  const std::int64_t framesIn = static_cast<std::int64_t>(feed.buffers) * feed.framesPerBuffer;
  if (feed.breakBefore < 0) {
    // The whole stream comes out, to its last frame and no further.
    EXPECT_EQ(heard.frames, framesIn);
  } else {
    // Where the timeline breaks, at most the filter's last block (a few milliseconds) is lost.
    EXPECT_LE(heard.frames, framesIn);
    EXPECT_GE(heard.frames, framesIn - 2048);
  }
  std::size_t stray = 0;
  double peak = 0;
  for (const double value : heard.samples) {
    if (!std::isfinite(value)) {
      ++stray;
      continue;
    }
    if (feed.toneAmplitude == 0 && value != 0.0) ++stray;
    peak = std::max(peak, std::abs(value));
  }
  EXPECT_EQ(stray, 0u) << "samples that were never in the input";
  EXPECT_LE(peak, feed.toneAmplitude * 1.05);
  if (feed.toneAmplitude > 0 && feed.breakBefore < 0 && heard.frames >= 256) {
    // The end of the tone is there, not cut to silence.
    double energy = 0;
    for (std::size_t at = heard.samples.size() - 256u * feed.channels; at < heard.samples.size(); ++at) {
      energy += heard.samples[at] * heard.samples[at];
    }
    const double rms = std::sqrt(energy / (256.0 * feed.channels));
    EXPECT_NEAR(rms, feed.toneAmplitude / std::numbers::sqrt2, feed.toneAmplitude * 0.1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, FilterTailGuardTest,
    ::testing::Values(Feed{"silence_8ch_96k", 8, 96000, 20, 1000, 0.0},
                      Feed{"silence_2ch_44k_odd_buffers", 2, 44100, 31, 1152, 0.0},
                      Feed{"silence_mono_8k", 1, 8000, 12, 160, 0.0},
                      Feed{"tone_6ch_48k", 6, 48000, 40, 1024, 0.125},
                      Feed{"tone_2ch_44k_one_buffer", 2, 44100, 1, 300, 0.125},
                      Feed{"silence_8ch_gap", 8, 96000, 20, 1000, 0.0, 10, GST_SECOND},
                      Feed{"silence_6ch_discont_flag", 6, 48000, 20, 1024, 0.0, 8, 0, true},
                      Feed{"tone_2ch_discont_flag", 2, 48000, 20, 1024, 0.125, 12, 0, true}),
    [](const ::testing::TestParamInfo<Feed>& parameter) { return std::string(parameter.param.name); });

}  // namespace
}  // namespace marquelle
