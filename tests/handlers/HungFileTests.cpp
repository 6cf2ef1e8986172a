// Requests on files whose open never returns (a disk or share that stopped answering; a named pipe
// that no writer opens stands for one): each is answered with its designed text once its wait
// ends, and work for other files goes on meanwhile. The waits run on a SteppedClock, moved on only
// once the work has looked at it, so nothing here depends on how fast the machine is.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HandlerHarness.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerThumbnailGenerator.h"
#include "media/PlaybackSessionLimits.h"
#include "media/TranscodingSessionManager.h"
#include "media/WorkLeftRunning.h"
#include "support/HangCap.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"
#include "support/TricklingFile.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SteppedClock;
using testing::TricklingFile;

// The handlers over a library folder "Media", their probes' waits on `clock`.
class HungFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }

  HungFileTest()
      : harness(false, [this](ServerMessageHandlers::Dependencies& dependencies) {
          // Room for every start here: the limits are not what is tried.
          dependencies.transcodingSessionManager =
              std::make_shared<TranscodingSessionManager>(PlaybackSessionLimits{.perClient = 64, .total = 64});
          dependencies.metadataExtractor =
              std::make_shared<const GStreamerMetadataExtractor>(ProgressLimits::hangAfter(10s, clock.clock()));
          GStreamerThumbnailGenerator::Waits waits;
          waits.preroll = ProgressLimits::hangAfter(3s, clock.clock());
          waits.frame = ProgressLimits::hangAfter(2s, clock.clock());
          dependencies.thumbnailGenerator = std::make_shared<const GStreamerThumbnailGenerator>(waits);
        }) {
    harness.logIn();
    fs::create_directories(harness.home.root() / "run");  // where HLS output goes
    media = harness.makeTree("Media", {});
    harness.locations->addLocation(media.string());
  }

  ~HungFileTest() override {
    // The opens return (each pipe sees its end): what was left running ends.
    for (const auto& file : hung) file->stopFeeding();
    EXPECT_TRUE(testing::eventually([&] {
      for (const auto& file : hung) file->letWaitingReadersThrough();
      return workLeftRunning() <= leftBefore;
    })) << workLeftRunning() << " works still left running";
  }

  // A file named like `source` in its own folder "Media/<folder>", whose open never returns.
  std::string hungFile(const fs::path& source, const std::string& folder) {
    fs::create_directories(media / folder);
    hung.push_back(std::make_unique<TricklingFile>(source, media / folder));
    return "/Media/" + folder + "/" + hung.back()->path().filename().string();
  }

  // Sends `envelope` as request `id`; its answer, when it came at once.
  std::optional<MessageEnvelope> send(MessageEnvelope envelope, const std::string& id) {
    envelope.set_request_id(id);
    return harness.dispatch(envelope);
  }
  // The answer sent later to request `id`, if it has come.
  std::optional<MessageEnvelope> sentAnswer(const std::string& id) const {
    for (const MessageEnvelope& sent : harness.transport->sentMessages()) {
      if (sent.correlation_id() == id) return sent;
    }
    return std::nullopt;
  }
  // Waits for `done`, moving the clock on whenever the works have looked at it since the last step.
  bool eventuallyMovingTheClock(const std::function<bool()>& done) {
    std::uint64_t looked = clock.reads();
    return testing::eventually([&] {
      if (done()) return true;
      if (clock.reads() != looked) {
        clock.advance(1s);
        looked = clock.reads();
      }
      return false;
    });
  }
  // Sends `envelope` and waits for its answer, moving the clock on.
  MessageEnvelope answerTo(MessageEnvelope envelope, const std::string& id) {
    if (std::optional<MessageEnvelope> direct = send(std::move(envelope), id)) return *direct;
    EXPECT_TRUE(eventuallyMovingTheClock([&] { return sentAnswer(id).has_value(); })) << "no answer to " << id;
    return sentAnswer(id).value_or(MessageEnvelope());
  }
  // Sends `envelope` and waits for its answer without moving the clock: no wait of its work can end.
  MessageEnvelope answerWithoutWaiting(MessageEnvelope envelope, const std::string& id) {
    if (std::optional<MessageEnvelope> direct = send(std::move(envelope), id)) return *direct;
    EXPECT_TRUE(testing::eventually([&] { return sentAnswer(id).has_value(); })) << "no answer to " << id;
    return sentAnswer(id).value_or(MessageEnvelope());
  }

  static MessageEnvelope thumbnailOf(const std::string& path) {
    MessageEnvelope envelope;
    envelope.mutable_thumbnail_request()->set_path(path);
    envelope.mutable_thumbnail_request()->set_offset_seconds(0.5);
    envelope.mutable_thumbnail_request()->set_max_width(160);
    envelope.mutable_thumbnail_request()->set_max_height(120);
    envelope.mutable_thumbnail_request()->set_quality(70);
    return envelope;
  }
  static MessageEnvelope startOf(const std::string& path, bool preferHLS) {
    MessageEnvelope envelope;
    envelope.mutable_start_playback_request()->set_path(path);
    envelope.mutable_start_playback_request()->set_prefer_hls(preferHLS);
    envelope.mutable_start_playback_request()->set_subtitle_track_index(-1);
    return envelope;
  }

  // Asks a thumbnail of each of `count` files whose open never returns and waits until each was
  // answered and its work left running: `count` works then hang. The files' paths.
  std::vector<std::string> hangThumbnailWorks(int count) {
    const std::size_t before = workLeftRunning();
    std::vector<std::string> ids;
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      ids.push_back("hung-thumbnail-" + std::to_string(i));
      paths.push_back(hungFile(testing::h264AacMp4(), "thumbnail" + std::to_string(i)));
      EXPECT_FALSE(send(thumbnailOf(paths.back()), ids.back()));
    }
    EXPECT_TRUE(eventuallyMovingTheClock([&] {
      return workLeftRunning() >= before + static_cast<std::size_t>(count) &&
             std::ranges::all_of(ids, [&](const std::string& id) { return sentAnswer(id).has_value(); });
    })) << workLeftRunning() - before << " of " << count << " works left running";
    for (const std::string& id : ids) {
      EXPECT_EQ(sentAnswer(id).value_or(MessageEnvelope()).thumbnail_response().error_message(),
                "Failed to generate thumbnail: No video frame could be extracted");
    }
    return paths;
  }

  SteppedClock clock;
  testing::LogCapture log;
  testing::HandlerHarness harness;
  fs::path media;
  std::vector<std::unique_ptr<TricklingFile>> hung;
  const std::size_t leftBefore = workLeftRunning();
};

