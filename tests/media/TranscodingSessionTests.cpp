#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <iterator>

#include <fmt/format.h>

#include "MediaTestSupport.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerTranscodingSession.h"
#include "support/HangCap.h"
#include "support/LogCapture.h"
#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"
#include "support/SourceClips.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;
namespace fixtures = marquelle::testing;

std::filesystem::path mpeg2ProgramStream() {
  return fixtures::mediaFixture("clip.mpg", fixtures::videoTestSource(2.0, 160, 120, 25) + " ! mpeg2enc format=3 ! mpegvideoparse ! mux.  " +
                                                fixtures::audioTestSource(2.0) +
                                                " ! audioconvert ! avenc_mp2 ! mpegaudioparse ! mux.  mpegpsmux name=mux");
}

std::filesystem::path windowsMedia() {
  // The encoder stamps its output 1000 h into its segment and asfmux writes the raw stamps;
  // identity single-segment turns them back into running time from 0.
  return fixtures::mediaFixture("clip.wmv", fixtures::videoTestSource(2.0) +
                                                " ! avenc_wmv2 ! identity single-segment=true ! mux.  " +
                                                fixtures::audioTestSource(2.0) +
                                                " ! audioconvert ! avenc_wmav2 ! mux.  asfmux name=mux");
}

std::filesystem::path hevcMp4() {
  return fixtures::mediaFixture(
      "hevc.mp4", fixtures::videoTestSource(2.0) +
                      " ! x265enc speed-preset=ultrafast tune=zerolatency key-int-max=15 ! h265parse ! mux.  " +
                      fixtures::audioTestSource(2.0) + " ! audioconvert ! avenc_aac ! aacparse ! mux.  mp4mux name=mux");
}

std::shared_ptr<GStreamerTranscodingSession> makeSession(const std::filesystem::path& path, int codecPreference,
                                                         int videoIndex = 0, std::vector<std::int32_t> textTracks = {},
                                                         double startOffset = 0) {
  TranscodingSessionOptions options;
  options.sessionID = "5E55101D-0000-4000-8000-000000000001";
  options.filePath = path.string();
  options.videoTrackIndex = videoIndex;
  options.textSubtitleTrackIndices = std::move(textTracks);
  options.codecPreference = codecPreference;
  options.targetBitrate = 1'000'000;
  options.startOffset = startOffset;
  return std::make_shared<GStreamerTranscodingSession>(options);
}

class TranscodingSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
};

struct SourceCase {
  std::string name;
  std::function<std::filesystem::path()> file;
  int codecPreference;
  std::vector<std::int32_t> textTracks;
  VideoCodec expectedCodec;
  std::string expectedContainer;
  // Program streams carry no duration; the demuxer estimates one from the bitrate.
  double durationTolerance = 0.2;
};

TEST_F(TranscodingSessionTest, TranscodesEverySourceKindIntoDecodableFrames) {
  const std::vector<SourceCase> cases = {
      {"H.264/AAC MP4", fixtures::h264AacMp4, CODEC_PREFERENCE_UNSPECIFIED, {}, VIDEO_CODEC_H264, "mp4"},
      {"H.264/AC-3 5.1 MKV with subtitles", fixtures::h264Ac3SrtMkv, CODEC_PREFERENCE_H264, {0}, VIDEO_CODEC_H264,
       "matroska"},
      {"MPEG-2 program stream", mpeg2ProgramStream, CODEC_PREFERENCE_HEVC, {}, VIDEO_CODEC_H264, "mpeg-ps", 1.0},
      {"WMV", windowsMedia, CODEC_PREFERENCE_UNSPECIFIED, {}, VIDEO_CODEC_H264, "auto"},
      {"HEVC to HEVC", hevcMp4, CODEC_PREFERENCE_HEVC, {}, VIDEO_CODEC_HEVC, "mp4"},
      {"Sorenson Spark/MP3 FLV", fixtures::sorensonMp3Flv, CODEC_PREFERENCE_UNSPECIFIED, {}, VIDEO_CODEC_H264, "auto"},
      {"H.264/MP3 FLV", fixtures::h264Mp3Flv, CODEC_PREFERENCE_H264, {}, VIDEO_CODEC_H264, "auto"},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = makeSession(c.file(), c.codecPreference, 0, c.textTracks);
    TranscodingStreams streams;
    ASSERT_NO_THROW(streams = session->start());
    EXPECT_EQ(session->state(), GStreamerTranscodingState::transcoding());
    EXPECT_EQ(session->sourceContainerFormat(), c.expectedContainer);

    const std::vector<VideoFrameData> frames = fixtures::drain(*streams.videoFrames);
    const std::vector<AudioSampleData> audio = fixtures::drain(*streams.audioSamples, 100000, 5s);
    session->stopAndWait();
    EXPECT_EQ(session->state(), GStreamerTranscodingState::stopped());

    const std::vector<StreamInitialization> inits = fixtures::drain(*streams.initialization);
    ASSERT_EQ(inits.size(), 1u);
    const StreamInitialization& init = inits.front();
    EXPECT_EQ(init.selected_video_codec(), c.expectedCodec);
    EXPECT_EQ(init.width(), 160);
    EXPECT_EQ(init.height(), 120);
    EXPECT_EQ(init.selected_audio_codec(), AUDIO_CODEC_PCM);
    EXPECT_EQ(init.sample_rate(), 48000);
    EXPECT_EQ(init.channel_count(), 2);
    EXPECT_EQ(init.bits_per_sample(), 32);
    EXPECT_NEAR(init.duration_seconds(), 2.0, c.durationTolerance);
    EXPECT_FALSE(init.sps_nal().empty());
    EXPECT_FALSE(init.pps_nal().empty());
    EXPECT_EQ(init.vps_nal().empty(), c.expectedCodec == VIDEO_CODEC_H264);

    // 2 s at 15 fps; the sources' key frames fall every 15 frames at most.
    ASSERT_GE(frames.size(), 25u);
    EXPECT_EQ(frames.front().frame_type(), FRAME_TYPE_KEYFRAME);
    EXPECT_DOUBLE_EQ(frames.front().presentation_timestamp(), 0.0);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].sequence_number(), i);
      if (i > 0) {
        EXPECT_GT(frames[i].presentation_timestamp(), frames[i - 1].presentation_timestamp());
      }
    }
    const fixtures::DecodeResult decoded = fixtures::decodeLikeAClient(init, frames);
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.decodedFrames, static_cast<int>(frames.size()));
    EXPECT_EQ(decoded.width, 160);
    EXPECT_EQ(decoded.height, 120);

    // Audio leaves the pipeline as interleaved stereo float, whole frames only.
    ASSERT_FALSE(audio.empty());
    EXPECT_DOUBLE_EQ(audio.front().presentation_timestamp(), 0.0);
    for (const AudioSampleData& chunk : audio) {
      EXPECT_EQ(chunk.audio_data().size() % 8, 0u);
      EXPECT_EQ(static_cast<std::size_t>(chunk.sample_count()), chunk.audio_data().size() / 8);
    }
  }
}

