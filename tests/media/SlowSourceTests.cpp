// The media engine's own waits on a source that is read slowly: each goes on for as long as the
// pipeline, the probe or the encoder makes progress, past the limit that used to end it, and ends
// as a hang within its limit once the source stops. The source is a TricklingFile fed on a
// SteppedClock, so nothing here depends on how fast the machine is.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media/GStreamerAudioSession.h"
#include "media/GStreamerHLSSession.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerThumbnailGenerator.h"
#include "media/GStreamerTranscodingSession.h"
#include "support/HangCap.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"
#include "support/TempHome.h"
#include "support/TricklingFile.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
namespace fixtures = marquelle::testing;
using namespace std::chrono_literals;
using fixtures::SteppedClock;
using fixtures::TricklingFile;

// Files whose first picture or sound is most of their bytes, so that what a wait needs arrives
// only towards the end of the trickle.
fs::path twoPictures() {
  return fixtures::mediaFixture("slow-two-pictures.mkv", fixtures::videoTestSource(2.0 / 15, 320, 240, 15) + " ! " +
                                                             fixtures::h264Encoder() + " ! matroskamux");
}
fs::path twoPicturesWithSound() {
  return fixtures::mediaFixture("slow-two-pictures-sound.mkv",
                                fixtures::videoTestSource(2.0 / 15, 320, 240, 15) + " ! " + fixtures::h264Encoder() +
                                    " ! mux.  " + fixtures::audioTestSource(0.1, 48000, 2, "white-noise") +
                                    " ! audioconvert ! avenc_aac ! aacparse ! mux.  matroskamux name=mux");
}
// Three seconds of sound: the first segment (two of them) is most of it.
fs::path threeSecondsOfSound() {
  return fixtures::mediaFixture("slow-three-seconds.flac", fixtures::audioTestSource(3.0, 44100, 2, "white-noise") +
                                                               " ! audioconvert ! flacenc");
}
fs::path oneSoundFrame() {
  return fixtures::mediaFixture("slow-one-frame.flac", fixtures::audioTestSource(0.06, 44100, 2, "white-noise") +
                                                           " ! audioconvert ! flacenc");
}

// The trickle: twelve pieces, each after the clock moved 0.3 of the limit, 3.6 limits in all (past
// the limit, short of the ceiling at six).
constexpr std::size_t kPieces = 12;
std::chrono::milliseconds stepFor(std::chrono::milliseconds limit) { return limit * 3 / 10; }

class SlowSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
  void SetUp() override { fs::create_directories(home.root() / "run"); }

  // Moves the clock a quarter of `limit` at a time until the log says the wait ended, then lets
  // the stalled reader see the end of the file, so the pipeline can be released. With `reached`,
  // the clock moves only once the log says the wait in question has begun.
  void advanceUntilLogged(std::string_view line, std::chrono::milliseconds limit, TricklingFile& file,
                          std::string_view reached = {}) {
    if (!reached.empty()) {
      EXPECT_TRUE(fixtures::eventually([&] { return log.contains(reached); }));
    }
    EXPECT_TRUE(fixtures::eventually([&] {
      if (log.contains(line)) return true;
      clock.advance(limit / 4);
      return false;
    }));
    file.stopFeeding();
  }

  // A failure answers its designed text alone (clients compare it); what stalled, and for how
  // long, is in the log, on a line of the logger that names the session (by its first 8
  // characters) where there is one.
  void expectDesignedTextAndLoggedCause(std::string_view answered, std::string_view designed, std::string_view logger,
                                        std::string_view cause) const {
    EXPECT_EQ(answered, designed);
    const bool logged = std::ranges::any_of(log.matching(cause), [&](const std::string& line) {
      return line.starts_with("[" + std::string(logger));
    });
    EXPECT_TRUE(logged) << "no line of " << logger << " with \"" << cause << "\"";
  }

  fixtures::TempHome home;
  fixtures::LogCapture log;
  SteppedClock clock;
};

// ---- Thumbnails --------------------------------------------------------------------------------

TEST_F(SlowSourceTest, AThumbnailOfAFileReadSlowlyPastThePrerollLimitIsMade) {
  GStreamerThumbnailGenerator::Waits waits;
  waits.preroll = ProgressLimits::hangAfter(3s, clock.clock());
  waits.frame = ProgressLimits::hangAfter(2s, clock.clock());
  const GStreamerThumbnailGenerator generator(waits);
  TricklingFile file(twoPictures(), home.root());
  file.feedInPieces(clock, stepFor(3s), kPieces);
  const std::string jpeg = generator.generateThumbnail(file.path().string(), 0, 160, 160, 70);
  EXPECT_GT(jpeg.size(), 100u);
  EXPECT_GT(clock.elapsed(), 3s) << "the preroll did not need the trickle past its limit";
}

