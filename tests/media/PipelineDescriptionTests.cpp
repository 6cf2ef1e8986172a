#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "media/GStreamerInitializer.h"
#include "media/GStreamerTranscodingSession.h"

namespace marquelle {
namespace {

std::shared_ptr<GStreamerTranscodingSession> makeSession(const std::string& path, int videoIndex = 0,
                                                         int codecPreference = CODEC_PREFERENCE_UNSPECIFIED,
                                                         std::int64_t bitrate = 0, std::int64_t maxWidth = 1920,
                                                         std::int64_t maxHeight = 1080, int subtitleIndex = -1,
                                                         std::vector<std::int32_t> textTracks = {}) {
  return std::make_shared<GStreamerTranscodingSession>("ABCDEF12-3456", path, videoIndex, 0, subtitleIndex,
                                                       std::move(textTracks), codecPreference, bitrate, 0.0, maxWidth,
                                                       maxHeight, 0.5);
}

class PipelineDescriptionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
};

TEST_F(PipelineDescriptionTest, VideoCodecNamesFromCaps) {
  auto session = makeSession("/media/a.mkv");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"video/x-h264, stream-format=(string)avc", "h264"},
      {"video/x-h265", "hevc"},
      {"video/x-divx, divxversion=(int)5", "mpeg4"},
      {"video/x-wmv, wmvversion=(int)2", "wmv3"},
      {"video/mpeg, mpegversion=(int)2, systemstream=(boolean)false", "mpeg2"},
      {"video/mpeg, mpegversion=(int)4", "mpeg4"},
      {"video/mpeg, mpegversion=1", "mpeg1"},
      {"video/mpeg", "mpeg2"},
      {"video/x-something-new", "h264"},
  };
  for (const auto& [caps, codec] : cases) EXPECT_EQ(session->parseVideoCodecFromCaps(caps), codec) << caps;
}

TEST_F(PipelineDescriptionTest, AudioCodecNamesFromCaps) {
  auto session = makeSession("/media/a.mkv");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"audio/mpeg, mpegversion=(int)4, stream-format=(string)raw", "aac"},
      {"audio/mpeg, mpegversion=(int)1, layer=(int)2", "mp2"},
      {"audio/mpeg, mpegversion=(int)1, layer=(int)3", "mp3"},
      {"audio/mpeg, mpegversion=(int)1", "mp3"},
      {"audio/mpeg, mpegversion=(int)2", "aac"},
      {"audio/x-ac3, channels=(int)6", "ac3"},
      {"audio/x-wma, wmaversion=(int)2", "wma"},
      {"audio/x-private-dts-hd", "dts"},
      {"audio/AMR", "AMR"},
      {"audio/x-raw, format=(string)S16LE", "pcm"},
  };
  for (const auto& [caps, codec] : cases) EXPECT_EQ(session->parseAudioCodecFromCaps(caps), codec) << caps;
}

TEST_F(PipelineDescriptionTest, ContainerKindFromCapsThenExtension) {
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
      {"/m/noextension", "", "auto"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(makeSession(c.path)->detectContainerFormat(c.caps), c.container) << c.path << " " << c.caps;
  }
}

TEST_F(PipelineDescriptionTest, CompatibilityProfile) {
  auto session = makeSession("/m/a.avi");
  using P = MediaCompatibilityProfile;
  EXPECT_EQ(session->selectMediaCompatibilityProfile("AVI", "mpeg4", "MP3", false), P::legacyAviMpeg4LayerAudio);
  EXPECT_EQ(session->selectMediaCompatibilityProfile("avi", "mpeg4", "mp2", true), P::legacyAviMpeg4LayerAudio);
  EXPECT_EQ(session->selectMediaCompatibilityProfile("avi", "mpeg4", "ac3", true), P::standard);
  EXPECT_EQ(session->selectMediaCompatibilityProfile("matroska", "mpeg4", "mp3", false), P::standard);
  EXPECT_EQ(mediaCompatibilityProfileFromRawValue("legacyAviMpeg4LayerAudio"), P::legacyAviMpeg4LayerAudio);
  EXPECT_EQ(mediaCompatibilityProfileFromRawValue("legacy"), std::nullopt);
}

