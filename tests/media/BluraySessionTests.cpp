/*
 * Checks disc transcoding in two ways: by playing a fixture disc through a real session, and by
 * comparing pipeline descriptions as text. The playing tests build options, start a session, drain
 * its streams and stop it, then decode what came out. Picture colour and tone frequency tell which
 * clip was reached: red with 440 Hz for the first, blue with 880 Hz for the second. The
 * description tests run no pipeline; they hand the planner an environment whose lambdas decide
 * which elements exist, so the results don't depend on the plugins installed.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include <chrono>
#include <cmath>
#include <cstring>

#include "marquelle.pb.h"
#include "media/BlurayDiscReader.h"
#include "media/GStreamerBlurayTranscodingSession.h"
#include "media/GStreamerInitializer.h"
#include "support/BlurayFixtures.h"
#include "support/DecodedMedia.h"
#include "support/LogCapture.h"
#include "support/HangCap.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;

// The frames as Annex-B access units (parameter sets in front of the first), as a client sees them.
std::vector<std::string> accessUnits(const StreamInitialization& init, const std::vector<VideoFrameData>& frames) {
  // The explicit length of 4 matters: built from the literal alone, the string would end at its
  // first zero byte and be empty.
  const std::string startCode("\0\0\0\1", 4);
  std::vector<std::string> units;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::string au = i == 0 ? startCode + init.sps_nal() + startCode + init.pps_nal() : std::string();
    const std::string& data = frames[i].nal_unit_data();
    // Each NAL unit in a frame follows a 4-byte length, which is swapped for a start code. Units
    // of 5 and 10 bytes move `at` from 0 to 9 to 23. Fewer than four bytes left at the end are
    // ignored.
    for (std::size_t at = 0; at + 4 <= data.size();) {
      const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
      // The length is big-endian, so 00 00 01 02 reads as 258. Widening before the shift keeps a
      // high first byte from overflowing a signed int.
      const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
      // substr cuts a length that runs past the data down to what is left; `at` then passes the
      // end and the loop stops.
      au += startCode + data.substr(at + 4, length);
      at += 4 + length;
    }
    units.push_back(std::move(au));
  }
  return units;
}

// The result can be empty, so callers assert it before reading a colour.
std::optional<testing::AverageColour> decodedColour(const StreamInitialization& init,
                                                    const std::vector<VideoFrameData>& frames) {
  return testing::lastPictureColour(accessUnits(init, frames));
}

// Joins the buffers first, so that the frequency is measured over the whole stretch of sound
// instead of one short buffer.
double toneHz(const std::vector<AudioSampleData>& samples) {
  std::string pcm;
  for (const auto& sample : samples) pcm += sample.audio_data();
  return testing::toneFrequencyHz(pcm);
}

class BluraySessionTest : public ::testing::Test {
 protected:
  // Runs once before the first test of this fixture. The BluraySessionPipeline tests don't use the
  // fixture and so don't get this call from it.
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }

  // Finds the title by its playlist number, so the tests don't depend on the order in which the
  // reader lists titles. Throwing when it is absent fails the test instead of playing another
  // title.
  static std::uint32_t mainTitleIndex() {
    auto reader = BlurayDiscReader::open(testing::blurayDiscFixture().string());
    for (const auto& title : reader->getTitles(120)) {
      if (title.playlist == 1) return title.index;
    }
    throw std::runtime_error("no main title");
  }

  // Every call opens the fixture disc to look up the title index, even for a test that replaces
  // discPath afterwards.
  static BlurayTranscodingOptions options(double offset) {
    BlurayTranscodingOptions o;
    o.sessionID = "B1A2C3D4-0000-4000-8000-000000000001";
    o.discPath = testing::blurayDiscFixture().string();
    o.titleIndex = mainTitleIndex();
    o.codecPreference = CODEC_PREFERENCE_H264;
    o.targetBitrate = 500'000;
    o.startOffset = offset;
    o.outputWidth = testing::kBlurayFixtureWidth;
    o.outputHeight = testing::kBlurayFixtureHeight;
    o.titleDurationSeconds = 128;
    o.sourceAudioChannels = 2;
    o.selectedAudioCodecName = "ac3";
    o.videoCodecName = "h264";
    o.videoPID = testing::kBlurayFixtureVideoPID;
    o.audioPID = testing::kBlurayFixtureAudioPID;
    return o;
  }

  // What a session sent, owned here, so it can be examined after the session has stopped. `init`
  // is empty if no initialization came, and `frames` may hold fewer than were asked for.
  struct Played {
    std::optional<StreamInitialization> init;
    std::vector<VideoFrameData> frames;
    std::vector<AudioSampleData> audio;
  };

  // Starts a session, takes its first `frameCount` frames and 0.5 s of audio, then stops it.
  static Played play(const BlurayTranscodingOptions& o, std::size_t frameCount = 24) {
    auto session = std::make_shared<GStreamerBlurayTranscodingSession>(o);
    TranscodingStreams streams = session->start();
    Played played;
    played.init = streams.initialization->next(marquelle::testing::kHangCap);
    // An empty result ends the loop, so a stream that stops early gives a short list, not an
    // endless wait. The cap applies to each wait, not to the whole loop.
    while (played.frames.size() < frameCount) {
      auto frame = streams.videoFrames->next(marquelle::testing::kHangCap);
      if (!frame) break;
      played.frames.push_back(std::move(*frame));
    }
    int audioFrames = 0;
    // 24000 samples are 0.5 s at the 48 kHz the pipeline puts out. Whole buffers are taken, so the
    // total may go over: with 1024 samples each, the loop ends after 24 buffers at 24576.
    while (audioFrames < 24000) {
      auto sample = streams.audioSamples->next(marquelle::testing::kHangCap);
      if (!sample) break;
      audioFrames += sample->sample_count();
      played.audio.push_back(std::move(*sample));
    }
    session->stopAndWait();
    return played;
  }
};

TEST_F(BluraySessionTest, PlaysTheTitleFromItsFirstClip) {
  // The capture has to exist before play(), because the lines checked below are written while the
  // session runs.
  testing::LogCapture logs;
  const Played played = play(options(0));
  ASSERT_TRUE(played.init);
  // Must be an ASSERT: front() on an empty vector below would be undefined.
  ASSERT_EQ(played.frames.size(), 24u);
  EXPECT_EQ(played.frames.front().frame_type(), FRAME_TYPE_KEYFRAME);
  const auto colour = decodedColour(*played.init, played.frames);
  ASSERT_TRUE(colour);
  // The limits leave room for colour shifts from lossy encoding, yet the blue second clip cannot
  // meet them.
  EXPECT_GT(colour->red, 150);
  EXPECT_LT(colour->blue, 80);
  EXPECT_NEAR(toneHz(played.audio), 440, 30);
  EXPECT_TRUE(logs.contains("Starting BDMV transcoding session for disc: " + testing::blurayDiscFixture().string()));
  // An offset of zero must not cause a seek at all.
  EXPECT_FALSE(logs.contains("BDMV seek applied"));
}

TEST_F(BluraySessionTest, AResumedStartLandsInTheSecondClipAfterThePreScan) {
  testing::LogCapture logs;
  const Played played = play(options(70.0));
  ASSERT_TRUE(played.init);
  // Only asks for some pictures, not all 24: the point here is where playback landed.
  ASSERT_FALSE(played.frames.empty());
  const auto colour = decodedColour(*played.init, played.frames);
  ASSERT_TRUE(colour);
  EXPECT_GT(colour->blue, 150) << "70 s into the title is the blue second clip";
  EXPECT_LT(colour->red, 80);
  EXPECT_NEAR(toneHz(played.audio), 880, 40);
  EXPECT_TRUE(logs.contains("BDMV seek applied: requested=70.000s"));
  EXPECT_TRUE(logs.contains("BDMV stream domain offset set to"));
  EXPECT_TRUE(logs.contains("M2TS PES PTS DIAGNOSTIC SUMMARY"));
}

TEST_F(BluraySessionTest, AnUnreadableDiscEndsTheStreamsWithTheOpenError) {
  // Starts from working options and spoils only the path, so the failure can come from nothing but
  // opening the disc.
  BlurayTranscodingOptions o = options(0);
  o.discPath = "/nonexistent/Disc Folder";
  // A track other than the first is asked for to bring out the best-effort line checked below;
  // audioTrackIndex keeps its default, shown there as 0.
  o.videoTrackIndex = 1;
  testing::LogCapture logs;
  auto session = std::make_shared<GStreamerBlurayTranscodingSession>(o);
  // start() is expected to return normally even though the disc cannot be opened; the failure
  // arrives through the error stream.
  TranscodingStreams streams = session->start();
  const auto error = streams.errors->next(marquelle::testing::kHangCap);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error_code(), STREAM_ERROR_FFMPEG_FAILED);
  EXPECT_EQ(error->error_message(), "Failed to open BlurayDiscReader at: /nonexistent/Disc Folder");
  EXPECT_FALSE(streams.videoFrames->next(5s)) << "the video stream ends";
  EXPECT_EQ(session->wrappedSession()->state().value, GStreamerTranscodingState::Case::failed);
  EXPECT_TRUE(logs.contains("BDMV stream selection uses tsdemux auto-linking by media type (requested "
                            "videoTrackIndex=1, audioTrackIndex=0); track matching is best-effort"));
  // Stopping must also return for a session that has already failed.
  session->stopAndWait();
}

TEST(BluraySessionPipeline, DescribesAnAppSourcePipelineWithoutAPath) {
  PlannerEnvironment withTsparse;
  withTsparse.hasElement = [](std::string_view) { return true; };
  withTsparse.encoderBitrateRange = [](std::string_view) { return std::pair<std::uint64_t, std::uint64_t>{1, 100000}; };
  // Copies the first environment and replaces only the element lookup, so both share the same
  // bitrate range. That range is wide enough to leave the bitrates below unclamped.
  PlannerEnvironment withoutTsparse = withTsparse;
  withoutTsparse.hasElement = [](std::string_view name) { return name != "tsparse"; };

  BlurayTranscodingOptions o;
  o.sessionID = "S";
  o.discPath = "/Movies/Some Disc";
  o.outputWidth = 1280;
  o.outputHeight = 720;
  o.selectedAudioCodecName = "TrueHD";
  o.sourceAudioChannels = 8;
  o.codecPreference = CODEC_PREFERENCE_HEVC;
  o.targetBitrate = 8'000'000;
  const std::string hevc = GStreamerBlurayTranscodingSession::buildPipelineDescription(o, withTsparse);
  // The disc's bytes are pushed in through appsrc, so its path has no place in the description.
  EXPECT_EQ(hevc.find("/Movies"), std::string::npos);
  // rfind with position 0 can match only at the start, which makes this a prefix check. The packet
  // size is 192 because disc streams put a 4-byte header before each 188-byte transport packet.
  EXPECT_EQ(hevc.rfind("appsrc name=src stream-type=0 format=2 is-live=false block=true "
                       "caps=\"video/mpegts,systemstream=(boolean)true,packetsize=(int)192\" ! tsparse ! tsdemux "
                       "name=demux ",
                       0),
            0u);
  EXPECT_NE(hevc.find("video/x-raw,width=1280,height=720,pixel-aspect-ratio=1/1"), std::string::npos);
  // The target is in bits per second and the encoder's property in kilobits: 8'000'000 becomes
  // 8000.
  EXPECT_NE(hevc.find("x265enc name=videoencoder bitrate=8000 "), std::string::npos);
  EXPECT_NE(hevc.find("key-int-max=72"), std::string::npos);
  EXPECT_NE(hevc.find("h265parse config-interval=-1 ! video/x-h265,stream-format=byte-stream,alignment=au ! "
                      "appsink name=videosink"),
            std::string::npos);
  EXPECT_NE(hevc.find("avdec_truehd"), std::string::npos);
  // The gain grows with the source's channels: the tests here expect 1.0 for 2, 1.8 for 3, 2.5 for
  // 6 and 3.0 for 8.
  EXPECT_NE(hevc.find("volume volume=3.0"), std::string::npos);
  EXPECT_NE(hevc.find("appsink name=audiosink emit-signals=false sync=false drop=false max-buffers=512"),
            std::string::npos);

  struct Case {
    int preference;
    std::int64_t bitrate;
    int channels;
    std::string encoder;
    std::string gain;
  };
  // Zero and negative bitrates fall back to 4000, and both an unspecified and an unknown
  // preference (99) give H.264. 2'500'999 becomes 2500, so the division drops the remainder. The
  // space ending each encoder string keeps 4000 from matching 40000.
  for (const Case& c : std::vector<Case>{{CODEC_PREFERENCE_UNSPECIFIED, 0, 2, "x264enc name=videoencoder bitrate=4000 ", "1.0"},
                                         {CODEC_PREFERENCE_H264, 2'500'999, 3, "x264enc name=videoencoder bitrate=2500 ", "1.8"},
                                         {99, -1, 6, "x264enc name=videoencoder bitrate=4000 ", "2.5"}}) {
    // The options are reused from above: each row overwrites these fields, while the 1280x720 size
    // carries over.
    o.codecPreference = c.preference;
    o.targetBitrate = c.bitrate;
    o.sourceAudioChannels = c.channels;
    o.selectedAudioCodecName = "";
    const std::string text = GStreamerBlurayTranscodingSession::buildPipelineDescription(o, withoutTsparse);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find("tsparse"), std::string::npos);
    EXPECT_NE(text.find(c.encoder), std::string::npos);
    EXPECT_NE(text.find("h264parse config-interval=-1"), std::string::npos);
    EXPECT_NE(text.find("volume volume=" + c.gain), std::string::npos);
  }
}

// The disc chain's pictures as a pushed file's: decoded by the codec's own decoder on the planned
// threads (twice the decoder and converter threads for pictures over 1080p), converted to 8-bit
// 4:2:0 and scaled on the converter threads, to the size asked with even sides, the encoder behind
// a queue of two pictures.
TEST(BluraySessionPipeline, PicturesAreSentAtAnEvenSizeOnThePlannedThreads) {
  PlannerEnvironment environment;
  environment.hasElement = [](std::string_view) { return true; };
  environment.encoderBitrateRange = [](std::string_view) { return std::pair<std::uint64_t, std::uint64_t>{1, 100000}; };
  struct Case {
    std::int64_t width;
    std::int64_t height;
    std::string label;
    std::int64_t sourceWidth;
    std::int64_t sourceHeight;
    std::string codec;
    std::string sentSize;
    std::string decoder;
    int converterThreads;
  };
  // Odd sides lose one pixel: 721x405 is sent as 720x404. A source of 0x0 is of unknown size and
  // keeps the ordinary thread counts; only the 3840x2160 row doubles them from 2 to 4. VC-1 goes
  // through decodebin, which gets no thread setting.
  const std::vector<Case> cases = {
      {1280, 720, "1080p", 1920, 1080, "h264", "width=1280,height=720", "h264parse ! avdec_h264 max-threads=2", 2},
      {721, 405, "720p", 1280, 720, "h264", "width=720,height=404", "h264parse ! avdec_h264 max-threads=2", 2},
      {641, 361, "unknown", 0, 0, "hevc", "width=640,height=360", "h265parse ! avdec_h265 max-threads=2", 2},
      {1920, 1080, "2160p", 3840, 2160, "hevc", "width=1920,height=1080", "h265parse ! avdec_h265 max-threads=4", 4},
      {1920, 1080, "1080i", 1920, 1080, "mpeg2", "width=1920,height=1080",
       "mpegvideoparse ! avdec_mpeg2video max-threads=2", 2},
      {1920, 1080, "1080i", 1920, 1080, "vc1", "width=1920,height=1080", "decodebin", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} asked at {}x{}", c.label, c.codec, c.width, c.height));
    BlurayTranscodingOptions o;
    o.sessionID = "S";
    o.codecPreference = CODEC_PREFERENCE_H264;
    o.outputWidth = c.width;
    o.outputHeight = c.height;
    o.sourceWidth = c.sourceWidth;
    o.sourceHeight = c.sourceHeight;
    o.videoCodecName = c.codec;
    // The 4 is the encoder's count, looked for as threads=4 below; the two 2s are the decoder's
    // and the converters', before any doubling.
    o.threads = CodecThreadCounts{4, 2, 2};
    const ScaledDimensions sent = GStreamerBlurayTranscodingSession::sentPictureSize(o);
    EXPECT_EQ(fmt::format("width={},height={}", sent.width, sent.height), c.sentSize);
    const std::string text = GStreamerBlurayTranscodingSession::buildPipelineDescription(o, environment);
    // One unbroken string, so it fixes the order as well as the parts: decode, queue, convert,
    // then scale.
    EXPECT_NE(text.find(fmt::format("video/x-wmv\" ! {} ! queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 ! "
                                    "videoconvert n-threads={} ! video/x-raw,format=I420,colorimetry=bt709 ! "
                                    "videoscale n-threads={} ! video/x-raw,{},pixel-aspect-ratio=1/1 ! ",
                                    c.decoder, c.converterThreads, c.converterThreads, c.sentSize)),
              std::string::npos)
        << text;
    // Zero turns off the queue's byte and time limits, leaving the two pictures as its only bound.
    EXPECT_NE(text.find("queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 ! x264enc name=videoencoder"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("threads=4"), std::string::npos) << text;
  }
}

// The disc's audio decoder: libav's DTS or TrueHD decoder when the registry has it, decodebin when
// it does not (and for every other codec), always followed by a queue of its own.
TEST(BluraySessionPipeline, AudioDecoderFallsBackToDecodebinWhenMissing) {
  // The set is captured by value because the lambda outlives this call. The name is copied to a
  // std::string because this set cannot look up a string_view.
  const auto environmentWith = [](std::set<std::string> present) {
    PlannerEnvironment environment;
    environment.hasElement = [present](std::string_view name) { return present.contains(std::string(name)); };
    environment.encoderBitrateRange = [](std::string_view) {
      return std::pair<std::uint64_t, std::uint64_t>{1, 100000};
    };
    return environment;
  };
  const std::set<std::string> all{"avdec_dca", "dcaparse", "avdec_truehd", "tsparse"};
  struct Case {
    std::string codec;
    std::set<std::string> present;
    std::string decoder;
  };
  // Spelling and case vary on purpose: "TrueHD" and "true-hd" mean the same codec. With avdec_dca
  // but no dcaparse the parser is simply left out; with the parser but no decoder, the choice
  // falls to decodebin.
  const std::vector<Case> cases = {
      {"dts", all, "dcaparse ! avdec_dca"},
      {"dtshd-ma", all, "dcaparse ! avdec_dca"},
      {"DTS-HD MA", {"avdec_dca"}, "avdec_dca"},
      {"dts", {"dcaparse", "avdec_truehd"}, "decodebin"},
      {"truehd", all, "avdec_truehd"},
      {"TrueHD", {"avdec_dca", "dcaparse"}, "decodebin"},
      {"true-hd", all, "avdec_truehd"},
      {"ac3", all, "decodebin"},
      {"eac3", all, "decodebin"},
      {"lpcm", all, "decodebin"},
      {"", all, "decodebin"},
  };
  BlurayTranscodingOptions o;
  o.sessionID = "S";
  // Six channels account for the volume of 2.5 in the text expected below.
  o.sourceAudioChannels = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    const PlannerEnvironment environment = environmentWith(c.present);
    // The choice is checked on its own first, then inside the whole description, so a failure
    // shows whether selection or assembly went wrong.
    EXPECT_EQ(planner::selectAudioDecoderElement(c.codec, environment), c.decoder);
    o.selectedAudioCodecName = c.codec;
    const std::string text = GStreamerBlurayTranscodingSession::buildPipelineDescription(o, environment);
    // Then the pushed chains' sound: resampled before the DC blocker (in double precision), gaps in
    // its times filled.
    EXPECT_NE(text.find("audio/x-lpcm;audio/mpeg\" ! " + c.decoder +
                        " ! queue max-size-buffers=200 max-size-time=5000000000 ! audioconvert ! "
                        "audio/x-raw,format=F32LE ! audioresample ! " +
                        planner::kSoundGapsStep + " ! " + planner::kDcBlockerStep +
                        " ! volume volume=2.5 ! audio/x-raw,format=F32LE,channels=2,rate=48000,layout=interleaved ! "
                        "appsink name=audiosink"),
              std::string::npos)
        << text;
  }
}

}  // namespace
}  // namespace marquelle
