/*
 * Gives each HLS test a file server running on an I/O thread of its own, and plays playlists
 * through a GStreamer pipeline. SetUp lets the system pick the port, so playlistURL can only be
 * used once the server has started.
 */
#include "HLSPlayback.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "media/GStreamerInitializer.h"
#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"

namespace marquelle::testing {

PlayedHLS playWithHlsDemux(const std::string& url, bool expectVideo, int timeoutSeconds) {
  return decodeToEnd("souphttpsrc name=src ! hlsdemux", url, expectVideo, timeoutSeconds);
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
  // The guard keeps run() from returning while there is no work; it is dropped and the context
  // stopped before the join, which would otherwise wait on a running loop.
  guard.reset();
  io.stop();
  worker.join();
}

std::string HLSServerTest::playlistURL(const std::string& sessionID) const {
  return "http://127.0.0.1:" + std::to_string(*server->port()) + "/" + sessionID + "/playlist.m3u8";
}

}  // namespace marquelle::testing
