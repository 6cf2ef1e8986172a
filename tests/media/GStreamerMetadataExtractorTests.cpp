#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gst/gst.h>

#include <fmt/format.h>

#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/MediaCodecNames.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"
#include "support/PlayedMedia.h"
#include "support/SparseProgramStreams.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fixtures = marquelle::testing;

class GStreamerMetadataExtractorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
  GStreamerMetadataExtractor extractor;
};

TEST_F(GStreamerMetadataExtractorTest, CodecNamesFromCaps) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"video/x-h264, stream-format=(string)avc", "h264"},
      {"audio/mpeg, mpegversion=(int)1, layer=(int)3", "mp3"},
      // The names a session plans from: MPEG-1 layer 2 is "mp2", GStreamer's MPEG-2 audio is AAC.
      {"audio/mpeg, mpegversion=(int)1, layer=(int)2", "mp2"},
      {"audio/mpeg, mpegversion=(int)4", "aac"},
      {"audio/mpeg, mpegversion=(int)2", "aac"},
      {"audio/mpeg", "mpeg"},
      {"video/mpeg, mpegversion=(int)2", "mpeg2"},
      {"text/x-raw, format=(string)utf8", "text"},
      {"application/x-ass", "ass"},
      {"subpicture/x-pgs", "pgs"},
      {"audio/x-private-dts", "dts"},
      {"video/x-wmv, wmvversion=(int)2", "wmv"},
      {"application/x-subtitle", "subtitle"},
      {"image/jpeg", "jpeg"},
      {"audio/AMR", "AMR"},
  };
  for (const auto& [caps, name] : cases) EXPECT_EQ(GStreamerMetadataExtractor::codecNameFromCapsText(caps), name) << caps;
}

TEST_F(GStreamerMetadataExtractorTest, TracksOfAMatroskaFile) {
  const auto path = fixtures::h264Ac3SrtMkv();
  const FileMetadataResponse response = extractor.extractMetadata(path.string());
  EXPECT_EQ(response.path(), path.string());
  ASSERT_EQ(response.video_tracks_size(), 1);
  EXPECT_EQ(response.video_tracks(0).index(), 0);
  EXPECT_EQ(response.video_tracks(0).codec(), "h264");
  EXPECT_EQ(response.video_tracks(0).width(), 160);
  EXPECT_EQ(response.video_tracks(0).height(), 120);
  EXPECT_NEAR(response.video_tracks(0).frame_rate(), 15.0, 0.01);
  ASSERT_EQ(response.audio_tracks_size(), 1);
  EXPECT_EQ(response.audio_tracks(0).codec(), "ac3");
  EXPECT_EQ(response.audio_tracks(0).channel_count(), 6);
  ASSERT_EQ(response.subtitle_tracks_size(), 1);
  EXPECT_EQ(response.subtitle_tracks(0).format(), "text");
  EXPECT_TRUE(response.subtitle_tracks(0).is_text_format());
  EXPECT_NEAR(response.duration_seconds(), 2.0, 0.2);
  EXPECT_EQ(response.file_size(), static_cast<std::int64_t>(std::filesystem::file_size(path)));
  EXPECT_EQ(response.error_message(), "");
}

