#include "support/SyncFilms.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "support/MediaFixtures.h"
#include "support/SourceClips.h"

namespace marquelle::testing {
namespace {

constexpr int kFirstBarLevel = 40;
constexpr int kBarStep = 6;
constexpr int kFramesPerSecond = 24;

// Average luma of the bar (the lowest fifth of the picture) and of the upper half.
SyncPicture measure(GstSample* sample, double seconds) {
  SyncPicture picture;
  picture.seconds = seconds;
  GstVideoInfo info;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstCaps* caps = gst_sample_get_caps(sample);
  if (buffer == nullptr || caps == nullptr || !gst_video_info_from_caps(&info, caps)) return picture;
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return picture;
  const int width = GST_VIDEO_FRAME_WIDTH(&frame);
  const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
  const auto* plane = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  const auto average = [&](int fromRow, int toRow) {
    double sum = 0;
    long count = 0;
    for (int y = fromRow; y < toRow; ++y) {
      for (int x = width / 10; x < width - width / 10; ++x) {
        sum += plane[static_cast<std::ptrdiff_t>(y) * stride + x];
        ++count;
      }
    }
    return count > 0 ? sum / static_cast<double>(count) : 0.0;
  };
  picture.bar = average(height - height / 5, height);
  picture.top = average(0, height / 2);
  gst_video_frame_unmap(&frame);
  return picture;
}

double streamSeconds(GstSample* sample, GstBuffer* buffer) {
  const GstSegment* segment = gst_sample_get_segment(sample);
  const guint64 time = segment != nullptr && segment->format == GST_FORMAT_TIME
                           ? gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer))
                           : GST_BUFFER_PTS(buffer);
  return static_cast<double>(time) / 1e9;
}

}  // namespace

std::string SyncFilmKind::name() const {
  std::string name = fmt::format("{}-{}-{}-{}-{}s-{}", extension, videoCodec, audioCodec, sampleRate, seconds,
                                 keyFrameSeconds > 0 ? fmt::format("gop{}", keyFrameSeconds) : "gopauto");
  if (width != 320 || height != 240) name += fmt::format("-{}x{}", width, height);
  if (!preset.empty()) name += "-" + preset;
  if (videoStart > 0) name += fmt::format("-video{}ms", static_cast<int>(std::lround(videoStart * 1000)));
  if (soundStart > 0) name += fmt::format("-sound{}ms", static_cast<int>(std::lround(soundStart * 1000)));
  return name;
}

double SyncFilmKind::lead() const {
  return extension == "mkv" && audioCodec == "aac" ? 1024.0 / sampleRate : 0.0;
}

int syncFilmBarLevel(int second) { return kFirstBarLevel + kBarStep * second; }

int secondOfBar(double luma) {
  const double second = (luma - kFirstBarLevel) / kBarStep;
  const double nearest = std::round(second);
  return nearest >= 0 && std::abs(second - nearest) < 0.4 ? static_cast<int>(nearest) : -1;
}