TEST_F(TranscodingSessionTest, MissingAndBrokenFilesFailWithTheirCodes) {
  struct Case {
    std::string name;
    std::filesystem::path path;
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"missing", std::filesystem::temp_directory_path() / "marquelle-no-such-file.mp4", 6,
       "Failed to set pipeline to PAUSED"},
      {"empty", fixtures::emptyMp4(), 7, "Failed waiting for PAUSED state"},
      {"text", fixtures::textFileNamedMp4(), 7, "Failed waiting for PAUSED state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = makeSession(c.path, CODEC_PREFERENCE_H264);
    try {
      session->start();
      ADD_FAILURE() << "start() succeeded";
    } catch (const TranscodingSessionError& error) {
      EXPECT_EQ(numericCode(error.code()), c.code);
      EXPECT_EQ(std::string(error.what()), c.text);
      EXPECT_EQ(session->state(), GStreamerTranscodingState::failed(c.text));
    }
    // A failed start holds nothing; stop still moves it to stopped.
    EXPECT_EQ(session->pipelineStateSummary(), "pipeline=nil");
    session->stopAndWait();
    EXPECT_EQ(session->state(), GStreamerTranscodingState::stopped());
  }
}

TEST_F(TranscodingSessionTest, StartsOnceAndStopsIdempotently) {
  auto session = makeSession(fixtures::h264AacMp4(), CODEC_PREFERENCE_H264);
  // Stop before start: stopped, and start is refused afterwards.
  auto never = makeSession(fixtures::h264AacMp4(), CODEC_PREFERENCE_H264);
  never->stop().wait();
  EXPECT_EQ(never->state(), GStreamerTranscodingState::stopped());
  try {
    never->start();
    ADD_FAILURE();
  } catch (const TranscodingSessionError& error) {
    EXPECT_EQ(numericCode(error.code()), 1);
    EXPECT_STREQ(error.what(), "Session already started");
  }

  TranscodingStreams streams = session->start();
  EXPECT_THROW(session->start(), TranscodingSessionError);
  EXPECT_EQ(session->state(), GStreamerTranscodingState::transcoding());
  // Stopping while frames are flowing ends every stream.
  ASSERT_TRUE(streams.videoFrames->next(marquelle::testing::kHangCap));
  auto first = session->stop();
  auto second = session->stop();
  first.wait();
  second.wait();
  EXPECT_EQ(session->state(), GStreamerTranscodingState::stopped());
  fixtures::drain(*streams.videoFrames);
  EXPECT_TRUE(streams.videoFrames->ended());
  EXPECT_TRUE(streams.subtitles->ended());  // no text tracks: ended from the start
  fixtures::drain(*streams.audioSamples);
  EXPECT_TRUE(streams.audioSamples->ended());
  EXPECT_EQ(session->pipelineStateSummary(), "pipeline=nil");
}

