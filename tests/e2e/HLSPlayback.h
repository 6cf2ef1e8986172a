#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/GStreamerMetadataExtractor.h"
#include "server/HLSHTTPServer.h"
#include "support/HangCap.h"
#include "support/TempHome.h"
#include "support/PlayedMedia.h"

namespace marquelle::testing {

// Plays an HLS playlist address through GStreamer's hlsdemux as a client would, to its end (at
// most `timeoutSeconds`), decoding every segment.
PlayedHLS playWithHlsDemux(const std::string& url, bool expectVideo, int timeoutSeconds = kHangCapSeconds);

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
