// A film without a sound track (a screen recording, a clip exported without sound) plays pushed:
// every picture reaches the client, the stream's initialization says there is no sound, and the
// sound stream ends at once, empty.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "MediaTestSupport.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerTranscodingSession.h"
#include "support/MediaFixtures.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;
namespace fixtures = marquelle::testing;

TEST(SilentFilmTest, PicturesPlayAloneAndTheInitializationSaysThereIsNoSound) {
  GStreamerInitializer::shared().initialize();
  struct Row {
    std::string name;
    // A function rather than a path, so that a row's fixture is asked for only when its turn
    // comes, inside its SCOPED_TRACE.
    std::function<std::filesystem::path()> file;
  };
  const std::vector<Row> rows = {
      {"H.264 in MP4", fixtures::h264SilentMp4},
      {"H.264 in MKV",
       [] {
         return fixtures::mediaFixture("silent.mkv", fixtures::videoTestSource(2.0) + " ! " +
                                                         fixtures::h264Encoder() + " ! matroskamux");
       }},
      {"VP8 in WebM",
       [] {
         // VP8 cannot be passed on as H.264, so this row has to be encoded anew and still give the
         // same 30 pictures and times as the other two.
         return fixtures::mediaFixture(
             "silent.webm", fixtures::videoTestSource(2.0) + " ! vp8enc deadline=1 keyframe-max-dist=15 ! webmmux");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::filesystem::path file = row.file();
    TranscodingSessionOptions options;
    // Every row uses the same ID; the sessions do not overlap, as stopAndWait() comes before the
    // next row begins.
    options.sessionID = "5E55101D-0000-4000-8000-00000000000A";
    options.filePath = file.string();
    options.videoTrackIndex = 0;
    options.audioTrackIndex = 0;  // the default: no sound to take
    options.codecPreference = CODEC_PREFERENCE_H264;
    options.targetBitrate = 1'000'000;
    auto session = std::make_shared<GStreamerTranscodingSession>(options);
    TranscodingStreams streams;
    // Declared outside the macro, `streams` outlives its block. A throw here ends the whole test,
    // later rows included, as does any failed ASSERT below.
    ASSERT_NO_THROW(streams = session->start());

    const std::vector<VideoFrameData> frames = fixtures::drain(*streams.videoFrames);
    const std::vector<AudioSampleData> audio = fixtures::drain(*streams.audioSamples, 100000, 5s);
    // Asked before the stop, so the answer is about the film's own end and not about the session
    // being stopped.
    EXPECT_FALSE(session->streamEndOverride().has_value());
    session->stopAndWait();
    const std::vector<StreamInitialization> inits = fixtures::drain(*streams.initialization);

    // 2 s at 15 fps, every picture at its own time.
    ASSERT_EQ(frames.size(), 30u);
    // The index gives the expected time: picture 15 is due at 1.0 s, picture 29 at about 1.933 s.
    // Pictures are 67 ms apart, so a 2 ms tolerance catches one that is out of order or shifted by
    // a place.
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_NEAR(frames[i].presentation_timestamp(), static_cast<double>(i) / 15, 0.002) << "picture " << i;
    }
    EXPECT_TRUE(audio.empty());
    // Must hold before front() is called, which is undefined on an empty vector.
    ASSERT_EQ(inits.size(), 1u);
    const StreamInitialization& init = inits.front();
    EXPECT_EQ(init.selected_video_codec(), VIDEO_CODEC_H264);
    EXPECT_EQ(init.selected_audio_codec(), AUDIO_CODEC_UNSPECIFIED);
    EXPECT_EQ(init.sample_rate(), 0);
    EXPECT_EQ(init.channel_count(), 0);
    EXPECT_EQ(init.bits_per_sample(), 0);
    // Looser than the picture times: 0.2 s is three pictures at 15 fps.
    EXPECT_NEAR(init.duration_seconds(), 2.0, 0.2);
    // Right counts and times do not prove the pictures can be decoded, so they are decoded with
    // the initialization that was sent.
    const fixtures::DecodeResult decoded = fixtures::decodeLikeAClient(init, frames);
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.decodedFrames, 30);
    EXPECT_EQ(decoded.width, 160);
    EXPECT_EQ(decoded.height, 120);
  }
}

}  // namespace
}  // namespace marquelle
