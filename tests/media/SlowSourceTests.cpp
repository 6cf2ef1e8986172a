// The media engine's own waits on a source that is read slowly: each goes on for as long as the
// pipeline, the probe or the encoder makes progress, past the limit that used to end it, and ends
// as a hang within its limit once the source stops. The source is a TricklingFile fed on a
// SteppedClock, so nothing here depends on how fast the machine is.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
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
#include "media/WorkLeftRunning.h"
#include "platform/Error.h"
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

// How a work whose source stops is answered: a failure of this kind, whose text is the designed
// one (how it begins and, where the text names what was reached, how it ends); or, without
// `failsAsExpected`, an answer without a failure. What stalled, and for how long, is in the log on a
// line with `cause`, never in the answer's text.
struct Answer {
  std::function<bool(const std::exception&)> failsAsExpected;
  const char* failureBegins;
  const char* failureEnds;
  const char* cause;
};

class SlowSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
  void SetUp() override { fs::create_directories(home.root() / "run"); }

  // The work `done` answered as `expected` says, the cause on a line of `causeLogger`.
  void expectAnswered(std::future<void>& done, const Answer& expected, const char* causeLogger) const {
    if (!expected.failsAsExpected) {
      EXPECT_NO_THROW(done.get());
    } else {
      try {
        done.get();
        ADD_FAILURE() << "the work succeeded on a source that stopped";
      } catch (const std::exception& error) {
        EXPECT_TRUE(expected.failsAsExpected(error)) << error.what();
        const std::string_view text = error.what();
        if (expected.failureEnds == nullptr) {
          EXPECT_EQ(text, expected.failureBegins);
        } else {
          EXPECT_TRUE(text.starts_with(expected.failureBegins)) << text;
          EXPECT_TRUE(text.ends_with(expected.failureEnds)) << text;
        }
      }
    }
    const std::string logger = std::string("[") + causeLogger;
    EXPECT_TRUE(std::ranges::any_of(log.matching(expected.cause),
                                    [&](const std::string& line) { return line.starts_with(logger); }))
        << "no line of " << causeLogger << " with \"" << expected.cause << "\"";
  }

  fixtures::TempHome home;
  fixtures::LogCapture log;
  SteppedClock clock;
};

// ---- The works, each as a start request makes it ----------------------------------------------

// Waits on `clock` of the kinds the works take.
ProgressLimits limitsOf(std::chrono::milliseconds stall, const SteppedClock& clock) {
  return ProgressLimits::hangAfter(stall, clock.clock());
}

template <typename Code>
std::function<bool(const std::exception&)> failsWith(Code code) {
  return [code](const std::exception& error) {
    const auto* typed = dynamic_cast<const Error<Code>*>(&error);
    return typed != nullptr && typed->code() == code;
  };
}

// One work that waits on its source, the wait's limit, and how it fails once its source stops.
struct SlowWork {
  const char* name;
  fs::path (*source)();
  // The stall limit of the wait that the trickle outlasts, and that ends the work when it stops.
  std::chrono::milliseconds limit;
  // Does the work on `read` (the trickle of `source`) with its waits on `clock`; returns once it
  // has what it was asked for (a picture, the tracks, a first frame or segment), throws its failure.
  std::function<void(const fs::path& source, const fs::path& read, const SteppedClock& clock)> run;
  // The log line of the wait that ended as a hang, and (when not empty) the line that says that
  // wait has begun: the clock moves only after it.
  const char* endedLine;
  const char* reached;
  // How the work is answered once its source stops (an Answer's fields), and the logger of the
  // cause's line (the session's, by its first 8 characters, where there is one).
  std::function<bool(const std::exception&)> failsAsExpected;
  const char* failureBegins;
  const char* failureEnds;
  const char* causeLogger;
  const char* cause;

  Answer answer() const { return {failsAsExpected, failureBegins, failureEnds, cause}; }
};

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
  options.startWaits = limitsOf(10s, clock);
  return std::make_shared<GStreamerTranscodingSession>(std::move(options));
}

// Without a prober (a probe of the trickle would take its bytes): decodebin finds what it holds.
std::shared_ptr<GStreamerHLSSession> hlsSession(const fs::path& read, const SteppedClock& clock) {
  auto session = std::make_shared<GStreamerHLSSession>("5E55101D-0000-4000-8000-0000000051B0", read.string(), 0, 0, 0,
                                                       true, 400, nullptr);
  GStreamerHLSSession::Waits waits;
  waits.preroll = limitsOf(10s, clock);
  waits.firstSegment = limitsOf(15s, clock);
  session->setWaits(waits);
  return session;
}

// Stops `session` however the work ended.
template <typename Session, typename Stop>
struct Stopping {
  std::shared_ptr<Session> session;
  Stop stop;
  ~Stopping() { stop(*session); }
};
template <typename Session, typename Stop>
Stopping(std::shared_ptr<Session>, Stop) -> Stopping<Session, Stop>;