std::filesystem::path syncFilm(const SyncFilmKind& kind) {
  if (!programAvailable("ffmpeg")) throw SourceClipUnavailable("sync films are made by ffmpeg only");
  // The grain gives the pictures a film's weight (flat pictures are so small that a muxer puts
  // several key frames in one stretch of its index); it averages out over the measured areas.
  const std::string video = fmt::format(
      "color=c=black:s={}x{}:r={}:d={},"
      "geq=lum='if(gte(Y\\,0.75*H)\\,{}+{}*floor(T)\\,if(lt(mod(T\\,1)\\,0.1)\\,235\\,16))':cb=128:cr=128,"
      "noise=alls=6:allf=t{}",
      kind.width, kind.height, kFramesPerSecond, kind.seconds, kFirstBarLevel, kBarStep,
      kind.videoStart > 0 ? fmt::format(",trim=start={:.6f}", kind.videoStart) : std::string());
  const std::string sound =
      fmt::format("aevalsrc='if(lt(mod(t\\,1)\\,0.1)\\,0.5*sin(2*PI*1000*t)\\,0)':s={}:c=stereo:d={}{}",
                  kind.sampleRate, kind.seconds,
                  kind.soundStart > 0 ? fmt::format(",atrim=start={:.6f}", kind.soundStart) : std::string());
  std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y",
                                        "-f", "lavfi", "-i", video, "-f", "lavfi", "-i", sound};
  // The cut pictures keep their times (the two inputs would otherwise each be moved to begin at 0).
  if (kind.videoStart > 0 || kind.soundStart > 0) arguments.emplace_back("-copyts");
  // A key frame exactly every keyFrameSeconds, or (0) where the encoder puts them by default: every
  // 250 pictures and at scene changes (every flash).
  const std::string interval = std::to_string(kind.keyFrameSeconds * kFramesPerSecond);
  const bool ownKeyFrames = kind.keyFrameSeconds <= 0;
  if (kind.videoCodec == "h264") {
    arguments.insert(arguments.end(), {"-c:v", "libx264", "-preset", kind.preset.empty() ? "veryfast" : kind.preset,
                                       "-pix_fmt", "yuv420p"});
    if (!ownKeyFrames) {
      arguments.insert(arguments.end(), {"-g", interval, "-keyint_min", interval, "-sc_threshold", "0"});
    }
  } else if (kind.videoCodec == "hevc") {
    arguments.insert(arguments.end(),
                     {"-c:v", "libx265", "-preset", kind.preset.empty() ? "ultrafast" : kind.preset, "-x265-params",
                      ownKeyFrames
                          ? std::string("log-level=error")
                          : fmt::format("keyint={}:min-keyint={}:scenecut=0:log-level=error", interval, interval),
                      "-pix_fmt", "yuv420p"});
  } else if (kind.videoCodec == "mpeg4") {
    arguments.insert(arguments.end(), {"-c:v", "mpeg4", "-q:v", "3"});
    if (!ownKeyFrames) arguments.insert(arguments.end(), {"-g", interval, "-sc_threshold", "0"});
  } else {
    throw SourceClipUnavailable("no sync film with video codec " + kind.videoCodec);
  }
  if (kind.audioCodec == "aac") {
    arguments.insert(arguments.end(), {"-c:a", "aac"});
  } else if (kind.audioCodec == "flac") {
    arguments.insert(arguments.end(), {"-c:a", "flac"});
  } else if (kind.audioCodec == "mp3") {
    arguments.insert(arguments.end(), {"-c:a", "libmp3lame"});
  } else {
    throw SourceClipUnavailable("no sync film with audio codec " + kind.audioCodec);
  }
  arguments.emplace_back(kProgramOutput);
  return programFixture("sync-" + kind.name() + "." + kind.extension, arguments, std::chrono::seconds(180));
}

