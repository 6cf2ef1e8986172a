// What a client sees and hears of a start, pushed and over HLS, measured on sync films (every
// picture tells its second; a flash and a beep at every whole second) of the forms users bring:
// the first picture is the asked second, every picture is stamped with its true file position
// (offset_seconds + timestamp), and every beep is heard with its flash, whole, from the first
// second to the last.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "MediaTestSupport.h"
#include "media/GStreamerHLSSession.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerTranscodingSession.h"
#include "support/HangCap.h"
#include "support/MediaFixtures.h"
#include "support/SourceClips.h"
#include "support/PlayedMedia.h"
#include "support/SyncFilms.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;
namespace fixtures = marquelle::testing;
namespace fs = std::filesystem;
using fixtures::SyncFilmKind;

struct SyncCase {
  SyncFilmKind kind;
  std::vector<double> offsets;
  int pushedCodec = CODEC_PREFERENCE_H264;  // what the client asks the pushed pictures in
  // Judged against the file as ffmpeg decodes it, not against whole seconds: a file whose own
  // tracks are apart (an MP3's encoder priming, which AVI cannot mark).
  bool againstTheFile = false;
};

void PrintTo(const SyncCase& c, std::ostream* out) { *out << c.kind.name(); }

// What a client got of one start: the pictures and the sound at their timestamps.
struct Seen {
  std::vector<fixtures::SyncPicture> pictures;
  fixtures::SyncSound sound;
};

Seen playPushed(const fs::path& film, double offset, int codecPreference) {
  TranscodingSessionOptions options;
  options.sessionID = "5E55101D-0000-4000-8000-0000000000C1";
  options.filePath = film.string();
  options.codecPreference = codecPreference;
  options.targetBitrate = 1'000'000;
  options.startOffset = offset;
  // The session paces and is judged by a clock running at a quarter of real time. The table checks
  // what a client is sent, not how fast: a machine busy with the rest of the suite, or a 1080p HEVC
  // encode on a few cores, must not trip the rule that stops a session falling behind real time.
  const auto begun = std::chrono::steady_clock::now();
  options.clock = [begun] { return begun + (std::chrono::steady_clock::now() - begun) / 4; };
  auto session = std::make_shared<GStreamerTranscodingSession>(options);
  TranscodingStreams streams;
  EXPECT_NO_THROW(streams = session->start());
  if (!streams.videoFrames) return {};
  const std::vector<VideoFrameData> frames = fixtures::drain(*streams.videoFrames);
  const std::vector<AudioSampleData> audio = fixtures::drain(*streams.audioSamples);
  session->stopAndWait();
  const std::vector<StreamInitialization> inits = fixtures::drain(*streams.initialization);
  if (inits.size() != 1 || frames.empty()) {
    ADD_FAILURE() << inits.size() << " initializations, " << frames.size() << " frames";
    return {};
  }
  std::string wrapError;
  const std::vector<std::string> units = fixtures::annexBAccessUnits(inits.front(), frames, wrapError);
  EXPECT_EQ(wrapError, "");
  std::vector<double> times;
  for (const VideoFrameData& frame : frames) times.push_back(frame.presentation_timestamp());
  // Every picture is sent later than the one before it, as the file shows them.
  int notRising = 0;
  std::string firstNotRising;
  for (std::size_t i = 1; i < times.size(); ++i) {
    if (times[i] <= times[i - 1] && notRising++ == 0) {
      firstNotRising = fmt::format("picture {} at {:.3f} s after {:.3f} s", i, times[i], times[i - 1]);
    }
  }
  EXPECT_EQ(notRising, 0) << "first " << firstNotRising;
  Seen seen;
  seen.pictures = fixtures::syncPictures(units, inits.front().selected_video_codec() == VIDEO_CODEC_HEVC, times);
  EXPECT_EQ(seen.pictures.size(), frames.size());
  seen.sound.rate = static_cast<int>(inits.front().sample_rate());
  // A client that plays the messages back to back hears each where its stamp says: every stamp is
  // the running sample count from the first (a container's times, rounded to the millisecond, may
  // stand in for it, so within 2 ms).
  double counted = audio.empty() ? 0 : audio.front().presentation_timestamp();
  double worst = 0;
  std::size_t worstAt = 0;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    const double off = audio[i].presentation_timestamp() - counted;
    if (std::abs(off) > std::abs(worst)) {
      worst = off;
      worstAt = i;
    }
    counted += static_cast<double>(audio[i].sample_count()) / seen.sound.rate;
  }
  EXPECT_LE(std::abs(worst) * 1000, 2.0) << "sound message " << worstAt << " stamped "
                                         << audio[worstAt].presentation_timestamp() << " s, " << worst * 1000
                                         << " ms from the samples sent before it";
  for (const AudioSampleData& message : audio) {
    seen.sound.place(message.presentation_timestamp(), message.audio_data(),
                     static_cast<int>(inits.front().channel_count()));
  }
  return seen;
}

