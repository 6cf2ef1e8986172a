/*
 * Checks the log lines that explain how a media pipeline is chosen: their text, their order, their
 * level and their escaping. The first test runs real sessions over small generated films and reads
 * the lines back through a log capture, filtered by the session's category. The others go one
 * layer down: caps handed straight to the audio reader, plans made for an invented set of
 * installed elements, and a probe result filled in by hand. Expected session and reader texts are
 * prefixes matched in order with gaps allowed, while planner notes must be equal as a whole.
 */
#include <gtest/gtest.h>

#include <set>

#include "media/AudioPullLoopParts.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/MediaProbe.h"
#include "media/PipelinePlanner.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"

namespace marquelle {
namespace {

namespace fixtures = marquelle::testing;

// Two seconds of MPEG-4 pictures and MP3 sound in AVI, the combination that the legacy
// compatibility lines are expected for. Both branches end in "mux.", which refers to the muxer
// named at the end of the description.
std::filesystem::path legacyAvi() {
  return fixtures::mediaFixture("legacy.avi", fixtures::videoTestSource(2.0) + " ! avenc_mpeg4 ! mux.  " +
                                                  fixtures::audioTestSource(2.0, 44100) +
                                                  " ! audioconvert ! lamemp3enc ! mpegaudioparse ! mux.  "
                                                  "avimux name=mux");
}

// The film for the row that asks for HEVC and is expected to get H.264. Its MPEG-2 decoder puts
// out CPU memory, which is the reason the override line gives.
std::filesystem::path mpeg2ProgramStream() {
  return fixtures::mediaFixture("clip.mpg", fixtures::videoTestSource(2.0, 160, 120, 25) +
                                                " ! mpeg2enc format=3 ! mpegvideoparse ! mux.  " +
                                                fixtures::audioTestSource(2.0) +
                                                " ! audioconvert ! avenc_mp2 ! mpegaudioparse ! mux.  "
                                                "mpegpsmux name=mux");
}

// The messages of one category, in order, without the time, place and function of each line.
std::vector<std::string> messagesOf(const fixtures::LogCapture& log, const std::string& category) {
  std::vector<std::string> result;
  for (const std::string& line : log.fromCategory(category)) {
    // Finds the first arrow, the one that ends the line's prefix. Messages contain arrows of their
    // own, such as "Audio downmix gain: 2ch → 2ch", so a search from the end would cut into the
    // text.
    const auto arrow = line.find(" \u2192 ");
    // The separator is five bytes long in UTF-8: a space, three bytes for the arrow and a space. A
    // line without an arrow is kept whole rather than dropped, so it still shows in a failure's
    // listing.
    result.push_back(arrow == std::string::npos ? line : line.substr(arrow + 5));
  }
  return result;
}

// Each expected text starts one message, in this order (other messages may come between).
void expectInOrder(const std::vector<std::string>& messages, const std::vector<std::string>& expected) {
  // The index of the first message not yet used up. It only moves forward, which is what turns a
  // search for prefixes into a check of their order.
  std::size_t at = 0;
  for (const std::string& text : expected) {
    std::size_t found = at;
    while (found < messages.size() && !messages[found].starts_with(text)) ++found;
    // The first miss ends the check, because without a match there is no place to go on from. The
    // failure is not fatal, so the caller still runs its checks for absent lines.
    if (found == messages.size()) {
      // Lists the messages from the beginning, not just those after the last match, so a text that
      // came too early can be told from one that was not logged.
      std::string all;
      for (const std::string& message : messages) all += "\n  " + message;
      ADD_FAILURE() << "missing, or out of order: \"" << text << "\"; the session logged:" << all;
      return;
    }
    // Steps past the match so that one message cannot satisfy two expected texts: after a match at
    // index 3 the next search begins at 4.
    at = found + 1;
  }
}

struct LogCase {
  std::string name;
  // A function rather than a path, so a film is made when its row is reached, under that row's
  // trace, and not while the table is built.
  std::function<std::filesystem::path()> file;
  int codecPreference;
  std::vector<std::int32_t> textTracks;
  // An upper bound, not the size to produce: the 160x120 film stays as it is under 1920x1080 and
  // becomes 80x60 under 80x60.
  std::int64_t maxWidth;
  std::int64_t maxHeight;
  std::vector<std::string> expected;  // with "{path}" for the file's path
  // Prefixes that no message of the session may start with, wherever it stands in the log.
  std::vector<std::string> absent;
};

class PipelineLogLinesTest : public ::testing::Test {
 protected:
  // Real sessions and caps need GStreamer running. The plain tests further down do without this
  // fixture, since their planner environment and probe result are built by hand.
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
};

// A start logs what the probe found, then each choice of the pipeline in the order it is made,
// then the summary and the description, all in the session's category.
TEST_F(PipelineLogLinesTest, AStartLogsDetectionChoicesAndSummaryInOrder) {
  // Texts that stop short, such as "Detected video dimensions: 160x120 (", leave the rest of the
  // line unchecked. The figures belong together: 53 frames at 15 fps last 3.53 s, and a volume of
  // 2.5 is 20·log10(2.5), about +8.0 dB. Changing a fixture's frame rate, size or channel count
  // means changing these texts too.
  const std::vector<LogCase> cases = {
      {"H.264/AAC MP4",
       fixtures::h264AacMp4,
       CODEC_PREFERENCE_UNSPECIFIED,
       {},
       1920,
       1080,
       {"Container caps: video/quicktime",
        "Container detection fallback - file extension: .mp4",
        "═══ MEDIA FORMAT DETECTION ═══",
        "File: {path}",
        "Container format: mp4",
        "Video track 0 caps: video/x-h264",
        "Detected video codec: h264",
        "Detected video dimensions: 160x120 (",
        "Detected video frame rate: 15.000 fps",
        "Audio track 0 caps: audio/mpeg",
        "Detected audio codec: aac",
        "Audio channels: 2",
        "═══ DETECTION COMPLETE ═══",
        "Using MP4 demuxer (qtdemux)",
        "Using H.264 software decoder (h264parse ! avdec_h264)",
        "Audio downmix gain: 2ch → 2ch, volume=1.0 (+0.0 dB)",
        "Using AAC audio pipeline (aacparse ! avdec_aac)",
        "Encoder keyframe interval set to 53 frames (source fps=15.000, GOP=3.53s)",
        "No scaling needed: source 160x120 fits within 1920x1080",
        "Video processing: capssetter only (no scaling needed, ",
        "═══ PIPELINE SUMMARY ═══",
        "Container: mp4 → qtdemux",
        "Track Selection: video_0, audio_0, no burn-in subtitles",
        "Video: h264 → h264parse ! avdec_h264",
        "Video Dimensions: 160x120 → 160x120 (square pixels)",
        "Audio: aac (2ch) → Pipeline: aacparse ! avdec_aac",
        "Output: H.264 encoder, bitrate=1000kbps",
        "══════════",
        "Pipeline: filesrc"},
       {"Legacy AVI compatibility trigger", "Selected media compatibility profile", "Probed "}},
      {"H.264/AC-3 5.1 Matroska with a text track",
       fixtures::h264Ac3SrtMkv,
       CODEC_PREFERENCE_H264,
       {0},
       1920,
       1080,
       {"Container caps: video/x-matroska",
        "═══ MEDIA FORMAT DETECTION ═══",
        "Container format: matroska",
        "Detected audio codec: ac3",
        "Audio channels: 6",
        "═══ DETECTION COMPLETE ═══",
        "Using Matroska demuxer (matroskademux)",
        "Audio downmix gain: 6ch → 2ch, volume=2.5 (+8.0 dB)",
        "Using AC-3 audio pipeline (decodebin with DD+-preferred libav ranks, no DC blocker)",
        "Text subtitle extraction: 1 track(s) → client-side rendering",
        "═══ PIPELINE SUMMARY ═══",
        "Track Selection: video_0, audio_0, no burn-in subtitles, text tracks [0] (client-side)",
        "Audio: ac3 (6ch) → Pipeline: decodebin ! fallbackchannelpositions ! audioconvert ! audioresample ! "
        "volume volume=2.5"},
       {"Container detection fallback"}},
      {"MPEG-4/MP3 AVI scaled down",
       legacyAvi,
       CODEC_PREFERENCE_UNSPECIFIED,
       {},
       80,
       60,
       {"Container detection fallback - file extension: .avi",
        "Container format: avi",
        "Detected video codec: mpeg4",
        "Detected audio codec: mp3",
        "Using AVI demuxer (avidemux)",
        "Using MPEG-4 video decoder (mpeg4videoparse ! avdec_mpeg4)",
        "Legacy AVI compatibility trigger: AVI + MPEG-4 + MPEG layer audio",
        "Selected media compatibility profile: legacyAviMpeg4LayerAudio (container=avi, video=mpeg4, audio=mp3, "
        "packedBFrames=false)",
        "Using legacy AVI MPEG-audio compatibility pipeline (decodebin + audiorate, no DC blocker)",
        "Scaling required: 160x120 → 80x60 (maintaining aspect ratio)",
        "Video processing: videoconvert + videoscale (scaling)",
        "═══ PIPELINE SUMMARY ═══",
        "Video Dimensions: 160x120 → 80x60 (square pixels) (scaled"},
       {}},
      {"MPEG-2 program stream asked for HEVC",
       mpeg2ProgramStream,
       CODEC_PREFERENCE_HEVC,
       {},
       1920,
       1080,
       {"Container detection fallback - file extension: .mpg",
        "Container format: mpeg-ps",
        "Detected video codec: mpeg2",
        "Detected audio codec: mp2",
        "Using MPEG Program Stream demuxer (mpegpsdemux)",
        "Using MPEG-1/2 video decoder (mpegvideoparse ! avdec_mpeg2video)",
        "Overriding HEVC → H.264: decoder 'mpegvideoparse ! avdec_mpeg2video' outputs CPU memory. ",
        "Using MP2 audio pipeline (mpegaudioparse ! avdec_mp2float)",
        "═══ PIPELINE SUMMARY ═══",
        "Track Selection: MPEG-PS auto-pad linking (first matching video/audio, no subtitles)",
        "Output: H.264 encoder"},
       {}},
      {"a file no probe can read",
       fixtures::textFileNamedMp4,
       CODEC_PREFERENCE_H264,
       {},
       1920,
       1080,
       {"Failed to discover URI for media detection", "Using Matroska demuxer (matroskademux)",
        "Using H.264 software decoder (h264parse ! avdec_h264)", "═══ PIPELINE SUMMARY ═══"},
       {"═══ MEDIA FORMAT DETECTION ═══", "═══ DETECTION COMPLETE ═══"}},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = c.file();
    // A fresh capture for each row, because all rows share one session ID and so one category. It
    // is made after the film and before the session, so lines logged by the session's constructor
    // can be seen as well.
    fixtures::LogCapture log;
    TranscodingSessionOptions options;
    // The first eight characters reappear in the category that the messages are filtered by below;
    // change both together, or no message will match.
    options.sessionID = "10611E5D-0000-4000-8000-000000000001";
    options.filePath = path.string();
    options.codecPreference = c.codecPreference;
    options.textSubtitleTrackIndices = c.textTracks;
    // Appears in the expected summary as "bitrate=1000kbps".
    options.targetBitrate = 1'000'000;
    options.outputWidth = c.maxWidth;
    options.outputHeight = c.maxHeight;
    auto session = std::make_shared<GStreamerTranscodingSession>(options);
    try {
      // The returned streams are not read, as only the log matters here. If a readable film failed
      // to start, the catch would take that error too, and the row would fail through its missing
      // lines.
      session->start();
    } catch (const TranscodingSessionError&) {
      // Only the unreadable file gets here; what it logged before failing is what counts.
    }
    // Runs after a failed start as well as a good one, and before the log is read.
    session->stopAndWait();

    // A copy, because the table is const and the film's path is known only now.
    std::vector<std::string> expected = c.expected;
    for (std::string& text : expected) {
      // Compares the whole text, so the placeholder works only in exactly this form; "{path}"
      // inside a longer text would be searched for literally.
      if (text == "File: {path}") text = "File: " + path.string();
    }
    const std::vector<std::string> messages = messagesOf(log, "GStreamerSession[10611E5D]");
    expectInOrder(messages, expected);
    for (const std::string& text : c.absent) {
      for (const std::string& message : messages) EXPECT_FALSE(message.starts_with(text)) << message;
    }
  }
}

// The audio pull loop reads the sample format once, from the first caps, and says what it read
// field by field before the frame size it derives.
TEST_F(PipelineLogLinesTest, AudioFormatIsLoggedFieldByFieldOnce) {
  fixtures::LogCapture log;
  // The logger's category is what the messages are picked by further down.
  AudioBufferReader reader(AppLogger("AudioFormatTest"), false);
  GstCaps* caps = gst_caps_from_string("audio/x-raw, format=(string)S16LE, layout=(string)interleaved, "
                                       "rate=(int)44100, channels=(int)6");
  // 1200 bytes make exactly 100 frames of 12 bytes, the figure expected from the reader below.
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 1200, nullptr);
  GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
  // The sample holds its own references to the buffer and the caps, so the test gives up its own
  // here and the sample keeps both alive until it is released.
  gst_buffer_unref(buffer);
  gst_caps_unref(caps);
  reader.observeCaps(sample, 0, "ac3");
  // The same caps a second time, under the next index: this call must not log the format again,
  // which the count at the end proves.
  reader.observeCaps(sample, 1, "ac3");
  gst_sample_unref(sample);