GStreamerThumbnailGenerator thumbnails(const SteppedClock& clock) {
  GStreamerThumbnailGenerator::Waits waits;
  waits.preroll = limitsOf(3s, clock);
  waits.frame = limitsOf(2s, clock);
  return GStreamerThumbnailGenerator(waits);
}

const std::vector<SlowWork>& slowWorks() {
  static const std::vector<SlowWork> works = {
      {"thumbnail", twoPictures, 3s,
       [](const fs::path&, const fs::path& read, const SteppedClock& clock) {
         EXPECT_GT(thumbnails(clock).generateThumbnail(read.string(), 0, 160, 160, 70).size(), 100u);
       },
       "The pipeline did not preroll: no progress for 3 s", "",
       failsWith(GStreamerThumbnailErrorCode::noFrameExtracted), "No video frame could be extracted", nullptr,
       "GStreamerThumbnailGenerator", "The pipeline did not preroll: no progress for 3 s"},
      // Its pictures are each a seek, which a pipe cannot do: the batch's own wait is its first
      // preroll. A stalled preroll fails the batch's item alone: the batch is answered, without
      // its picture.
      {"batch", twoPictures, 3s,
       [](const fs::path&, const fs::path& read, const SteppedClock& clock) {
         const GStreamerThumbnailGenerator generator = thumbnails(clock);
         const auto batch = generator.openBatch(read.string(), 1, 160, 160, 70);
         ASSERT_NE(batch, nullptr);
         batch->frameAt(0.0);
         batch->close();
       },
       "The pipeline did not preroll: no progress for 3 s", "", nullptr, nullptr, nullptr,
       "GStreamerThumbnailGenerator", "No frame extracted at offset 0.0s in batch: the pipeline did not preroll"},
      {"discovery", twoPictures, 10s,
       [](const fs::path&, const fs::path& read, const SteppedClock& clock) {
         const FileMetadataResponse metadata =
             GStreamerMetadataExtractor(limitsOf(10s, clock)).extractMetadata(read.string());
         ASSERT_EQ(metadata.video_tracks_size(), 1);
         EXPECT_EQ(metadata.video_tracks(0).width(), 320);
       },
       "Ending the discovery after", "", failsWith(GStreamerMetadataErrorCode::discoveryFailed),
       "GStreamer discovery failed: Discovery timed out", nullptr, "GStreamerMetadataExtractor",
       "no progress for 10 s"},
      {"pushed start", twoPicturesWithSound, 10s,
       [](const fs::path& source, const fs::path& read, const SteppedClock& clock) {
         const Stopping stopping{pushedSession(source, read, clock),
                                 [](GStreamerTranscodingSession& session) { session.stopAndWait(); }};
         const TranscodingStreams streams = stopping.session->start();
         EXPECT_EQ(stopping.session->state(), GStreamerTranscodingState::transcoding());
         EXPECT_TRUE(streams.videoFrames->next(fixtures::kHangCap).has_value());
       },
       "The preroll ended unfinished after", "", failsWith(TranscodingSessionErrorCode::pausedStuck),
       "Pipeline failed to reach PAUSED state (stuck in ",
       "). A required GStreamer element or plugin may be missing. Check server logs for details.",
       "GStreamerSession[5E55101D]", "no progress for 10 s"},
      {"audio start", oneSoundFrame, 10s,
       [](const fs::path&, const fs::path& read, const SteppedClock& clock) {
         const Stopping stopping{std::make_shared<GStreamerAudioSession>("A0D10000-0000-4000-8000-0000000051A0",
                                                                         read.string(), 0, 0.06),
                                 [](GStreamerAudioSession& session) { session.stop(); }};
         stopping.session->setStartWaits(limitsOf(10s, clock));
         const AudioSessionStreams streams = stopping.session->start();
         EXPECT_EQ(stopping.session->state().value, GStreamerAudioState::Case::playing);
         EXPECT_TRUE(streams.samples->next(fixtures::kHangCap).has_value());
       },
       "The preroll ended unfinished after", "", failsWith(AudioSessionErrorCode::pausedWaitFailed),
       "Failed waiting for PAUSED state", nullptr, "AudioSession[A0D10000]", "no progress for 10 s"},
      // Its first segment (two seconds of the three) is most of the file; a third of it prerolls.
      {"HLS start", threeSecondsOfSound, 15s,
       [](const fs::path&, const fs::path& read, const SteppedClock& clock) {
         const Stopping stopping{hlsSession(read, clock), [](GStreamerHLSSession& session) { session.stop(); }};
         const GStreamerHLSSession::StartResult started = stopping.session->start();
         EXPECT_TRUE(fs::exists(started.outputFolder / "playlist.m3u8"));
       },
       "Playlist not ready after", "GStreamer HLS pipeline started, waiting for first segment",
       failsWith(GStreamerHLSErrorCode::playlistTimeout), "Playlist not ready after 15s", nullptr,
       "HLSSession[5E55101D]", "no progress for 15 s"},
  };
  return works;
}