class PlaybackSyncTest : public ::testing::TestWithParam<SyncCase> {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
  // Every row plays its case's film, made here; a row whose film cannot be made here is skipped.
  void SetUp() override {
    fs::create_directories(home.root() / "run");
    try {
      film = fixtures::syncFilm(GetParam().kind);
    } catch (const fixtures::SourceClipUnavailable& unavailable) {
      GTEST_SKIP() << unavailable.what();
    }
  }

  // The HLS session's segments one after the other, as a player reads them from the first, decoded by
  // ffmpeg.
  // The pictures are asked 320 wide in the film's own shape.
  Seen playOverHLS(const fs::path& film, const SyncFilmKind& kind, double offset, const std::string& sessionID) {
    GStreamerHLSSession session(sessionID, film.string(), offset, 320, 320 * kind.height / kind.width, false, 400,
                                prober);
    session.setFirstSegmentWait(marquelle::testing::kHangCap);  // what is played, not how soon
    const GStreamerHLSSession::StartResult started = session.start();
    const std::string playlist = fixtures::finishedPlaylist(started.outputFolder / "playlist.m3u8");
    EXPECT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos) << playlist;
    const fs::path whole = home.root() / (sessionID + ".ts");
    fixtures::writeSegmentsInOrder(playlist, started.outputFolder, whole);
    session.stop();
    fixtures::SyncPlayback played = fixtures::decodeSyncFile(whole);
    EXPECT_EQ(played.error, "");
    return {std::move(played.pictures), std::move(played.sound)};
  }

  fixtures::TempHome home;
  fs::path film;  // the case's film
  std::shared_ptr<const GStreamerMetadataExtractor> prober = std::make_shared<GStreamerMetadataExtractor>();
};

// The whole seconds of the film a start at `offset` (file time) shows a flash and a beep at.
std::vector<int> wholeSecondsFrom(double offset, const SyncFilmKind& kind) {
  std::vector<int> whole;
  const double first = std::max({offset - kind.lead(), kind.videoStart, kind.soundStart});
  for (int k = static_cast<int>(std::ceil(first - 1e-6)); k < kind.seconds; ++k) whole.push_back(k);
  return whole;
}

// Everything the client was given, against the file: `offset` is where it asked to start; the
// film's second 0 lies at its lead in the file and its first picture at the video start after
// that. The timestamps count from the first picture (pushed streams start at 0, HLS at wherever its
// segments do), which is the file's picture at the offset, or its very first one when that comes
// later. Sound before the first picture (a film whose pictures begin late) is not judged.
void expectTrueToTheFile(const Seen& seen, double offset, const SyncFilmKind& kind) {
  ASSERT_FALSE(seen.pictures.empty());
  const double lead = kind.lead();
  const double zero = seen.pictures.front().seconds;
  // A time of the stream as a time of the film.
  const auto position = [&](double t) { return std::max(offset, lead + kind.videoStart) + t - zero - lead; };
  const int asked = static_cast<int>(std::floor(std::max(offset - lead, kind.videoStart) + 1e-6));
  EXPECT_EQ(fixtures::secondOfBar(seen.pictures.front().bar), asked)
      << "the first picture's bar " << seen.pictures.front().bar;

  // Every picture shows the second of its own position (a picture at a whole second shows it).
  int wrong = 0;
  std::string firstWrong;
  for (const fixtures::SyncPicture& picture : seen.pictures) {
    const int expected = static_cast<int>(std::floor(position(picture.seconds) + 0.004));
    if (fixtures::secondOfBar(picture.bar) != expected) {
      if (wrong++ == 0) {
        firstWrong = fmt::format("at {:.3f} s (position {:.3f}) the bar {:.1f} tells {}", picture.seconds,
                                 position(picture.seconds), picture.bar, fixtures::secondOfBar(picture.bar));
      }
    }
  }
  EXPECT_EQ(wrong, 0) << wrong << " of " << seen.pictures.size() << " pictures off their position, first " << firstWrong;

  const std::vector<int> whole = wholeSecondsFrom(offset, kind);
  ASSERT_FALSE(whole.empty());
  std::vector<double> flashes = fixtures::flashStarts(seen.pictures);
  std::erase_if(flashes, [&](double flash) { return position(flash) < whole.front() - 0.5; });
  std::vector<fixtures::Beep> beeps = fixtures::beeps(seen.sound);
  std::erase_if(beeps, [&](const fixtures::Beep& beep) { return position(beep.seconds) < whole.front() - 0.5; });
  std::string heard;
  for (const fixtures::Beep& beep : beeps) heard += fmt::format(" {:.3f}+{:.3f}", position(beep.seconds), beep.length);
  std::string shown;
  for (double flash : flashes) shown += fmt::format(" {:.3f}", position(flash));
  ASSERT_EQ(flashes.size(), whole.size()) << "flashes at" << shown;
  ASSERT_EQ(beeps.size(), whole.size()) << "beeps (position+length) at" << heard;
  // The figures, second by second, for whoever reads the run: beep start minus flash start, and the
  // beep's length.
  std::string figures;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    figures += fmt::format(" {}:{:+.1f}ms/{:.1f}ms", whole[i], (beeps[i].seconds - flashes[i]) * 1000,
                           beeps[i].length * 1000);
  }
  std::cout << "sync from " << offset << " s (second:beep-flash/beep length)" << figures << std::endl;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    SCOPED_TRACE(fmt::format("second {}", whole[i]));
    // Half a picture at 24 fps: the flash's picture is stamped at its own instant.
    EXPECT_NEAR(position(flashes[i]), whole[i], 0.021) << "flashes at" << shown;
    EXPECT_NEAR((beeps[i].seconds - flashes[i]) * 1000, 0.0, 10.0) << "beeps at" << heard << "; flashes at" << shown;
    EXPECT_NEAR(beeps[i].length, 0.1, 0.01) << "beeps at" << heard;
  }
}