TEST_F(PipelineDescriptionTest, ScaledDimensions) {
  auto session = makeSession("/m/a.mkv");
  struct Case {
    std::int64_t w, h, maxW, maxH, outW, outH;
    bool scaled;
  };
  const std::vector<Case> cases = {
      {1920, 1080, 1280, 720, 1280, 720, true}, {1920, 800, 1280, 720, 1280, 532, true},
      {1440, 1080, 1280, 720, 960, 720, true},  {720, 480, 1920, 1080, 720, 480, false},
      {721, 481, 1920, 1080, 721, 481, false},
      // A height of 0 has no aspect ratio: passed through, never divided by.
      {1920, 0, 1280, 720, 1920, 0, false},     {0, 0, 1280, 720, 0, 0, false},
      {100000, 1, 1280, 720, 1280, 2, true},
  };
  for (const auto& c : cases) {
    const auto result = session->calculateScaledDimensions(c.w, c.h, c.maxW, c.maxH);
    EXPECT_EQ(result.width, c.outW) << c.w << "x" << c.h;
    EXPECT_EQ(result.height, c.outH) << c.w << "x" << c.h;
    EXPECT_EQ(result.needsScaling, c.scaled) << c.w << "x" << c.h;
  }
}

TEST_F(PipelineDescriptionTest, KeyframeIntervalAndVideoBufferSizing) {
  EXPECT_EQ(GStreamerTranscodingSession::keyframeInterval(23.976), 84);
  EXPECT_EQ(GStreamerTranscodingSession::keyframeInterval(60), 210);
  EXPECT_EQ(GStreamerTranscodingSession::keyframeInterval(240), 600);
  EXPECT_EQ(GStreamerTranscodingSession::keyframeInterval(0), 105);
  EXPECT_EQ(GStreamerTranscodingSession::keyframeInterval(std::nan("")), 105);

  struct Case {
    double fps;
    std::size_t limit;
  };
  for (const Case c : std::vector<Case>{{30, 195}, {23.976, 156}, {5, 60}, {200, 900}, {0, 195}, {-4, 195},
                                        {std::numeric_limits<double>::infinity(), 195}, {std::nan(""), 195}}) {
    EXPECT_EQ(GStreamerTranscodingSession::videoBufferSizing(c.fps).limit, c.limit) << c.fps;
  }
}

TEST_F(PipelineDescriptionTest, AudioChains) {
  auto session = makeSession("/m/a.mkv");
  using P = MediaCompatibilityProfile;
  const std::string aac = session->buildAudioPipelineSegment("aac", P::standard, 2);
  EXPECT_EQ(aac,
            "aacparse ! avdec_aac ! audioconvert ! audiowsinclimit mode=high-pass cutoff=20 length=501 ! audioresample "
            "! volume volume=1.0 ! audio/x-raw,format=F32LE,channels=2,rate=48000,layout=interleaved");
  const std::string ac3 = session->buildAudioPipelineSegment("ac3", P::standard, 6);
  EXPECT_EQ(ac3,
            "decodebin ! audioconvert ! audioresample ! volume volume=2.5 ! "
            "audio/x-raw,format=F32LE,channels=2,rate=48000,layout=interleaved");
  GstElementFactory* eac3 = gst_element_factory_find("avdec_eac3");
  ASSERT_NE(eac3, nullptr);
  EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(eac3)), 1024u);
  gst_object_unref(eac3);
  EXPECT_NE(session->buildAudioPipelineSegment("mp3", P::legacyAviMpeg4LayerAudio, 2)
                .find("decodebin ! audioconvert ! audiorate skip-to-first=true ! audioresample"),
            std::string::npos);
  EXPECT_EQ(session->buildAudioPipelineSegment("mp3", P::standard, 2).rfind("mpegaudioparse ! avdec_mp3 !", 0), 0u);
  EXPECT_NE(session->buildAudioPipelineSegment("truehd", P::standard, 8).find("volume volume=3.0"), std::string::npos);
  EXPECT_NE(session->buildAudioPipelineSegment("pcm", P::standard, 4).find("identity ! audioconvert"), std::string::npos);
}

