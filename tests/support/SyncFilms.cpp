/*
 * Makes films with ffmpeg whose picture and sound mark the same moments, and measures where those
 * marks land after decoding. For the first tenth of each second the upper picture is white and a
 * 1000 Hz tone sounds, while a bar along the bottom has a grey level that tells which second it
 * is. Decoded pictures become times with two average lumas, from a GStreamer pipeline fed with
 * access units or from ffmpeg's printed statistics; decoded sound becomes one mono line of samples
 * with a start time. The last two functions turn these into beep and flash times, which can then
 * be compared.
 */
#include "support/SyncFilms.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include <stdlib.h>

#include <fmt/format.h>

#include "support/MediaFixtures.h"
#include "support/PlayedMedia.h"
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
  // A sample that cannot be read still gives a picture with its time, its levels left at their
  // defaults.
  if (buffer == nullptr || caps == nullptr || !gst_video_info_from_caps(&info, caps)) return picture;
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return picture;
  const int width = GST_VIDEO_FRAME_WIDTH(&frame);
  const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
  // Takes the first plane as one byte of luma per pixel, which holds for the I420 that
  // syncPictures asks for.
  const auto* plane = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  const auto average = [&](int fromRow, int toRow) {
    double sum = 0;
    long count = 0;
    for (int y = fromRow; y < toRow; ++y) {
      // Leaves out a tenth of the width at either side: of 320 columns, 32 to 287 count.
      for (int x = width / 10; x < width - width / 10; ++x) {
        sum += plane[static_cast<std::ptrdiff_t>(y) * stride + x];
        ++count;
      }
    }
    return count > 0 ? sum / static_cast<double>(count) : 0.0;
  };
  // The film draws the bar over the lowest quarter, so the lowest fifth lies wholly inside it: at
  // 240 rows the bar begins at row 180 and the average at row 192. The upper half ends at row 120,
  // well clear of it.
  picture.bar = average(height - height / 5, height);
  picture.top = average(0, height / 2);
  gst_video_frame_unmap(&frame);
  return picture;
}

}  // namespace

// The name is part of the fixture's file name, so whatever changes the film's bytes must show in
// it, or two kinds would share one file. Values at their defaults add nothing: an mp4 of h264 and
// aac at 48000 Hz, 10 s long with a key frame every 2 s, is "mp4-h264-aac-48000-10s-gop2".
std::string SyncFilmKind::name() const {
  std::string name = fmt::format("{}-{}-{}-{}-{}s-{}", extension, videoCodec, audioCodec, sampleRate, seconds,
                                 keyFrameSeconds > 0 ? fmt::format("gop{}", keyFrameSeconds) : "gopauto");
  if (width != 320 || height != 240) name += fmt::format("-{}x{}", width, height);
  if (!preset.empty()) name += "-" + preset;
  if (videoStart > 0) name += fmt::format("-video{}ms", static_cast<int>(std::lround(videoStart * 1000)));
  if (soundStart > 0) name += fmt::format("-sound{}ms", static_cast<int>(std::lround(soundStart * 1000)));
  if (oneGraph) name += "-graph";
  if (jitteredSoundTimes) name += "-jittered";
  if (missingSoundFrame >= 0) name += fmt::format("-gap{}", missingSoundFrame);
  if (!grain) name += "-flat";
  if (interlaced) name += "-interlaced";
  return name;
}

double SyncFilmKind::lead() const {
  // 1024 samples are one AAC frame: 21.3 ms at 48000 Hz, 23.2 ms at 44100 Hz. Other pairs of
  // container and codec give 0.
  return extension == "mkv" && audioCodec == "aac" ? 1024.0 / sampleRate : 0.0;
}

// Second 0 has level 40 and second 3 level 58. The level fits a byte up to second 35 (250).
int syncFilmBarLevel(int second) { return kFirstBarLevel + kBarStep * second; }

// Undoes syncFilmBarLevel with a tolerance of 0.4 of a step, 2.4 levels, for coding losses. A luma
// of 59.5 is 3.25 steps and gives 3; 61 is 3.5 steps, too far from either neighbour, and gives -1,
// as does black at 16.
int secondOfBar(double luma) {
  const double second = (luma - kFirstBarLevel) / kBarStep;
  const double nearest = std::round(second);
  return nearest >= 0 && std::abs(second - nearest) < 0.4 ? static_cast<int>(nearest) : -1;
}