// A start whose probe ended for lack of progress ends there, whatever its kind, with the kind's
// text and the probe's reason: it does not go on to open the file a second time and wait again.
TEST_F(HungFileTest, AStartOfEveryKindEndsWhereItsProbeGaveUp) {
  struct Case {
    const char* name;
    fs::path (*source)();
    bool preferHLS;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"pushed", testing::h264AacMp4, false, "Failed to extract metadata: GStreamer discovery failed: Discovery timed out"},
      {"audio only", testing::taggedFlac, false, "Audio playback failed: GStreamer discovery failed: Discovery timed out"},
      {"HLS", testing::h264AacMp4, true, "HLS playback failed: GStreamer discovery failed: Discovery timed out"},
  };
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const MessageEnvelope start = startOf(hungFile(c.source(), "start" + std::to_string(++folder)), c.preferHLS);
    const MessageEnvelope answer = answerTo(start, std::string("start-") + c.name);
    EXPECT_TRUE(answer.start_playback_response().session_id().empty());
    EXPECT_EQ(answer.start_playback_response().error_message(), c.answer);
    EXPECT_TRUE(log.contains("Ending the discovery after"));
    EXPECT_FALSE(log.contains("The change to PAUSED")) << "the start opened the file again after its probe";
  }
}

// Twenty files on a share that stopped answering cost each its own wait, side by side: their works
// are left to hang, an ordinary film's thumbnail is made and answered meanwhile, and a hung file
// asked again is refused at once with its reason (the clock does not move) until its open returns.
TEST_F(HungFileTest, AnOrdinaryThumbnailIsServedWhileTwentyWorksHangAndAHungFileIsRefusedAtOnce) {
  fs::copy_file(testing::h264AacMp4(), media / "film.mp4");
  const std::vector<std::string> hungPaths = hangThumbnailWorks(20);

  // The clock stands still meanwhile: the film's waits cannot end, so it is served however slowly
  // this machine prerolls it.
  const MessageEnvelope ordinary = answerWithoutWaiting(thumbnailOf("/Media/film.mp4"), "ordinary");
  EXPECT_EQ(ordinary.thumbnail_response().error_message(), "");
  EXPECT_GT(ordinary.thumbnail_response().image_data().size(), 100u);

  const auto elapsed = clock.elapsed();
  const MessageEnvelope again = answerWithoutWaiting(thumbnailOf(hungPaths.front()), "again");
  EXPECT_TRUE(again.thumbnail_response().error_message().starts_with(
      "Failed to generate thumbnail: The file does not answer: an earlier work on it has waited in its open or read"))
      << again.thumbnail_response().error_message();
  EXPECT_EQ(clock.elapsed(), elapsed) << "the refusal waited";
  const MessageEnvelope start = answerWithoutWaiting(startOf(hungPaths.front(), false), "start again");
  EXPECT_TRUE(start.start_playback_response().error_message().starts_with(
      "Playback failed: The file does not answer: "))
      << start.start_playback_response().error_message();
  EXPECT_EQ(clock.elapsed(), elapsed) << "the refusal waited";
}