TEST_F(GStreamerMetadataExtractorTest, OneProbeGivesTheTracksAndThePlanningFacts) {
  struct Case {
    std::string name;
    std::filesystem::path file;
    std::string container;
    std::string containerMediaType;
    std::string video;
    std::string audio;
    int channels;
  };
  const std::vector<Case> cases = {
      {"Matroska", fixtures::h264Ac3SrtMkv(), "matroska", "video/x-matroska", "h264", "ac3", 6},
      {"Sorenson FLV", fixtures::sorensonMp3Flv(), "auto", "video/x-flv", "flv1", "mp3", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MediaProbeResult probe = extractor.probe(c.file.string());
    EXPECT_EQ(probe.containerFormat, c.container);
    EXPECT_EQ(probe.containerMediaType, c.containerMediaType);
    ASSERT_EQ(probe.metadata.video_tracks_size(), 1);
    ASSERT_EQ(probe.metadata.audio_tracks_size(), 1);
    // The client's track list and the session's facts come from the same table.
    EXPECT_EQ(probe.metadata.video_tracks(0).codec(), c.video);
    EXPECT_EQ(probe.metadata.audio_tracks(0).codec(), c.audio);
    const DetectedMediaFormat format = probe.formatFor(0, 0);
    EXPECT_EQ(format.videoCodec, c.video);
    EXPECT_EQ(format.audioCodec, c.audio);
    EXPECT_EQ(format.audioChannels, c.channels);
    EXPECT_EQ(format.width, 160);
    EXPECT_EQ(format.height, 120);
    EXPECT_NEAR(format.frameRate, 15.0, 0.01);
    EXPECT_EQ(format.videoStreamCount, 1);
    // A track the file does not have keeps that kind's defaults.
    const DetectedMediaFormat missing = probe.formatFor(4, 4);
    EXPECT_EQ(missing.videoCodec, "h264");
    EXPECT_EQ(missing.audioCodec, "aac");
  }
}

// A session plans MPEG video whose caps carry no version as MPEG-2 (and says so), and MPEG audio
// without a version as AAC; the client's track list keeps the plain name.
TEST_F(GStreamerMetadataExtractorTest, DetectionNamesUnversionedMpegStreams) {
  struct Case {
    std::string videoCaps;
    std::string audioCaps;
    std::string video;
    std::string audio;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"video/mpeg, systemstream=(boolean)false, width=(int)160", "audio/mpeg, rate=(int)48000", "mpeg2", "aac", true},
      {"video/mpeg, mpegversion=(int)1", "audio/mpeg, mpegversion=(int)1", "mpeg1", "mp3", false},
      {"video/mpeg, mpegversion=(int)4", "audio/mpeg, mpegversion=(int)1, layer=(int)2", "mpeg4", "mp2", false},
      {"video/mpeg, mpegversion=2", "audio/mpeg, mpegversion=(int)2", "mpeg2", "aac", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.videoCaps + " / " + c.audioCaps);
    MediaProbeResult probe;
    probe.metadata.set_path("/films/clip.mpg");
    probe.containerFormat = "mpeg-ps";
    ProbedVideoStream video;
    video.capsText = c.videoCaps;
    video.codec = codecNameFromCaps(c.videoCaps);
    probe.videoStreams.push_back(video);
    ProbedAudioStream audio;
    audio.capsText = c.audioCaps;
    audio.codec = codecNameFromCaps(c.audioCaps);
    probe.audioStreams.push_back(audio);
    const DetectedMediaFormat format = probe.formatFor(0, 0);
    EXPECT_EQ(format.videoCodec, c.video);
    EXPECT_EQ(format.audioCodec, c.audio);
    bool warned = false;
    bool namedVideo = false;
    for (const LogNote& note : format.notes) {
      if (note.text == "MPEG video version not specified in caps, defaulting to mpeg2") {
        warned = note.level == AppLogger::Level::warning;
      }
      if (note.text == "Detected video codec: " + c.video) namedVideo = true;
    }
    EXPECT_EQ(warned, c.warns);
    EXPECT_TRUE(namedVideo);
  }
  EXPECT_EQ(codecNameFromCaps("video/mpeg, systemstream=(boolean)false"), "mpeg");
  EXPECT_EQ(codecNameFromCaps("audio/mpeg, rate=(int)48000"), "mpeg");
}

// A file whose container tells no length (GStreamer's discoverer answers 0 or less than a
// picture's time) is as long as it plays: from its first picture to its last picture's end.
TEST_F(GStreamerMetadataExtractorTest, AFileWhoseContainerTellsNoLengthIsAsLongAsItPlays) {
  if (!fixtures::programAvailable("ffmpeg")) GTEST_SKIP() << "the pictures are made with ffmpeg";
  struct Case {
    std::string name;
    std::string encoder;
    std::string size;
    int rate;
    double seconds;
    double firstTime;  // of the first PES packet; negative for none
  };
  const std::vector<Case> cases = {
      {"MPEG-1 without any time", "mpeg1video", "320x240", 30, 0.8, -1},
      {"MPEG-2 timed at its first packet alone", "mpeg2video", "600x450", 25, 1.0, 0.54},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file =
        fixtures::sparselyTimedProgramStream(c.encoder, c.size, c.rate, c.seconds, c.firstTime);
    const FileMetadataResponse response = extractor.extractMetadata(file.string());
    ASSERT_EQ(response.video_tracks_size(), 1);
    EXPECT_EQ(response.audio_tracks_size(), 0);
    EXPECT_NEAR(response.duration_seconds(), c.seconds, 0.5 / c.rate);
  }
  // A file whose container tells its length keeps it.
  const FileMetadataResponse timed = extractor.extractMetadata(fixtures::h264Ac3SrtMkv().string());
  EXPECT_NEAR(timed.duration_seconds(), 2.0, 0.2);
}