// Builds one ffmpeg command from the kind: sources, key frame distance, codecs, then muxer. The
// order matters, since ffmpeg applies options to the file named after them. At 24 pictures a
// second the flash covers three of them, at 0, 0.042 and 0.083 s past the second. The commas
// inside the expressions are escaped because a bare comma would begin the next filter.
std::filesystem::path syncFilm(const SyncFilmKind& kind) {
  if (!programAvailable("ffmpeg")) throw SourceClipUnavailable("sync films are made by ffmpeg only");
  // The grain gives the pictures a film's weight (flat pictures are so small that a muxer puts
  // several key frames in one stretch of its index); it averages out over the measured areas.
  std::string video = fmt::format(
      "color=c=black:s={}x{}:r={}:d={},"
      "geq=lum='if(gte(Y\\,0.75*H)\\,{}+{}*floor(T)\\,if(lt(mod(T\\,1)\\,0.1)\\,235\\,16))':cb=128:cr=128"
      "{}{}",
      kind.width, kind.height, kFramesPerSecond, kind.seconds, kFirstBarLevel, kBarStep,
      kind.grain ? ",noise=alls=6:allf=t" : "",
      kind.videoStart > 0 ? fmt::format(",trim=start={:.6f}", kind.videoStart) : std::string());
  // The picture sources make 4:2:0 pictures of the even size below an odd one; scaled, they keep it
  // (with square pixels).
  if (kind.width % 2 != 0 || kind.height % 2 != 0) {
    video += fmt::format(",scale={}:{},setsar=1", kind.width, kind.height);
  }
  // The tone has half the full amplitude, which the threshold in beeps relies on. The bounds of
  // between are inclusive, so a missing frame of 10 drops the source's audio frames 10, 11 and 12.
  const std::string sound =
      fmt::format("aevalsrc='if(lt(mod(t\\,1)\\,0.1)\\,0.5*sin(2*PI*1000*t)\\,0)':s={}:c=stereo:d={}{}",
                  kind.sampleRate, kind.seconds,
                  kind.soundStart > 0 ? fmt::format(",atrim=start={:.6f}", kind.soundStart) : std::string()) +
      (kind.missingSoundFrame >= 0
           ? fmt::format(",aselect='not(between(n\\,{}\\,{}))'", kind.missingSoundFrame, kind.missingSoundFrame + 2)
           : std::string());
  std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"};
  // One graph makes both streams in a single filter graph, whose outputs have to be mapped by
  // label. Otherwise picture and sound are two separate inputs, and ffmpeg picks one stream of
  // each sort by itself.
  if (kind.oneGraph) {
    arguments.insert(arguments.end(),
                     {"-filter_complex", video + "[v];" + sound + "[a]", "-map", "[v]", "-map", "[a]"});
  } else {
    arguments.insert(arguments.end(), {"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", sound});
  }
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
      // Equal maximum and minimum distances fix the spacing, 48 pictures for 2 s. Scene detection
      // has to be off, as each flash would otherwise count as a scene change.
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
  } else if (kind.videoCodec == "divx3") {
    // DivX 3 as its users' tools wrote it: Microsoft's MPEG-4 v3 under the "DIV3" tag in AVI.
    arguments.insert(arguments.end(), {"-c:v", "msmpeg4", "-vtag", "DIV3", "-q:v", "3"});
    if (!ownKeyFrames) arguments.insert(arguments.end(), {"-g", interval, "-sc_threshold", "0"});
  } else if (kind.videoCodec == "vp8" || kind.videoCodec == "vp9") {
    // libvpx at a real-time speed; the fixed key frame distance is its minimum and maximum.
    arguments.insert(arguments.end(), {"-c:v", kind.videoCodec == "vp8" ? "libvpx" : "libvpx-vp9", "-b:v", "1M",
                                       "-deadline", "realtime", "-cpu-used", "8"});
    if (!ownKeyFrames) arguments.insert(arguments.end(), {"-g", interval, "-keyint_min", interval});
  } else if (kind.videoCodec == "mpeg2") {
    // Two B-pictures between references, as DVDs and broadcasts have them.
    arguments.insert(arguments.end(), {"-c:v", "mpeg2video", "-q:v", "3", "-bf", "2"});
    // Codes the pictures as interlaced with the top field first. Only this codec's branch reads
    // the flag.
    if (kind.interlaced) arguments.insert(arguments.end(), {"-flags", "+ilme+ildct", "-top", "1"});
    // The threshold is set so high that a flash does not bring a key frame of its own.
    if (!ownKeyFrames) arguments.insert(arguments.end(), {"-g", interval, "-sc_threshold", "1000000000"});
  } else {
    // The same exception as for a missing ffmpeg, so a caller can tell a film that cannot be made
    // here from one whose making failed.
    throw SourceClipUnavailable("no sync film with video codec " + kind.videoCodec);
  }
  if (kind.audioCodec == "aac") {
    arguments.insert(arguments.end(), {"-c:a", "aac"});
  } else if (kind.audioCodec == "flac") {
    arguments.insert(arguments.end(), {"-c:a", "flac"});
  } else if (kind.audioCodec == "mp3") {
    arguments.insert(arguments.end(), {"-c:a", "libmp3lame"});
  } else if (kind.audioCodec == "vorbis") {
    arguments.insert(arguments.end(), {"-c:a", "libvorbis"});
  } else if (kind.audioCodec == "opus") {
    arguments.insert(arguments.end(), {"-c:a", "libopus"});
  } else if (kind.audioCodec == "mp2") {
    arguments.insert(arguments.end(), {"-c:a", "mp2", "-b:a", "192k"});
  } else if (kind.audioCodec == "ac3") {
    arguments.insert(arguments.end(), {"-c:a", "ac3"});
  } else {
    throw SourceClipUnavailable("no sync film with audio codec " + kind.audioCodec);
  }
  // The muxer by the extension, as ffmpeg picks it (an .m2ts file gets the 4-byte packet headers),
  // but for the two program stream layouts, which share theirs.
  if (kind.extension == "vob") arguments.insert(arguments.end(), {"-f", "vob"});
  if (kind.extension == "mpg") arguments.insert(arguments.end(), {"-f", "dvd"});
  // Packets 2, 7, 12 and so on are stamped 9 units late. In Matroska that is 9 ms, less than the
  // 21.3 ms an AAC frame lasts at 48000 Hz, so the times there still rise.
  if (kind.jitteredSoundTimes) {
    // Times in the muxer's unit, a millisecond for Matroska.
    arguments.insert(arguments.end(), {"-bsf:a", "setts=pts=PTS+if(eq(mod(N\\,5)\\,2)\\,9\\,0)"});
  }
  arguments.emplace_back(kProgramOutput);
  return programFixture("sync-" + kind.name() + "." + kind.extension, arguments, std::chrono::seconds(180));
}