TEST_F(TranscodingSessionTest, BitrateChangesReachTheRunningEncoder) {
  auto session = makeSession(fixtures::h264AacMp4(), CODEC_PREFERENCE_H264);
  TranscodingStreams streams = session->start();
  EXPECT_EQ(session->snapshot().currentEncoderBitrateKbps, 1000u);
  session->setEncoderBitrate(1500);
  EXPECT_EQ(session->snapshot().currentEncoderBitrateKbps, 1500u);
  session->setEncoderBitrate(50'000'000);  // beyond x264enc's range: clamped, still applied
  EXPECT_EQ(session->snapshot().currentEncoderBitrateKbps, 2048000u);
  const TranscodingSessionSnapshot snapshot = session->snapshot();
  EXPECT_EQ(snapshot.filePath, fixtures::h264AacMp4().string());
  EXPECT_NEAR(snapshot.duration, 2.0, 0.2);
  session->stopAndWait();
  EXPECT_FALSE(session->snapshot().currentEncoderBitrateKbps);
}

TEST_F(TranscodingSessionTest, WithoutVideoTrackStartsWithoutVideoBranch) {
  for (int videoIndex : {-1, 4}) {
    SCOPED_TRACE(videoIndex);
    auto session = makeSession(fixtures::h264AacMp4(), CODEC_PREFERENCE_H264, videoIndex);
    TranscodingStreams streams = session->start();
    const auto audio = fixtures::drain(*streams.audioSamples, 100000, 5s);
    EXPECT_FALSE(audio.empty());
    session->stopAndWait();
    EXPECT_TRUE(fixtures::drain(*streams.videoFrames).empty());
    EXPECT_TRUE(fixtures::drain(*streams.initialization).empty());
  }
}

TEST_F(TranscodingSessionTest, SeekMovesTheTimelineOrigin) {
  auto session = makeSession(fixtures::h264AacMp4(), CODEC_PREFERENCE_H264, 0, {}, 1.0);
  TranscodingStreams streams = session->start();
  const auto frames = fixtures::drain(*streams.videoFrames);
  session->stopAndWait();
  EXPECT_NEAR(session->timelineOriginPositionSeconds(), 1.0, 0.05);
  ASSERT_FALSE(frames.empty());
  EXPECT_LT(frames.size(), 25u);
  EXPECT_EQ(frames.front().frame_type(), FRAME_TYPE_KEYFRAME);
  EXPECT_DOUBLE_EQ(frames.front().presentation_timestamp(), 0.0);
}

// A start at a key frame's instant (or a moment after it) begins with that key frame's picture; a
// start well before it begins with the picture at the offset, decoded from the key frame before,
// and lands there. The film changes colour at its key frames, so a start decoded from the wrong
// group would show the wrong colour first.
TEST_F(TranscodingSessionTest, AStartAtAKeyFrameInstantBeginsWithThatKeyFrame) {
  struct Case {
    double offset;
    std::string colour;
    double origin;  // where the start landed
  };
  const Case cases[] = {{2.0, "green", 2.0}, {4.0, "blue", 4.0}, {1.8, "red", 1.8}, {2.01, "green", 2.01}};
  for (const std::string extension : {"mp4", "mkv", "avi"}) {
    SCOPED_TRACE(extension);
    std::filesystem::path film;
    try {
      film = fixtures::keyFrameColourFilm(extension);
    } catch (const fixtures::SourceClipUnavailable& unavailable) {
      GTEST_SKIP() << unavailable.what();
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.offset);
      auto session = makeSession(film, CODEC_PREFERENCE_H264, 0, {}, c.offset);
      TranscodingStreams streams = session->start();
      std::vector<VideoFrameData> frames;
      if (std::optional<VideoFrameData> first = streams.videoFrames->next(marquelle::testing::kHangCap)) frames.push_back(std::move(*first));
      session->stopAndWait();
      const std::vector<StreamInitialization> inits = fixtures::drain(*streams.initialization);
      ASSERT_EQ(frames.size(), 1u);
      ASSERT_FALSE(inits.empty());
      std::string wrapError;
      const std::vector<fixtures::AverageColour> colours =
          fixtures::pictureColours(fixtures::annexBAccessUnits(inits.front(), frames, wrapError));
      ASSERT_EQ(colours.size(), 1u);
      const fixtures::AverageColour& colour = colours.front();
      const std::string name = colour.red > 150 && colour.green < 100   ? "red"
                               : colour.green > 150 && colour.red < 100 ? "green"
                               : colour.blue > 150 && colour.red < 100  ? "blue"
                                                                        : "other";
      EXPECT_EQ(name, c.colour);
      // AVI's packed B-frames stamp its key frames two frames early.
      EXPECT_NEAR(session->timelineOriginPositionSeconds(), c.origin, 0.1);
    }
  }
}