// A batch waits for its first preroll on its progress too. (Its pictures are each a seek, which a
// pipe cannot do; each picture's wait is the single thumbnail's.)
TEST_F(SlowSourceTest, ABatchOfAFileReadSlowlyPastThePrerollLimitOpens) {
  GStreamerThumbnailGenerator::Waits waits;
  waits.preroll = ProgressLimits::hangAfter(3s, clock.clock());
  const GStreamerThumbnailGenerator generator(waits);
  TricklingFile file(twoPictures(), home.root());
  file.feedInPieces(clock, stepFor(3s), kPieces);
  const std::unique_ptr<GStreamerThumbnailGenerator::Batch> batch =
      generator.openBatch(file.path().string(), 1, 160, 160, 70);
  ASSERT_NE(batch, nullptr);
  EXPECT_GT(clock.elapsed(), 3s) << "the preroll did not need the trickle past its limit";
  batch->close();
}

// A single thumbnail and a batch, from a source whose reading stops: both wait for the first
// preroll. The single thumbnail fails; in the batch only its item does, and the batch ends
// without images instead of failing.
TEST_F(SlowSourceTest, AThumbnailOrBatchOfAFileWhoseReadingStopsFailsWithTheCause) {
  GStreamerThumbnailGenerator::Waits waits;
  waits.preroll = ProgressLimits::hangAfter(3s, clock.clock());
  const GStreamerThumbnailGenerator generator(waits);
  {
    TricklingFile file(twoPictures(), home.root());
    file.feedThenStall(file.size() / 3);
    auto made = std::async(std::launch::async, [&] { generator.generateThumbnail(file.path().string(), 0, 160, 160, 70); });
    advanceUntilLogged("The pipeline did not preroll: no progress for 3 s", 3s, file);
    try {
      made.get();
      ADD_FAILURE() << "a thumbnail came from a source that stopped";
    } catch (const GStreamerThumbnailError& error) {
      EXPECT_EQ(error.code(), GStreamerThumbnailErrorCode::noFrameExtracted);
      expectDesignedTextAndLoggedCause(error.what(), "No video frame could be extracted", "GStreamerThumbnailGenerator",
                                       "The pipeline did not preroll: no progress for 3 s");
    }
  }
  log.clear();
  TricklingFile file(twoPictures(), home.root());
  file.feedThenStall(file.size() / 3);
  const std::vector<double> offsets = {0.0};
  int images = 0;
  auto made = std::async(std::launch::async, [&] {
    generator.generateBatchThumbnails(file.path().string(), offsets, 160, 160, 70, [&](double, std::string) {
      ++images;
      return true;
    });
  });
  advanceUntilLogged("The pipeline did not preroll: no progress for 3 s", 3s, file);
  EXPECT_NO_THROW(made.get());
  EXPECT_EQ(images, 0);
  EXPECT_TRUE(log.contains("No frame extracted at offset 0.0s in batch: the pipeline did not preroll"));
}

// ---- Discovery ----------------------------------------------------------------------------------

TEST_F(SlowSourceTest, ADiscoveryThatReadsSlowlyPastItsLimitFindsTheTracks) {
  const GStreamerMetadataExtractor extractor(ProgressLimits::hangAfter(10s, clock.clock()));
  TricklingFile file(twoPictures(), home.root());
  file.feedInPieces(clock, stepFor(10s), kPieces);
  const FileMetadataResponse metadata = extractor.extractMetadata(file.path().string());
  ASSERT_EQ(metadata.video_tracks_size(), 1);
  EXPECT_EQ(metadata.video_tracks(0).width(), 320);
  EXPECT_GT(clock.elapsed(), 10s) << "the discovery did not need the trickle past its limit";
}

TEST_F(SlowSourceTest, ADiscoveryWhoseReadingStopsFailsWithTheCause) {
  const GStreamerMetadataExtractor extractor(ProgressLimits::hangAfter(10s, clock.clock()));
  TricklingFile file(twoPictures(), home.root());
  file.feedThenStall(file.size() / 3);
  auto probed = std::async(std::launch::async, [&] { return extractor.extractMetadata(file.path().string()); });
  advanceUntilLogged("Ending the discovery after", 10s, file);
  try {
    probed.get();
    ADD_FAILURE() << "a discovery of a source that stopped succeeded";
  } catch (const GStreamerMetadataError& error) {
    EXPECT_EQ(error.code(), GStreamerMetadataErrorCode::discoveryFailed);
    expectDesignedTextAndLoggedCause(error.what(), "GStreamer discovery failed: Discovery timed out",
                                     "GStreamerMetadataExtractor",
                                     "no progress for 10 s");
  }
}

