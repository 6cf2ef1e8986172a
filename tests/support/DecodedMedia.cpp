/*
 * Decodes media through GStreamer pipelines and boils it down to a few coarse figures that a test
 * can compare: average colours, picture sizes, mean luma, and the pitch of a tone. Input held in
 * memory goes through one shared helper, which pushes the bytes into an appsrc and hands each
 * decoded sample to a callback that decides when to stop. A file on disk gets a pipeline of its
 * own with a picture sink and a sound sink, drained by two threads. The two pitch functions use no
 * GStreamer and work on raw float PCM such as the file decoder collects. Failures to build or
 * decode show up as an empty or zero result, not as an exception.
 */
#include "support/DecodedMedia.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

namespace marquelle::testing {

namespace {

// The average colour of one RGB sample; none when it holds no pixels.
std::optional<AverageColour> averageColour(GstSample* sample) {
  std::optional<AverageColour> colour;
  GstMapInfo map;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    AverageColour c;
    // Three bytes make one pixel, in R, G, B order, so callers must have converted to RGB first. A
    // 160x90 picture of 43200 bytes gives 14400 pixels.
    const std::size_t pixels = map.size / 3;
    for (std::size_t i = 0; i < pixels; ++i) {
      c.red += map.data[3 * i];
      c.green += map.data[3 * i + 1];
      c.blue += map.data[3 * i + 2];
    }
    if (pixels > 0) {
      c.red /= static_cast<double>(pixels);
      c.green /= static_cast<double>(pixels);
      c.blue /= static_cast<double>(pixels);
      colour = c;
    }
    gst_buffer_unmap(buffer, &map);
  }
  return colour;
}

// Runs `launch` (an appsrc named "src" feeding an appsink named "sink"), pushes `buffers` and the
// end of stream, and hands each decoded sample to `take` until it returns false or none comes
// within 10 s. Nothing is taken when the pipeline cannot be built.
void decodeThroughAppsrc(const char* launch, const std::vector<std::string>& buffers,
                         const std::function<bool(GstSample*)>& take) {
  // Calls after the first do nothing, so every entry point may initialise GStreamer for itself.
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch, &error);
  // gst_parse_launch can return a pipeline and set an error as well, so a half-built pipeline has
  // to be released here too.
  if (pipeline == nullptr || error != nullptr) {
    g_clear_error(&error);
    if (pipeline) gst_object_unref(pipeline);
    return;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  for (const std::string& bytes : buffers) {
    // The bytes are copied and the push takes ownership of the new buffer, so there is nothing to
    // release here. All input is queued before the first sample is pulled, which works because
    // appsrc does not block by default.
    gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_new_memdup(bytes.data(), bytes.size()));
  }
  // Makes the decoder give out the pictures it still holds back, and lets the loop below end at
  // once instead of waiting out its timeout.
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  // A null sample means either end of stream or 10 s without one. The two are not told apart, so a
  // stalled decode ends with whatever was taken so far.
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
    const bool more = take(sample);
    gst_sample_unref(sample);
    if (!more) break;
  }
  // Elements must be brought to the NULL state before their last reference goes. The two by-name
  // lookups above each returned a reference, released separately from the pipeline's.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}

}  // namespace

std::optional<AverageColour> lastPictureColour(const std::vector<std::string>& accessUnits) {
  std::optional<AverageColour> colour;
  decodeThroughAppsrc(
      "appsrc name=src caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! avdec_h264 ! "
      "videoconvert ! video/x-raw,format=RGB ! appsink name=sink sync=false",
      accessUnits, [&colour](GstSample* sample) {
        // A sample that cannot be averaged keeps the colour of the one before it. Which picture is
        // the last is known only at the end of the stream, so the callback keeps asking for more.
        if (auto average = averageColour(sample)) colour = average;
        return true;
      });
  return colour;
}

std::vector<AverageColour> pictureColours(const std::vector<std::string>& accessUnits) {
  std::vector<AverageColour> colours;
  decodeThroughAppsrc(
      "appsrc name=src caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! avdec_h264 ! "
      "videoconvert ! video/x-raw,format=RGB ! appsink name=sink sync=false",
      accessUnits, [&colours](GstSample* sample) {
        // A sample that cannot be averaged still takes its place, as black, so positions in the
        // result match the order of the decoded pictures.
        colours.push_back(averageColour(sample).value_or(AverageColour{}));
        return true;
      });
  return colours;
}