  EXPECT_EQ(reader.frames(1200), 100);  // 2 bytes x 6 channels a frame
  const std::vector<std::string> messages = messagesOf(log, "AudioFormatTest");
  expectInOrder(messages, {"Audio caps (full): audio/x-raw", "  Codec in use: ac3", "Audio format from caps: S16LE",
                           "Audio channels from caps: 6", "Audio sample rate from caps: 44100",
                           "Audio layout from caps: interleaved",
                           "Audio format: 2 bytes/sample × 6 channels = 12 bytes/frame"});
  // The ordered check allows extra messages and would pass with a repeated line, so the repeats
  // are counted separately.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("Audio format from caps: "); }),
            1);
}

// Every element counts as installed except the named ones, which makes the planner's choices
// independent of the plugins on the machine running the test.
PlannerEnvironment environmentWithout(std::set<std::string> missing) {
  PlannerEnvironment environment;
  // The set is captured by value because the function outlives this call. The name is turned into
  // a string since a plain set of strings cannot be searched by a string view.
  environment.hasElement = [missing](std::string_view name) { return !missing.contains(std::string(name)); };
  // The return type is spelled out because a lambda cannot deduce one from a braced list.
  environment.encoderBitrateRange = [](std::string_view) -> std::pair<std::uint64_t, std::uint64_t> {
    return {1, 100000};
  };
  return environment;
}