// Copies the film's first sound stream without coding it again, so song and film hold the same
// coded sound and differ only in their container.
std::filesystem::path syncSong(const SyncFilmKind& kind, const std::string& extension) {
  const std::filesystem::path film = syncFilm(kind);
  return programFixture("sync-song-" + kind.name() + "." + extension,
                        {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-i", film.string(), "-map", "0:a:0",
                         "-c", "copy", std::string(kProgramOutput)},
                        std::chrono::seconds(60));
}

// Decodes access units and measures each picture that comes out. The n-th picture out is given the
// n-th time, so the units must be in display order, without B-pictures; pictures beyond the list
// of times get -1. A pipeline that cannot be built gives an empty list.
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
  // The parser can return a pipeline and an error together, so both are checked and released.
  if (pipeline == nullptr || error != nullptr) {
    g_clear_error(&error);
    if (pipeline) gst_object_unref(pipeline);
    return pictures;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // Feeds on a thread of its own while this one empties the sink. The end of stream makes the
  // decoder hand out its last pictures and lets the pull loop finish without waiting for its
  // timeout.
  std::thread feeder([&] {
    for (std::size_t i = 0; i < accessUnits.size(); ++i) {
      GstBuffer* buffer = gst_buffer_new_memdup(accessUnits[i].data(), accessUnits[i].size());
      // Buffer times are unsigned nanoseconds, so a negative time is raised to 0; 0.5 s becomes
      // 500000000. Units beyond the list of times go without one.
      if (i < times.size()) GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(std::max(times[i], 0.0) * 1e9);
      // The push takes over the buffer, so it is not released here.
      gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
  });
  std::size_t index = 0;
  // Ends at the end of the stream, or when no picture comes for 10 s; the pictures measured so far
  // are kept.
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
    pictures.push_back(measure(sample, index < times.size() ? times[index] : -1.0));
    ++index;
    gst_sample_unref(sample);
  }
  // The feeder uses src and the caller's data by reference, so it has to finish before either goes
  // away.
  feeder.join();
  gst_element_set_state(pipeline, GST_STATE_NULL);
  // Looking an element up by name gave a reference of its own, to be released besides the
  // pipeline's.
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return pictures;
}