// Starts of files whose open never returns, at once, past every place for work left running: each is
// answered with its kind's text when its wait ends, those that found no place too, and the day log
// says why those were not begun. The places are never exceeded.
TEST_F(HungFileTest, StartsPastEveryPlaceAreAnsweredWithinTheirWaitAndTheLogSaysWhy) {
  constexpr int kHungThumbnails = 20;
  constexpr int kStarts = 24;
  hangThumbnailWorks(kHungThumbnails);
  struct Kind {
    fs::path (*source)();
    bool preferHLS;
    const char* answer;
  };
  const Kind kinds[] = {
      {testing::h264AacMp4, false, "Failed to extract metadata: GStreamer discovery failed: Discovery timed out"},
      {testing::taggedFlac, false, "Audio playback failed: GStreamer discovery failed: Discovery timed out"},
      {testing::h264AacMp4, true, "HLS playback failed: GStreamer discovery failed: Discovery timed out"},
  };
  log.clear();
  std::vector<std::string> ids;
  for (int i = 0; i < kStarts; ++i) {
    const Kind& kind = kinds[i % 3];
    ids.push_back("stalled-start-" + std::to_string(i));
    EXPECT_FALSE(send(startOf(hungFile(kind.source(), "stalled" + std::to_string(i)), kind.preferHLS), ids.back()));
  }
  std::size_t mostLeft = 0;
  EXPECT_TRUE(eventuallyMovingTheClock([&] {
    mostLeft = std::max(mostLeft, workLeftRunning());
    return std::ranges::all_of(ids, [&](const std::string& id) { return sentAnswer(id).has_value(); });
  })) << "not every start was answered";
  for (int i = 0; i < kStarts; ++i) {
    SCOPED_TRACE(ids[static_cast<std::size_t>(i)]);
    EXPECT_EQ(sentAnswer(ids[static_cast<std::size_t>(i)]).value_or(MessageEnvelope()).start_playback_response().error_message(),
              kinds[i % 3].answer);
  }
  EXPECT_LE(mostLeft, kMaxOwnThreadWorks);
  const std::size_t placesLeft = kMaxOwnThreadWorks - (leftBefore + kHungThumbnails);
  EXPECT_EQ(log.count("was not begun: all 32 places for work on a thread of its own are held"), kStarts - placesLeft);
}

}  // namespace
}  // namespace marquelle