// ---- Pushed and audio-only starts -----------------------------------------------------------------

std::shared_ptr<GStreamerTranscodingSession> pushedSession(const fs::path& source, const fs::path& read,
                                                           const SteppedClock& clock) {
  TranscodingSessionOptions options;
  options.sessionID = "5E55101D-0000-4000-8000-0000000051A0";
  options.filePath = read.string();
  options.targetBitrate = 1'000'000;
  options.outputWidth = 320;
  options.outputHeight = 240;
  // Probed from the file itself: a probe of the trickle would take its bytes.
  options.probedFormat = GStreamerMetadataExtractor().probe(source.string()).formatFor(0, 0);
  options.startWaits = ProgressLimits::hangAfter(10s, clock.clock());
  return std::make_shared<GStreamerTranscodingSession>(std::move(options));
}

TEST_F(SlowSourceTest, APushedStartOfAFileReadSlowlyPastThePrerollLimitPlays) {
  const fs::path source = twoPicturesWithSound();
  TricklingFile file(source, home.root());
  const auto session = pushedSession(source, file.path(), clock);
  file.feedInPieces(clock, stepFor(10s), kPieces);
  const TranscodingStreams streams = session->start();
  EXPECT_EQ(session->state(), GStreamerTranscodingState::transcoding());
  EXPECT_GT(clock.elapsed(), 10s) << "the preroll did not need the trickle past its limit";
  EXPECT_TRUE(streams.videoFrames->next(fixtures::kHangCap).has_value());
  session->stopAndWait();
}

TEST_F(SlowSourceTest, APushedStartWhoseReadingStopsFailsWithTheCause) {
  const fs::path source = twoPicturesWithSound();
  TricklingFile file(source, home.root());
  const auto session = pushedSession(source, file.path(), clock);
  file.feedThenStall(file.size() / 3);
  auto started = std::async(std::launch::async, [&] { return session->start(); });
  advanceUntilLogged("The preroll ended unfinished after", 10s, file);
  try {
    started.get();
    ADD_FAILURE() << "a start of a source that stopped succeeded";
  } catch (const TranscodingSessionError& error) {
    EXPECT_EQ(error.code(), TranscodingSessionErrorCode::pausedStuck);
    const std::string state = session->state().message;
    ASSERT_TRUE(state.starts_with("Pipeline stuck in ")) << state;
    const std::string stuckIn = state.substr(18, state.find(' ', 18) - 18);
    expectDesignedTextAndLoggedCause(error.what(),
                                     "Pipeline failed to reach PAUSED state (stuck in " + stuckIn +
                                         "). A required GStreamer element or plugin may be missing. Check server logs "
                                         "for details.",
                                     "GStreamerSession[5E55101D]", "The preroll ended unfinished after");
    EXPECT_TRUE(log.contains("no progress for 10 s"));
  }
  session->stopAndWait();
}

TEST_F(SlowSourceTest, AnAudioStartOfAFileReadSlowlyPastThePrerollLimitPlays) {
  TricklingFile file(oneSoundFrame(), home.root());
  const auto session = std::make_shared<GStreamerAudioSession>("A0D10000-0000-4000-8000-0000000051A0",
                                                               file.path().string(), 0, 0.06);
  session->setStartWaits(ProgressLimits::hangAfter(10s, clock.clock()));
  file.feedInPieces(clock, stepFor(10s), kPieces);
  const AudioSessionStreams streams = session->start();
  EXPECT_EQ(session->state().value, GStreamerAudioState::Case::playing);
  EXPECT_GT(clock.elapsed(), 10s) << "the preroll did not need the trickle past its limit";
  EXPECT_TRUE(streams.samples->next(fixtures::kHangCap).has_value());
  session->stop();
}

