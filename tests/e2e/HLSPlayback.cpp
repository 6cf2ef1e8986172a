#include "HLSPlayback.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <chrono>
#include <filesystem>

#include "media/GStreamerInitializer.h"
#include "support/DecodedMedia.h"

namespace marquelle::testing {

namespace {

struct Pipeline {
  GstElement* element = nullptr;
  ~Pipeline() {
    if (element) {
      gst_element_set_state(element, GST_STATE_NULL);
      gst_object_unref(element);
    }
  }
};

struct Sink {
  GstElement* element = nullptr;
  ~Sink() {
    if (element) gst_object_unref(element);
  }
};

}  // namespace

PlayedHLS playWithHlsDemux(const std::string& url, bool expectVideo, int timeoutSeconds) {
  std::string description = "souphttpsrc name=src ! hlsdemux ! decodebin name=d ";
  if (expectVideo) description += "d. ! video/x-raw ! queue ! appsink name=video sync=false ";
  description +=
      "d. ! audio/x-raw ! queue ! audioconvert ! audio/x-raw,format=F32LE,layout=interleaved ! appsink name=audio "
      "sync=false";
  PlayedHLS played;
  GError* error = nullptr;
  Pipeline pipeline{gst_parse_launch(description.c_str(), &error)};
  if (error) {
    played.error = error->message;
    g_error_free(error);
    return played;
  }
  {
    Sink source{gst_bin_get_by_name(GST_BIN(pipeline.element), "src")};
    g_object_set(source.element, "location", url.c_str(), nullptr);
  }
  Sink video{gst_bin_get_by_name(GST_BIN(pipeline.element), "video")};
  Sink audio{gst_bin_get_by_name(GST_BIN(pipeline.element), "audio")};
  gst_element_set_state(pipeline.element, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline.element);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool videoDone = video.element == nullptr;
  bool audioDone = false;
  std::string pcm;  // the first channel's pitch is measured over all of it
  std::int64_t audioFrames = 0;
  while ((!videoDone || !audioDone) && std::chrono::steady_clock::now() < giveUp) {
    if (!videoDone) {
      if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(video.element), 20 * GST_MSECOND)) {
        ++played.videoFrames;
        GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        gst_structure_get_int(caps, "width", &played.width);
        gst_structure_get_int(caps, "height", &played.height);
        const GstClockTime pts = GST_BUFFER_PTS(gst_sample_get_buffer(sample));
        if (GST_CLOCK_TIME_IS_VALID(pts)) played.lastVideoSeconds = static_cast<double>(pts) / GST_SECOND;
        gst_sample_unref(sample);
      } else if (gst_app_sink_is_eos(GST_APP_SINK(video.element))) {
        videoDone = true;
      }
    }
    if (!audioDone) {
      if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(audio.element), 20 * GST_MSECOND)) {
        ++played.audioBuffers;
        GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        gst_structure_get_int(caps, "rate", &played.audioRate);
        gst_structure_get_int(caps, "channels", &played.audioChannels);
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (played.audioChannels > 0 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
          pcm.append(reinterpret_cast<const char*>(map.data), map.size);
          audioFrames += static_cast<std::int64_t>(map.size / (sizeof(float) * played.audioChannels));
          gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
      } else if (gst_app_sink_is_eos(GST_APP_SINK(audio.element))) {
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
  gst_object_unref(bus);
  played.reachedEnd = videoDone && audioDone;
  if (played.audioRate > 0) {
    played.audioSeconds = static_cast<double>(audioFrames) / played.audioRate;
    played.toneHz = tonePitchHz(pcm, played.audioChannels, played.audioRate);
  }
  return played;
}

void HLSServerTest::SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }

void HLSServerTest::SetUp() {
  std::filesystem::create_directories(home.root() / "run");
  worker = std::thread([this] { io.run(); });
  ServerConfiguration configuration;
  configuration.hlsPort = 0;
  HLSHTTPServer::Options options;
  options.bindAddress = "127.0.0.1";
  server = HLSHTTPServer::create(io, configuration, options);
  server->start();
}

void HLSServerTest::TearDown() {
  server->stop();
  guard.reset();
  io.stop();
  worker.join();
}

std::string HLSServerTest::playlistURL(const std::string& sessionID) const {
  return "http://127.0.0.1:" + std::to_string(*server->port()) + "/" + sessionID + "/playlist.m3u8";
}

}  // namespace marquelle::testing