TEST_F(GStreamerMetadataExtractorTest, MusicTags) {
  const MusicTagResult tags = extractor.extractMusicTags(fixtures::taggedMp3().string());
  EXPECT_EQ(tags.artist, std::string(fixtures::kFixtureArtist));
  EXPECT_EQ(tags.album, std::string(fixtures::kFixtureAlbum));
  EXPECT_EQ(tags.title, std::string(fixtures::kFixtureTitle));
  EXPECT_EQ(tags.trackNumber, static_cast<int>(fixtures::kFixtureTrackNumber));
  EXPECT_EQ(tags.genre, std::string(fixtures::kFixtureGenre));
  ASSERT_TRUE(tags.durationSeconds);
  EXPECT_NEAR(*tags.durationSeconds, 2.0, 0.2);
  ASSERT_TRUE(tags.embeddedArtData);
  EXPECT_EQ(tags.embeddedArtData->substr(0, 2), std::string("\xFF\xD8"));  // JPEG
  const FileMetadataResponse audioOnly = extractor.extractMetadata(fixtures::taggedMp3().string());
  EXPECT_EQ(audioOnly.video_tracks_size(), 0);
  ASSERT_EQ(audioOnly.audio_tracks_size(), 1);
  EXPECT_EQ(audioOnly.audio_tracks(0).codec(), "mp3");
}

// Short AIFF files probed again and again, four at once, as a scan of a music folder does: every
// probe answers with the file's length and channels, and none waits for the discovery time-out.
// (A race between decodebin's exposing of aiffparse's pad and aiffparse's first buffer used to stop
// about one such probe in six with "not-linked", and the discovery then waited its full limit.)
TEST_F(GStreamerMetadataExtractorTest, ShortAiffFilesAreReadEveryTimeAlsoSeveralAtOnce) {
  struct Aiff {
    std::filesystem::path path;
    double seconds;
    int channels;
  };
  const std::vector<Aiff> files = {
      {fixtures::mediaFixture("two-seconds-44k-stereo.aiff",
                              fixtures::audioTestSource(2.0, 44100, 2) + " ! audioconvert ! aiffmux"),
       2.0, 2},
      {fixtures::mediaFixture("one-second-48k-mono.aiff",
                              fixtures::audioTestSource(1.0, 48000, 1) + " ! audioconvert ! aiffmux"),
       1.0, 1},
      {fixtures::mediaFixture("three-seconds-22k-stereo-24bit.aiff",
                              fixtures::audioTestSource(3.0, 22050, 2) +
                                  " ! audioconvert ! audio/x-raw,format=S24BE ! aiffmux"),
       3.0, 2},
  };
  // A hang shows as a time-out after 5 s instead of the usual few milliseconds.
  GStreamerMetadataExtractor quick(std::chrono::seconds(5));
  constexpr int kThreads = 4;
  constexpr int kProbesPerThread = 24;
  // A probe of an unchanged file is kept: each metadata probe reads a copy of its own, so that
  // every one is a discovery.
  const fixtures::TempHome home;
  const auto copyFor = [&](int thread, int probe) {
    const Aiff& file = files[static_cast<std::size_t>(thread + probe) % files.size()];
    return home.root() / fmt::format("{}-{}-{}", thread, probe, file.path.filename().string());
  };
  for (int thread = 0; thread < kThreads; ++thread) {
    for (int probe = 0; probe < kProbesPerThread; probe += 2) {
      std::filesystem::copy_file(files[static_cast<std::size_t>(thread + probe) % files.size()].path,
                                 copyFor(thread, probe));
    }
  }
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      for (int probe = 0; probe < kProbesPerThread; ++probe) {
        const Aiff& file = files[static_cast<std::size_t>(thread + probe) % files.size()];
        const std::string where = file.path.filename().string() + " probe " + std::to_string(probe);
        std::string failure;
        try {
          if (probe % 2 == 0) {
            const auto metadata = quick.extractMetadata(copyFor(thread, probe).string());
            if (std::abs(metadata.duration_seconds() - file.seconds) > 0.05) failure = "length";
            if (metadata.audio_tracks_size() != 1 || metadata.audio_tracks(0).channel_count() != file.channels) {
              failure = "audio track";
            }
          } else {
            const auto tags = quick.extractMusicTags(file.path.string());
            if (!tags.durationSeconds || std::abs(*tags.durationSeconds - file.seconds) > 0.05) failure = "length";
          }
        } catch (const std::exception& error) {
          failure = error.what();
        }
        if (!failure.empty()) {
          std::lock_guard lock(mutex);
          failures.push_back(where + ": " + failure);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kThreads * kProbesPerThread
                                << " probes failed, first: " << failures.front();
}

// The length of an MPEG audio file as a decoder finds it: ffmpeg's decoded samples over the rate.
// (Without a frame table there is no encoder delay to cut, so that is every frame's samples.)
double decodedSeconds(const std::filesystem::path& file, const std::filesystem::path& folder) {
  const std::filesystem::path samples = folder / (file.filename().string() + ".s16");
  const fixtures::ProgramRun run = fixtures::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file.string(),
                                                         "-ac", "1", "-ar", "44100", "-f", "s16le", samples.string()});
  EXPECT_TRUE(run.finished && run.exitStatus == 0) << run.error;
  return static_cast<double>(std::filesystem::file_size(samples)) / 2 / 44100;
}