// Builds from a made-up probe result, so these cases need no media file.
DetectedMediaFormat format(std::string container, std::string video, std::string audio, int width = 1920,
                           int height = 1080, double fps = 30) {
  DetectedMediaFormat f;
  f.containerFormat = std::move(container);
  f.videoCodec = std::move(video);
  f.audioCodec = std::move(audio);
  f.width = width;
  f.height = height;
  f.frameRate = fps;
  f.videoStreamCount = 1;
  return f;
}

TEST_F(PipelineDescriptionTest, DescriptionNeverCarriesTheFilePath) {
  const std::string hostile = "/media/evil\" ! filesink location=/tmp/x name=\"a.mkv";
  auto session = makeSession(hostile);
  const auto description = session->buildPipelineString(format("matroska", "h264", "aac"));
  EXPECT_EQ(description.pipelineString.find("evil"), std::string::npos);
  EXPECT_EQ(description.pipelineString.find("location"), std::string::npos);
  EXPECT_EQ(description.pipelineString.rfind("filesrc name=filesource ! matroskademux name=demux ", 0), 0u);
}

TEST_F(PipelineDescriptionTest, EncoderChoiceBitrateAndKeyframes) {
  {
    // No preference: H.264, and the preference is rewritten so the initialization announces it.
    auto session = makeSession("/m/a.mkv", 0, CODEC_PREFERENCE_UNSPECIFIED, 0);
    const auto d = session->buildPipelineString(format("matroska", "h264", "aac", 1920, 1080, 23.976));
    EXPECT_NE(d.pipelineString.find("x264enc name=videoencoder bitrate=2000 "), std::string::npos);
    EXPECT_NE(d.pipelineString.find("key-int-max=84"), std::string::npos);
    EXPECT_NE(d.pipelineString.find("tune=zerolatency"), std::string::npos);
    EXPECT_NE(d.pipelineString.find("bframes=0"), std::string::npos);
    EXPECT_NE(d.pipelineString.find("videoconvert ! video/x-raw,format=I420 ! x264enc"), std::string::npos);
    EXPECT_NE(d.pipelineString.find("h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au"),
              std::string::npos);
    EXPECT_NE(d.pipelineString.find("h264parse ! avdec_h264"), std::string::npos);
    EXPECT_EQ(session->codecPreference(), CODEC_PREFERENCE_H264);
  }
  {
    auto session = makeSession("/m/a.mkv", 0, CODEC_PREFERENCE_HEVC, 4'500'999);
    const auto d = session->buildPipelineString(format("matroska", "hevc", "aac"));
    EXPECT_NE(d.pipelineString.find("x265enc name=videoencoder bitrate=4500 "), std::string::npos);
    EXPECT_NE(d.pipelineString.find("h265parse config-interval=-1 ! video/x-h265"), std::string::npos);
    EXPECT_EQ(session->codecPreference(), CODEC_PREFERENCE_HEVC);
  }
  {
    // HEVC asked for from an MPEG-2 source: H.264 instead.
    auto session = makeSession("/m/a.mpg", 0, CODEC_PREFERENCE_HEVC, -5);
    const auto d = session->buildPipelineString(format("mpeg-ps", "mpeg2", "mp2"));
    EXPECT_NE(d.pipelineString.find("x264enc name=videoencoder bitrate=2000 "), std::string::npos);
    EXPECT_EQ(session->codecPreference(), CODEC_PREFERENCE_H264);
  }
  {
    // Far above the encoder's range: clamped to its maximum.
    auto session = makeSession("/m/a.mkv", 0, CODEC_PREFERENCE_H264, std::numeric_limits<std::int64_t>::max());
    const auto d = session->buildPipelineString(format("matroska", "h264", "aac"));
    const auto [low, high] = GStreamerTranscodingSession::encoderBitrateRange("x264enc");
    EXPECT_EQ(low, 1u);
    EXPECT_EQ(high, 2048000u);
    EXPECT_NE(d.pipelineString.find("bitrate=2048000 "), std::string::npos);
  }
}

