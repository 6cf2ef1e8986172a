/*
 * Pins what the pipeline planner decides for a source: codec and container names, output size,
 * bitrate, thread counts, and the GStreamer launch text built from them. Most tests make up a
 * probe result with format, a client's wishes with request and a machine with fakeEnvironment,
 * pass them to planPipeline and look for fragments of the resulting text. Where order matters,
 * each fragment is searched for behind the previous one. Two tests start the real GStreamer: the
 * one on decoder ranks, which changes the process-wide registry and must put it back, and the
 * probe of a missing file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "media/GStreamerAudioSession.h"
#include "media/GStreamerHLSSession.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/MediaCodecNames.h"
#include "media/PipelinePlanner.h"

namespace marquelle {
namespace {

// A machine with every element but the ones named, and x264enc/x265enc ranges as GStreamer 1.22
// reports them. The planner asks nothing else, so these tests need no GStreamer at all.
PlannerEnvironment fakeEnvironment(std::set<std::string> missing = {}) {
  PlannerEnvironment environment;
  // The set is captured by copy because the lambda outlives the parameter. The name is turned into
  // a std::string since a plain std::set cannot be searched with a string_view.
  environment.hasElement = [missing](std::string_view name) { return !missing.contains(std::string(name)); };
  // The return type is spelled out because a braced pair gives the compiler nothing to deduce it
  // from. The upper bound for x264enc is what the bitrate test below expects an excessive request
  // to be cut to.
  environment.encoderBitrateRange = [](std::string_view factory) -> std::pair<std::uint64_t, std::uint64_t> {
    if (factory == "x264enc") return {1, 2048000};
    return {1, 100000};
  };
  return environment;
}

// The defaults ask for the first video track, leave codec and bitrate to the planner, and want
// neither a burnt-in subtitle (-1) nor text tracks. The output size is left unset, and the tests
// below then expect the picture to be fitted into 1920x1080.
PipelineRequest request(int videoIndex = 0, int codecPreference = CODEC_PREFERENCE_UNSPECIFIED,
                        std::int64_t bitrate = 0, int subtitleIndex = -1, std::vector<std::int32_t> textTracks = {}) {
  PipelineRequest r;
  r.videoTrackIndex = videoIndex;
  r.codecPreference = codecPreference;
  r.targetBitrate = bitrate;
  r.subtitleTrackIndex = subtitleIndex;
  r.textSubtitleTrackIndices = std::move(textTracks);
  // Encoder, decoder and converter threads, in that order. The encoder's 3 differs from the other
  // two, so a count that reached the wrong element shows up in the text.
  r.threads = {3, 2, 2};
  return r;
}

// A made-up probe result, so these cases need no media file.
DetectedMediaFormat format(std::string container, std::string video, std::string audio, int width = 1920,
                           int height = 1080, double fps = 30) {
  DetectedMediaFormat f;
  f.containerFormat = std::move(container);
  f.videoCodec = std::move(video);
  f.audioCodec = std::move(audio);
  f.width = width;
  f.height = height;
  f.frameRate = fps;
  // One video stream is needed for a video branch, as a count of 0 removes it. The sound count is
  // left as the type defaults it, and the tests on sound tracks below set it themselves.
  f.videoStreamCount = 1;
  return f;
}

// A plain substring search. Some fragments therefore end in a space or run on into the next
// element, so that bitrate=2000 cannot match a longer number such as bitrate=20000.
bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The planner picks demuxer links and decoders by these names, so a changed name here also changes
// pipelines: msmpeg4v3, for example, is what leads to avdec_msmpeg4.
TEST(CodecNames, OneTableForEveryCaller) {
  // Typed fields such as (int)3 and bare ones such as 3 both appear, since either spelling must
  // give the same name. A caps name without an entry falls back to a part of itself:
  // video/x-something-new gives new, and audio/AMR keeps its capitals.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"video/x-h264, stream-format=(string)avc", "h264"},
      {"video/x-h265", "hevc"},
      {"video/x-divx, divxversion=(int)5", "mpeg4"},
      {"video/x-divx, divxversion=(int)4", "mpeg4"},
      {"video/x-xvid", "mpeg4"},
      // DivX 3 is Microsoft's MPEG-4 v3 under another name, not MPEG-4 Visual; so are the
      // Microsoft versions.
      {"video/x-divx, divxversion=(int)3, width=(int)768", "msmpeg4v3"},
      {"video/x-divx, divxversion=3", "msmpeg4v3"},
      {"video/x-msmpeg, msmpegversion=(int)43", "msmpeg4v3"},
      {"video/x-msmpeg, msmpegversion=(int)42", "msmpeg4v2"},
      {"video/x-msmpeg, msmpegversion=(int)41", "msmpeg4v1"},
      {"video/x-wmv, wmvversion=(int)2", "wmv"},
      {"video/mpeg, mpegversion=(int)2, systemstream=(boolean)false", "mpeg2"},
      {"video/mpeg, mpegversion=(int)4", "mpeg4"},
      {"video/mpeg, mpegversion=1", "mpeg1"},
      {"video/mpeg", "mpeg"},
      {"video/x-flash-video, flvversion=(int)1", "flv1"},
      {"video/x-vp6-flash", "vp6f"},
      {"video/x-h263, variant=(string)itu", "h263"},
      {"video/x-something-new", "new"},
      {"audio/mpeg, mpegversion=(int)4, stream-format=(string)raw", "aac"},
      // MPEG-2 AAC is version 2 in GStreamer's caps; layer audio is version 1, named by layer.
      {"audio/mpeg, mpegversion=(int)2", "aac"},
      {"audio/mpeg, mpegversion=(int)1, layer=(int)1", "mp1"},
      {"audio/mpeg, mpegversion=(int)1, layer=(int)2", "mp2"},
      {"audio/mpeg, mpegversion=(int)1, layer=(int)3", "mp3"},
      {"audio/mpeg, mpegversion=(int)1", "mp3"},
      {"audio/mpeg", "mpeg"},
      {"audio/x-ac3, channels=(int)6", "ac3"},
      {"audio/x-wma, wmaversion=(int)2", "wma"},
      {"audio/x-private-dts-hd", "dts"},
      {"audio/AMR", "AMR"},
      {"audio/x-raw, format=(string)S16LE", "pcm"},
      {"text/x-raw, format=(string)pango-markup", "text"},
      {"application/x-ssa", "ssa"},
      {"subpicture/x-pgs", "pgs"},
      {"image/jpeg", "jpeg"},
  };
  for (const auto& [caps, codec] : cases) EXPECT_EQ(codecNameFromCaps(caps), codec) << caps;
}

TEST(CodecNames, ContainerKindFromCapsThenExtension) {
  struct Case {
    std::string path;
    std::string caps;
    std::string container;
  };
  const std::vector<Case> cases = {
      {"/m/a.bin", "video/x-matroska", "matroska"},
      {"/m/a.bin", "video/webm", "auto"},
      {"/m/a.bin", "video/x-webm", "matroska"},
      {"/m/a.mkv", "application/x-id3", "auto"},
      {"/m/a.vob", "video/mpeg, systemstream=(boolean)true", "mpeg-ps"},  // typed field: by extension
      {"/m/a.bin", "video/mpeg, systemstream=true", "mpeg-ps"},
      {"/m/a.bin", "video/mpegts, systemstream=(boolean)true", "mpeg-ts"},
      {"/m/a.MP4", "video/quicktime", "mp4"},
      {"/m/a.avi", "", "avi"},
      {"/m/a.wmv", "video/x-ms-asf", "auto"},
      {"/m/a.flv", "video/x-flv", "auto"},
      {"/m/noextension", "", "auto"},
  };
  for (const auto& c : cases) EXPECT_EQ(containerFormatFrom(c.caps, c.path), c.container) << c.path << " " << c.caps;
}

// The legacy profile takes three things together: an AVI container, a video codec of the MPEG-4
// family and MPEG layer audio. Changing just the audio to ac3, or just the container to matroska,
// gives the standard profile. The names are compared without regard to case, as the AVI and MP3
// row shows.
TEST(PipelinePlanner, CompatibilityProfile) {
  using P = MediaCompatibilityProfile;
  EXPECT_EQ(planner::compatibilityProfileFor("AVI", "mpeg4", "MP3"), P::legacyAviMpeg4LayerAudio);
  EXPECT_EQ(planner::compatibilityProfileFor("avi", "mpeg4", "mp2"), P::legacyAviMpeg4LayerAudio);
  EXPECT_EQ(planner::compatibilityProfileFor("avi", "msmpeg4v3", "mp3"), P::legacyAviMpeg4LayerAudio);
  EXPECT_EQ(planner::compatibilityProfileFor("avi", "mpeg4", "ac3"), P::standard);
  EXPECT_EQ(planner::compatibilityProfileFor("matroska", "mpeg4", "mp3"), P::standard);
  EXPECT_EQ(mediaCompatibilityProfileFromRawValue("legacyAviMpeg4LayerAudio"), P::legacyAviMpeg4LayerAudio);
  // An unknown raw value gives no profile at all, so the caller can tell it from standard.
  EXPECT_EQ(mediaCompatibilityProfileFromRawValue("legacy"), std::nullopt);
}

// A picture is shrunk to fit the box with its shape kept, and is not enlarged to fill it. For
// 1920x800 in 1280x720 the width decides: the factor is 2/3, the height comes to 533.3, and the
// planned height is the even 532.
TEST(PipelinePlanner, ScaledDimensions) {
  struct Case {
    // The source's size, the box the client asked for, and the size expected to come out.
    std::int64_t w, h, maxW, maxH, outW, outH;
    bool scaled;
  };
  // The last row shows the lower limit: 100000x1 shrunk to a width of 1280 would be 0.0128 rows
  // high, and gets 2. In the rows for odd sizes the dimensions change although scaled stays false,
  // because the odd column or row is cropped away rather than scaled.
  const std::vector<Case> cases = {
      {1920, 1080, 1280, 720, 1280, 720, true}, {1920, 800, 1280, 720, 1280, 532, true},
      {1440, 1080, 1280, 720, 960, 720, true},  {720, 480, 1920, 1080, 720, 480, false},
      // A picture that needs no scaling still reaches the encoder at an even size (4:2:0 has no
      // odd one): the size below it.
      {721, 481, 1920, 1080, 720, 480, false},  {721, 405, 1280, 720, 720, 404, false},
      {640, 361, 640, 361, 640, 360, false},
      // A height of 0 has no aspect ratio: passed through, never divided by.
      {1920, 0, 1280, 720, 1920, 0, false},     {0, 0, 1280, 720, 0, 0, false},
      {100000, 1, 1280, 720, 1280, 2, true},
  };
  for (const auto& c : cases) {
    const auto result = planner::scaledDimensions(c.w, c.h, c.maxW, c.maxH);
    EXPECT_EQ(result.width, c.outW) << c.w << "x" << c.h;
    EXPECT_EQ(result.height, c.outH) << c.w << "x" << c.h;
    EXPECT_EQ(result.needsScaling, c.scaled) << c.w << "x" << c.h;
  }
}

TEST(PipelinePlanner, KeyframeIntervalAndVideoBufferSizing) {
  // The interval is three and a half seconds of pictures: 23.976 x 3.5 = 83.9, rounded to 84. It
  // is capped at 600, which 240 fps would exceed with 840. A rate of zero or NaN counts as 30 fps,
  // giving 105.
  EXPECT_EQ(planner::keyframeInterval(23.976), 84);
  EXPECT_EQ(planner::keyframeInterval(60), 210);
  EXPECT_EQ(planner::keyframeInterval(240), 600);
  EXPECT_EQ(planner::keyframeInterval(0), 105);
  EXPECT_EQ(planner::keyframeInterval(std::nan("")), 105);
  struct Case {
    double fps;
    std::size_t limit;
  };
  // The limit is six and a half seconds of pictures, kept between 60 and 900. So 23.976 fps gives
  // 155.8, rounded to 156; 5 fps would give 32.5 and is raised to 60; 200 fps would give 1300 and
  // is cut to 900. Zero, negative, infinite and NaN rates are treated as 30 fps and give 195.
  for (const Case c : std::vector<Case>{{30, 195}, {23.976, 156}, {5, 60}, {200, 900}, {0, 195}, {-4, 195},
                                        {std::numeric_limits<double>::infinity(), 195}, {std::nan(""), 195}}) {
    EXPECT_EQ(GStreamerTranscodingSession::videoBufferSizing(c.fps).limit, c.limit) << c.fps;
  }
}

// Whatever the source, a chain has to end in interleaved 32-bit float stereo at 48 kHz. Where a
// test uses rfind with position 0, it asks whether the chain starts with the given text: a match
// can then only be found at the very beginning.
TEST(PipelinePlanner, AudioChains) {
  using P = MediaCompatibilityProfile;
  const PlannerEnvironment env = fakeEnvironment();
  // The whole chain is compared, so any change to the AAC path has to be made here as well. The
  // tolerance is in nanoseconds: 40000000 is 40 ms.
  EXPECT_EQ(planner::audioChainFor("aac", P::standard, 2, env),
            "aacparse ! avdec_aac ! fallbackchannelpositions ! audioconvert ! audio/x-raw,format=F32LE ! audioresample ! "
            "audiorate tolerance=40000000 skip-to-first=true ! audioconvert ! "
            "audio/x-raw,format=F64LE ! audiowsinclimit mode=high-pass cutoff=20 "
            "length=501 ! audioconvert ! volume volume=1.0 ! audio/x-raw,format=F32LE,channels=2,rate=48000,layout=interleaved");
  // FLAC straight from the demuxer: no parser that would take the first frame's length for all.
  EXPECT_EQ(planner::audioChainFor("flac", P::standard, 2, env).rfind("avdec_flac ! ", 0), 0u);
  // AC-3 is left to decodebin, which picks its decoder by rank, so the ranks set at start-up
  // matter for it. Six channels mixed down to two get a gain of 2.5, where stereo above stays at
  // 1.0.
  EXPECT_EQ(planner::audioChainFor("ac3", P::standard, 6, env),
            "decodebin ! fallbackchannelpositions ! audioconvert ! audioresample ! volume volume=2.5 ! "
            "audio/x-raw,format=F32LE,channels=2,rate=48000,layout=interleaved");
  // The legacy AVI profile changes the path of the same codec: decodebin replaces the explicit
  // parser and decoder, and an audiorate step evens out the timestamps before resampling.
  EXPECT_TRUE(has(planner::audioChainFor("mp3", P::legacyAviMpeg4LayerAudio, 2, env),
                  "decodebin ! fallbackchannelpositions ! audioconvert ! audiorate skip-to-first=true ! audioresample"));
  // Layers 2 and 3 share a parser but not a decoder, so the codec name must keep them apart.
  EXPECT_EQ(planner::audioChainFor("mp3", P::standard, 2, env).rfind("mpegaudioparse ! avdec_mp3 !", 0), 0u);
  EXPECT_EQ(planner::audioChainFor("mp2", P::standard, 2, env).rfind("mpegaudioparse ! avdec_mp2float !", 0), 0u);
  // The gain grows with the channel count: eight channels get 3.0.
  EXPECT_TRUE(has(planner::audioChainFor("truehd", P::standard, 8, env), "volume volume=3.0"));
  // PCM has nothing to decode, so identity stands in the decoder's place and the rest of the chain
  // keeps its form.
  EXPECT_TRUE(has(planner::audioChainFor("pcm", P::standard, 4, env), "identity ! fallbackchannelpositions ! audioconvert"));
  // Vorbis goes to its decoder as the demuxer gives it: the parser holds Matroska's packets (which
  // carry no granule positions) until the stream ends, and the other branch's queue fills first.
  // The decoder keeps its output's times perfect through the packets' jitter.
  EXPECT_EQ(planner::audioChainFor("vorbis", P::standard, 2, env)
                .rfind("vorbisdec tolerance=40000000 ! fallbackchannelpositions", 0),
            0u);
  EXPECT_FALSE(has(planner::audioChainFor("vorbis", P::standard, 2, env), "vorbisparse"));
  // A decoder the machine lacks leaves the choice to decodebin; without the positions element the
  // decoder's output goes straight to the converter.
  EXPECT_EQ(planner::audioChainFor("vorbis", P::standard, 2, fakeEnvironment({"vorbisdec"})).rfind(
                "decodebin ! fallbackchannelpositions ! audioconvert", 0),
            0u);
  EXPECT_EQ(planner::audioChainFor("aac", P::standard, 2, fakeEnvironment({"fallbackchannelpositions"})).rfind(
                "aacparse ! avdec_aac ! audioconvert", 0),
            0u);
}

// A missing parser counts as much as a missing decoder: without h265parse, HEVC goes to decodebin
// as well. The fallback must also leave a log note that names the missing element.
TEST(PipelinePlanner, AVideoDecoderTheMachineLacksLeavesTheChoiceToDecodebin) {
  struct Case {
    std::string codec;
    std::set<std::string> missing;
    std::string decoder;
  };
  const std::vector<Case> cases = {
      {"vp8", {}, "vp8dec"},
      {"vp8", {"vp8dec"}, "decodebin"},
      {"vp9", {"vp9dec"}, "decodebin"},
      {"theora", {"theoradec"}, "decodebin"},
      {"h264", {"avdec_h264"}, "decodebin"},
      {"hevc", {"h265parse"}, "decodebin"},
      {"mpeg4", {}, "mpeg4videoparse ! avdec_mpeg4"},
      {"msmpeg4v3", {}, "avdec_msmpeg4"},
      {"msmpeg4v2", {}, "avdec_msmpeg4v2"},
      {"msmpeg4v1", {}, "avdec_msmpeg4v1"},
      {"msmpeg4v3", {"avdec_msmpeg4"}, "decodebin"},
  };
  for (const Case& c : cases) {
    std::vector<LogNote> notes;
    EXPECT_EQ(planner::videoDecoderFor(c.codec, fakeEnvironment(c.missing), &notes), c.decoder) << c.codec;
    // The guard matters because back() on an empty vector is undefined, and a row with nothing
    // missing promises no note. Each of the other rows lacks exactly one element, so the first
    // name in the set is the one the note must carry.
    if (!c.missing.empty()) {
      EXPECT_EQ(notes.back().text, *c.missing.begin() + " not available, falling back to decodebin") << c.codec;
    }
  }
}

// Ranks live in GStreamer's registry, which the whole process shares. If planning changed them,
// one session could alter which decoder decodebin picks for another.
TEST(PipelinePlanner, DolbyDecoderRanksAreChosenOnceAtStartUp) {
  GStreamerInitializer::shared().initialize();
  const auto rank = [](const char* name) {
    // The lookup returns a reference that the caller owns, hence the unref below. An element that
    // is not installed gives -1, which fails the comparison without touching a null pointer.
    GstElementFactory* factory = gst_element_factory_find(name);
    if (factory == nullptr) return -1;
    const int value = static_cast<int>(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)));
    gst_object_unref(factory);
    return value;
  };
  EXPECT_EQ(rank("avdec_eac3"), 1024);
  EXPECT_EQ(rank("avdec_ac3"), 896);
  // Planning a Dolby source changes no rank.
  GstElementFactory* ac3 = gst_element_factory_find("avdec_ac3");
  ASSERT_NE(ac3, nullptr);
  // 300 is a marker: it differs from the rank chosen at start-up, so planning code that set the
  // rank again would be caught by the check below.
  gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(ac3), 300);
  // No environment is passed here, unlike in the other planner tests, so the plan is made with the
  // default one instead of the fake.
  planPipeline(format("matroska", "h264", "ac3"), request());
  planPipeline(format("matroska", "h264", "eac3"), request());
  EXPECT_EQ(rank("avdec_ac3"), 300);
  // Puts the start-up rank back for tests that run later in this process. The check before it is
  // an EXPECT, which does not return on failure, so this line is still reached.
  gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(ac3), 896);
  gst_object_unref(ac3);
}

// Launch text has its own syntax, in which spaces, quotes and exclamation marks mean something, so
// a file's path must stay out of it. The names given here are what the source, sinks and encoder
// can be looked up by once the text has been parsed.
TEST(PipelinePlanner, DescriptionNamesItsElementsAndNeverAPath) {
  const PipelinePlan plan = planPipeline(format("matroska", "h264", "aac"), request(), fakeEnvironment());
  const std::string& d = plan.description.pipelineString;
  EXPECT_EQ(d.rfind("filesrc name=filesource ! matroskademux name=demux ", 0), 0u);
  EXPECT_FALSE(has(d, "location"));
  for (const char* name : {"appsink name=videosink", "appsink name=audiosink", "x264enc name=videoencoder"}) {
    EXPECT_TRUE(has(d, name)) << name;
  }
}

// The request gives the bitrate in bits per second, while the encoder's property is in thousands:
// 4'500'999 becomes 4500, with the remainder dropped. Zero and negative requests become 2000, and
// a huge one is cut to the encoder's maximum of 2048000. HEVC is used when it is asked for and the
// source is HEVC; asked of an MPEG-2 source, the plan answers with H.264 and says so in
// codecPreference.
TEST(PipelinePlanner, EncoderChoiceBitrateThreadsAndKeyframes) {
  struct Case {
    std::string name;
    DetectedMediaFormat format;
    int preference;
    std::int64_t bitrate;
    int expectedPreference;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {"no preference: H.264",
       format("matroska", "h264", "aac", 1920, 1080, 23.976),
       CODEC_PREFERENCE_UNSPECIFIED,
       0,
       CODEC_PREFERENCE_H264,
       {"x264enc name=videoencoder bitrate=2000 ", "key-int-max=84", "tune=zerolatency", "bframes=0", "threads=3",
        "videoconvert n-threads=2 ! video/x-raw,format=I420 ! x264enc",
        "h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au",
        "h264parse ! avdec_h264 max-threads=2 "}},
      {"HEVC from HEVC",
       format("matroska", "hevc", "aac"),
       CODEC_PREFERENCE_HEVC,
       4'500'999,
       CODEC_PREFERENCE_HEVC,
       {"x265enc name=videoencoder bitrate=4500 ", "option-string=pools=3", "h265parse config-interval=-1 ! video/x-h265",
        "avdec_h265 max-threads=2"}},
      {"HEVC asked of an MPEG-2 source: H.264",
       format("mpeg-ps", "mpeg2", "mp2"),
       CODEC_PREFERENCE_HEVC,
       -5,
       CODEC_PREFERENCE_H264,
       {"x264enc name=videoencoder bitrate=2000 ", "mpegvideoparse ! avdec_mpeg2video max-threads=2"}},
      {"far above the encoder's range: its maximum",
       format("matroska", "h264", "aac"),
       CODEC_PREFERENCE_H264,
       std::numeric_limits<std::int64_t>::max(),
       CODEC_PREFERENCE_H264,
       {"bitrate=2048000 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PipelinePlan plan = planPipeline(c.format, request(0, c.preference, c.bitrate), fakeEnvironment());
    // The plan must report the codec it really chose, which can differ from the one requested.
    EXPECT_EQ(plan.codecPreference, c.expectedPreference);
    for (const std::string& part : c.parts) EXPECT_TRUE(has(plan.description.pipelineString, part)) << part;
  }
}

// Every session gets the same counts on a machine, however many run: the cores are shared by the
// scheduler, not by the order sessions started in.
TEST(PipelinePlanner, ThreadCountsFollowTheMachineAlone) {
  struct Case {
    unsigned cores;
    int encoder, decoder;
  };
  // The rows fit half the cores for the encoder, kept between 2 and 4, and a quarter for the
  // decoder, kept between 1 and 2: 8 cores give 4 and 2, 32 cores still give 4 and 2. Zero is
  // included because the standard library reports 0 when the number of cores is unknown, and even
  // then each count must be at least 1.
  for (const Case c : std::vector<Case>{{8, 4, 2}, {4, 2, 1}, {2, 2, 1}, {1, 2, 1}, {0, 2, 1}, {32, 4, 2}}) {
    const CodecThreadCounts counts = codecThreadCountsFor(c.cores);
    EXPECT_EQ(counts.encoder, c.encoder) << c.cores;
    EXPECT_EQ(counts.decoder, c.decoder) << c.cores;
    // The converter shares the decoder's expected value; the table has no column of its own for
    // it.
    EXPECT_EQ(counts.converter, c.decoder) << c.cores;
  }
}

// A 4K picture is four times the decoding and scaling of a 1080p one: such sources get twice the
// decoder and converter threads (the encoder's picture is the client's size either way).
TEST(PipelinePlanner, PicturesLargerThan1080pGetTwiceTheDecoderAndConverterThreads) {
  struct Case {
    std::int64_t width, height;
    int decoder, converter;
  };
  // 1920x1088 must still count as 1080p, since coded heights are often padded to a multiple of 16.
  // An unknown size, 0x0, keeps the machine's counts.
  for (const Case c : std::vector<Case>{
           {1920, 1080, 2, 2}, {1920, 1088, 2, 2}, {1280, 720, 2, 2}, {0, 0, 2, 2}, {2560, 1440, 4, 4},
           {3840, 2160, 4, 4}, {4096, 2160, 4, 4}}) {
    const CodecThreadCounts counts = threadCountsForPicture({4, 2, 2}, c.width, c.height);
    EXPECT_EQ(counts.encoder, 4) << c.width << "x" << c.height;
    EXPECT_EQ(counts.decoder, c.decoder) << c.width << "x" << c.height;
    EXPECT_EQ(counts.converter, c.converter) << c.width << "x" << c.height;
  }
}

// What a source's pictures cost decides its decoder and converter threads: pictures larger than
// 1080p, of more than 8 bits or of an intra-only codec get twice as many (not more when two of
// those meet); the encoder's threads stay the machine's, for its pictures are the client's size.
TEST(PipelinePlanner, CostlySourcesGetTwiceTheDecoderAndConverterThreads) {
  struct Case {
    std::string name;
    DetectedMediaFormat format;
    std::string decoder;
    int threads;  // decoder and converter
  };
  // Sets the bit depth on a copy. The rows that do not use it leave the depth at the type's
  // default, which must count as not costly.
  auto deep = [](DetectedMediaFormat f, int bits) {
    f.bitDepth = bits;
    return f;
  };
  // Any one reason is enough: 720p ProRes is doubled for its codec and 720p HEVC for its 12 bits,
  // though both pictures are small. 4K at 10 bits has two reasons and still goes from 2 to 4, not
  // to 8.
  const std::vector<Case> cases = {
      {"1080p H.264 8-bit", format("matroska", "h264", "aac"), "avdec_h264", 2},
      {"1080p HEVC 8-bit", deep(format("matroska", "hevc", "aac"), 8), "avdec_h265", 2},
      {"1080p HEVC 10-bit", deep(format("matroska", "hevc", "aac"), 10), "avdec_h265", 4},
      {"1080p H.264 10-bit", deep(format("mp4", "h264", "aac"), 10), "avdec_h264", 4},
      {"720p HEVC 12-bit", deep(format("matroska", "hevc", "aac", 1280, 720), 12), "avdec_h265", 4},
      {"1080p ProRes", format("mp4", "prores", "pcm", 1920, 1080, 25), "avdec_prores", 4},
      {"720p ProRes", format("mp4", "prores", "pcm", 1280, 720, 25), "avdec_prores", 4},
      {"4K HEVC 8-bit", format("matroska", "hevc", "aac", 3840, 2160, 24), "avdec_h265", 4},
      {"4K HEVC 10-bit: twice, not four times", deep(format("matroska", "hevc", "aac", 3840, 2160, 24), 10),
       "avdec_h265", 4},
      {"1080p MPEG-2", format("mpeg-ps", "mpeg2", "mp2"), "avdec_mpeg2video", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineRequest r = request(0, CODEC_PREFERENCE_H264);
    // A 720p output keeps the encoder's picture the same for every source, so only the decoder and
    // converter counts may vary between rows.
    r.outputWidth = 1280;
    r.outputHeight = 720;
    const std::string d = planPipeline(c.format, r, fakeEnvironment()).description.pipelineString;
    // The same number is checked twice in the text, on the decoder and on the converter, and once
    // more below on the function that computes it, so a plan that ignored the computed counts
    // would fail.
    EXPECT_TRUE(has(d, fmt::format("{} max-threads={} ", c.decoder, c.threads))) << d;
    EXPECT_TRUE(has(d, fmt::format("videoconvert n-threads={} ! video/x-raw,format=I420", c.threads))) << d;
    // The encoder's own count must stay at 3 even in the rows where the other two are doubled.
    EXPECT_TRUE(has(d, "x264enc name=videoencoder ") && has(d, " threads=3")) << d;
    const CodecThreadCounts counts = threadCountsForSource({3, 2, 2}, c.format);
    EXPECT_EQ(counts.encoder, 3);
    EXPECT_EQ(counts.decoder, c.threads);
    EXPECT_EQ(counts.converter, c.threads);
  }
  // The codec name is matched without regard to case.
  EXPECT_TRUE(planner::isIntraOnlyCodec("ProRes"));
  EXPECT_TRUE(planner::isIntraOnlyCodec("dnxhd"));
  EXPECT_FALSE(planner::isIntraOnlyCodec("h264"));
  EXPECT_FALSE(planner::isIntraOnlyCodec("mpeg2"));
}

// Decoding runs apart from conversion and encoding (a queue of two pictures between them), and so
// does encoding where pictures are converted or scaled before it; a picture is converted to 8-bit
// 4:2:0 before it is scaled down.
TEST(PipelinePlanner, PicturesAreDecodedApartAndConvertedTo8BitBeforeTheyAreScaled) {
  // The fragments in inOrder have to appear in the text one behind the other, without overlapping.
  struct Case {
    std::string name;
    DetectedMediaFormat format;
    std::vector<std::string> inOrder;
  };
  // The HDR row is the 4K row with one flag changed, so the difference between their expected
  // fragments comes from isHDR alone.
  auto hdr = format("matroska", "hevc", "aac", 3840, 2160, 24);
  hdr.isHDR = true;
  auto deep = [](DetectedMediaFormat f) {
    f.bitDepth = 10;
    return f;
  };
  // Limited to two pictures. The byte and time limits are set to 0, which switches them off in
  // GStreamer's queue; with the defaults left on, large pictures could fill the queue by bytes
  // first. The text includes the links on both sides, so a match also proves what stands next to
  // the queue.
  const std::string queue = "! queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 !";
  // The first row has no second queue before the encoder, because an 8-bit picture of the right
  // size gives the converter nothing to do. The two 4K rows differ ahead of the scaler: the
  // ordinary one is converted to I420 in BT.709, while the HDR one is converted to I420 with no
  // colorimetry named and goes through another videoconvert after scaling.
  const std::vector<Case> cases = {
      {"1080p: relabelled, straight to the encoder (nothing to convert)",
       format("matroska", "h264", "aac"),
       {"avdec_h264 max-threads=2 " + queue + " capssetter", "! videoconvert n-threads=2 ! video/x-raw,format=I420 ! x264enc"}},
      {"1080p 10-bit for HEVC out: converted apart from the encoder",
       deep(format("matroska", "hevc", "aac")),
       {"avdec_h265 max-threads=4 " + queue + " capssetter",
        "! videoconvert n-threads=4 ! video/x-raw,format=I420 " + queue + " x265enc"}},
      {"1080p for a 720p client: scaled apart from the encoder",
       format("matroska", "h264", "aac"),
       {"avdec_h264 max-threads=2 " + queue + " videoconvert n-threads=2 !",
        "video/x-raw,width=1280,height=720,pixel-aspect-ratio=1/1 ",
        "! videoconvert n-threads=2 ! video/x-raw,format=I420 " + queue + " x264enc"}},
      {"4K for a 1080p client",
       format("matroska", "hevc", "aac", 3840, 2160, 24),
       {"avdec_h265 max-threads=4 " + queue + " videoconvert n-threads=4 !",
        "video/x-raw,format=I420,colorimetry=bt709 ! videoscale n-threads=4 !",
        "video/x-raw,width=1920,height=1080,pixel-aspect-ratio=1/1", "video/x-raw,format=I420 " + queue + " x264enc"}},
      {"4K HDR for a 1080p client",
       hdr,
       {"avdec_h265 max-threads=4 " + queue + " videoconvert n-threads=4 ! video/x-raw,format=I420 !",
        "videoscale n-threads=4 ! video/x-raw,width=1920,height=1080,pixel-aspect-ratio=1/1 ",
        "! videoconvert n-threads=4 ! video/x-raw,format=I420 " + queue + " x264enc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's name steers the request: the words HEVC out and 720p client in it choose the codec
    // and the output size. Rewording a name can therefore change what is tested.
    PipelineRequest r = request(0, has(c.name, "HEVC out") ? CODEC_PREFERENCE_HEVC : CODEC_PREFERENCE_UNSPECIFIED);
    if (has(c.name, "720p client")) {
      r.outputWidth = 1280;
      r.outputHeight = 720;
    }
    const std::string d = planPipeline(c.format, r, fakeEnvironment()).description.pipelineString;
    // The search moves forward: each fragment is looked for from the end of the one before it, so
    // a fragment that appears only earlier in the text counts as missing.
    std::size_t at = 0;
    for (const std::string& part : c.inOrder) {
      const std::size_t found = d.find(part, at);
      // An ASSERT, because going on with npos would make the next position meaningless. It ends
      // the whole test, so rows after a failing one are not run.
      ASSERT_NE(found, std::string::npos) << part << "\nin: " << d.substr(at);
      at = found + part.size();
    }
  }
}

// Interlaced pictures are deinterlaced and turned ones set upright straight after decoding, and
// the size is planned for the picture as shown. Sources that need neither get no element for it.
TEST(PipelinePlanner, PicturesAreDeinterlacedAndTurnedOnlyWhenTheSourceNeedsIt) {
  // The width and height are those of the picture as shown, after any turn, and are compared with
  // the plan's scaled size.
  struct Case {
    std::string name;
    DetectedMediaFormat format;
    std::vector<std::string> inOrder;
    std::vector<std::string> absent;
    std::int64_t width;
    std::int64_t height;
  };
  // Works on a copy of the format and sets the two properties that call for extra elements: a turn
  // or mirroring, and interlacing.
  auto with = [](DetectedMediaFormat f, std::string orientation, bool interlaced) {
    f.orientation = std::move(orientation);
    f.interlaced = interlaced;
    return f;
  };
  const std::string queue = "! queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 !";
  // A turn swaps the sides before the size is planned. A 1920x1080 picture turned by 90 degrees is
  // shown at 1080x1920; fitted into 1920x1080 its factor is 0.5625, and the width of 607.5 is
  // planned as 608. An odd side moves with the turn too: 641x360 becomes 360x641, so the crop is
  // at the bottom and not at the right.
  const std::vector<Case> cases = {
      {"progressive and upright", format("matroska", "h264", "aac"), {"avdec_h264 max-threads=2 " + queue}, {"deinterlace", "videoflip"}, 1920, 1080},
      {"a phone's 1080p portrait: turned, then fitted to 1920x1080",
       with(format("mp4", "h264", "aac"), "rotate-90", false),
       {"avdec_h264 max-threads=2 ! videoconvert n-threads=2 ! videoflip video-direction=90r " + queue,
        "video/x-raw,width=608,height=1080,pixel-aspect-ratio=1/1"},
       {"deinterlace"}, 608, 1080},
      {"turned the other way, small enough to keep its size",
       with(format("mp4", "h264", "aac", 640, 360), "rotate-270", false),
       {"videoflip video-direction=90l " + queue + " capssetter"}, {"videoscale", "deinterlace"}, 360, 640},
      {"upside down", with(format("mp4", "hevc", "aac"), "rotate-180", false),
       {"avdec_h265 max-threads=2 ! videoconvert n-threads=2 ! videoflip video-direction=180 " + queue + " capssetter"},
       {"videoscale"}, 1920, 1080},
      {"mirrored across the diagonal", with(format("mp4", "h264", "aac", 1280, 720), "flip-rotate-90", false),
       {"videoflip video-direction=ul-lr ", "video/x-raw,width=608,height=1080"}, {}, 608, 1080},
      {"an orientation tag of no turn", with(format("mp4", "h264", "aac"), "rotate-0", false), {"capssetter"},
       {"videoflip"}, 1920, 1080},
      {"a DVD: interlaced, anamorphic storage kept",
       with(format("mpeg-ps", "mpeg2", "ac3", 854, 480), "", true),
       {"avdec_mpeg2video max-threads=2 ! videoconvert n-threads=2 ! deinterlace mode=auto fields=top " + queue +
        " capssetter"},
       {"videoflip", "videoscale"}, 854, 480},
      {"1080i for a 720p client: deinterlaced before it is scaled",
       with(format("mpeg-ts", "h264", "ac3"), "", true),
       {"deinterlace mode=auto fields=top " + queue + " videoconvert", "video/x-raw,width=1280,height=720"}, {}, 1280,
       720},
      // The encoder refuses an odd size (x264 fails to start): the picture as shown loses its last
      // column or row, after it is turned.
      {"an odd size", format("matroska", "vp9", "opus", 721, 405), {queue + " videocrop right=1 bottom=1 ! capssetter"},
       {"videoscale", "videoflip", "deinterlace"}, 720, 404},
      {"an odd phone picture turned", with(format("mp4", "h264", "aac", 641, 360), "rotate-90", false),
       {"videoflip video-direction=90r " + queue + " videocrop right=0 bottom=1 ! capssetter"}, {"videoscale"}, 360,
       640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineRequest r = request();
    // As in the test above, the words 720p client in the name select the smaller output size.
    if (c.name.find("720p client") != std::string::npos) {
      r.outputWidth = 1280;
      r.outputHeight = 720;
    }
    const PipelinePlan plan = planPipeline(c.format, r, fakeEnvironment());
    const std::string& d = plan.description.pipelineString;
    std::size_t at = 0;
    for (const std::string& part : c.inOrder) {
      const std::size_t found = d.find(part, at);
      ASSERT_NE(found, std::string::npos) << part << "\nin: " << d.substr(at);
      at = found + part.size();
    }
    // An element without a purpose still costs time on every picture, so each row also lists those
    // that must not appear.
    for (const std::string& part : c.absent) EXPECT_FALSE(has(d, part)) << part << "\nin: " << d;
    // The planned size is checked apart from the text, since a row without scaling has no width or
    // height in its fragments.
    EXPECT_EQ(plan.scaled.width, c.width);
    EXPECT_EQ(plan.scaled.height, c.height);
  }
}

// Sound whose channels carry no positions gets the usual ones before it is converted, in every
// chain that converts decoded sound (pushed, over HLS, audio-only), by one rule of the planner: on
// a machine without the element no chain names it.
TEST(PipelinePlanner, EveryChainThatConvertsSoundTakesTheChannelPositionStepFromThePlanner) {
  // Each chain is a function of the environment, so the same source can be described twice: once
  // with the positions element and once without it.
  struct Chain {
    std::string name;
    std::function<std::string(const PlannerEnvironment&)> describe;
    std::size_t conversions;  // how many times the chain converts decoded sound
  };
  const std::vector<Chain> chains = {
      {"pushed AAC in MP4", [](const PlannerEnvironment& environment) {
         return planPipeline(format("mp4", "h264", "aac"), request(), environment).description.pipelineString;
       }, 1},
      {"pushed, decoded by decodebin as demuxer", [](const PlannerEnvironment& environment) {
         // A container called auto with an unknown media type makes decodebin the demuxer. The
         // sound then arrives already decoded, and must still get the positions step.
         auto unknown = format("auto", "h264", "aac");
         unknown.containerMediaType = "video/x-unheard-of";
         return planPipeline(unknown, request(), environment).description.pipelineString;
       }, 1},
      {"HLS AAC in MP4", [](const PlannerEnvironment& environment) {
         return GStreamerHLSSession::buildPipelineString({"mp4", "aac", 6}, false, 320, 240, nullptr, environment);
       }, 1},
      {"HLS in a transport stream", [](const PlannerEnvironment& environment) {
         return GStreamerHLSSession::buildPipelineString({"mpeg-ts", "ac3", 6}, false, 320, 240, nullptr, environment);
       }, 1},
      {"HLS audio-only", [](const PlannerEnvironment& environment) {
         return GStreamerHLSSession::buildPipelineString({"auto", "mp3", 2}, true, 320, 240, nullptr, environment);
       }, 1},
      {"audio-only session", [](const PlannerEnvironment& environment) {
         return GStreamerAudioSession::pipelineDescription(environment);
       }, 1},
  };
  // Counts occurrences that do not overlap: after each match the search goes on behind it.
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
    return found;
  };
  for (const Chain& chain : chains) {
    SCOPED_TRACE(chain.name);
    const std::string with = chain.describe(fakeEnvironment());
    // The count must match exactly, so a chain that placed the element twice fails just as one
    // that left it out.
    EXPECT_EQ(count(with, "fallbackchannelpositions ! audioconvert"), chain.conversions) << with;
    const std::string without = chain.describe(fakeEnvironment({"fallbackchannelpositions"}));
    EXPECT_EQ(count(without, "fallbackchannelpositions"), 0u) << without;
    // At least, not exactly: a chain may convert again further on, as the AAC chain does around
    // its filter. What matters is that the conversion itself stays when the positions element is
    // lacking.
    EXPECT_GE(count(without, "audioconvert"), chain.conversions) << without;
  }
}

// Demuxers are linked in two ways here. Matroska, MP4 and AVI branches name a pad by track number,
// such as demux.video_1, while program and transport streams, ASF, FLV and Ogg are linked by caps,
// so the filter must cover every form in which a codec may be announced.
TEST(PipelinePlanner, EachSourceKindGetsItsDemuxerDecoderAndLinks) {
  // Most rows leave out the trailing members, which are then empty: nothing must be absent, and
  // the machine lacks nothing.
  struct Case {
    std::string name;
    DetectedMediaFormat format;
    PipelineRequest request;
    std::vector<std::string> parts;
    std::vector<std::string> absent;
    std::set<std::string> missingElements;
  };
  // With the container given as auto, the media type picks the demuxer: ASF gets asfdemux and FLV
  // gets flvdemux, while a type the planner does not know leaves both demuxing and decoding to
  // decodebin.
  auto asf = format("auto", "wmv", "wma");
  asf.containerMediaType = "video/x-ms-asf";
  auto flv = format("auto", "flv1", "mp3", 320, 240, 25);
  flv.containerMediaType = "video/x-flv";
  auto vp6 = format("auto", "vp6f", "mp3", 320, 240, 25);
  vp6.containerMediaType = "video/x-flv";
  auto h264Flv = format("auto", "h264", "aac");
  h264Flv.containerMediaType = "video/x-flv";
  auto secondVideo = format("matroska", "h264", "aac");
  // Track index 1 exists only when there are two video streams; with the default of one the plan
  // would have no video branch.
  secondVideo.videoStreamCount = 2;
  // Shown at 722x405 but stored at 721x405: the shown width is even, so only a plan that looks at
  // the storage size crops the extra column.
  auto anamorphicOdd = format("matroska", "vp9", "opus", 722, 405);
  anamorphicOdd.storageWidth = 721;
  anamorphicOdd.storageHeight = 405;
  // The reverse case: the shown width of 853 is odd, but the stored 720 is even, so nothing may be
  // cropped.
  auto anamorphicEven = format("mpeg-ps", "mpeg2", "ac3", 853, 480);
  anamorphicEven.storageWidth = 720;
  anamorphicEven.storageHeight = 480;
  auto ogg = format("auto", "theora", "vorbis", 320, 240, 25);
  ogg.containerMediaType = "application/ogg";
  auto msmpegAsf = format("auto", "msmpeg4v3", "wma", 320, 240, 25);
  msmpegAsf.containerMediaType = "video/x-ms-asf";
  auto unknownAuto = format("auto", "h264", "aac");
  unknownAuto.containerMediaType = "video/x-unheard-of";
  // Some rows give their point through what is missing. The program stream is asked for text
  // tracks 2 and 3 and must get no subtitle sink for them, and the transport stream without
  // tsdemux must fall back to mpegtsdemux. The last row asks for both subtitle kinds at once:
  // track 0 is drawn into the picture, while track 1 goes to a sink of its own.
  const std::vector<Case> cases = {
      {"Matroska links by track number", secondVideo, request(1), {"demux.video_1 ! queue", "demux.audio_0 ! queue"}},
      {"program stream links by caps",
       format("mpeg-ps", "mpeg2", "mp2"),
       request(0, CODEC_PREFERENCE_H264, 0, -1, {2, 3}),
       {"mpegpsdemux name=demux", "demux. ! video/mpeg,mpegversion=(int){1,2} ! queue",
        "demux. ! audio/mpeg,mpegversion=(int)1,layer=(int)2 ! queue"},
       {"subtitlesink_"}},
      {"transport stream without tsdemux",
       format("mpeg-ts", "h264", "ac3"),
       request(),
       {"mpegtsdemux name=demux", "demux. ! video/x-h264 ! queue",
        "demux. ! audio/x-ac3;audio/x-eac3;audio/x-private1-ac3 ! queue"},
       {},
       {"tsdemux"}},
      // A DVD's AC-3 is a private stream of the program stream, and a camcorder's (192-byte
      // packets) is announced as E-AC-3: the branch takes the family, the parser tells them apart.
      {"DVD program stream with AC-3",
       format("mpeg-ps", "mpeg2", "ac3"),
       request(),
       {"mpegpsdemux name=demux", "demux. ! audio/x-ac3;audio/x-eac3;audio/x-private1-ac3 ! queue",
        "decodebin ! fallbackchannelpositions ! audioconvert"}},
      {"DVD program stream with DTS",
       format("mpeg-ps", "mpeg2", "dts"),
       request(),
       {"demux. ! audio/x-dts;audio/x-private1-dts ! queue", "dcaparse ! avdec_dca"}},
      {"Windows Media", asf, request(), {"asfdemux name=demux", "demux. ! video/x-vc1;video/x-wmv ! queue", "decodebin"}},
      {"Sorenson Spark in FLV",
       flv,
       request(),
       {"flvdemux name=demux", "demux. ! video/x-flash-video ! queue", "avdec_flv ",
        "demux. ! audio/mpeg,mpegversion=(int)1,layer=(int)3 ! queue", "mpegaudioparse ! avdec_mp3"}},
      {"VP6 in FLV", vp6, request(), {"demux. ! video/x-vp6-flash ! queue", "avdec_vp6f "}},
      // DivX 3 has no MPEG-4 parser: its frames go to libav's MS-MPEG4 decoder as they come.
      {"DivX 3 in AVI",
       format("avi", "msmpeg4v3", "mp3", 768, 576, 10),
       request(),
       {"demux.video_0 ! queue", "avdec_msmpeg4 ! queue"},
       {"mpeg4videoparse", "avdec_mpeg4"}},
      {"DivX 5 in AVI", format("avi", "mpeg4", "mp3"), request(), {"mpeg4videoparse ! avdec_mpeg4 max-threads="}},
      {"MS-MPEG4 v3 in ASF",
       msmpegAsf,
       request(),
       {"demux. ! video/x-divx,divxversion=(int)3;video/x-msmpeg,msmpegversion=(int)43 ! queue",
        "avdec_msmpeg4 ! queue"},
       {"mpeg4videoparse"}},
      {"MS-MPEG4 v2 in AVI", format("avi", "msmpeg4v2", "mp3"), request(), {"avdec_msmpeg4v2 ! queue"}},
      // ProRes has no parser: its pictures go to libav's decoder as they come, with the threads
      // planned for it (not decodebin's own choice).
      {"ProRes in QuickTime", format("mp4", "prores", "pcm"), request(),
       {"demux.video_0 ! queue max-size-time=5000000000 max-size-buffers=0 max-size-bytes=0 ! "
        "avdec_prores max-threads=4 ! queue"},
       {"decodebin"}},
      {"ProRes without libav's decoder", format("mp4", "prores", "pcm"), request(), {"! decodebin ! queue"},
       {"avdec_prores"}, {"avdec_prores"}},
      {"VP8 and Vorbis in WebM", format("matroska", "vp8", "vorbis", 640, 360), request(),
       {"demux.audio_0 ! queue max-size-time=5000000000 max-size-buffers=0 max-size-bytes=0 ! "
        "vorbisdec tolerance=40000000 ! "},
       {"vorbisparse"}},
      {"Theora and Vorbis in Ogg", ogg, request(),
       {"demux. ! audio/x-vorbis ! queue max-size-time=5000000000 max-size-buffers=0 max-size-bytes=0 ! "
        "vorbisdec tolerance=40000000 ! "},
       {"vorbisparse"}},
      // An odd size that needs no scaling loses its last column and row before the encoder.
      {"VP9 of an odd size", format("matroska", "vp9", "opus", 721, 405), request(),
       {"vp9dec ! queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 ! videocrop right=1 bottom=1 ! capssetter"}},
      {"an even size is not cropped", format("matroska", "vp9", "opus", 720, 404), request(), {"capssetter"},
       {"videocrop"}},
      {"an odd width alone", format("matroska", "vp9", "opus", 721, 404), request(), {"videocrop right=1 bottom=0"}},
      // Pictures that are not scaled reach the encoder in their storage pixels: those decide.
      {"anamorphic pictures of an odd storage size", anamorphicOdd, request(), {"videocrop right=1 bottom=1"}},
      {"anamorphic pictures of an even storage size", anamorphicEven, request(), {"capssetter"}, {"videocrop"}},
      {"H.264 in FLV", h264Flv, request(), {"demux. ! video/x-h264 ! queue", "h264parse ! avdec_h264"}},
      {"unknown container: decodebin decodes", unknownAuto, request(),
       {"decodebin name=demux", "demux. ! video/x-raw ! queue", "demux. ! audio/x-raw ! queue", "identity"}},
      {"AV1 without dav1d", format("matroska", "av1", "opus"), request(), {"av1dec", "opusparse ! opusdec"}, {},
       {"dav1ddec"}},
      {"bitmap burn-in and text tracks on Matroska",
       format("matroska", "h264", "aac"),
       request(0, CODEC_PREFERENCE_H264, 0, 0, {1}),
       {"subtitleoverlay name=overlay", "demux.subtitle_0 ! queue max-size-time=5000000000 ! overlay.subtitle_sink",
        "appsink name=subtitlesink_1 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The set of missing elements belongs to the row, so one row's fallback does not affect the
    // next.
    const PipelinePlan plan = planPipeline(c.format, c.request, fakeEnvironment(c.missingElements));
    const std::string& d = plan.description.pipelineString;
    for (const std::string& part : c.parts) EXPECT_TRUE(has(d, part)) << part << "\n" << d;
    for (const std::string& part : c.absent) EXPECT_FALSE(has(d, part)) << part << "\n" << d;
  }
}

TEST(PipelinePlanner, SparseSubtitleBranchesNeverHoldBackPreroll) {
  // A text track whose first cue comes minutes in must not keep the pipeline from prerolling or
  // the demuxer from pushing video and audio: its sink stays out of preroll, its queue drops.
  const PipelinePlan plan =
      planPipeline(format("matroska", "h264", "aac"), request(0, CODEC_PREFERENCE_H264, 0, -1, {0, 2}),
                   fakeEnvironment());
  const std::string& d = plan.description.pipelineString;
  for (const std::string sink : {"subtitlesink_0", "subtitlesink_2"}) {
    const auto at = d.find("appsink name=" + sink);
    ASSERT_NE(at, std::string::npos) << sink;
    // Cuts out the sink's own properties, up to the next branch that starts at the demuxer. For
    // the last branch find returns npos; the length is then far larger than the rest, and substr
    // simply stops at the end of the text.
    const std::string properties = d.substr(at, d.find(" demux.", at) - at);
    // With async=false the sink does not wait for a first buffer before the pipeline may play, and
    // with drop=true a full appsink discards its oldest buffer instead of blocking.
    EXPECT_TRUE(has(properties, "async=false")) << properties;
    EXPECT_TRUE(has(properties, "drop=true")) << properties;
  }
  // The queue holds up to 5 seconds (5000000000 ns) and, being leaky, drops old buffers when full
  // instead of stopping the demuxer.
  EXPECT_TRUE(has(d, "demux.subtitle_0 ! queue max-size-time=5000000000 max-size-buffers=0 max-size-bytes=0 "
                     "leaky=downstream"));
}

TEST(PipelinePlanner, NoVideoBranchWithoutAVideoTrack) {
  // Three ways to have no picture: none asked for (-1), the first asked for in a source that has
  // none, and index 3 in a source with a single video stream. The sound branch must remain in each
  // of them.
  for (int videoIndex : {-1, 0, 3}) {
    auto f = format("matroska", "h264", "aac");
    f.videoStreamCount = videoIndex == 0 ? 0 : 1;
    const PipelinePlan plan = planPipeline(f, request(videoIndex), fakeEnvironment());
    EXPECT_FALSE(plan.description.hasVideoBranch) << videoIndex;
    EXPECT_FALSE(has(plan.description.pipelineString, "videosink"));
    EXPECT_TRUE(has(plan.description.pipelineString, "appsink name=audiosink"));
  }
}

// A source without any sound track (a screen recording) plays its pictures alone: no sound branch
// waits for a stream that never comes. Sound the probe could not count keeps its branch, and a
// source with neither pictures nor sound keeps the sound branch it always had.
TEST(PipelinePlanner, NoSoundBranchWithoutASoundTrack) {
  struct Case {
    const char* name;
    // Empty means that the probe could not count the sound streams, which must not be treated as a
    // count of 0: only a known 0 removes the branch, and only where there are pictures to play.
    std::optional<int> audioStreams;
    int videoIndex;
    bool videoBranch;
    bool audioBranch;
  };
  const Case cases[] = {
      {"screen recording", 0, 0, true, false},
      {"one sound track", 1, 0, true, true},
      {"sound not counted", std::nullopt, 0, true, true},
      {"neither pictures nor sound", 0, -1, false, true},
  };
  for (const auto& c : cases) {
    // Matroska and MP4 link by track number and transport streams by caps, so the rule is checked
    // for both ways of linking.
    for (const std::string container : {"mp4", "matroska", "mpeg-ts"}) {
      auto f = format(container, "h264", "aac");
      f.audioStreamCount = c.audioStreams;
      const PipelinePlan plan = planPipeline(f, request(c.videoIndex), fakeEnvironment());
      const std::string& d = plan.description.pipelineString;
      EXPECT_EQ(plan.description.hasVideoBranch, c.videoBranch) << c.name << " " << container;
      EXPECT_EQ(plan.description.hasAudioBranch, c.audioBranch) << c.name << " " << container;
      // The flags and the text must agree, since a flag that promised a sink the text does not
      // contain would mislead whoever looks that sink up by name.
      EXPECT_EQ(has(d, "appsink name=videosink"), c.videoBranch) << c.name << " " << container << ": " << d;
      EXPECT_EQ(has(d, "appsink name=audiosink"), c.audioBranch) << c.name << " " << container << ": " << d;
      // The sink's absence is not enough: a decoder left behind in the text would still be a
      // branch without an end.
      EXPECT_EQ(has(d, "avdec_aac"), c.audioBranch) << c.name << " " << container << ": " << d;
    }
  }
}

// Detection on a file that cannot be opened must return usable defaults instead of throwing. They
// are fixed values, not derived from the path: a .bin file still gives matroska.
TEST(PipelinePlanner, ProbeOfAMissingFileGivesTheDefaults) {
  GStreamerInitializer::shared().initialize();
  TranscodingSessionOptions options;
  options.sessionID = "ABCDEF12-3456";
  options.filePath = "/nonexistent/marquelle/missing.bin";
  options.videoTrackIndex = -1;
  GStreamerTranscodingSession session(options);
  const DetectedMediaFormat f = session.detectMediaFormat();
  EXPECT_EQ(f.containerFormat, "matroska");
  EXPECT_EQ(f.videoCodec, "h264");
  EXPECT_EQ(f.audioCodec, "aac");
  EXPECT_EQ(f.audioChannels, 2);
  EXPECT_EQ(f.width, 1920);
  EXPECT_EQ(f.height, 1080);
  EXPECT_EQ(f.frameRate, 30);
  EXPECT_FALSE(f.isHDR);
  EXPECT_FALSE(f.hasPackedBFrames);
  // Both counts stay unset rather than 0. The difference matters to the planner, which drops the
  // sound branch of a source with pictures when the count is 0 but keeps it when the count is
  // unknown.
  EXPECT_FALSE(f.videoStreamCount);
  EXPECT_FALSE(f.audioStreamCount);
}

}  // namespace
}  // namespace marquelle