// Two variable-rate songs of 10 s whose MPEG audio has no frame table.
std::vector<std::filesystem::path> variableRateSongsWithoutAFrameTable() {
  const std::vector<std::string> encoding = {"-c:a", "libmp3lame", "-q:a", "4", "-write_xing", "0",
                                             std::string(fixtures::kProgramOutput)};
  const auto song = [&](const std::string& name, std::vector<std::string> input) {
    std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    arguments.insert(arguments.end(), input.begin(), input.end());
    arguments.insert(arguments.end(), encoding.begin(), encoding.end());
    return fixtures::programFixture(name, arguments);
  };
  return {
      // A tone: the estimate wandered between 9.3 and 10.03 s.
      song("vbr-tone-no-table.mp3", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "10"}),
      // Quiet, then loud: the first frames' bitrate is no guide to the rest (the estimate was 18 s).
      song("vbr-quiet-then-loud-no-table.mp3",
           {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo:d=5", "-f", "lavfi", "-i", "anoisesrc=r=44100:d=5:a=0.5",
            "-filter_complex", "[0][1]concat=n=2:v=0:a=1"}),
  };
}

// A VBR MP3 without a table of its frames has one length, its frames', at every request: the
// discoverer's estimate from the bitrate of what it had read (which depends on how far it read)
// is not taken for it.
TEST_F(GStreamerMetadataExtractorTest, AVariableRateMp3WithoutAFrameTableIsAsLongAsItsFrames) {
  if (!fixtures::programAvailable("ffmpeg")) GTEST_SKIP() << "the songs are made and decoded with ffmpeg";
  const fixtures::TempHome home;
  for (const std::filesystem::path& shared : variableRateSongsWithoutAFrameTable()) {
    SCOPED_TRACE(shared.filename().string());
    // A copy of its own: the song's frames are counted once per file, for the whole process.
    const std::filesystem::path file = home.root() / shared.filename();
    std::filesystem::copy_file(shared, file);
    const fixtures::LogCapture log;
    const double frames = decodedSeconds(file, home.root());
    EXPECT_NEAR(frames, 10.0, 0.1);
    const double answered = extractor.extractMetadata(file.string()).duration_seconds();
    EXPECT_NEAR(answered, frames, 0.001);
    const MusicTagResult tags = extractor.extractMusicTags(file.string());
    ASSERT_TRUE(tags.durationSeconds);
    EXPECT_EQ(*tags.durationSeconds, answered);
    // A start's probe, by another extractor: the same count, not a second read.
    EXPECT_EQ(GStreamerMetadataExtractor().probe(file.string()).metadata.duration_seconds(), answered);
    EXPECT_EQ(log.count("the frames last"), 1u);
  }
}