// Each work goes on for as long as its source trickles, past the limit that used to end it.
TEST_F(SlowSourceTest, EachWorkOfAFileReadSlowlyPastItsLimitSucceeds) {
  for (const SlowWork& work : slowWorks()) {
    SCOPED_TRACE(work.name);
    const fs::path source = work.source();
    TricklingFile file(source, home.root());
    const auto before = clock.elapsed();
    file.feedInPieces(clock, stepFor(work.limit), kPieces);
    EXPECT_NO_THROW(work.run(source, file.path(), clock));
    EXPECT_GT(clock.elapsed() - before, work.limit) << "the work did not need the trickle past its limit";
  }
}

// Each work whose source stops is answered with its cause once its wait ends, while the read it
// waits on still does not return (a disk or share that stopped answering): nothing that answers
// waits for that read.
TEST_F(SlowSourceTest, EachWorkOfAFileWhoseReadingStopsIsAnsweredWithTheCauseWhileTheReadHangs) {
  for (const SlowWork& work : slowWorks()) {
    SCOPED_TRACE(work.name);
    log.clear();
    const fs::path source = work.source();
    TricklingFile file(source, home.root());
    file.feedThenStall(file.size() / 3);
    auto done = std::async(std::launch::async, [&] { work.run(source, file.path(), clock); });
    if (*work.reached != '\0') {
      EXPECT_TRUE(fixtures::eventually([&] { return log.contains(work.reached); }));
    }
    // The clock moves on only once the work has looked at it since the last step: a waiter that a
    // busy machine holds back would otherwise find its whole ceiling gone at its next look, the
    // bytes it last saw counted as progress just now.
    std::uint64_t looked = clock.reads();
    EXPECT_TRUE(fixtures::eventually([&] {
      if (log.contains(work.endedLine)) return true;
      if (clock.reads() != looked) {
        clock.advance(work.limit / 4);
        looked = clock.reads();
      }
      return false;
    }));
    const bool answered = done.wait_for(fixtures::kHangCap) == std::future_status::ready;
    EXPECT_TRUE(answered) << "no answer while the read hangs";
    // The reader now sees the file end, so what was left running ends too.
    file.stopFeeding();
    expectAnswered(done, work.answer(), work.causeLogger);
  }
}

// Each work whose file's open does not return (a share that stopped answering before anything
// was read) is answered once its wait ends, while the open still hangs; what was left running ends
// once the open returns. The answers are those of a read that hangs, but for the HLS start, which
// fails before its playlist's wait.
TEST_F(SlowSourceTest, EachWorkWhoseFileDoesNotOpenIsAnsweredWhileTheOpenHangs) {
  const std::map<std::string, Answer> unlike = {
      {"HLS start",
       {failsWith(GStreamerHLSErrorCode::pausedWaitFailed), "Failed waiting for PAUSED state", nullptr,
        "The change to PAUSED did not return after"}},
      {"audio start",
       {failsWith(AudioSessionErrorCode::pausedWaitFailed), "Failed waiting for PAUSED state", nullptr,
        "The change to PAUSED did not return after"}},
  };
  for (const SlowWork& work : slowWorks()) {
    SCOPED_TRACE(work.name);
    log.clear();
    const auto it = unlike.find(work.name);
    const Answer answer = it != unlike.end() ? it->second : work.answer();
    const std::size_t leftBefore = workLeftRunning();
    const fs::path source = work.source();
    TricklingFile file(source, home.root());
    auto done = std::async(std::launch::async, [&] { work.run(source, file.path(), clock); });
    std::uint64_t looked = clock.reads();
    const bool answered = fixtures::eventually([&] {
      if (done.wait_for(0s) == std::future_status::ready) return true;
      if (clock.reads() != looked) {
        clock.advance(work.limit / 4);
        looked = clock.reads();
      }
      return false;
    });
    EXPECT_TRUE(answered) << "no answer while the open hangs";
    EXPECT_EQ(file.taken(), 0u);
    if (!answered) {
      // Its open returns (the file is empty), so that the work ends and the next one runs.
      file.stopFeeding();
      fixtures::eventually([&] {
        file.letWaitingReadersThrough();
        return done.wait_for(10ms) == std::future_status::ready;
      });
      continue;
    }
    expectAnswered(done, answer, work.causeLogger);
    // The open returns (the file is empty): what was left running ends, and releases the pipeline.
    file.stopFeeding();
    EXPECT_TRUE(fixtures::eventually([&] {
      file.letWaitingReadersThrough();
      return workLeftRunning() <= leftBefore;
    })) << workLeftRunning() << " works still left running";
  }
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
    EXPECT_STREQ(error.what(), "Playlist not ready after 90s");
    EXPECT_TRUE(std::ranges::any_of(log.matching("not done after 90 s although still progressing"),
                                    [](const std::string& line) { return line.starts_with("[HLSSession[5E55101D]"); }));
  }
  file.stopFeeding();
  session->stop();
}

}  // namespace
}  // namespace marquelle