TEST_F(SlowSourceTest, AnAudioStartWhoseReadingStopsFailsWithTheCause) {
  TricklingFile file(oneSoundFrame(), home.root());
  const auto session = std::make_shared<GStreamerAudioSession>("A0D10000-0000-4000-8000-0000000051A1",
                                                               file.path().string(), 0, 0.06);
  session->setStartWaits(ProgressLimits::hangAfter(10s, clock.clock()));
  file.feedThenStall(file.size() / 3);
  auto started = std::async(std::launch::async, [&] { return session->start(); });
  advanceUntilLogged("The preroll ended unfinished after", 10s, file);
  try {
    started.get();
    ADD_FAILURE() << "a start of a source that stopped succeeded";
  } catch (const AudioSessionError& error) {
    EXPECT_EQ(error.code(), AudioSessionErrorCode::pausedWaitFailed);
    expectDesignedTextAndLoggedCause(error.what(), "Failed waiting for PAUSED state", "AudioSession[A0D10000]",
                                     "no progress for 10 s");
  }
  session->stop();
}

// ---- HLS ----------------------------------------------------------------------------------------

// Without a prober (a probe of the trickle would take its bytes): decodebin finds what it holds.
std::shared_ptr<GStreamerHLSSession> hlsSession(const TricklingFile& file, const SteppedClock& clock,
                                                std::string id) {
  auto session = std::make_shared<GStreamerHLSSession>(std::move(id), file.path().string(), 0, 0, 0, true, 400, nullptr);
  GStreamerHLSSession::Waits waits;
  waits.preroll = ProgressLimits::hangAfter(10s, clock.clock());
  waits.firstSegment = ProgressLimits::hangAfter(15s, clock.clock());
  session->setWaits(waits);
  return session;
}

TEST_F(SlowSourceTest, AnHLSStartWhoseFirstSegmentComesSlowlyPastTheLimitAnswers) {
  TricklingFile file(threeSecondsOfSound(), home.root());
  const auto session = hlsSession(file, clock, "5E55101D-0000-4000-8000-0000000051B0");
  file.feedInPieces(clock, stepFor(15s), kPieces);
  const GStreamerHLSSession::StartResult started = session->start();
  EXPECT_TRUE(fs::exists(started.outputFolder / "playlist.m3u8"));
  EXPECT_GT(clock.elapsed(), 15s) << "the first segment did not need the trickle past its limit";
  session->stop();
}

TEST_F(SlowSourceTest, AnHLSStartWhoseReadingStopsBeforeTheFirstSegmentFailsWithTheCause) {
  TricklingFile file(threeSecondsOfSound(), home.root());
  const auto session = hlsSession(file, clock, "5E55101D-0000-4000-8000-0000000051B1");
  // A second of the three: enough to preroll, not enough for a segment.
  file.feedThenStall(file.size() / 3);
  auto started = std::async(std::launch::async, [&] { return session->start(); });
  advanceUntilLogged("Playlist not ready after", 15s, file, "GStreamer HLS pipeline started, waiting for first segment");
  try {
    started.get();
    ADD_FAILURE() << "a start of a source that stopped succeeded";
  } catch (const GStreamerHLSError& error) {
    EXPECT_EQ(error.code(), GStreamerHLSErrorCode::playlistTimeout);
    expectDesignedTextAndLoggedCause(error.what(), "Playlist not ready after 15s", "HLSSession[5E55101D]",
                                     "no progress for 15 s");
  }
  session->stop();
}

// An encoder that keeps writing but never finishes a segment is given up at the ceiling, and the
// answer says how long was waited: six stall limits, not the first one's "15s".
TEST_F(SlowSourceTest, AnHLSStartStillWaitingForItsFirstSegmentAtTheCeilingSaysHowLongItWaited) {
  TricklingFile file(threeSecondsOfSound(), home.root());
  const auto session =
      std::make_shared<GStreamerHLSSession>("5E55101D-0000-4000-8000-0000000051B2", file.path().string(), 0, 0, 0,
                                            true, 400, nullptr);
  GStreamerHLSSession::Waits waits;
  // The preroll may take what it needs; only the segment's wait is judged.
  waits.preroll = ProgressLimits::hangAfter(60s, clock.clock());
  waits.firstSegment = ProgressLimits::hangAfter(15s, clock.clock());
  session->setWaits(waits);
  // A piece every 0.3 limits: progress all along, and the ceiling (90 s) comes within the first
  // half of the sound, before the first 2-second segment can end.
  file.feedInPieces(clock, stepFor(15s), 120);
  try {
    session->start();
    ADD_FAILURE() << "the first segment came before the ceiling";
  } catch (const GStreamerHLSError& error) {
    EXPECT_EQ(error.code(), GStreamerHLSErrorCode::playlistTimeout);
    expectDesignedTextAndLoggedCause(error.what(), "Playlist not ready after 90s", "HLSSession[5E55101D]",
                                     "not done after 90 s although still progressing");
  }
  file.stopFeeding();
  session->stop();
}

}  // namespace
}  // namespace marquelle