std::vector<SyncPicture> syncPictures(const std::vector<std::string>& accessUnits, bool hevc,
                                      const std::vector<double>& times) {
  gst_init(nullptr, nullptr);
  std::vector<SyncPicture> pictures;
  const std::string description =
      fmt::format("appsrc name=src format=time caps=video/x-{},stream-format=byte-stream,alignment=au ! {} ! {} ! "
                  "videoconvert ! video/x-raw,format=I420 ! appsink name=sink sync=false",
                  hevc ? "h265" : "h264", hevc ? "h265parse" : "h264parse", hevc ? "avdec_h265" : "avdec_h264");
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (pipeline == nullptr || error != nullptr) {
    g_clear_error(&error);
    if (pipeline) gst_object_unref(pipeline);
    return pictures;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::thread feeder([&] {
    for (std::size_t i = 0; i < accessUnits.size(); ++i) {
      GstBuffer* buffer = gst_buffer_new_memdup(accessUnits[i].data(), accessUnits[i].size());
      if (i < times.size()) GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(std::max(times[i], 0.0) * 1e9);
      gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
  });
  std::size_t index = 0;
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
    pictures.push_back(measure(sample, index < times.size() ? times[index] : -1.0));
    ++index;
    gst_sample_unref(sample);
  }
  feeder.join();
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return pictures;
}

void SyncSound::place(double seconds, std::string_view pcm, int channels) {
  if (rate <= 0 || channels <= 0) return;
  const std::size_t frameBytes = sizeof(float) * static_cast<std::size_t>(channels);
  const std::size_t frames = pcm.size() / frameBytes;
  if (samples.empty()) start = seconds;
  if (seconds < start) {
    const auto shift = static_cast<std::size_t>(std::llround((start - seconds) * rate));
    samples.insert(samples.begin(), shift, 0.0F);
    start = seconds;
  }
  const auto at = static_cast<std::size_t>(std::llround((seconds - start) * rate));
  if (samples.size() < at + frames) samples.resize(at + frames, 0.0F);
  for (std::size_t i = 0; i < frames; ++i) std::memcpy(&samples[at + i], pcm.data() + i * frameBytes, sizeof(float));
}

SyncPlayback decodeSyncFile(const std::filesystem::path& file, int timeoutSeconds) {
  gst_init(nullptr, nullptr);
  SyncPlayback played;
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "filesrc name=source ! decodebin name=decode "
      "decode. ! queue ! videoconvert ! video/x-raw,format=I420 ! appsink name=pictures sync=false "
      "decode. ! queue ! audioconvert ! audio/x-raw,format=F32LE,layout=interleaved ! appsink name=sounds sync=false",
      &error);
  if (pipeline == nullptr || error != nullptr) {
    g_clear_error(&error);
    if (pipeline) gst_object_unref(pipeline);
    return played;
  }
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
  g_object_set(source, "location", file.c_str(), nullptr);
  gst_object_unref(source);
  GstElement* pictures = gst_bin_get_by_name(GST_BIN(pipeline), "pictures");
  GstElement* sounds = gst_bin_get_by_name(GST_BIN(pipeline), "sounds");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const GstClockTime timeout = static_cast<GstClockTime>(timeoutSeconds) * GST_SECOND;
  // Both sinks are drained at once: a stream that waits for its consumer would hold the other.
  std::thread soundReader([&] {
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sounds), timeout)) {
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      const GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
      int channels = 0;
      gst_structure_get_int(caps, "rate", &played.sound.rate);
      gst_structure_get_int(caps, "channels", &channels);
      GstMapInfo map;
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        played.sound.place(streamSeconds(sample, buffer),
                           std::string_view(reinterpret_cast<const char*>(map.data), map.size), channels);
        gst_buffer_unmap(buffer, &map);
      }
      gst_sample_unref(sample);
    }
  });
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(pictures), timeout)) {
    played.pictures.push_back(measure(sample, streamSeconds(sample, gst_sample_get_buffer(sample))));
    gst_sample_unref(sample);
  }
  soundReader.join();
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pictures);
  gst_object_unref(sounds);
  gst_object_unref(pipeline);
  std::sort(played.pictures.begin(), played.pictures.end(),
            [](const SyncPicture& a, const SyncPicture& b) { return a.seconds < b.seconds; });
  return played;
}

std::vector<Beep> beeps(const SyncSound& sound) {
  std::vector<Beep> found;
  if (sound.rate <= 0) return found;
  const std::size_t quietBefore = static_cast<std::size_t>(sound.rate) / 20;
  std::size_t quiet = quietBefore;  // sound at the very start starts a beep
  std::size_t lastLoud = 0;
  for (std::size_t i = 0; i < sound.samples.size(); ++i) {
    if (std::abs(sound.samples[i]) > 0.2F) {
      if (quiet >= quietBefore) {
        found.push_back({sound.start + static_cast<double>(i) / sound.rate, 0});
      }
      quiet = 0;
      lastLoud = i;
      if (!found.empty()) {
        found.back().length = sound.start + static_cast<double>(lastLoud + 1) / sound.rate - found.back().seconds;
      }
    } else {
      ++quiet;
    }
  }
  return found;
}

std::vector<double> flashStarts(const std::vector<SyncPicture>& pictures) {
  std::vector<double> starts;
  bool was = false;
  for (const SyncPicture& picture : pictures) {
    if (picture.flash() && !was) starts.push_back(picture.seconds);
    was = picture.flash();
  }
  return starts;
}

}  // namespace marquelle::testing
