#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "media/GStreamerMetadataExtractor.h"
#include "server/HLSHTTPServer.h"
#include "support/TempHome.h"

namespace marquelle::testing {

// What a client saw and heard of an HLS presentation played to its end.
struct PlayedHLS {
  int videoFrames = 0;
  int width = 0;
  int height = 0;
  double lastVideoSeconds = 0;
  int audioBuffers = 0;
  double audioSeconds = 0;  // decoded sample frames over the rate
  int audioRate = 0;
  int audioChannels = 0;
  double toneHz = 0;  // pitch of the first channel
  bool reachedEnd = false;
  std::string error;
};

// Plays an HLS playlist address through GStreamer's hlsdemux as a client would, to its end (at
// most `timeoutSeconds`), decoding every segment.
PlayedHLS playWithHlsDemux(const std::string& url, bool expectVideo, int timeoutSeconds = 60);

// A temporary home and the real HLS file server on 127.0.0.1 (port 0) for HLS sessions to write to.
class HLSServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;
  std::string playlistURL(const std::string& sessionID) const;

  TempHome home;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread worker;
  std::shared_ptr<HLSHTTPServer> server;
  std::shared_ptr<const GStreamerMetadataExtractor> prober = std::make_shared<GStreamerMetadataExtractor>();
};

}  // namespace marquelle::testing
