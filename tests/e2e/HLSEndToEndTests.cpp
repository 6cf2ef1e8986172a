#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "support/MediaFixtures.h"
#include "support/TempHome.h"
#include "media/GStreamerHLSSession.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "platform/HLSOutputRoot.h"
#include "server/HLSHTTPServer.h"

namespace marquelle {
namespace {

namespace fixtures = marquelle::testing;
namespace fs = std::filesystem;

struct Played {
  int videoFrames = 0;
  int audioBuffers = 0;
  int width = 0;
  int height = 0;
  double lastVideoSeconds = 0;
  bool reachedEnd = false;
  std::string error;
};

// Plays an HLS address with hlsdemux as a client would, to its end, counting decoded output.
Played playWithHlsDemux(const std::string& url, bool expectVideo) {
  std::string description = "souphttpsrc name=src ! hlsdemux ! decodebin name=d ";
  if (expectVideo) description += "d. ! video/x-raw ! queue ! appsink name=video sync=false ";
  description += "d. ! audio/x-raw ! queue ! appsink name=audio sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  Played played;
  if (!pipeline) {
    played.error = error ? error->message : "parse failed";
    if (error) g_error_free(error);
    return played;
  }
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  g_object_set(source, "location", url.c_str(), nullptr);
  gst_object_unref(source);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstElement* video = gst_bin_get_by_name(GST_BIN(pipeline), "video");
  GstElement* audio = gst_bin_get_by_name(GST_BIN(pipeline), "audio");
  GstBus* bus = gst_element_get_bus(pipeline);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool videoDone = video == nullptr;
  bool audioDone = false;
  while ((!videoDone || !audioDone) && std::chrono::steady_clock::now() < giveUp) {
    if (!videoDone) {
      if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(video), 20 * GST_MSECOND)) {
        ++played.videoFrames;
        GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        gst_structure_get_int(caps, "width", &played.width);
        gst_structure_get_int(caps, "height", &played.height);
        const GstClockTime pts = GST_BUFFER_PTS(gst_sample_get_buffer(sample));
        if (GST_CLOCK_TIME_IS_VALID(pts)) played.lastVideoSeconds = static_cast<double>(pts) / GST_SECOND;
        gst_sample_unref(sample);
      } else if (gst_app_sink_is_eos(GST_APP_SINK(video))) {
        videoDone = true;
      }
    }
    if (!audioDone) {
      if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(audio), 20 * GST_MSECOND)) {
        ++played.audioBuffers;
        gst_sample_unref(sample);
      } else if (gst_app_sink_is_eos(GST_APP_SINK(audio))) {
        audioDone = true;
      }
    }
    if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      GError* failure = nullptr;
      gst_message_parse_error(message, &failure, nullptr);
      played.error = failure ? failure->message : "error";
      if (failure) g_error_free(failure);
      gst_message_unref(message);
      break;
    }
  }
  played.reachedEnd = videoDone && audioDone;
  gst_object_unref(bus);
  if (video) gst_object_unref(video);
  gst_object_unref(audio);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return played;
}

class HLSEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }

  void SetUp() override {
    fs::create_directories(home.root() / "run");
    worker = std::thread([this] { io.run(); });
    ServerConfiguration configuration;
    configuration.hlsPort = 0;
    HLSHTTPServer::Options options;
    options.bindAddress = "127.0.0.1";
    server = HLSHTTPServer::create(io, configuration, options);
    server->start();
  }
  void TearDown() override {
    server->stop();
    guard.reset();
    io.stop();
    worker.join();
  }

  std::string playlistURL(const std::string& sessionID) const {
    return "http://127.0.0.1:" + std::to_string(*server->port()) + "/" + sessionID + "/playlist.m3u8";
  }

  fixtures::TempHome home;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread worker;
  std::shared_ptr<HLSHTTPServer> server;
  std::shared_ptr<const GStreamerMetadataExtractor> prober = std::make_shared<GStreamerMetadataExtractor>();
};

struct PlayCase {
  std::string name;
  std::string fileName;
  std::string pipeline;
  bool audioOnly;
};

TEST_F(HLSEndToEndTest, APlayerReadsEveryLayoutToItsEndAndStopRemovesTheFolder) {
  const std::string video = fixtures::videoTestSource(4.0, 160, 120, 15) + " ! " + fixtures::h264Encoder(15);
  const std::string audio = fixtures::audioTestSource(4.0);
  const std::vector<PlayCase> cases = {
      {"mp4 (qtdemux, AAC)", "hls.mp4", video + " ! mux.  " + audio + " ! audioconvert ! avenc_aac ! aacparse ! mux.  mp4mux name=mux", false},
      {"matroska (matroskademux, 6-channel Vorbis)", "hls.mkv",
       video + " ! mux.  " + fixtures::audioTestSource(4.0, 48000, 6) + " ! audioconvert ! vorbisenc ! mux.  matroskamux name=mux", false},
      {"transport stream (decodebin)", "hls.ts", video + " ! mux.  " + audio + " ! audioconvert ! avenc_aac ! aacparse ! mux.  mpegtsmux name=mux", false},
      {"mp3 (audio only)", "hls.mp3", audio + " ! audioconvert ! lamemp3enc ! id3v2mux", true},
  };
  for (const PlayCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = fixtures::mediaFixture(c.fileName, c.pipeline);
    const std::string sessionID = "E2E-" + std::to_string(&c - cases.data()) + "-SESSION";
    GStreamerHLSSession session(sessionID, file.string(), 0, 320, 240, c.audioOnly, 400, prober);
    const GStreamerHLSSession::StartResult started = session.start();
    EXPECT_NEAR(started.durationSeconds, 4.0, 0.3);
    const fs::path folder = HLSOutputRoot::location() / sessionID;
    EXPECT_EQ(started.outputFolder, folder);
    ASSERT_TRUE(fs::exists(folder / "playlist.m3u8"));
    struct stat info {};
    ASSERT_EQ(::lstat(HLSOutputRoot::location().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const Played played = playWithHlsDemux(playlistURL(sessionID), !c.audioOnly);
    EXPECT_EQ(played.error, "");
    EXPECT_TRUE(played.reachedEnd);
    EXPECT_GT(played.audioBuffers, 0);
    if (!c.audioOnly) {
      // The whole clip, scaled to the requested size.
      EXPECT_GE(played.videoFrames, 50);
      EXPECT_GE(played.lastVideoSeconds, 3.5);
      EXPECT_EQ(played.width, 320);
      EXPECT_EQ(played.height, 240);
    }
    session.stop();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(session.state().kind, GStreamerHLSState::Case::stopped);
  }
}

}  // namespace
}  // namespace marquelle