DetectedMediaFormat plannedFormat(std::string container, std::string video, std::string audio) {
  DetectedMediaFormat format;
  format.containerFormat = std::move(container);
  format.videoCodec = std::move(video);
  format.audioCodec = std::move(audio);
  // Two video streams, so that the zero-based video index 1 of the indexed request names a stream
  // that exists.
  format.videoStreamCount = 2;
  return format;
}

// The level of a line tells how much is wrong: fall-backs that lose what the client chose are
// warnings, a missing demuxer an error. The planner only collects the lines; logging is the
// session's.
TEST(PipelinePlannerNotes, FallBacksCarryTheirLevels) {
  using Level = AppLogger::Level;
  struct Case {
    std::string name;
    DetectedMediaFormat format;
    std::set<std::string> missing;
    PipelineRequest request;
    std::vector<LogNote> expected;  // each among the notes, in this order
  };
  // Asks for a particular track of every kind, so that a transport stream, which is linked by
  // first match, has to warn about each choice it cannot keep. The two text tracks give the "2
  // track(s)" in the notes.
  PipelineRequest indexed;
  indexed.videoTrackIndex = 1;
  indexed.audioTrackIndex = 2;
  indexed.subtitleTrackIndex = 4;
  indexed.textSubtitleTrackIndices = {2, 3};
  PipelineRequest plain;
  // A missing demuxer is an error, yet the plan goes on: that row still expects the notes for its
  // video and audio decoders. For AV1 both known decoders must be missing before the warning about
  // decodebin is due.
  const std::vector<Case> cases = {
      {"transport stream with indexed tracks",
       plannedFormat("mpeg-ts", "h264", "ac3"),
       {},
       indexed,
       {{Level::info, "Using MPEG Transport Stream demuxer (tsdemux)"},
        {Level::info, "Text subtitle extraction: 2 track(s) → client-side rendering"},
        {Level::warning, "MPEG-TS requested indexed tracks (video=1, audio=2); falling back to first matching "
                         "streams due to tsdemux PID-style pad naming"},
        {Level::warning, "MPEG-TS subtitle index selection is unavailable with auto-pad linking; using first "
                         "matching subtitle stream"},
        {Level::warning, "MPEG-TS text subtitle extraction not supported; ignoring 2 text track(s)"},
        {Level::info, "Track Selection: MPEG-TS auto-pad linking (first matching video/audio/subtitle, burned-in)"}}},
      {"transport stream without a demuxer",
       plannedFormat("mpeg-ts", "vc1", "dts"),
       {"tsdemux", "mpegtsdemux"},
       plain,
       {{Level::error, "No MPEG Transport Stream demuxer available (tried tsdemux, mpegtsdemux)"},
        {Level::info, "Using VC-1/WMV video decoder (decodebin - automatic)"},
        {Level::info, "Using DTS/DTS-HD audio pipeline (dcaparse ! avdec_dca)"}}},
      {"unknown container and codecs",
       plannedFormat("cinepak-box", "cinepak", "qdm2"),
       {"avdec_mpeg2video"},
       plain,
       {{Level::warning, "Unknown container 'cinepak-box', using automatic demuxer (decodebin)"},
        {Level::warning, "Unknown video codec 'cinepak', using automatic decoder (decodebin)"},
        {Level::warning, "Unknown audio codec 'qdm2', attempting generic decode with decodebin"}}},
      {"missing decoders fall back",
       plannedFormat("matroska", "av1", "eac3"),
       {"dav1ddec", "av1dec"},
       plain,
       {{Level::warning, "No dedicated AV1 decoder found (tried dav1ddec, av1dec), falling back to decodebin"},
        {Level::info, "Using E-AC-3 audio pipeline (decodebin with DD+-preferred libav ranks, no DC blocker)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PipelinePlan plan = planPipeline(c.format, c.request, environmentWithout(c.missing));
    auto at = plan.notes.begin();
    for (const LogNote& note : c.expected) {
      // Searches from the last match on, and for an equal note rather than a prefix, so the
      // expected texts have to be complete.
      at = std::find(at, plan.notes.end(), note);
      // Fatal on purpose: after a miss the iterator stands at the end, and advancing it would be
      // undefined. The remaining rows are then not run.
      ASSERT_NE(at, plan.notes.end()) << "missing or out of order: " << note.text;
      ++at;
    }
  }
}

// Text a file supplies reaches a line escaped and cut: a caps text cannot add a line or grow it
// without bound.
TEST(MediaProbeNotes, FileTextIsEscapedAndCut) {
  MediaProbeResult probe;
  // A real line break inside the path. The last check expects it as two characters, a backslash
  // and an "n".
  probe.metadata.set_path("/media/evil\nname.mkv");
  probe.containerCaps = "video/x-matroska";
  probe.containerFormat = "matroska";
  ProbedVideoStream video;
  // More than 5,000 characters stand before the line break, far beyond the 1,200 bytes allowed, so
  // this text mainly tests the cut; the path above, short enough to stay whole, tests the
  // escaping.
  video.capsText = "video/x-h264, codec_data=(buffer)" + std::string(5000, 'a') + "\n[ERROR] forged";
  video.codec = "h264";
  video.hasStructure = true;
  probe.videoStreams.push_back(video);
  const DetectedMediaFormat format = probe.formatFor(0, 0);
  // Keeps the loop from passing on nothing: without it, an empty list of notes or a dropped caps
  // line would satisfy both checks.
  bool sawCaps = false;
  for (const LogNote& note : format.notes) {
    EXPECT_EQ(note.text.find('\n'), std::string::npos) << note.text;
    EXPECT_LE(note.text.size(), 1200u);
    if (note.text.starts_with("Video track 0 caps: ")) sawCaps = true;
  }
  EXPECT_TRUE(sawCaps);
  EXPECT_NE(std::find(format.notes.begin(), format.notes.end(), LogNote{AppLogger::Level::info, "File: /media/evil\\nname.mkv"}),
            format.notes.end());
}

}  // namespace
}  // namespace marquelle
