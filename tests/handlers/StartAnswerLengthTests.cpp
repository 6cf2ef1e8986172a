#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "HandlerHarness.h"
#include "handlers/LoginConcern.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/TranscodingSessionManager.h"
#include "protocol/MessageSerializer.h"
#include "support/BlurayFixtures.h"
#include "support/HangCap.h"
#include "support/MediaFixtures.h"
#include "support/SparseProgramStreams.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
namespace fixtures = marquelle::testing;

// A 10 s song of variable bit rate without a table of its frames: a pipeline can only estimate
// its length from the bytes it has read so far, so the estimate moves with the position (and a
// discovery's with how far it happened to read); its metadata counts its frames.
fs::path variableRateMp3() {
  return fixtures::mediaFixture("answers-vbr-10s.mp3", fixtures::audioTestSource(10.0, 44100, 2, "pink-noise") +
                                                           " ! audioconvert ! lamemp3enc target=quality quality=2 ! "
                                                           "id3v2mux");
}

// Every kind of start, over a transport with a stream road, on an HLS listener said to run.
class StartAnswerLengthTest : public ::testing::Test {
 protected:
  StartAnswerLengthTest()
      : harness(false, [this](ServerMessageHandlers::Dependencies& dependencies) {
          GStreamerInitializer::shared().initialize();
          dependencies.transcodingSessionManager = registry;
          dependencies.listenerPorts = [] {
            ListenerPorts ports;
            ports.hls = 18083;
            return ports;
          };
        }) {
    fs::create_directories(harness.home.root() / "run");
    harness.transport = transport;
    harness.logIn();
  }
  ~StartAnswerLengthTest() override { registry->stopSessionsForClient("client-1"); }

  struct Started {
    StartPlaybackResponse answer;
    std::optional<StreamInitialization> initialization;
  };

  // Starts `path`, waits for its answer and, for a pushed start, its initialization; the session
  // is removed again.
  Started start(const std::string& path, double offset, bool preferHLS, bool pushed) {
    MessageEnvelope envelope;
    envelope.set_request_id("start-" + std::to_string(++requests));
    StartPlaybackRequest* request = envelope.mutable_start_playback_request();
    request->set_path(path);
    request->set_offset_seconds(offset);
    request->set_prefer_hls(preferHLS);
    request->set_subtitle_track_index(-1);
    request->set_output_width(320);
    request->set_output_height(240);
    const std::string id = envelope.request_id();
    EXPECT_FALSE(harness.dispatch(envelope).has_value());
    Started started;
    bool answered = false;
    const auto look = [&] {
      for (const MessageEnvelope& sent : harness.transport->sentMessages()) {
        if (sent.correlation_id() == id) {
          started.answer = sent.start_playback_response();
          answered = true;
        }
      }
      if (!answered || !pushed || started.answer.session_id().empty()) return answered;
      for (const std::string& bytes : transport->sink->keptBytes()) {
        const MessageEnvelope streamed = MessageSerializer::deserialize(bytes);
        if (streamed.correlation_id() == started.answer.session_id() && streamed.has_stream_initialization()) {
          started.initialization = streamed.stream_initialization();
          return true;
        }
        // A start at or past the end may end at once, before any picture.
        if (streamed.correlation_id() == started.answer.session_id() && streamed.has_stream_end_of_stream()) {
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(fixtures::eventually(look)) << "no answer to " << path << " at " << offset;
    if (!started.answer.session_id().empty()) registry->removeSession(started.answer.session_id());
    return started;
  }

  std::shared_ptr<TranscodingSessionManager> registry = std::make_shared<TranscodingSessionManager>();
  std::shared_ptr<fixtures::StreamingTransport> transport = std::make_shared<fixtures::StreamingTransport>();
  fixtures::HandlerHarness harness;
  int requests = 0;
};

// Every start answer (pushed, audio only, HLS, disc) and the initialization of every pushed one
// give the length of the whole file as its metadata gives it, whatever the offset: the length of
// the file, not what the pipeline estimates where the start left it.
TEST_F(StartAnswerLengthTest, EveryStartGivesTheFilesLengthWhateverTheOffset) {
  const bool withFfmpeg = fixtures::programAvailable("ffmpeg");
  const fs::path media = harness.makeTree("Media", {});
  fs::copy_file(fixtures::h264AacMp4Long(), media / "film.mp4");
  fs::copy_file(variableRateMp3(), media / "song.mp3");
  if (withFfmpeg) {
    fs::copy_file(fixtures::sparselyTimedProgramStream("mpeg1video", "320x240", 30, 0.8, -1), media / "logo.mpg");
    fs::copy_file(fixtures::sparselyTimedProgramStream("mpeg2video", "600x450", 25, 1.0, 0.54), media / "demo.mpg");
  }
  harness.locations->addLocation(media.string());
  const fs::path discs = harness.makeTree("Discs", {});
  fs::copy(fixtures::blurayDiscFixture(), discs / "Film", fs::copy_options::recursive);
  harness.locations->addLocation(discs.string());

  // A file's metadata gives one length, however often it is asked: every answer gives it as it is.
  // The disc title's is its playlist's, which this table gives only to the second.
  constexpr double kExactly = 0;
  constexpr double kDiscRounding = 0.3;
  const GStreamerMetadataExtractor extractor;
  const auto lengthOf = [&](const std::string& name) {
    return extractor.extractMetadata((media / name).string()).duration_seconds();
  };
  struct Case {
    std::string kind;
    std::string path;
    double length;
    std::vector<double> offsets;
    bool preferHLS;
    bool pushed;
    double tolerance = kExactly;
  };
  std::vector<Case> cases = {
      {"pushed film", "/Media/film.mp4", lengthOf("film.mp4"), {0, 5, 100}, false, true},
      {"audio-only song", "/Media/song.mp3", lengthOf("song.mp3"), {0, 5, 20, 100}, false, true},
      {"HLS film", "/Media/film.mp4", lengthOf("film.mp4"), {0, 5, 100}, true, false},
      {"HLS song", "/Media/song.mp3", lengthOf("song.mp3"), {0, 5, 20, 100}, true, false},
      {"disc title", "/Discs/Film#bdmv", 128.0, {0, 100}, false, true, kDiscRounding},
  };
  if (withFfmpeg) {
    for (const std::string name : {"logo.mpg", "demo.mpg"}) {
      cases.push_back({"pushed program stream", "/Media/" + name, lengthOf(name), {0}, false, true});
      cases.push_back({"HLS program stream", "/Media/" + name, lengthOf(name), {0, 0.5}, true, false});
    }
  }
  for (const Case& c : cases) {
    ASSERT_GT(c.length, 0) << c.path;
    for (const double offset : c.offsets) {
      SCOPED_TRACE(fmt::format("{} {} at {} s", c.kind, c.path, offset));
      const Started started = start(c.path, offset, c.preferHLS, c.pushed);
      ASSERT_EQ(started.answer.error_message(), "");
      EXPECT_NEAR(started.answer.duration_seconds(), c.length, c.tolerance);
      if (c.pushed && offset < c.length) {
        ASSERT_TRUE(started.initialization) << "no initialization";
      }
      if (started.initialization) {
        EXPECT_EQ(started.initialization->duration_seconds(), started.answer.duration_seconds());
      }
    }
  }
  EXPECT_TRUE(registry->sessionsOfClient("client-1").empty());
}

}  // namespace
}  // namespace marquelle