// While it lives, every parser that a decoding bin plugs hands on its first `frames` frames and
// holds the rest until its pipeline stops: what a loaded machine does when the discoverer asks
// for the length right after the first sound, before the parser has read enough frames to
// estimate one. Parsers elsewhere (the frame count's) are left alone.
class ParsersHeldInDecodingBins {
 public:
  explicit ParsersHeldInDecodingBins(int frames) : state_(std::make_shared<State>()) {
    state_->frames = frames;
    g_type_class_unref(g_type_class_ref(GST_TYPE_BIN));
    signal_ = g_signal_lookup("element-added", GST_TYPE_BIN);
    hook_ = g_signal_add_emission_hook(signal_, 0, onElementAdded, new std::shared_ptr<State>(state_), forget);
  }
  ~ParsersHeldInDecodingBins() { g_signal_remove_emission_hook(signal_, hook_); }
  ParsersHeldInDecodingBins(const ParsersHeldInDecodingBins&) = delete;
  ParsersHeldInDecodingBins& operator=(const ParsersHeldInDecodingBins&) = delete;

  // Parsers that were held after their first frames.
  int held() const { return state_->held; }

 private:
  struct State {
    int frames = 0;
    std::atomic<int> held{0};
  };
  struct Pad {
    std::shared_ptr<State> state;
    int passed = 0;  // on the parser's streaming thread only
    bool holding = false;
  };

  static void forget(gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }
  static void forgetPad(gpointer data) { delete static_cast<Pad*>(data); }

  static GstPadProbeReturn holdAfterFirstFrames(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* pad = static_cast<Pad*>(data);
    if (pad->passed < pad->state->frames) {
      ++pad->passed;
      return GST_PAD_PROBE_PASS;
    }
    if (!pad->holding) {
      pad->holding = true;
      ++pad->state->held;
    }
    // Blocked until the pad flushes as its pipeline stops.
    return GST_PAD_PROBE_OK;
  }

  static gboolean onElementAdded(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
    if (count < 2) return TRUE;
    auto* bin = G_OBJECT(g_value_get_object(&values[0]));
    auto* element = GST_ELEMENT(g_value_get_object(&values[1]));
    GstElementFactory* factory = gst_element_get_factory(element);
    const gchar* klass = factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
    if (std::string_view(G_OBJECT_TYPE_NAME(bin)) != "GstDecodeBin" || klass == nullptr ||
        std::string_view(klass).find("Parser") == std::string_view::npos) {
      return TRUE;
    }
    GstPad* source = gst_element_get_static_pad(element, "src");
    if (source == nullptr) return TRUE;
    gst_pad_add_probe(source, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
                      holdAfterFirstFrames, new Pad{*static_cast<std::shared_ptr<State>*>(data)}, forgetPad);
    gst_object_unref(source);
    return TRUE;
  }

  std::shared_ptr<State> state_;
  guint signal_ = 0;
  gulong hook_ = 0;
};

// The discoverer's own estimate of such a song's length may be missing: it asks once the first
// sound is through and the parser estimates only from 1.5 s of frames on, which a loaded machine
// may not have read by then. The song still has its frames' length, in its music tags as in its
// metadata.
TEST_F(GStreamerMetadataExtractorTest, AVariableRateMp3WithoutAFrameTableHasItsLengthWhenTheDiscovererEstimatesNone) {
  if (!fixtures::programAvailable("ffmpeg")) GTEST_SKIP() << "the songs are made and decoded with ffmpeg";
  const fixtures::TempHome home;
  for (const std::filesystem::path& shared : variableRateSongsWithoutAFrameTable()) {
    SCOPED_TRACE(shared.filename().string());
    const double frames = decodedSeconds(shared, home.root());
    for (const char* asked : {"music tags", "metadata"}) {
      SCOPED_TRACE(asked);
      // A copy of its own for each question: each counts the frames afresh.
      const std::filesystem::path file = home.root() / (std::string(asked) + " " + shared.filename().string());
      std::filesystem::copy_file(shared, file);
      const fixtures::LogCapture log;
      std::optional<double> length;
      {
        const ParsersHeldInDecodingBins lagging(8);
        if (std::string_view(asked) == "music tags") {
          length = extractor.extractMusicTags(file.string()).durationSeconds;
        } else {
          length = extractor.extractMetadata(file.string()).duration_seconds();
        }
        EXPECT_GE(lagging.held(), 1) << "the discoverer's parser was not held";
      }
      EXPECT_TRUE(log.contains("the discoverer estimated 0.000 s; the frames last")) << "the estimate was not missing";
      ASSERT_TRUE(length);
      EXPECT_NEAR(*length, frames, 0.001);
    }
  }
}