// The file as the reference decoder (ffmpeg) shows it, decoded once per film.
const fixtures::SyncPlayback& referenceOf(const fs::path& film) {
  static std::map<fs::path, fixtures::SyncPlayback> decoded;
  auto found = decoded.find(film);
  if (found == decoded.end()) found = decoded.emplace(film, fixtures::decodeSyncFile(film)).first;
  return found->second;
}

// Everything the client was given against what ffmpeg decodes of the file itself: the picture at
// each position shows the second the file's picture there shows, each flash comes within half a
// picture of the file's flash, and each beep lies against its flash as in the file (within 10 ms)
// and is as long. Positions as above: the stream's first picture is the file's picture at the
// offset (or its first one) and `offset_seconds + t` is the picture stamped t.
void expectTrueToTheSource(const Seen& seen, double offset, const fixtures::SyncPlayback& file) {
  ASSERT_EQ(file.error, "");
  ASSERT_FALSE(file.pictures.empty());
  ASSERT_FALSE(seen.pictures.empty());
  const double first = std::max(offset, file.pictures.front().seconds);
  const double zero = seen.pictures.front().seconds;
  const auto position = [&](double t) { return first + t - zero; };
  // The second the file's picture at a position shows.
  const auto fileSecondAt = [&](double at) {
    const auto after = std::upper_bound(file.pictures.begin(), file.pictures.end(), at + 0.004,
                                        [](double t, const fixtures::SyncPicture& p) { return t < p.seconds; });
    return after == file.pictures.begin() ? -1 : fixtures::secondOfBar(std::prev(after)->bar);
  };
  EXPECT_EQ(fixtures::secondOfBar(seen.pictures.front().bar), fileSecondAt(first))
      << "the first picture's bar " << seen.pictures.front().bar;
  int wrong = 0;
  std::string firstWrong;
  for (const fixtures::SyncPicture& picture : seen.pictures) {
    const int expected = fileSecondAt(position(picture.seconds));
    if (fixtures::secondOfBar(picture.bar) != expected && wrong++ == 0) {
      firstWrong = fmt::format("at {:.3f} s (position {:.3f}) the bar {:.1f} tells {}, the file's {}", picture.seconds,
                               position(picture.seconds), picture.bar, fixtures::secondOfBar(picture.bar), expected);
    }
  }
  EXPECT_EQ(wrong, 0) << wrong << " of " << seen.pictures.size() << " pictures off their position, first "
                      << firstWrong;

  // The file's flashes from the first picture sent, each with the beep that starts nearest to it.
  std::vector<double> fileFlashes = fixtures::flashStarts(file.pictures);
  std::erase_if(fileFlashes, [&](double flash) { return flash < first - 0.004; });
  ASSERT_FALSE(fileFlashes.empty());
  const std::vector<fixtures::Beep> fileBeeps = fixtures::beeps(file.sound);
  const auto beepBy = [](const std::vector<fixtures::Beep>& beeps, double at, const auto& time) {
    const fixtures::Beep* nearest = nullptr;
    for (const fixtures::Beep& beep : beeps) {
      if (nearest == nullptr || std::abs(time(beep.seconds) - at) < std::abs(time(nearest->seconds) - at)) {
        nearest = &beep;
      }
    }
    return nearest != nullptr && std::abs(time(nearest->seconds) - at) < 0.4 ? nearest : nullptr;
  };
  const auto same = [](double t) { return t; };
  std::vector<double> flashes = fixtures::flashStarts(seen.pictures);
  const std::vector<fixtures::Beep> beeps = fixtures::beeps(seen.sound);
  std::string heard;
  for (const fixtures::Beep& beep : beeps) heard += fmt::format(" {:.3f}+{:.3f}", position(beep.seconds), beep.length);
  std::string shown;
  for (double flash : flashes) shown += fmt::format(" {:.3f}", position(flash));
  std::string fileShown;
  for (double flash : fileFlashes) {
    const fixtures::Beep* beep = beepBy(fileBeeps, flash, same);
    fileShown += beep ? fmt::format(" {:.3f} ({:.3f}+{:.3f})", flash, beep->seconds, beep->length)
                      : fmt::format(" {:.3f} (no beep)", flash);
  }
  ASSERT_EQ(flashes.size(), fileFlashes.size()) << "flashes at" << shown << "; the file's (beeps) at" << fileShown;
  for (std::size_t i = 0; i < fileFlashes.size(); ++i) {
    SCOPED_TRACE(fmt::format("the file's flash at {:.3f}", fileFlashes[i]));
    EXPECT_NEAR(position(flashes[i]), fileFlashes[i], 0.021) << "flashes at" << shown;
    const fixtures::Beep* fileBeep = beepBy(fileBeeps, fileFlashes[i], same);
    const fixtures::Beep* beep = beepBy(beeps, position(flashes[i]), position);
    ASSERT_NE(fileBeep, nullptr) << "the file's flashes (beeps) at" << fileShown;
    ASSERT_NE(beep, nullptr) << "beeps at" << heard;
    EXPECT_NEAR((beep->seconds - flashes[i]) * 1000, (fileBeep->seconds - fileFlashes[i]) * 1000, 10.0)
        << "beeps at" << heard << "; flashes at" << shown << "; the file's flashes (beeps) at" << fileShown;
    EXPECT_NEAR(beep->length, fileBeep->length, 0.01) << "beeps at" << heard << "; the file's at" << fileShown;
  }
}