// A start at or past the end of the file (a resume point at the end, a client's wild offset) ends
// at once by itself, as a film that has been played to its end: no picture, at most the last
// moment of sound, no error, the pipeline released, and nothing left spinning or logging.
TEST_F(TranscodingSessionTest, AStartAtOrPastTheEndEndsAtOnceAndSpendsNothing) {
  std::filesystem::path film;
  try {
    film = fixtures::keyFrameColourFilm("mp4");  // 8 s
  } catch (const fixtures::SourceClipUnavailable& unavailable) {
    GTEST_SKIP() << unavailable.what();
  }
  struct Case {
    double offset;
    double maxSoundSeconds;
  };
  const Case cases[] = {{8.0, 0.1}, {10.0, 0.0}, {1e300, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    fixtures::LogCapture capture;
    auto session = makeSession(film, CODEC_PREFERENCE_H264, 0, {}, c.offset);
    TranscodingStreams streams;
    ASSERT_NO_THROW(streams = session->start());
    const std::vector<VideoFrameData> frames = fixtures::drain(*streams.videoFrames);
    const std::vector<AudioSampleData> audio = fixtures::drain(*streams.audioSamples);
    const std::vector<StreamError> errors = fixtures::drain(*streams.errors);
    EXPECT_TRUE(frames.empty()) << frames.size() << " pictures";
    double sound = 0;
    for (const AudioSampleData& message : audio) sound += message.sample_count() / 48000.0;
    EXPECT_LE(sound, c.maxSoundSeconds);
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(session->isRunning());
    EXPECT_NEAR(session->queryDuration(), 8.0, 0.1);
    // Past the end nothing is left to play: the pipeline is gone before the stop.
    if (c.offset > 8.5) {
      EXPECT_EQ(session->pipelineStateSummary(), "pipeline=nil");
    }
    // A line that would repeat while the sound waits for a picture that never comes is written once.
    EXPECT_LE(capture.count("Holding startup audio"), 1u);
    session->stopAndWait();
  }
}

// A film whose sound runs on past its last picture, started after that picture: the sound waits for
// no picture (none comes) and plays alone to its end, and the waiting is logged once.
TEST_F(TranscodingSessionTest, AStartAfterTheLastPictureOfALongerSoundPlaysTheSoundAlone) {
  if (!fixtures::programAvailable("ffmpeg")) GTEST_SKIP() << "made by ffmpeg only";
  const std::filesystem::path film = fixtures::programFixture(
      "pictures-3s-sound-6s.mp4",
      {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
       "testsrc2=size=320x240:rate=24:duration=3", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=6",
       "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", std::string(fixtures::kProgramOutput)},
      std::chrono::seconds(120));
  fixtures::LogCapture capture;
  auto session = makeSession(film, CODEC_PREFERENCE_H264, 0, {}, 4.5);
  TranscodingStreams streams;
  ASSERT_NO_THROW(streams = session->start());
  const std::vector<VideoFrameData> frames = fixtures::drain(*streams.videoFrames);
  const std::vector<AudioSampleData> audio = fixtures::drain(*streams.audioSamples);
  session->stopAndWait();
  const std::vector<StreamError> errors = fixtures::drain(*streams.errors);
  EXPECT_TRUE(frames.empty()) << frames.size() << " pictures";
  double sound = 0;
  for (const AudioSampleData& message : audio) sound += message.sample_count() / 48000.0;
  EXPECT_NEAR(sound, 1.5, 0.1);
  EXPECT_TRUE(errors.empty());
  EXPECT_LE(capture.count("Holding startup audio"), 1u);
}

TEST_F(TranscodingSessionTest, ExternalFailureEndsStreamsOnceWithOneError) {
  auto session = makeSession(fixtures::h264AacMp4(), CODEC_PREFERENCE_H264);
  TranscodingStreams streams = session->start();
  session->failExternally("Disc read failed", STREAM_ERROR_FFMPEG_FAILED);
  session->failExternally("Second failure", STREAM_ERROR_FFMPEG_FAILED);
  EXPECT_EQ(session->state(), GStreamerTranscodingState::failed("Disc read failed"));
  const auto errors = fixtures::drain(*streams.errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error_code(), STREAM_ERROR_FFMPEG_FAILED);
  EXPECT_EQ(errors[0].error_message(), "Disc read failed");
  EXPECT_EQ(errors[0].ffmpeg_stderr(), "");
  const auto override = session->takeStreamEndOverride();
  ASSERT_TRUE(override);
  EXPECT_EQ(override->reason, STREAM_END_REASON_UNSPECIFIED);
  EXPECT_EQ(override->message, "Disc read failed");
  EXPECT_FALSE(session->takeStreamEndOverride());
  fixtures::drain(*streams.videoFrames);
  EXPECT_TRUE(streams.videoFrames->ended());
  session->stopAndWait();
  EXPECT_EQ(session->state(), GStreamerTranscodingState::stopped());
  // Nothing after a stop.
  session->failExternally("late", STREAM_ERROR_FFMPEG_FAILED);
  EXPECT_EQ(session->state(), GStreamerTranscodingState::stopped());
}

TEST_F(TranscodingSessionTest, PipelineErrorOnTheBusFailsTheSession) {
  // A prepared pipeline fed through its app source, as the Blu-ray session feeds one; bytes that
  // are no Matroska make the demuxer post an error while the pipeline plays.
  PipelineOverride prepared;
  prepared.pipelineString =
      "appsrc name=src block=true ! matroskademux name=demux "
      "demux.video_0 ! queue ! h264parse ! avdec_h264 ! videoconvert ! x264enc name=videoencoder ! h264parse ! "
      "appsink name=videosink sync=false "
      "demux.audio_0 ! queue ! decodebin ! audioconvert ! appsink name=audiosink sync=false";
  prepared.detectedContainer = "matroska";
  prepared.detectedVideoCodec = "h264";
  prepared.detectedAudioCodec = "aac";
  prepared.includesAppSrc = true;
  prepared.skipInitialSeek = true;
  prepared.timelineOriginPositionSeconds = -3.0;
  TranscodingSessionOptions options;
  options.sessionID = "FEED0001";
  options.codecPreference = CODEC_PREFERENCE_H264;
  options.startOffset = 12.5;
  options.pipelineOverride = prepared;
  auto session = std::make_shared<GStreamerTranscodingSession>(options);
  TranscodingStreams streams = session->start();
  EXPECT_EQ(session->timelineOriginPositionSeconds(), 0.0);  // a negative origin counts as 0
  EXPECT_EQ(session->pushDataToAppSrc(std::string(64 * 1024, '\xAB'), 0.0), GST_FLOW_OK);
  session->signalAppSrcEndOfStream();

  const auto errors = fixtures::drain(*streams.errors, 10, 10s);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error_code(), STREAM_ERROR_FFMPEG_FAILED);
  EXPECT_EQ(errors[0].error_message().rfind("Playback failed due to a GStreamer pipeline error: ", 0), 0u)
      << errors[0].error_message();
  EXPECT_EQ(session->state(), GStreamerTranscodingState::failed(errors[0].error_message()));
  EXPECT_TRUE(fixtures::drain(*streams.videoFrames).empty());
  session->stopAndWait();
  EXPECT_EQ(session->state(), GStreamerTranscodingState::stopped());
  // After stop the app source is gone: pushes report flushing at once.
  EXPECT_EQ(session->pushDataToAppSrc("abc", -1), GST_FLOW_FLUSHING);
}

