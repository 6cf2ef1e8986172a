/*
 * Exercises the registry that maps session identifiers to playback sessions and clients, enforces
 * limits and stops removed sessions in the background. Most tests register fakes, remove them or
 * shut the registry down, then wait on the fake's own condition variable to see the background
 * stop arrive. A fake's stop can be held, which lets a test look at the registry while that stop
 * is certainly unfinished. Holds must be set before the removal or shutdown they are meant to
 * catch, and released before the test waits for the stop. The last test covers how the limits are
 * read from the stored settings.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "media/GStreamerInitializer.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/TranscodingSessionManager.h"
#include "platform/UserDefaults.h"
#include "support/HangCap.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;
namespace fixtures = marquelle::testing;

// A session of any kind whose stop can be held back, to show that removal never waits for it.
class FakeSession : public PlaybackSession {
 public:
  explicit FakeSession(std::string id, PlaybackKind kind = PlaybackKind::audio) : id_(std::move(id)), kind_(kind) {}
  const std::string& sessionID() const override { return id_; }
  PlaybackKind kind() const override { return kind_; }
  PlaybackStarted startPlayback() override { return {}; }
  // Only sets a flag, and stopAndWait leaves that flag alone, so a true value proves the registry
  // made this call as well as the stop itself.
  void requestStop() override { stopRequested_ = true; }
  PlaybackProgress progress() override { return {"active", std::nullopt}; }
  void stopAndWait() override {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so a stop that was never held passes straight
    // through, and a release that came before the stop isn't missed.
    released_.wait(lock, [&] { return !holdStop_; });
    // Counted only after the hold ends, so stops() stays at 0 for as long as a stop is held.
    ++stops_;
    stopped_.notify_all();
  }
  void holdStop() {
    std::lock_guard lock(mutex_);
    holdStop_ = true;
  }
  void releaseStop() {
    {
      std::lock_guard lock(mutex_);
      holdStop_ = false;
    }
    released_.notify_all();
  }
  // Takes a minimum, not an exact count: it returns true at once if enough stops have already
  // happened, and false on timeout. To prove that no extra stop happened, compare stops() instead.
  bool waitForStops(int count, std::chrono::milliseconds timeout = fixtures::kHangCap) {
    std::unique_lock lock(mutex_);
    return stopped_.wait_for(lock, timeout, [&] { return stops_ >= count; });
  }
  int stops() {
    std::lock_guard lock(mutex_);
    return stops_;
  }
  // Atomic because tests read it without taking the mutex, while the registry may set it from
  // another thread.
  std::atomic<bool> stopRequested_{false};

 private:
  const std::string id_;
  const PlaybackKind kind_;
  std::mutex mutex_;
  std::condition_variable released_;
  std::condition_variable stopped_;
  // This flag and the counter below are guarded by mutex_; both condition variables wait on that
  // same mutex.
  bool holdStop_ = false;
  int stops_ = 0;
};

// Builds a real session rather than a fake, for the checks that depend on the concrete type or on
// its own state. No test here starts playback on it.
std::shared_ptr<GStreamerTranscodingSession> videoSession(const std::string& id) {
  TranscodingSessionOptions options;
  options.sessionID = id;
  options.filePath = "/x.mkv";
  return std::make_shared<GStreamerTranscodingSession>(options);
}

class TranscodingSessionManagerTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of this suite, so GStreamer is initialized before any real
  // session is built.
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
  // GoogleTest builds a new fixture for each test, so every test begins with its own empty
  // registry and no session carries over.
  std::shared_ptr<TranscodingSessionManager> registry = std::make_shared<TranscodingSessionManager>();
};

TEST_F(TranscodingSessionManagerTest, SessionsOfAllKindsShareOneTableAndTheClientIndex) {
  auto video = videoSession("VIDEO-1");
  auto audio = std::make_shared<FakeSession>("AUDIO-1", PlaybackKind::audio);
  auto hls = std::make_shared<FakeSession>("HLS-1", PlaybackKind::hls);
  registry->registerSession(video, "client-aaaaaaaa-1");
  registry->registerSession(audio, "client-aaaaaaaa-1");
  registry->registerSession(hls, "client-bbbbbbbb-2");
  // The expected value is an ordered set, so the order of registration, video first, doesn't
  // matter.
  EXPECT_EQ(registry->sessionsOfClient("client-aaaaaaaa-1"), (std::set<std::string>{"AUDIO-1", "VIDEO-1"}));
  EXPECT_EQ(registry->sessions().size(), 3u);
  EXPECT_EQ(registry->sessionsOf<GStreamerTranscodingSession>().size(), 1u);
  // The filter goes by C++ type, not by kind: the audio and the HLS session are both fakes, hence
  // 2.
  EXPECT_EQ(registry->sessionsOf<FakeSession>().size(), 2u);
  EXPECT_EQ(registry->find<GStreamerTranscodingSession>("VIDEO-1"), video);
  EXPECT_EQ(registry->find<GStreamerTranscodingSession>("AUDIO-1"), nullptr) << "another session type";
  EXPECT_EQ(registry->find("AUDIO-1"), audio);
  EXPECT_EQ(registry->clientOf("HLS-1"), "client-bbbbbbbb-2");

  // Removing one keeps the other and the client; removing the last drops the client.
  registry->removeSession("VIDEO-1");
  EXPECT_EQ(registry->sessionsOfClient("client-aaaaaaaa-1"), (std::set<std::string>{"AUDIO-1"}));
  EXPECT_EQ(registry->find("VIDEO-1"), nullptr);
  registry->removeSession("AUDIO-1");
  EXPECT_TRUE(audio->waitForStops(1));
  EXPECT_TRUE(audio->stopRequested_) << "a start still under way is told to give up";
  EXPECT_TRUE(registry->sessionsOfClient("client-aaaaaaaa-1").empty());
  EXPECT_FALSE(registry->clientOf("AUDIO-1"));
  // A second removal does nothing: the session is stopped once.
  registry->removeSession("AUDIO-1");
  // A stop that must not happen can't be waited for, so this pause gives a wrong second one time
  // to be counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(audio->stops(), 1);
  // The video session was stopped in the background too.
  fixtures::eventually([&] { return video->state() == GStreamerTranscodingState::stopped(); });
  EXPECT_EQ(video->state(), GStreamerTranscodingState::stopped());
  registry->removeSession("HLS-1");
  EXPECT_TRUE(hls->waitForStops(1));
}

// At quit every kind is told to stop and stopped at once, each apart, so one stop that hangs holds
// up neither the others nor the caller past its deadline; nothing registers afterwards.
TEST_F(TranscodingSessionManagerTest, ShutDownStopsEveryKindAtOnceWithinTheDeadline) {
  std::vector<std::shared_ptr<FakeSession>> sessions;
  for (PlaybackKind kind : {PlaybackKind::video, PlaybackKind::audio, PlaybackKind::bdmv, PlaybackKind::hls}) {
    sessions.push_back(std::make_shared<FakeSession>("K-" + std::string(mediaTypeName(kind)), kind));
    registry->registerSession(sessions.back(), "client-kkkkkkkk");
  }
  // One already removed and still stopping in the background; one whose stop hangs.
  auto earlier = std::make_shared<FakeSession>("EARLIER", PlaybackKind::video);
  // Held before the removal below; otherwise the background stop could finish before the shutdown
  // begins.
  earlier->holdStop();
  registry->registerSession(earlier, "client-mmmmmmmm");
  registry->removeSession("EARLIER");
  auto hanging = std::make_shared<FakeSession>("HANGING", PlaybackKind::hls);
  hanging->holdStop();
  registry->registerSession(hanging, "client-llllllll");

  // The held stops are released only after the shutdown has returned: one that waited for them
  // would never return.
  const auto began = std::chrono::steady_clock::now();
  // The deadline is a point in time counted from began, not a duration. The call runs on its own
  // thread so that the test can notice a hang and still go on.
  std::future<bool> shutDown = std::async(std::launch::async, [&] { return registry->shutDown(began + 300ms); });
  if (shutDown.wait_for(fixtures::kHangCap) != std::future_status::ready) {
    ADD_FAILURE() << "the shutdown waits for a hung stop";
    // Without these releases, a shutdown stuck on a held stop would also block the get() below,
    // and the failure would turn into a hang of the whole run.
    earlier->releaseStop();
    hanging->releaseStop();
  }
  // False reports that some stops were still running at the deadline; here two are held.
  EXPECT_FALSE(shutDown.get());
  // The bound is 10ms under the 300ms deadline, to leave some slack in the timing.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 290ms) << "the shutdown gave the stops until its deadline";
  // The others stop while the hung ones are still held.
  for (auto& session : sessions) {
    EXPECT_TRUE(session->waitForStops(1)) << session->sessionID();
    EXPECT_TRUE(session->stopRequested_);
  }
  // Its stop is still blocked here, so the request to give up doesn't depend on the stop
  // finishing.
  EXPECT_TRUE(hanging->stopRequested_);
  // The table is emptied even though two stops are unfinished; those are tracked apart from it.
  EXPECT_TRUE(registry->sessions().empty());
  // Caught by hand rather than with EXPECT_THROW because the code and the message are checked too.
  try {
    registry->registerSession(std::make_shared<FakeSession>("LATE"), "client-kkkkkkkk");
    ADD_FAILURE() << "a session registered after shutdown";
  } catch (const PlaybackSessionLimitError& error) {
    EXPECT_EQ(error.code(), PlaybackSessionLimitErrorCode::closed);
    EXPECT_STREQ(error.what(), "The server is stopping; no playback can start now");
  }
  // The check made ahead of a start refuses as well, even for a client that has no sessions.
  EXPECT_THROW(registry->checkCanStart("client-new"), PlaybackSessionLimitError);

  // Once the last stops end, a wait returns at once.
  earlier->releaseStop();
  hanging->releaseStop();
  EXPECT_TRUE(registry->waitForStops(std::chrono::steady_clock::now() + fixtures::kHangCap));
  // The count includes sessions that are still stopping, so zero means that the table is empty and
  // no stop is left.
  EXPECT_EQ(registry->sessionCount(), 0u);
}

TEST_F(TranscodingSessionManagerTest, RemovalNeverWaitsForAStop) {
  auto slow = std::make_shared<FakeSession>("SLOW-1");
  slow->holdStop();
  registry->registerSession(slow, "client-cccccccc");
  // Its stop is released only below: a removal that waited for it would never return.
  std::future<void> removal = std::async(std::launch::async, [&] { registry->removeSession("SLOW-1"); });
  if (removal.wait_for(fixtures::kHangCap) != std::future_status::ready) {
    ADD_FAILURE() << "the removal waits for the stop";
    // Lets a blocked removal finish; the future comes from std::async, so its destructor would
    // otherwise wait forever.
    slow->releaseStop();
  }
  EXPECT_EQ(registry->find("SLOW-1"), nullptr);
  // While it is still stopping, the same client can start again.
  auto next = std::make_shared<FakeSession>("NEXT-1");
  registry->registerSession(next, "client-cccccccc");
  // Still zero after the second registration, which shows that NEXT-1 was accepted while the first
  // stop was pending.
  EXPECT_EQ(slow->stops(), 0);
  slow->releaseStop();
  EXPECT_TRUE(slow->waitForStops(1));
  registry->removeSession("NEXT-1");
  EXPECT_TRUE(next->waitForStops(1));
}

TEST_F(TranscodingSessionManagerTest, StopSessionsForClientRemovesEveryOne) {
  std::vector<std::shared_ptr<FakeSession>> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(std::make_shared<FakeSession>("S-" + std::to_string(i)));
    registry->registerSession(sessions.back(), "client-dddddddd");
  }
  auto other = std::make_shared<FakeSession>("OTHER");
  registry->registerSession(other, "client-eeeeeeee");
  registry->stopSessionsForClient("client-dddddddd");
  // A client with no sessions is accepted and changes nothing.
  registry->stopSessionsForClient("client-nobody");
  for (auto& session : sessions) EXPECT_TRUE(session->waitForStops(1));
  EXPECT_TRUE(registry->sessionsOfClient("client-dddddddd").empty());
  EXPECT_EQ(registry->sessions().size(), 1u);
  EXPECT_EQ(other->stops(), 0);
}

// The registry just lets go of the replaced session, so whoever registers an identifier twice
// remains responsible for stopping the first one.
TEST_F(TranscodingSessionManagerTest, ReRegisteringAnIdentifierReplacesWithoutStopping) {
  auto first = std::make_shared<FakeSession>("SAME");
  auto second = std::make_shared<FakeSession>("SAME");
  registry->registerSession(first, "client-ffffffff");
  registry->registerSession(second, "client-ffffffff");
  EXPECT_EQ(registry->find("SAME"), second);
  // Gives a wrong stop of the replaced session time to show up before the count is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(first->stops(), 0);
  registry->removeSession("SAME");
  EXPECT_TRUE(second->waitForStops(1));
}

TEST_F(TranscodingSessionManagerTest, ABackgroundStopOutlivesTheRegistry) {
  auto slow = std::make_shared<FakeSession>("ORPHAN");
  slow->holdStop();
  registry->registerSession(slow, "client-gggggggg");
  registry->removeSession("ORPHAN");
  // The stop is still held and only this thread releases it, two lines on, so a destructor that
  // waited for pending stops would hang here.
  registry.reset();
  slow->releaseStop();
  EXPECT_TRUE(slow->waitForStops(1));
}

TEST_F(TranscodingSessionManagerTest, LimitsPerClientAndInTotalRefuseTheNextStartClearly) {
  // The first number is the limit per client, the second the limit for all clients together.
  auto limited = std::make_shared<TranscodingSessionManager>(PlaybackSessionLimits{2, 3});
  std::vector<std::shared_ptr<FakeSession>> sessions;
  auto add = [&](const std::string& id, const std::string& client, PlaybackKind kind) {
    auto session = std::make_shared<FakeSession>(id, kind);
    // Registers before storing: when a limit makes this throw, the refused session never enters
    // the vector, and the final loop doesn't wait for a stop that would never come.
    limited->registerSession(session, client);
    sessions.push_back(session);
  };
  add("A-1", "client-a", PlaybackKind::audio);
  add("A-2", "client-a", PlaybackKind::hls);
  // Every kind counts towards the client's limit.
  try {
    add("A-3", "client-a", PlaybackKind::bdmv);
    ADD_FAILURE() << "a third session for one client";
  } catch (const PlaybackSessionLimitError& error) {
    EXPECT_EQ(error.code(), PlaybackSessionLimitErrorCode::perClient);
    EXPECT_STREQ(error.what(),
                 "Too many playback sessions for this client; stop one before starting another. Limit: 2");
  }
  // A refused registration leaves nothing behind, neither in the table nor in the client's set.
  EXPECT_EQ(limited->find("A-3"), nullptr);
  EXPECT_EQ(limited->sessionsOfClient("client-a").size(), 2u);
  EXPECT_THROW(limited->checkCanStart("client-a"), PlaybackSessionLimitError);

  add("B-1", "client-b", PlaybackKind::audio);
  try {
    // This client has no sessions, so its own limit can't be the reason: two for client-a and one
    // for client-b make the total of 3.
    limited->checkCanStart("client-c");
    ADD_FAILURE() << "a fourth session in all";
  } catch (const PlaybackSessionLimitError& error) {
    EXPECT_EQ(error.code(), PlaybackSessionLimitErrorCode::total);
    EXPECT_STREQ(error.what(), "The server is running as many playback sessions as it allows; try again later. Limit: 3");
  }
  EXPECT_THROW(add("C-1", "client-c", PlaybackKind::video), PlaybackSessionLimitError);

  // A removed session still counts towards the total until its stop has released it.
  sessions[0]->holdStop();
  limited->removeSession("A-1");
  // Two sessions are still registered and one is stopping, so 2 + 1 = 3 and the next start is
  // refused.
  EXPECT_EQ(limited->sessionCount(), 3u);
  EXPECT_THROW(limited->checkCanStart("client-c"), PlaybackSessionLimitError);
  sessions[0]->releaseStop();
  ASSERT_TRUE(sessions[0]->waitForStops(1));
  // The fake reports its stop from inside stopAndWait, a moment before the registry can see that
  // call return, so the count may lag and has to be polled.
  fixtures::eventually([&] { return limited->sessionCount() <= 2; });
  EXPECT_EQ(limited->sessionCount(), 2u);
  EXPECT_NO_THROW(add("C-1", "client-c", PlaybackKind::video));
  limited->stopSessionsForClient("client-a");
  limited->stopSessionsForClient("client-b");
  limited->stopSessionsForClient("client-c");
  // Covers A-1, A-2, B-1 and C-1. A-1 was stopped earlier, and its wait returns at once.
  for (auto& session : sessions) EXPECT_TRUE(session->waitForStops(1));
}

// Each removal from the registry logs its kind's line once, then the background stop's completion;
// a session id grants access to the session, so lines carry only its first 8 characters.
TEST_F(TranscodingSessionManagerTest, RemovalLogsItsKindOnceWithTheIdentifierPrefix) {
  fixtures::LogCapture log;
  struct Case {
    std::string id;
    PlaybackKind kind;
    std::string removedLine;
    std::string completedLine;
  };
  const std::vector<Case> cases = {
      {"B0D00001-1111-4111-8111-111111111111", PlaybackKind::bdmv,
       "Removed BDMV session from registry; scheduling async cleanup: B0D00001", "Completed async bdmv session cleanup: "},
      {"A1500002-2222-4222-8222-222222222222", PlaybackKind::hls,
       "Removed HLS session from registry; scheduling async cleanup: A1500002", "Completed async hls session cleanup: "},
      {"A0D10003-3333-4333-8333-333333333333", PlaybackKind::audio,
       "Removed audio session from registry; scheduling async cleanup: A0D10003", "Completed async audio session cleanup: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Emptied for each case, so the count of one removal line below belongs to this session alone.
    log.clear();
    auto session = std::make_shared<FakeSession>(c.id, c.kind);
    registry->registerSession(session, "client-hhhhhhhh-1");
    registry->removeSession(c.id);
    // The repeated removal finds nothing and must not log a second line.
    registry->removeSession(c.id);
    ASSERT_TRUE(session->waitForStops(1));
    const std::string completed = c.completedLine + c.id.substr(0, 8);
    // The completion line is written after the stop returns, so seeing the stop counted isn't
    // enough; the line itself must be awaited.
    fixtures::eventually([&] { return log.contains(completed); });
    const auto lines = log.fromCategory("TranscodingSessionManager");
    const auto removedAt = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      // Matching the end of the line allows for any prefix the logger adds and also proves that
      // nothing follows the 8 characters, as in "B0D00001".
      return line.ends_with(c.removedLine);
    });
    const auto completedAt = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.ends_with(completed);
    });
    EXPECT_EQ(log.count("from registry; scheduling async cleanup: "), 1u);
    ASSERT_NE(removedAt, lines.end());
    ASSERT_NE(completedAt, lines.end());
    // Both iterators point into the same captured list, so the smaller one was logged first.
    EXPECT_LT(removedAt, completedAt);
    EXPECT_FALSE(log.contains(c.id)) << "the whole identifier reached the log";
  }

  // A video session has its own word for its kind.
  log.clear();
  const std::string videoID = "71DE0005-5555-4555-8555-555555555555";
  auto video = videoSession(videoID);
  registry->registerSession(video, "client-hhhhhhhh-1");
  registry->removeSession(videoID);
  // Checked without waiting: the removal line must be written before removeSession returns, unlike
  // the completion line.
  EXPECT_EQ(log.count("Removed transcoding session from registry; scheduling async cleanup: 71DE0005"), 1u);
  fixtures::eventually([&] { return log.contains("Completed async video session cleanup: 71DE0005"); });
  EXPECT_TRUE(log.contains("Completed async video session cleanup: 71DE0005"));
  EXPECT_FALSE(log.contains(videoID));
}

TEST(PlaybackSessionLimits, SettingsWithSaneDefaultsAndBounds) {
  fixtures::TempHome home;
  UserDefaults& defaults = *home.defaults();
  // Nothing has been stored yet, so both defaults apply: 4 per client and 16 in total.
  EXPECT_EQ(PlaybackSessionLimits::load(defaults), (PlaybackSessionLimits{4, 16}));
  struct Case {
    std::int64_t perClient, total;
    PlaybackSessionLimits expected;
  };
  // Ordinary values such as 2 and 8 are kept. Zero and negative values fall back to the defaults,
  // so 0 and -3 give 4 and 16. A client limit of 100000 is cut to 256, and it isn't lowered
  // further to fit a total of 1: each setting is bounded by itself.
  for (const Case& c : std::vector<Case>{{2, 8, {2, 8}}, {0, -3, {4, 16}}, {100000, 1, {256, 1}}}) {
    // Both keys are written in every round, so no value from the previous case remains.
    defaults.set(PlaybackSessionLimits::kPerClientKey, c.perClient);
    defaults.set(PlaybackSessionLimits::kTotalKey, c.total);
    EXPECT_EQ(PlaybackSessionLimits::load(defaults), c.expected) << c.perClient << "/" << c.total;
  }
}

}  // namespace
}  // namespace marquelle