// Lays a block of interleaved float samples on the mono line at its time, keeping the first
// channel only. Blocks may come in any order: gaps stay silent, and where two overlap the later
// call wins. The rate must be set beforehand, or the block is dropped.
void SyncSound::place(double seconds, std::string_view pcm, int channels) {
  if (rate <= 0 || channels <= 0) return;
  const std::size_t frameBytes = sizeof(float) * static_cast<std::size_t>(channels);
  const std::size_t frames = pcm.size() / frameBytes;
  if (samples.empty()) start = seconds;
  // A block from before the line's start moves the start back: at 48000 Hz, with a start of 1.0 s,
  // a block at 0.9 s puts 4800 zeros in front, and earlier samples keep their times.
  if (seconds < start) {
    const auto shift = static_cast<std::size_t>(std::llround((start - seconds) * rate));
    samples.insert(samples.begin(), shift, 0.0F);
    start = seconds;
  }
  const auto at = static_cast<std::size_t>(std::llround((seconds - start) * rate));
  if (samples.size() < at + frames) samples.resize(at + frames, 0.0F);
  // Copied bytewise because the view's data need not be aligned for floats.
  for (std::size_t i = 0; i < frames; ++i) std::memcpy(&samples[at + i], pcm.data() + i * frameBytes, sizeof(float));
}

namespace {

// "frame:0 pts:1890 pts_time:0.021" followed by "key=value" lines, as ffmpeg's metadata filters
// print them: each frame's time and the value.
std::vector<std::pair<double, double>> printedValues(const std::filesystem::path& file) {
  // A frame line only sets the time; the value lines after it take that time. After the line in
  // the example above, "key=16.5" gives the pair 0.021 and 16.5. A file that cannot be opened
  // gives no pairs.
  std::vector<std::pair<double, double>> values;
  std::ifstream in(file);
  double time = 0;
  for (std::string line; std::getline(in, line);) {
    if (const auto at = line.find("pts_time:"); line.rfind("frame:", 0) == 0 && at != std::string::npos) {
      // 9 is the length of "pts_time:"; the conversion stops at the first character that is no
      // part of the number.
      time = std::strtod(line.c_str() + at + 9, nullptr);
    } else if (const auto equals = line.find('='); equals != std::string::npos) {
      values.emplace_back(time, std::strtod(line.c_str() + equals + 1, nullptr));
    }
  }
  return values;
}

}  // namespace