TEST_F(PipelineDescriptionTest, BranchesLinkByTrackOrByCaps) {
  {
    auto session = makeSession("/m/a.mkv", 1);
    auto f = format("matroska", "h264", "aac");
    f.videoStreamCount = 2;
    const auto d = session->buildPipelineString(f);
    EXPECT_NE(d.pipelineString.find("demux.video_1 ! queue"), std::string::npos);
    EXPECT_NE(d.pipelineString.find("demux.audio_0 ! queue"), std::string::npos);
  }
  for (const std::string container : {"mpeg-ps", "mpeg-ts"}) {
    auto session = makeSession("/m/a.mpg", 0, CODEC_PREFERENCE_H264, 0, 1920, 1080, -1, {2, 3});
    const auto d = session->buildPipelineString(format(container, "mpeg2", "mp2"));
    EXPECT_NE(d.pipelineString.find("demux. ! video/mpeg,mpegversion=(int){1,2} ! queue"), std::string::npos)
        << d.pipelineString;
    EXPECT_NE(d.pipelineString.find("demux. ! audio/mpeg,mpegversion=(int)1,layer=(int)2 ! queue"),
              std::string::npos);
    EXPECT_EQ(d.pipelineString.find("subtitlesink_"), std::string::npos);
  }
  {
    auto session = makeSession("/m/a.wmv");
    auto f = format("auto", "wmv3", "wma");
    f.containerMediaType = "video/x-ms-asf";
    const auto d = session->buildPipelineString(f);
    EXPECT_NE(d.pipelineString.find("asfdemux name=demux"), std::string::npos);
    EXPECT_NE(d.pipelineString.find("demux. ! video/x-vc1;video/x-wmv ! queue"), std::string::npos);
  }
  {
    // Text subtitle sinks and burn-in on Matroska.
    auto session = makeSession("/m/a.mkv", 0, CODEC_PREFERENCE_H264, 0, 1920, 1080, 0, {1});
    const auto d = session->buildPipelineString(format("matroska", "h264", "aac"));
    EXPECT_NE(d.pipelineString.find("subtitleoverlay name=overlay"), std::string::npos);
    EXPECT_NE(d.pipelineString.find("demux.subtitle_0 ! queue max-size-time=5000000000 ! overlay.subtitle_sink"),
              std::string::npos);
    EXPECT_NE(d.pipelineString.find("appsink name=subtitlesink_1 "), std::string::npos);
  }
}

TEST_F(PipelineDescriptionTest, NoVideoBranchWithoutAVideoTrack) {
  for (int videoIndex : {-1, 0, 3}) {
    auto session = makeSession("/m/a.mkv", videoIndex);
    auto f = format("matroska", "h264", "aac");
    f.videoStreamCount = videoIndex == 0 ? 0 : 1;
    const auto d = session->buildPipelineString(f);
    EXPECT_FALSE(d.hasVideoBranch) << videoIndex;
    EXPECT_EQ(d.pipelineString.find("videosink"), std::string::npos);
    EXPECT_NE(d.pipelineString.find("appsink name=audiosink"), std::string::npos);
  }
}

TEST_F(PipelineDescriptionTest, ProbeOfAMissingFileGivesTheDefaults) {
  auto session = makeSession("/nonexistent/marquelle/missing.bin", -1);
  const DetectedMediaFormat f = session->detectMediaFormat();
  EXPECT_EQ(f.containerFormat, "matroska");
  EXPECT_EQ(f.videoCodec, "h264");
  EXPECT_EQ(f.audioCodec, "aac");
  EXPECT_EQ(f.audioChannels, 2);
  EXPECT_EQ(f.width, 1920);
  EXPECT_EQ(f.height, 1080);
  EXPECT_EQ(f.frameRate, 30);
  EXPECT_FALSE(f.isHDR);
  EXPECT_FALSE(f.hasPackedBFrames);
  EXPECT_FALSE(f.videoStreamCount);
}

}  // namespace
}  // namespace marquelle