// How long the film's first sound packet lasts (ffprobe), or a negative value when it cannot be told.
double firstSoundPacketSeconds(const fs::path& film, const fs::path& folder) {
  const fs::path listed = folder / (film.stem().string() + "-packets.txt");
  const fixtures::ProgramRun run =
      fixtures::runProgram({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "packet=duration_time",
                            "-read_intervals", "%+#1", "-of", "csv=p=0", "-o", listed.string(), film.string()});
  std::ifstream in(listed);
  double seconds = -1;
  if (!run.finished || run.exitStatus != 0 || !(in >> seconds)) return -1;
  return seconds;
}

class PushedSyncTest : public PlaybackSyncTest {};
class HLSSyncTest : public PlaybackSyncTest {};

TEST_P(PushedSyncTest, StartsShowTheAskedSecondWithSoundInStep) {
  const SyncCase& c = GetParam();
  if (c.kind.oneGraph && c.kind.audioCodec == "flac") {
    // What the row is about: the film opens with a short FLAC frame (1,024 samples).
    EXPECT_NEAR(firstSoundPacketSeconds(film, home.root()), 1024.0 / c.kind.sampleRate, 0.001);
  }
  for (const double offset : c.offsets) {
    SCOPED_TRACE(fmt::format("pushed from {} s", offset));
    const Seen seen = playPushed(film, offset, c.pushedCodec);
    if (c.againstTheFile) {
      expectTrueToTheSource(seen, offset, referenceOf(film));
    } else {
      expectTrueToTheFile(seen, offset, c.kind);
    }
  }
}

// Counts the flushes that reach each source pad of every demuxer made while it lives: one flush a
// pad is one seek.
class DemuxerFlushes {
 public:
  DemuxerFlushes() {
    signal_ = g_signal_lookup("pad-added", GST_TYPE_ELEMENT);
    hook_ = g_signal_add_emission_hook(signal_, 0, &DemuxerFlushes::onPadAdded, this, nullptr);
  }
  ~DemuxerFlushes() { g_signal_remove_emission_hook(signal_, hook_); }
  DemuxerFlushes(const DemuxerFlushes&) = delete;
  DemuxerFlushes& operator=(const DemuxerFlushes&) = delete;

  // The most flushes any one pad saw.
  int most() const {
    std::lock_guard lock(mutex_);
    int most = 0;
    for (const auto& [pad, count] : counts_) most = std::max(most, count);
    return most;
  }

 private:
  static gboolean onPadAdded(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    auto* element = GST_ELEMENT(g_value_get_object(&values[0]));
    auto* pad = GST_PAD(g_value_get_object(&values[1]));
    const gchar* name = GST_OBJECT_NAME(element);
    if (name != nullptr && std::string_view(name) == "demux" && GST_PAD_IS_SRC(pad)) {
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_FLUSH, &DemuxerFlushes::onFlush, data, nullptr);
    }
    return TRUE;
  }
  static GstPadProbeReturn onFlush(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) {
      auto* self = static_cast<DemuxerFlushes*>(data);
      std::lock_guard lock(self->mutex_);
      ++self->counts_[pad];
    }
    return GST_PAD_PROBE_OK;
  }

  guint signal_ = 0;
  gulong hook_ = 0;
  mutable std::mutex mutex_;
  std::map<GstPad*, int> counts_;
};