DecodedFile decodeFile(const std::filesystem::path& file, int timeoutSeconds) {
  gst_init(nullptr, nullptr);
  DecodedFile decoded;
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "filesrc name=source ! decodebin name=decode "
      "decode. ! queue ! videoconvert ! video/x-raw,format=RGB ! appsink name=pictures sync=false "
      "decode. ! queue ! audioconvert ! audio/x-raw,format=F32LE,layout=interleaved ! appsink name=sounds sync=false",
      &error);
  if (pipeline == nullptr || error != nullptr) {
    g_clear_error(&error);
    if (pipeline) gst_object_unref(pipeline);
    return decoded;
  }
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
  // Set as a property and not written into the launch text, so spaces or other special characters
  // in the path need no quoting.
  g_object_set(source, "location", file.c_str(), nullptr);
  gst_object_unref(source);
  GstElement* pictures = gst_bin_get_by_name(GST_BIN(pipeline), "pictures");
  GstElement* sounds = gst_bin_get_by_name(GST_BIN(pipeline), "sounds");
  // Maps a buffer's timestamp through its segment to its position in the stream, then turns
  // nanoseconds into seconds: 1500000000 becomes 1.5.
  const auto streamSeconds = [](GstSample* sample, GstBuffer* buffer) {
    const GstSegment* segment = gst_sample_get_segment(sample);
    const guint64 time = segment != nullptr ? gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer))
                                            : GST_BUFFER_PTS(buffer);
    return static_cast<double>(time) / 1e9;
  };
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const GstClockTime timeout = static_cast<GstClockTime>(timeoutSeconds) * GST_SECOND;
  // Both sinks are drained at once: a stream that waits for its consumer would hold the other.
  std::thread soundReader([&] {
    // Only this thread appends to the sounds and only the calling thread appends to the pictures,
    // so the two lists need no lock.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sounds), timeout)) {
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      const GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
      DecodedSound sound;
      sound.seconds = streamSeconds(sample, buffer);
      gst_structure_get_int(caps, "rate", &sound.rate);
      gst_structure_get_int(caps, "channels", &sound.channels);
      GstMapInfo map;
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        // Copied because the mapped memory may not be used after the unmap.
        sound.pcm.assign(reinterpret_cast<const char*>(map.data), map.size);
        gst_buffer_unmap(buffer, &map);
      }
      decoded.sounds.push_back(std::move(sound));
      gst_sample_unref(sample);
    }
  });
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(pictures), timeout)) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    decoded.pictures.push_back({streamSeconds(sample, buffer), averageColour(sample).value_or(AverageColour{})});
    gst_sample_unref(sample);
  }
  // Has to come before the pipeline is stopped, since stopping makes a pending pull return null
  // and would cut the sound short. It also ends the other thread's use of the local variables it
  // captured by reference.
  soundReader.join();
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pictures);
  gst_object_unref(sounds);
  gst_object_unref(pipeline);
  return decoded;
}

std::optional<PictureSize> jpegPictureSize(std::string_view jpeg) {
  if (jpeg.empty()) return std::nullopt;
  std::optional<PictureSize> size;
  decodeThroughAppsrc("appsrc name=src caps=image/jpeg ! jpegdec ! appsink name=sink sync=false",
                      {std::string(jpeg)}, [&size](GstSample* sample) {
                        GstCaps* sampleCaps = gst_sample_get_caps(sample);
                        const GstStructure* caps = sampleCaps != nullptr && gst_caps_get_size(sampleCaps) > 0
                                                       ? gst_caps_get_structure(sampleCaps, 0)
                                                       : nullptr;
                        PictureSize found;
                        // The result is set only when both dimensions are present and positive, so
                        // a caller never gets a half-filled size.
                        if (caps != nullptr && gst_structure_get_int(caps, "width", &found.width) &&
                            gst_structure_get_int(caps, "height", &found.height) && found.width > 0 &&
                            found.height > 0) {
                          size = found;
                        }
                        // One picture answers the question, so the helper stops here without
                        // waiting for the end of the stream.
                        return false;
                      });
  return size;
}

// Unlike the size query, this pipeline converts to RGB, because the averaging reads three bytes
// per pixel.
std::optional<AverageColour> jpegPictureColour(std::string_view jpeg) {
  if (jpeg.empty()) return std::nullopt;
  std::optional<AverageColour> colour;
  decodeThroughAppsrc(
      "appsrc name=src caps=image/jpeg ! jpegdec ! videoconvert ! video/x-raw,format=RGB ! appsink name=sink "
      "sync=false",
      {std::string(jpeg)}, [&colour](GstSample* sample) {
        colour = averageColour(sample);
        return false;
      });
  return colour;
}

// A sine crosses zero twice per cycle, hence the halving. One second of 440 Hz at 48000 Hz leaves
// 45600 frames after the skip, or 0.95 s, with about 836 crossings: 836 / 2 / 0.95 = 440.
double toneFrequencyHz(std::string_view interleavedFloat, int channels, int sampleRate) {
  const std::size_t frameBytes = sizeof(float) * static_cast<std::size_t>(channels);
  const std::size_t frames = interleavedFloat.size() / frameBytes;
  const auto skip = static_cast<std::size_t>(sampleRate / 20);
  if (frames < 2 * skip) return 0;
  int crossings = 0;
  float previous = 0;
  for (std::size_t i = skip; i < frames; ++i) {
    float value = 0;
    // Copied out because the bytes of a string view need not be aligned for a float.
    std::memcpy(&value, interleavedFloat.data() + i * frameBytes, sizeof value);
    // The first measured frame has no predecessor to compare with. Exactly zero counts as not
    // negative, so -0.1, 0, 0.1 is one crossing and not two.
    if (i > skip && (previous < 0) != (value < 0)) ++crossings;
    previous = value;
  }
  return crossings / 2.0 / (static_cast<double>(frames - skip) / sampleRate);
}