// Runs ffmpeg once with three outputs: two that only print the luma averages to text files, and
// one with the raw sound. A failure is told in the error field, with no pictures and no sound.
SyncPlayback decodeSyncFile(const std::filesystem::path& file) {
  SyncPlayback played;
  if (!programAvailable("ffmpeg")) {
    played.error = "ffmpeg is not installed";
    return played;
  }
  char folderName[] = "/tmp/sync-decode-XXXXXX";
  // A new folder for each call, so that tests running side by side do not overwrite each other's
  // files.
  if (::mkdtemp(folderName) == nullptr) {
    played.error = "no folder for the decoded film";
    return played;
  }
  const std::filesystem::path folder(folderName);
  const auto path = [&](const char* name) { return (folder / name).string(); };
  // The bar and the picture above it measured as `measure` does; the sound's peak per frame only
  // to learn its first frame's time.
  const std::string graph = fmt::format(
      "[0:v:0]split[bar][top];"
      "[bar]crop=iw-2*trunc(iw/10):trunc(ih/5):trunc(iw/10):ih-trunc(ih/5),signalstats,"
      "metadata=print:key=lavfi.signalstats.YAVG:file={}[barout];"
      "[top]crop=iw-2*trunc(iw/10):trunc(ih/2):trunc(iw/10):0,signalstats,"
      "metadata=print:key=lavfi.signalstats.YAVG:file={}[topout];"
      "[0:a:0]astats=metadata=1:reset=1,ametadata=print:key=lavfi.astats.Overall.Peak_level:file={},"
      "pan=mono|c0=c0,aresample=48000[sound]",
      path("bar.txt"), path("top.txt"), path("sound.txt"));
  // Times counted from the file's start (ffmpeg prints them to six digits: 10 us up to 10 s).
  const ProgramRun run = runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(),
                                     "-filter_complex", graph, "-map", "[barout]", "-f", "null", "-", "-map",
                                     "[topout]", "-f", "null", "-", "-map", "[sound]", "-c:a", "pcm_f32le", "-f",
                                     "f32le", path("sound.raw")});
  if (!run.error.empty()) {
    played.error = run.error;
  } else {
    const auto bars = printedValues(folder / "bar.txt");
    const auto tops = printedValues(folder / "top.txt");
    // Both lists come from the same split pictures, so equal positions mean the same picture; the
    // shorter list sets the end.
    for (std::size_t i = 0; i < bars.size() && i < tops.size(); ++i) {
      played.pictures.push_back({bars[i].first, bars[i].second, tops[i].second});
    }
    const auto peaks = printedValues(folder / "sound.txt");
    std::ifstream in(folder / "sound.raw", std::ios::binary);
    const std::string pcm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Has to come before place, which ignores blocks while there is no rate.
    played.sound.rate = 48000;
    // Raw samples carry no times, so the first printed frame's time places the whole sound as one
    // block.
    if (!peaks.empty()) played.sound.place(peaks.front().first, pcm, 1);
  }
  std::error_code ignored;
  // Reached after a failed run too; the error code keeps a failed removal from throwing.
  std::filesystem::remove_all(folder, ignored);
  // flashStarts compares each picture with the one before it, so they must be in order of time.
  std::sort(played.pictures.begin(), played.pictures.end(),
            [](const SyncPicture& a, const SyncPicture& b) { return a.seconds < b.seconds; });
  return played;
}

// Gives the sound alone, counted from its first decoded sample: whatever start time the file
// tells, the line begins at 0. On failure nothing is placed.
SyncSound decodeSyncSound(const std::filesystem::path& file) {
  SyncSound sound;
  if (!programAvailable("ffmpeg")) return sound;
  char folderName[] = "/tmp/sync-sound-XXXXXX";
  if (::mkdtemp(folderName) == nullptr) return sound;
  const std::filesystem::path folder(folderName);
  const ProgramRun run = runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:a:0", "-af",
                                     "pan=mono|c0=c0,aresample=48000", "-c:a", "pcm_f32le", "-f", "f32le",
                                     (folder / "sound.raw").string()});
  if (run.error.empty()) {
    std::ifstream in(folder / "sound.raw", std::ios::binary);
    const std::string pcm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sound.rate = 48000;
    sound.place(0, pcm, 1);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return sound;
}

std::vector<Beep> beeps(const SyncSound& sound) {
  std::vector<Beep> found;
  if (sound.rate <= 0) return found;
  // A twentieth of a second, 2400 samples at 48000 Hz. The tone passes through zero every 24
  // samples and stays under the threshold for about 6 of them, so those dips never split a beep,
  // while the 0.9 s between beeps is far longer.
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
        // Grows with each loud sample, the last one included: loud samples from 48000 to 52799 at
        // 48000 Hz with a start of 0 give a beep at 1.0 s, 0.1 s long.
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
    // Only the first picture of a run of flashing ones counts. A list that opens with a flash
    // reports it too, since nothing dark has to come before it.
    if (picture.flash() && !was) starts.push_back(picture.seconds);
    was = picture.flash();
  }
  return starts;
}

}  // namespace marquelle::testing