// A pushed start seeks its demuxer once. Sent to the pipeline, the seek went up from the video and the
// sound sink alike, and the program-stream demuxer seeked for each copy: on a loaded machine the
// first seek's data could pass before the second flushed it, and the second's segment was no
// longer moved to the offset (a VOB started at 5.5 s showed second 4). A container the planner
// leaves to decodebin (a camcorder's DV file) has its demuxer inside that bin, which passes an
// upstream event out through each of its source pads.
TEST(PushedStartSeek, EachDemuxerIsSeekedOnce) {
  GStreamerInitializer::shared().initialize();
  fixtures::TempHome home;
  fs::create_directories(home.root() / "run");
  struct Case {
    std::string name;
    std::function<fs::path()> film;
    double offset;
  };
  const std::vector<Case> cases = {
      {"a DVD's program stream", [] { return fixtures::syncFilm({"vob", "mpeg2", "mp2", 48000}); }, 5.5},
      {"a camcorder's DV file (decodebin)",
       [] {
         if (!fixtures::programAvailable("ffmpeg")) throw fixtures::SourceClipUnavailable("ffmpeg is not installed");
         return fixtures::programFixture(
             "seek-once.dv", {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
                              "testsrc2=size=720x576:rate=25:duration=3", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=48000:duration=3", "-c:v", "dvvideo", "-pix_fmt",
                              "yuv420p", "-c:a", "pcm_s16le", "-ac", "2", "-f", "dv", std::string(fixtures::kProgramOutput)});
       },
       1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path film;
    try {
      film = c.film();
    } catch (const fixtures::SourceClipUnavailable& unavailable) {
      std::cout << "skipped: " << unavailable.what() << std::endl;
      continue;
    }
    DemuxerFlushes flushes;
    const Seen seen = playPushed(film, c.offset, CODEC_PREFERENCE_H264);
    EXPECT_FALSE(seen.pictures.empty());
    EXPECT_EQ(flushes.most(), 1);
  }
}

TEST_P(HLSSyncTest, StartsShowTheAskedSecondWithSoundInStep) {
  const SyncCase& c = GetParam();
  for (const double offset : c.offsets) {
    SCOPED_TRACE(fmt::format("HLS from {} s", offset));
    const Seen seen = playOverHLS(film, c.kind, offset, fmt::format("SYNC-{}", static_cast<int>(offset * 10)));
    if (c.againstTheFile) {
      expectTrueToTheSource(seen, offset, referenceOf(film));
    } else {
      expectTrueToTheFile(seen, offset, c.kind);
    }
  }
}

std::string caseName(const ::testing::TestParamInfo<SyncCase>& parameter) {
  std::string name = parameter.param.kind.name();
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

// 8 s films with a key frame every 2 s, started at the beginning and between key frames; a 14 s
// film with a key frame every 10 s, started 5.5 s after its first key frame and 2.3 s after its
// second. Then FLAC films as users make them (the encoders' default preset and key frames, HEVC
// pictures asked for an HEVC film), started at a flash, at 640x360: nothing a start does depends
// on the picture size below 1080p, and a 1080p encode and decode only made the rows slow; and FLAC
// films whose pictures begin after the sound and whose sound begins after the pictures.
const SyncCase kSyncFilms[] = {
    {{"mp4", "h264", "aac", 44100}, {0.0, 5.5}},
    {{"mkv", "h264", "flac", 44100}, {0.0, 5.5}},
    {{"mkv", "h264", "flac", 48000}, {0.0, 5.5}},
    {{"mkv", "hevc", "flac", 44100}, {0.0, 5.5}},
    {{"mp4", "h264", "aac", 48000, 14, 10}, {5.5, 12.3}},
    {{"mkv", "hevc", "flac", 44100, 8, 0, 640, 360, "medium"}, {0.0, 5.0}, CODEC_PREFERENCE_HEVC},
    {{"mkv", "h264", "flac", 48000, 8, 0, 640, 360, "medium"}, {0.0, 5.0}},
    {{"mkv", "h264", "flac", 48000, 8, 2, 320, 240, "", 0.125}, {0.0, 5.5}},
    {{"mkv", "hevc", "flac", 44100, 8, 2, 320, 240, "", 0.25}, {0.0, 5.5}},
    {{"mkv", "h264", "flac", 48000, 8, 2, 320, 240, "", 0, 0.05}, {0.0, 5.5}},
    {{"mkv", "hevc", "flac", 44100, 8, 2, 320, 240, "", 0, 0.3}, {0.0, 5.5}},
};
INSTANTIATE_TEST_SUITE_P(SyncFilms, PushedSyncTest, ::testing::ValuesIn(kSyncFilms), caseName);
INSTANTIATE_TEST_SUITE_P(SyncFilms, HLSSyncTest, ::testing::ValuesIn(kSyncFilms), caseName);
// FLAC films made as one filter graph, as most FLAC in Matroska is made: ffmpeg's encoder writes a
// first frame of 1,024 samples and every later one of 4,608 (the header says 4,608 for all), which
// GStreamer's FLAC parser takes as the size of every frame. 640x360, 10 s, the encoders' own key frames.
const SyncCase kShortFirstFrameFlacFilms[] = {
    {{"mkv", "h264", "flac", 48000, 10, 0, 640, 360, "", 0, 0, true}, {0.0, 5.5}},
    {{"mkv", "hevc", "flac", 44100, 10, 0, 640, 360, "", 0, 0, true}, {0.0, 5.5}},
};
INSTANTIATE_TEST_SUITE_P(ShortFirstFlacFrame, PushedSyncTest, ::testing::ValuesIn(kShortFirstFrameFlacFilms),
                         caseName);
INSTANTIATE_TEST_SUITE_P(ShortFirstFlacFrame, HLSSyncTest, ::testing::ValuesIn(kShortFirstFrameFlacFilms), caseName);
// FLAC films in Matroska (whose blocks are stamped to the millisecond) started over HLS at a flash,
// a whole second where a beep begins: the sound begins at the instant, not a fraction of a
// millisecond into the wave, so the AAC encoder spreads nothing into the frame before it: the first
// beep comes with its flash and is as long as the next (within 2 ms), at 48 and 44.1 kHz, and from
// films made as one graph (a short first frame) too.
class HLSFlacFromAFlashTest : public PlaybackSyncTest {};

TEST_P(HLSFlacFromAFlashTest, TheFirstBeepIsAsLongAsTheNextAndWithItsFlash) {
  const SyncCase& c = GetParam();
  for (const double offset : c.offsets) {
    SCOPED_TRACE(fmt::format("HLS from {} s", offset));
    const Seen seen = playOverHLS(film, c.kind, offset, fmt::format("FLASH-{}", static_cast<int>(offset * 10)));
    expectTrueToTheFile(seen, offset, c.kind);
    const std::vector<fixtures::Beep> beeps = fixtures::beeps(seen.sound);
    const std::vector<double> flashes = fixtures::flashStarts(seen.pictures);
    ASSERT_GE(beeps.size(), 2u);
    ASSERT_FALSE(flashes.empty());
    EXPECT_NEAR(beeps[0].length * 1000, beeps[1].length * 1000, 2.0);
    EXPECT_NEAR((beeps[0].seconds - flashes[0]) * 1000, 0.0, 2.0);
  }
}

const SyncCase kFlacFilmsFromAFlash[] = {
    {{"mkv", "h264", "flac", 48000}, {2.0, 5.0}},
    {{"mkv", "h264", "flac", 44100}, {2.0, 5.0}},
    {{"mkv", "hevc", "flac", 44100, 10, 0, 640, 360, "", 0, 0, true}, {2.0, 5.0, 6.0}},
};
INSTANTIATE_TEST_SUITE_P(SyncFilms, HLSFlacFromAFlashTest, ::testing::ValuesIn(kFlacFilmsFromAFlash), caseName);
// A start whose probe could not tell the file (a discovery that timed out on a loaded machine): the
// session knows neither the container nor the codecs and lets decodebin build both branches, which
// puts GStreamer's FLAC parser in front of libav's decoder. The parser hands the decoder, besides
// the stream's headers, a comment block of its own that is no frame; the decoder kept it in its
// queue of frames waiting for output and stamped every later frame with the time of the one
// before: the second frame was laid over the first and dropped, and every beep came a frame early.
class HLSUnprobedSyncTest : public PlaybackSyncTest {};

TEST_P(HLSUnprobedSyncTest, StartsShowTheAskedSecondWithSoundInStep) {
  const SyncCase& c = GetParam();
  prober = nullptr;
  for (const double offset : c.offsets) {
    SCOPED_TRACE(fmt::format("HLS from {} s, the file unprobed", offset));
    const Seen seen = playOverHLS(film, c.kind, offset, fmt::format("BLIND-{}", static_cast<int>(offset * 10)));
    expectTrueToTheFile(seen, offset, c.kind);
  }
}

// Which branch's data reaches the start's hold first decides which way its seek goes up to the
// demuxer: through the FLAC parser (the sound) or past it (the pictures). Under load the pictures can
// come first; here they are made to: each session's first sound is held at its encoder until a
// picture has reached the picture encoder. A seek that passed the parser was once taken for a time of
// the parser's own and the sound's segment moved far past the film's end; the sound encoder then
// ended without a frame, and the muxer had a sound stream it knew nothing of ("Could not create
// handler for stream"). The sound goes on when a second picture comes: the first has then passed
// every probe of the picture encoder's input (the start's hold among them) on its thread.
class PicturesFirst {
 public:
  PicturesFirst() {
    g_type_class_ref(GST_TYPE_BIN);
    signal_ = g_signal_lookup("element-added", GST_TYPE_BIN);
    hook_ = g_signal_add_emission_hook(signal_, 0, &PicturesFirst::onElementAdded, this, nullptr);
  }
  ~PicturesFirst() { g_signal_remove_emission_hook(signal_, hook_); }
  PicturesFirst(const PicturesFirst&) = delete;
  PicturesFirst& operator=(const PicturesFirst&) = delete;

  // Whether a sound buffer was held until pictures had come.
  bool soundWaited() const {
    std::lock_guard lock(gate_->mutex);
    return gate_->soundWaited;
  }

 private:
  struct Gate {
    mutable std::mutex mutex;
    std::condition_variable pictureCame;
    int pictures = 0;
    bool soundWaited = false;
  };

  static gboolean onElementAdded(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
    if (count < 2 || !G_VALUE_HOLDS_OBJECT(&values[1])) return TRUE;
    auto* element = GST_ELEMENT(g_value_get_object(&values[1]));
    const std::string_view name = GST_OBJECT_NAME(element);
    if (name != "videoencoder" && name != "audioencoder") return TRUE;
    GstPad* input = gst_element_get_static_pad(element, "sink");
    if (input == nullptr) return TRUE;
    const bool pictures = name == "videoencoder";
    gst_pad_add_probe(input, GST_PAD_PROBE_TYPE_BUFFER, pictures ? &onPicture : &onSound,
                      new std::shared_ptr<Gate>(static_cast<PicturesFirst*>(data)->gate_),
                      [](gpointer gate) { delete static_cast<std::shared_ptr<Gate>*>(gate); });
    gst_object_unref(input);
    return TRUE;
  }

  static GstPadProbeReturn onPicture(GstPad*, GstPadProbeInfo*, gpointer data) {
    Gate& gate = **static_cast<std::shared_ptr<Gate>*>(data);
    std::lock_guard lock(gate.mutex);
    if (++gate.pictures < 2) return GST_PAD_PROBE_OK;
    gate.pictureCame.notify_all();
    return GST_PAD_PROBE_REMOVE;
  }

  // The sound's streaming thread waits here; the bound only keeps a broken start from hanging.
  static GstPadProbeReturn onSound(GstPad*, GstPadProbeInfo*, gpointer data) {
    Gate& gate = **static_cast<std::shared_ptr<Gate>*>(data);
    std::unique_lock lock(gate.mutex);
    if (gate.pictureCame.wait_for(lock, marquelle::testing::kHangCap, [&] { return gate.pictures >= 2; })) {
      gate.soundWaited = true;
    }
    return GST_PAD_PROBE_REMOVE;
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  guint signal_ = 0;
  gulong hook_ = 0;
};

TEST_P(HLSUnprobedSyncTest, StartsWhosePicturesComeFirstShowTheAskedSecondWithSoundInStep) {
  const SyncCase& c = GetParam();
  prober = nullptr;
  for (const double offset : c.offsets) {
    if (offset == 0) continue;  // no seek
    SCOPED_TRACE(fmt::format("HLS from {} s, the file unprobed, its pictures first", offset));
    const PicturesFirst picturesFirst;
    const Seen seen = playOverHLS(film, c.kind, offset, fmt::format("AHEAD-{}", static_cast<int>(offset * 10)));
    EXPECT_TRUE(picturesFirst.soundWaited());
    expectTrueToTheFile(seen, offset, c.kind);
  }
}

const SyncCase kUnprobedFlacFilms[] = {
    {{"mkv", "h264", "flac", 48000}, {0.0, 5.5}},
    {{"mkv", "hevc", "flac", 44100}, {0.0, 5.5}},
    {{"mkv", "h264", "flac", 48000, 10, 0, 640, 360, "", 0, 0, true}, {0.0, 5.5}},
};
INSTANTIATE_TEST_SUITE_P(Unprobed, HLSUnprobedSyncTest, ::testing::ValuesIn(kUnprobedFlacFilms), caseName);
// QuickTime as ffmpeg writes it (an edit list that cuts the AAC priming) whose sound lost three
// frames early on, the rest keeping its times: the sound after the gap stays with its pictures.
const SyncCase kQuickTimeFilms[] = {
    {{"mov", "h264", "aac", 48000, 8, 2, 320, 240, "", 0, 0, false, 20}, {0.0, 5.5}},
};
INSTANTIATE_TEST_SUITE_P(QuickTime, PushedSyncTest, ::testing::ValuesIn(kQuickTimeFilms), caseName);
INSTANTIATE_TEST_SUITE_P(QuickTime, HLSSyncTest, ::testing::ValuesIn(kQuickTimeFilms), caseName);
// Matroska with AAC as ffmpeg makes it (every track moved by the AAC priming).
const SyncCase kMatroskaAacFilms[] = {{{"mkv", "h264", "aac", 48000}, {0.0, 5.5}}};
INSTANTIATE_TEST_SUITE_P(MatroskaAac, PushedSyncTest, ::testing::ValuesIn(kMatroskaAacFilms), caseName);
INSTANTIATE_TEST_SUITE_P(MatroskaAac, HLSSyncTest, ::testing::ValuesIn(kMatroskaAacFilms), caseName);
// AVI with MPEG-4 pictures and MP3 sound as ffmpeg makes it: the file's own tracks are apart (the
// MP3 encoder's priming, which AVI cannot mark, and the pictures moved by a whole picture for it),
// so the start is judged against the file as ffmpeg decodes it.
const SyncCase kAviFilms[] = {{{"avi", "mpeg4", "mp3", 44100}, {0.0, 5.5}, CODEC_PREFERENCE_H264, true}};
INSTANTIATE_TEST_SUITE_P(AviMp3, PushedSyncTest, ::testing::ValuesIn(kAviFilms), caseName);
INSTANTIATE_TEST_SUITE_P(AviMp3, HLSSyncTest, ::testing::ValuesIn(kAviFilms), caseName);
// A film whose sound packets are stamped 9 ms late now and then, started at 0 and 5.5 s.
SyncCase jittered(SyncFilmKind kind) {
  kind.jitteredSoundTimes = true;
  return {kind, {0.0, 5.5}, CODEC_PREFERENCE_H264, true};
}

// Files of kinds other tools make, judged against the file as ffmpeg decodes it: WebM with VP8
// pictures and Vorbis sound at 44.1 kHz, 10 s (the sound's packets carry no granule positions, and
// the branches must not wait on each other), DivX 3 in AVI (Microsoft's MPEG-4 v3, not MPEG-4
// Visual) with MP3, and VP9 of an odd size (asked for at a larger size, so not scaled, and over HLS at
// 320 wide in its own odd shape) with Vorbis in WebM and with Opus in Matroska. The Opus film is
// started at 0 only: ffmpeg moves its pictures by Opus's pre-skip (7 ms), and where a start at an
// offset counts from in such a file is a matter of the session's timing, not of the picture size.
// And WebM whose Vorbis packets are stamped off where their samples fall, as some muxers leave
// them: the sound is heard whole and in step all the same.
const SyncCase kOtherToolsFilms[] = {
    {{"webm", "vp8", "vorbis", 44100, 10}, {0.0, 5.5}, CODEC_PREFERENCE_H264, true},
    {{"avi", "divx3", "mp3", 44100}, {0.0, 5.5}, CODEC_PREFERENCE_H264, true},
    {{"webm", "vp9", "vorbis", 44100, 8, 2, 721, 405}, {0.0, 5.5}, CODEC_PREFERENCE_H264, true},
    {{"mkv", "vp9", "opus", 48000, 8, 2, 721, 405}, {0.0}, CODEC_PREFERENCE_H264, true},
    jittered({"webm", "vp8", "vorbis", 48000}),
};
INSTANTIATE_TEST_SUITE_P(OtherTools, PushedSyncTest, ::testing::ValuesIn(kOtherToolsFilms), caseName);
INSTANTIATE_TEST_SUITE_P(OtherTools, HLSSyncTest, ::testing::ValuesIn(kOtherToolsFilms), caseName);
// MPEG streams as TV recorders, camcorders and DVD authoring write them: MPEG-2 with MP2 in a
// transport stream (also 576 lines interlaced), H.264 with AC-3 in an M2TS file, MPEG-2 with MP2 in the two program stream
// layouts, and one whose pictures mostly carry no time stamp of their own. Their clocks begin well before their first picture (ffmpeg's transport streams stamp it
// 1.4 s or more), and an offset counts from the file's start as every player counts it, so they are
// judged against the file as ffmpeg decodes it.
const SyncCase kMpegStreamFilms[] = {
    {{"ts", "mpeg2", "mp2", 48000}, {0.0, 5.5}, CODEC_PREFERENCE_H264, true},
    {{.extension = "ts", .videoCodec = "mpeg2", .audioCodec = "mp2", .width = 720, .height = 576, .interlaced = true},
     {0.0, 5.5},
     CODEC_PREFERENCE_H264,
     true},
    {{"m2ts", "h264", "ac3", 48000}, {0.0, 5.5}, CODEC_PREFERENCE_H264, true},
    {{"vob", "mpeg2", "mp2", 48000}, {0.0, 5.5}, CODEC_PREFERENCE_H264, true},
    {{"mpg", "mpeg2", "mp2", 48000}, {0.0, 5.5}, CODEC_PREFERENCE_H264, true},
    // Pictures without grain, key frames where the encoder puts them: several pictures share a
    // packet, and only the first of them has a time stamp.
    {{.extension = "vob", .videoCodec = "mpeg2", .audioCodec = "mp2", .keyFrameSeconds = 0, .grain = false},
     {0.0, 5.5},
     CODEC_PREFERENCE_H264,
     true},
};
INSTANTIATE_TEST_SUITE_P(MpegStreams, PushedSyncTest, ::testing::ValuesIn(kMpegStreamFilms), caseName);
INSTANTIATE_TEST_SUITE_P(MpegStreams, HLSSyncTest, ::testing::ValuesIn(kMpegStreamFilms), caseName);

}  // namespace
}  // namespace marquelle