// Pitch of the first channel of interleaved float PCM: crossings of a band around zero (a quarter
// of the peak), so the coding noise of twice-encoded sound near zero does not count as crossings.
double tonePitchHz(std::string_view pcm, int channels, int rate) {
  const std::size_t frames = pcm.size() / (sizeof(float) * channels);
  const auto skip = static_cast<std::size_t>(rate / 20);
  if (frames < 2 * skip) return 0;
  auto sample = [&](std::size_t frame) {
    float value = 0;
    std::memcpy(&value, pcm.data() + frame * channels * sizeof(float), sizeof value);
    return value;
  };
  float peak = 0;
  for (std::size_t i = skip; i < frames; ++i) peak = std::max(peak, std::abs(sample(i)));
  // With a peak of 0.8 the band runs from -0.2 to 0.2. Silence gives a band of zero width that no
  // sample leaves, so the result is 0.
  const float band = peak / 4;
  int halfCycles = 0;
  int side = 0;  // +1 above the band, -1 below it
  std::size_t first = 0;
  std::size_t last = 0;
  for (std::size_t i = skip; i < frames; ++i) {
    const float value = sample(i);
    const int now = value > band ? 1 : value < -band ? -1 : 0;
    // Samples inside the band leave the side as it was, so 0.3, 0.1, -0.1, 0.1, -0.3 makes one
    // change of side, not three.
    if (now == 0 || now == side) continue;
    // The first sample outside the band only sets the starting side, as there is no earlier one to
    // change from.
    if (side != 0) {
      if (halfCycles == 0) first = i;
      last = i;
      ++halfCycles;
    }
    side = now;
  }
  // Three changes of side enclose two half cycles, the one full cycle needed for a measure.
  if (halfCycles < 3) return 0;
  // The time runs from the first change to the last, so n changes enclose n - 1 half cycles, and
  // quiet stretches before or after the tone do not lower the pitch. At 48000 Hz, 441 changes over
  // 24000 frames give 440 / 2 / 0.5 = 440.
  return (halfCycles - 1) / 2.0 / (static_cast<double>(last - first) / rate);
}

std::optional<double> jpegStoredLuma(std::string_view jpeg, double left, double top, double width, double height) {
  if (jpeg.empty()) return std::nullopt;
  std::optional<double> luma;
  // jpegdec hands out the planes as the file stores them; the first is the luma of every format.
  decodeThroughAppsrc(
      "appsrc name=src caps=image/jpeg ! jpegdec ! appsink name=sink sync=false", {std::string(jpeg)},
      [&](GstSample* sample) {
        GstVideoInfo info;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstCaps* caps = gst_sample_get_caps(sample);
        // Without a YUV layout the first plane is not luma, so the result stays empty.
        if (buffer == nullptr || caps == nullptr || !gst_video_info_from_caps(&info, caps) ||
            !GST_VIDEO_INFO_IS_YUV(&info)) {
          return false;
        }
        GstVideoFrame frame;
        if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return false;
        const int pictureWidth = GST_VIDEO_FRAME_WIDTH(&frame);
        const int pictureHeight = GST_VIDEO_FRAME_HEIGHT(&frame);
        // Turns a fraction into the nearest pixel edge, held within the picture. On a width of
        // 160, left 0.25 and width 0.5 give columns 40 up to but not including 120.
        const auto at = [](double fraction, int size) {
          return std::clamp(static_cast<int>(std::lround(fraction * size)), 0, size);
        };
        const int x0 = at(left, pictureWidth);
        const int x1 = at(left + width, pictureWidth);
        const int y0 = at(top, pictureHeight);
        const int y1 = at(top + height, pictureHeight);
        const auto* plane = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
        const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
        double sum = 0;
        long count = 0;
        for (int y = y0; y < y1; ++y) {
          for (int x = x0; x < x1; ++x) {
            // Rows are stepped by the stride, which may be larger than the picture's width because
            // of padding.
            sum += plane[static_cast<std::ptrdiff_t>(y) * stride + x];
            ++count;
          }
        }
        gst_video_frame_unmap(&frame);
        // A rectangle too thin to cover a pixel after rounding, such as a width of 0.001 at the
        // left edge of 160 columns, yields no value instead of a division by zero.
        if (count > 0) luma = sum / static_cast<double>(count);
        return false;
      });
  return luma;
}

}  // namespace marquelle::testing