TEST(TranscodingSessionNotInitialized, StartFailsWithCodeTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh process, before GStreamer start-up.
  EXPECT_EXIT(
      {
        TranscodingSessionOptions options;
        options.sessionID = "S";
        options.filePath = "/x.mkv";
        auto session = std::make_shared<GStreamerTranscodingSession>(options);
        int code = 0;
        try {
          session->start();
        } catch (const TranscodingSessionError& error) {
          code = numericCode(error.code());
          if (std::string(error.what()) != "GStreamer not initialized") code = -1;
        }
        std::exit(code == 2 && session->state() == GStreamerTranscodingState::starting() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

using marquelle::testing::ManualClock;

// Feeds frames at `fps` as a session would: the first `burstSeconds` of media made `burstSpeed`
// times faster than real time, the rest at `speed`, for `wallSeconds` after the burst. Returns
// the first shortfall reported, if any.
std::optional<RealtimeProgressMonitor::Shortfall> runMonitor(double burstSpeed, double speed, double wallSeconds,
                                                             double fps = 24, double burstSeconds = 5) {
  ManualClock clock;
  RealtimeProgressMonitor monitor(burstSeconds, clock.clock());
  std::uint64_t frames = 0;
  double media = 0;
  double wallAfterBurst = 0;
  while (wallAfterBurst < wallSeconds) {
    frames += 1;
    if (auto shortfall = monitor.frameDelivered(media, frames)) return shortfall;
    const double wall = 1.0 / fps / (media < burstSeconds ? burstSpeed : speed);
    if (media >= burstSeconds) wallAfterBurst += wall;
    clock.advance(wall);
    media += 1.0 / fps;
  }
  return std::nullopt;
}

TEST(RealtimeProgressMonitor, ASessionThatKeepsUpAfterItsBurstIsNeverStopped) {
  // Sessions that can only just make real time (eight 1080p sessions on eight cores): their burst
  // runs at about 1.0x too, and they must still never be stopped.
  for (const double burstSpeed : {1.0, 1.4, 3.0, 10.0}) {
    EXPECT_FALSE(runMonitor(burstSpeed, 1.0, 600)) << burstSpeed;
  }
  // Slightly behind but far from failing.
  EXPECT_FALSE(runMonitor(1.0, 0.75, 120));
}

TEST(RealtimeProgressMonitor, ASessionThatFallsBehindIsStoppedWithItsFigures) {
  struct Case {
    double burstSpeed;
    double speed;
    double expectedRatio;
  };
  for (const Case c : std::vector<Case>{{3.0, 0.5, 0.5}, {1.0, 0.6, 0.6}, {0.3, 0.3, 0.3}}) {
    SCOPED_TRACE(c.speed);
    const auto shortfall = runMonitor(c.burstSpeed, c.speed, 60);
    ASSERT_TRUE(shortfall);
    EXPECT_NEAR(shortfall->ratio, c.expectedRatio, 0.02);
    // Judged once 12 s of wall time have passed since the burst's end (since the first frame when
    // the burst never ends) and 100 frames are in, never earlier.
    EXPECT_GE(shortfall->elapsedSeconds, 12.0);
    EXPECT_LT(shortfall->elapsedSeconds, 14.0);
  }
  const RealtimeProgressMonitor::Shortfall shortfall{7.0, 12.0, 7.0 / 12.0};
  EXPECT_EQ(shortfall.describe("video"), "video advanced 7.0s in 12.0s, 58% realtime");
}

TEST(RealtimeProgressMonitor, NeedsTimeAndFramesBeforeJudging) {
  ManualClock clock;
  RealtimeProgressMonitor monitor(0, clock.clock());
  EXPECT_FALSE(monitor.frameDelivered(0, 1));
  clock.advance(30);
  EXPECT_FALSE(monitor.frameDelivered(1, 99));             // too few frames for a rate
  EXPECT_FALSE(monitor.frameDelivered(std::nan(""), 200));  // no media time: no verdict
  EXPECT_TRUE(monitor.frameDelivered(1, 100));
}

}  // namespace
}  // namespace marquelle

namespace marquelle {
namespace {

TEST_F(TranscodingSessionTest, ASparseSubtitleTrackNeverHoldsBackVideoOrAudio) {
  // The only cue starts 20 s in. Waiting for it would take at least 15 s of real-time pacing after
  // the 5 s start-up burst; video and audio must flow at once instead.
  auto session = makeSession(fixtures::lateSubtitleMkv(), CODEC_PREFERENCE_H264, 0, {0});
  TranscodingStreams streams = session->start();
  const auto firstFrame = streams.videoFrames->next(marquelle::testing::kHangCap);
  const auto firstAudio = streams.audioSamples->next(marquelle::testing::kHangCap);
  session->stopAndWait();
  ASSERT_TRUE(firstFrame);
  EXPECT_EQ(firstFrame->frame_type(), FRAME_TYPE_KEYFRAME);
  EXPECT_DOUBLE_EQ(firstFrame->presentation_timestamp(), 0.0);
  ASSERT_TRUE(firstAudio);

  // And the cue itself still arrives, from a start close to it.
  auto late = makeSession(fixtures::lateSubtitleMkv(), CODEC_PREFERENCE_H264, 0, {0}, 19.0);
  TranscodingStreams lateStreams = late->start();
  std::optional<SubtitleData> cue;
  const auto deadline = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
  while (!cue && std::chrono::steady_clock::now() < deadline) {
    cue = lateStreams.subtitles->next(1s);
    lateStreams.videoFrames->next(10ms);
    lateStreams.audioSamples->next(10ms);
  }
  late->stopAndWait();
  ASSERT_TRUE(cue);
  EXPECT_EQ(cue->text(), std::string(fixtures::kFixtureLateSubtitleCue));
}

// A start waits up to 10 s for its pipeline to preroll; a stop (a client's, or a quit) that comes
// meanwhile ends that wait at once instead of waiting behind it.
TEST_F(TranscodingSessionTest, AStopDuringThePrerollEndsTheStartAtOnce) {
  TranscodingSessionOptions options;
  options.sessionID = "5705AAAA-0000-4000-8000-000000000001";
  options.filePath = "/no/file";
  options.codecPreference = CODEC_PREFERENCE_H264;
  // Sources that never send anything: the sinks never preroll.
  PipelineOverride stalled;
  stalled.pipelineString =
      "appsrc name=video caps=video/x-raw,format=I420,width=64,height=64,framerate=25/1 ! appsink name=videosink "
      "appsrc name=audio caps=audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! "
      "appsink name=audiosink";
  stalled.detectedContainer = "matroska";
  options.pipelineOverride = stalled;
  for (const bool viaRequest : {true, false}) {
    SCOPED_TRACE(viaRequest ? "requestStop" : "stopAndWait");
    fixtures::LogCapture log;
    auto session = std::make_shared<GStreamerTranscodingSession>(options);
    std::promise<std::string> failure;
    std::thread starter([&] {
      try {
        session->start();
        failure.set_value("");
      } catch (const TranscodingSessionError& error) {
        failure.set_value(error.what());
      }
    });
    // Inside the preroll wait (however long a loaded machine takes to get there).
    for (const auto giveUp = std::chrono::steady_clock::now() + fixtures::kHangCap;
         !log.contains("Setting pipeline to PAUSED state") && std::chrono::steady_clock::now() < giveUp;) {
      std::this_thread::sleep_for(1ms);
    }
    const auto stopped = std::chrono::steady_clock::now();
    if (viaRequest) {
      session->requestStop();
    } else {
      session->stopAndWait();
    }
    std::future<std::string> failed = failure.get_future();
    const bool ended = failed.wait_for(fixtures::kHangCap) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the start did not end";
    if (!ended) session->stopAndWait();
    starter.join();
    if (!ended) continue;
    // At once: long before the preroll wait (10 s for a file's pipeline) would have given up by
    // itself, however slowly a loaded machine runs the stop.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
    EXPECT_EQ(failed.get(), "Session stopped while starting");
    session->stopAndWait();
    EXPECT_EQ(session->state(), GStreamerTranscodingState::stopped());
  }
}

TEST_F(TranscodingSessionTest, AFileCutShortWhilePlayingEndsWithAnErrorNotTheNaturalEnd) {
  fixtures::TempHome home;
  const auto path = fixtures::privateCopy(fixtures::h264AacMp4Long(), home.root());
  auto session = makeSession(path, CODEC_PREFERENCE_H264);
  TranscodingStreams streams = session->start();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(streams.videoFrames->next(marquelle::testing::kHangCap)) << i;
  std::filesystem::resize_file(path, 0);

  const auto frames = fixtures::drain(*streams.videoFrames, 100000, 30s);
  const auto errors = fixtures::drain(*streams.errors, 10, 10s);
  const std::optional<StreamEndOverride> end = session->takeStreamEndOverride();
  session->stopAndWait();
  // The 20 s film stops well short of its end, and the client is told why.
  EXPECT_LT(frames.size() + 10, 20u * 15u);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, STREAM_END_REASON_UNSPECIFIED);
  EXPECT_FALSE(end->message.empty());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors.front().error_message(), end->message);
}

// 5 s of 25 fps H.264 with AAC in Matroska and a text track whose last cue runs 8.0 s to 9.5 s: the
// container lasts 9.5 s, the pictures and sound 5 s.
std::filesystem::path shortFilmWithLateCueMkv() {
  fixtures::MediaFixtureSpec spec;
  spec.pipeline = fixtures::videoTestSource(5.0, 160, 120, 25) + " ! " + fixtures::h264Encoder(25) + " ! mux.  " +
                  fixtures::audioTestSource(5.0, 44100) + " ! audioconvert ! avenc_aac ! aacparse ! mux.  " +
                  "filesrc name=subtitles ! subparse ! mux.  matroskamux name=mux";
  spec.inputFiles["subtitles"] = "1\n00:00:01,000 --> 00:00:02,000\nEarly cue\n\n"
                                 "2\n00:00:08,000 --> 00:00:09,500\nLate cue\n\n";
  return fixtures::mediaFixture("late-cue-5s.mkv", spec);
}

// 10 s of 25 fps H.264 with AAC, as Matroska or as MP4 with its index in front.
std::filesystem::path tenSecondFilm(const std::string& name, const std::string& muxer) {
  return fixtures::mediaFixture(name, fixtures::videoTestSource(10.0, 160, 120, 25) + " ! " +
                                          fixtures::h264Encoder(25) + " ! mux.  " + fixtures::audioTestSource(10.0) +
                                          " ! audioconvert ! avenc_aac ! aacparse ! mux.  " + muxer + " name=mux");
}

// A copy of `fixture` in `folder` that keeps only the first `fraction` of its bytes (a download cut
// short).
std::filesystem::path cutCopy(const std::filesystem::path& fixture, const std::filesystem::path& folder,
                              double fraction) {
  const std::filesystem::path copy = fixtures::privateCopy(fixture, folder);
  std::filesystem::resize_file(copy, static_cast<std::uintmax_t>(std::filesystem::file_size(copy) * fraction));
  return copy;
}

// Whether a session ended early is judged by where its pictures and sound end, not by the
// container's duration: a text track that runs past them is no cut. A file cut short still ends
// with an error.
TEST_F(TranscodingSessionTest, EndedEarlyIsJudgedByTheAudioAndVideoStreamsOwnEnd) {
  fixtures::TempHome home;
  struct Case {
    std::string name;
    std::filesystem::path file;
    std::vector<std::int32_t> textTracks;
    bool endsNaturally;
    std::size_t minimumFrames;
  };
  const std::vector<Case> cases = {
      {"Matroska whose last cue runs past its pictures and sound", shortFilmWithLateCueMkv(), {0}, true, 125},
      {"the same file with its text track not extracted", shortFilmWithLateCueMkv(), {}, true, 125},
      {"Matroska cut at 55% of its bytes", cutCopy(tenSecondFilm("ten-seconds.mkv", "matroskamux"), home.root(), 0.55),
       {}, false, 1},
      {"MP4 (index in front) cut at 55% of its bytes",
       cutCopy(tenSecondFilm("ten-seconds-faststart.mp4", "mp4mux faststart=true"), home.root(), 0.55), {}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = makeSession(c.file, CODEC_PREFERENCE_H264, 0, c.textTracks);
    TranscodingStreams streams = session->start();
    const auto frames = fixtures::drain(*streams.videoFrames, 100000, 30s);
    const auto errors = fixtures::drain(*streams.errors, 10, 2s);
    const std::optional<StreamEndOverride> end = session->takeStreamEndOverride();
    const GStreamerTranscodingState state = session->state();
    session->stopAndWait();
    EXPECT_GE(frames.size(), c.minimumFrames);
    if (c.endsNaturally) {
      EXPECT_FALSE(end) << end->message;
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(state.value, GStreamerTranscodingState::Case::transcoding) << state.description();
    } else {
      EXPECT_LT(frames.size(), 250u * 3 / 4);
      ASSERT_TRUE(end);
      EXPECT_EQ(end->reason, STREAM_END_REASON_UNSPECIFIED);
      EXPECT_TRUE(end->message.starts_with("Playback ended early: ")) << end->message;
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors.front().error_message(), end->message);
    }
  }
}

TEST_F(TranscodingSessionTest, AProbeResultHandedInIsUsedWithoutProbingAgain) {
  // A format that contradicts the file: the session must plan from it, so the planned container is
  // the handed-in one (and the pipeline then fails, as a made-up format should).
  TranscodingSessionOptions options;
  options.sessionID = "PR0BE000";
  options.filePath = fixtures::h264AacMp4().string();
  options.codecPreference = CODEC_PREFERENCE_H264;
  DetectedMediaFormat format;
  format.containerFormat = "avi";
  format.videoStreamCount = 1;
  options.probedFormat = format;
  auto session = std::make_shared<GStreamerTranscodingSession>(options);
  EXPECT_THROW(session->start(), TranscodingSessionError);
  EXPECT_EQ(session->sourceContainerFormat(), "avi");
  session->stopAndWait();
}

TEST(TranscodingSessionBounds, AFileWithVeryManyTextTracksHasOnlyTheFirstOnesExtracted) {
  // Each extracted text track costs a pipeline branch and a thread: the session keeps the first ones
  // in their order, says so in the log, and plans sinks for those alone.
  std::vector<std::int32_t> tracks(GStreamerTranscodingSession::kMaxTextSubtitleTracks + 8);
  for (std::size_t i = 0; i < tracks.size(); ++i) tracks[i] = static_cast<std::int32_t>(i);
  fixtures::LogCapture logs;
  auto session = makeSession(fixtures::h264AacMp4(), CODEC_PREFERENCE_H264, 0, tracks);
  const std::vector<std::int32_t> kept = session->pipelineRequest().textSubtitleTrackIndices;
  EXPECT_EQ(kept, std::vector<std::int32_t>(tracks.begin(), tracks.begin() + static_cast<std::ptrdiff_t>(kept.size())));
  EXPECT_EQ(kept.size(), GStreamerTranscodingSession::kMaxTextSubtitleTracks);
  EXPECT_TRUE(logs.contains(fmt::format("File has {} text subtitle tracks; only the first {} are extracted",
                                        tracks.size(), kept.size())));
  DetectedMediaFormat format;
  format.containerFormat = "matroska";
  format.videoStreamCount = 1;
  const std::string description = session->planFor(format).description.pipelineString;
  EXPECT_NE(description.find(fmt::format("subtitlesink_{} ", kept.back())), std::string::npos);
  EXPECT_EQ(description.find(fmt::format("subtitlesink_{} ", kept.size())), std::string::npos);

  auto few = makeSession(fixtures::h264AacMp4(), CODEC_PREFERENCE_H264, 0, {4, 7});
  EXPECT_EQ(few->pipelineRequest().textSubtitleTrackIndices, (std::vector<std::int32_t>{4, 7}));
}

TEST_F(TranscodingSessionTest, AudioArrivesCoalescedContinuousAndAlignedWithVideo) {
  auto session = makeSession(fixtures::h264Ac3SrtMkv(), CODEC_PREFERENCE_H264);
  TranscodingStreams streams = session->start();
  const auto frames = fixtures::drain(*streams.videoFrames);
  const auto chunks = fixtures::drain(*streams.audioSamples, 100000, 5s);
  session->stopAndWait();
  ASSERT_FALSE(frames.empty());
  ASSERT_GE(chunks.size(), 3u);
  double total = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    const AudioSampleData& chunk = chunks[i];
    EXPECT_EQ(chunk.sequence_number(), i);
    EXPECT_EQ(chunk.audio_data().size(), static_cast<std::size_t>(chunk.sample_count()) * 8);
    const double duration = chunk.sample_count() / 48000.0;
    // Chunks join buffers up to 0.2 s or 96 KiB; only the last may be shorter.
    if (i + 1 < chunks.size()) {
      EXPECT_GE(duration, 0.2 - 1e-6);
      EXPECT_NEAR(chunks[i + 1].presentation_timestamp(), chunk.presentation_timestamp() + duration, 0.003);
    }
    total += duration;
  }
  EXPECT_DOUBLE_EQ(chunks.front().presentation_timestamp(), 0.0);
  // Audio starts with the first video keyframe (the fixture's first frame) and covers the clip.
  EXPECT_NEAR(total, 2.0, 0.1);
  // The 5.1 source is down-mixed to stereo float within range.
  float peak = 0;
  for (const auto& chunk : chunks) {
    const std::string& data = chunk.audio_data();
    for (std::size_t at = 0; at + 4 <= data.size(); at += 4) {
      float sample;
      std::memcpy(&sample, data.data() + at, 4);
      ASSERT_LE(std::abs(sample), 1.0f);
      peak = std::max(peak, std::abs(sample));
    }
  }
  EXPECT_GT(peak, 0.01f);
}

TEST_F(TranscodingSessionTest, AudioStartsAtTheFirstVideoKeyframeAfterASeek) {
  // 1.3 s into a clip with a key frame every second: video starts at its key frame at 1.0 s
  // or later, and the audio is trimmed to start there too rather than at the seek point.
  auto session = makeSession(fixtures::h264AacMp4(), CODEC_PREFERENCE_H264, 0, {}, 1.3);
  TranscodingStreams streams = session->start();
  const auto frames = fixtures::drain(*streams.videoFrames);
  const auto chunks = fixtures::drain(*streams.audioSamples, 100000, 5s);
  session->stopAndWait();
  ASSERT_FALSE(frames.empty());
  ASSERT_FALSE(chunks.empty());
  double videoSpan = frames.back().presentation_timestamp() + 1.0 / 15;
  double audioSpan = 0;
  for (const auto& chunk : chunks) audioSpan += chunk.sample_count() / 48000.0;
  EXPECT_NEAR(audioSpan, videoSpan, 0.15);
}

}  // namespace
}  // namespace marquelle