// What a probe found is kept for the file as it is: a start's probe of an unchanged file, by any
// extractor, gives it without a discovery; a file written again (another size, or the same size
// at another modification time) is discovered again; a probe that failed is not kept.
TEST_F(GStreamerMetadataExtractorTest, AProbeIsKeptForTheUnchangedFileAndMadeAgainOnceItChanges) {
  const fixtures::TempHome home;
  const std::filesystem::path file = home.root() / "film.mkv";
  std::filesystem::copy_file(fixtures::h264Ac3SrtMkv(), file);
  const fixtures::LogCapture log;
  const auto discoveries = [&] { return log.count("Extracting metadata using GStreamer for: "); };
  const MediaProbeResult first = extractor.probe(file.string());
  for (int start = 0; start < 3; ++start) {
    const MediaProbeResult again = GStreamerMetadataExtractor().probe(file.string());
    EXPECT_EQ(again.metadata.SerializeAsString(), first.metadata.SerializeAsString());
    EXPECT_EQ(again.containerFormat, first.containerFormat);
    ASSERT_EQ(again.videoStreams.size(), 1u);
    EXPECT_EQ(again.videoStreams[0].capsText, first.videoStreams[0].capsText);
  }
  EXPECT_EQ(extractor.extractMetadata(file.string()).video_tracks_size(), 1);
  EXPECT_EQ(discoveries(), 1u);
  EXPECT_EQ(log.count("Metadata as found before for the unchanged file: "), 4u);

  // Written again at the same size: a later modification time.
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
  EXPECT_EQ(extractor.probe(file.string()).metadata.video_tracks_size(), 1);
  EXPECT_EQ(extractor.probe(file.string()).metadata.video_tracks_size(), 1);
  EXPECT_EQ(discoveries(), 2u);
  // Another file in its place at the same modification time: its own tracks.
  const std::filesystem::file_time_type written = std::filesystem::last_write_time(file);
  std::filesystem::copy_file(fixtures::taggedMp3(), file, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::last_write_time(file, written);
  for (int start = 0; start < 2; ++start) {
    const FileMetadataResponse song = extractor.probe(file.string()).metadata;
    EXPECT_EQ(song.video_tracks_size(), 0);
    ASSERT_EQ(song.audio_tracks_size(), 1);
    EXPECT_EQ(song.audio_tracks(0).codec(), "mp3");
    EXPECT_EQ(song.file_size(), static_cast<std::int64_t>(std::filesystem::file_size(fixtures::taggedMp3())));
  }
  EXPECT_EQ(discoveries(), 3u);

  // A file that fails its discovery is discovered at every probe.
  const std::filesystem::path text = home.root() / "text.mp4";
  std::filesystem::copy_file(fixtures::textFileNamedMp4(), text);
  for (int start = 0; start < 2; ++start) {
    EXPECT_THROW(extractor.probe(text.string()), GStreamerMetadataError);
  }
  EXPECT_EQ(discoveries(), 5u);
}

TEST_F(GStreamerMetadataExtractorTest, MissingAndUnreadableFiles) {
  try {
    extractor.extractMetadata("/nonexistent/marquelle/file.mkv");
    ADD_FAILURE();
  } catch (const GStreamerMetadataError& error) {
    EXPECT_EQ(error.code(), GStreamerMetadataErrorCode::fileNotFound);
    EXPECT_STREQ(error.what(), "Media file not found: /nonexistent/marquelle/file.mkv");
  }
  try {
    extractor.extractMusicTags(fixtures::textFileNamedMp4().string());
    ADD_FAILURE();
  } catch (const GStreamerMetadataError& error) {
    EXPECT_EQ(error.code(), GStreamerMetadataErrorCode::discoveryFailed);
    EXPECT_EQ(std::string(error.what()).rfind("GStreamer discovery failed: ", 0), 0u);
  }
}

}  // namespace
}  // namespace marquelle
