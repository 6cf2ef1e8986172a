/*
 * Runs ProgrammingCoordinator over a real ChannelsManager, ProgrammingStore and SQLite test
 * library, with the clock and the timer replaced so that no test waits for an hour to pass. A test
 * sets now, runs a pass directly or through start and a hand-fired tick, then reads schedules from
 * the store and messages from the log. Passes begun by start or by a tick need waitUntilIdle
 * before their results are checked. The real ThreadRepeatingTimer is tested by itself at the end.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "ChannelLibraryFixture.h"
#include "channels/ProgrammingCoordinator.h"
#include "support/LogCapture.h"

namespace marquelle::testing {
namespace {

constexpr double kHour = 3600;
const Timestamp kMidnight = timestampFromSeconds(1797206400);  // 2026-12-14 00:00:00 UTC
Timestamp at(double hours) { return kMidnight + std::chrono::duration<double>(hours * kHour); }

// A timer the test fires by hand.
class ManualTimer : public RepeatingTimer {
 public:
  // Kept apart from the timer and shared with the test, because the coordinator takes the timer
  // itself over by unique_ptr. The mutex guards all the fields, so a test must hold it to read
  // them.
  struct State {
    std::mutex mutex;
    std::function<void()> tick;
    std::chrono::duration<double> interval{0};
    int arms = 0;
    int cancels = 0;
  };
  explicit ManualTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void arm(std::chrono::duration<double> interval, std::function<void()> tick) override {
    std::lock_guard lock(state_->mutex);
    state_->interval = interval;
    state_->tick = std::move(tick);
    ++state_->arms;
  }
  void cancel() override {
    std::lock_guard lock(state_->mutex);
    // An empty tick is how a test sees that no timer is armed.
    state_->tick = nullptr;
    ++state_->cancels;
  }

 private:
  std::shared_ptr<State> state_;
};

class Coordinator : public ChannelLibraryTest {
 protected:
  void SetUp() override {
    ChannelLibraryTest::SetUp();
    programming = ProgrammingStore::makeStandard();
    for (const char* title : {"A", "B", "C"}) addFilm(title, std::nullopt, {}, {}, {kHour});
    const auto artist = addArtist("Ana");
    const auto album = addAlbum(artist, "First");
    for (int i = 0; i < 4; ++i) addSongWithFile(album, artist, "Song " + std::to_string(i), 1500);
    manager = std::make_shared<ChannelsManager>(home_.defaults(), library(), programming, nullptr, nullptr,
                                                [this] { return now.load(); });
  }

  std::shared_ptr<SQLiteDataStore> library() {
    // The deleter does nothing: store_ stays the owner. The manager holding this pointer is a
    // member of the derived fixture and so is destroyed before the inherited store_.
    return std::shared_ptr<SQLiteDataStore>(store_.get(), [](SQLiteDataStore*) {});
  }

  std::unique_ptr<ProgrammingCoordinator> makeCoordinator() {
    // Every reading of the clock moves it on a second: a pass must read it once.
    return std::make_unique<ProgrammingCoordinator>(
        manager, library(), programming, std::make_unique<ManualTimer>(timer),
        [this] { return now.exchange(now.load() + std::chrono::seconds(1)); });
  }

  // Calls return channels with the same id. One test looks a schedule up by films().id, and
  // another has to give its second film channel an id of its own.
  Channel films() {
    Channel c = channelNamed("Films", ChannelType::video);
    c.sortOrder = ChannelSortOrder::alphabetical;
    return c;
  }

  std::shared_ptr<ProgrammingStore> programming;
  std::shared_ptr<ChannelsManager> manager;
  std::shared_ptr<ManualTimer::State> timer = std::make_shared<ManualTimer::State>();
  // Atomic because passes started by the coordinator can read it from another thread while the
  // test goes on.
  std::atomic<Timestamp> now{kMidnight};
  LogCapture log;
};

TEST_F(Coordinator, APassExtendsEveryChannelAgainstOneInstant) {
  Channel video = films();
  Channel radio = channelNamed("Radio", ChannelType::music);
  Channel slides = channelNamed("Slides", ChannelType::photo);
  slides.seed = 9;
  manager->setChannels({video, radio, slides});  // listed, but with no schedules yet
  now = at(6.5);
  auto coordinator = makeCoordinator();
  const auto result = coordinator->performScheduledUpdate();
  EXPECT_EQ(result.updated, 3u);
  EXPECT_EQ(result.total, 3u);
  EXPECT_TRUE(log.contains("Completed scheduled update for 3 of 3 channels"));
  EXPECT_TRUE(log.contains("📅 Updating channel 'Films': existing schedule has 0 programs"));
  EXPECT_FALSE(log.contains("   Existing: "));
  EXPECT_TRUE(log.contains("   Updated: 2026-12-14 06:30:00 +0000 to "));
  // Both schedules must begin at 06:30:00 sharp. Had each channel read the clock for itself, one
  // of them would begin at least a second later.
  for (const auto& channel : {video, radio}) {
    const auto schedule = programming->getSchedule(channel.id);
    ASSERT_FALSE(schedule.empty()) << channel.name;
    EXPECT_EQ(schedule.front().startTime, at(6.5)) << channel.name << ": the instant taken once at the start";
    EXPECT_GE(schedule.back().endTime, at(30.5));
  }
  EXPECT_TRUE(programming->getSchedule(slides.id).empty());
  EXPECT_TRUE(log.contains("Saved 0 programs for channel: " + slides.id)) << "a photo channel has its (empty) entry";

  // The next hour's pass keeps what is on and tops up.
  log.clear();
  const auto before = programming->getSchedule(video.id);
  now = at(7.5);
  coordinator->performScheduledUpdate();
  const auto after = programming->getSchedule(video.id);
  // The film from 06:30 to 07:30 ends exactly at this pass and counts as over, so the former
  // second programme now leads.
  EXPECT_EQ(after.front(), before[1]);
  EXPECT_TRUE(log.contains("   Existing: 2026-12-14 06:30:00 +0000 to 2026-12-15 06:30:00 +0000 (24.0 hours)"));
}

TEST_F(Coordinator, AFailingChannelIsSkippedAndKeepsItsSchedule) {
  Channel video = films();
  Channel radio = channelNamed("Radio", ChannelType::music);
  Channel other = films();
  other.id = "0000FFFF-0000-4000-8000-000000000000";
  other.name = "Other";
  manager->createChannel(video);
  manager->createChannel(radio);
  manager->createChannel(other);
  const auto radioBefore = programming->getSchedule(radio.id);
  // Dropped only after the channels are created and Radio's schedule is noted. It breaks the query
  // for music, while the two film channels still update, hence 2 of 3.
  raw().exec("DROP TABLE song_files");
  now = at(2);
  const auto result = makeCoordinator()->performScheduledUpdate();
  EXPECT_EQ(result.updated, 2u);
  EXPECT_TRUE(log.contains("Completed scheduled update for 2 of 3 channels"));
  EXPECT_TRUE(log.contains("Failed to update programming for channel Radio: Query failed: "));
  EXPECT_EQ(programming->getSchedule(radio.id), radioBefore);
}

TEST_F(Coordinator, NoChannels) {
  EXPECT_EQ(makeCoordinator()->performScheduledUpdate().total, 0u);
  EXPECT_TRUE(log.contains("Starting scheduled programming update"));
  EXPECT_TRUE(log.contains("Completed scheduled update for 0 of 0 channels"));
}

TEST_F(Coordinator, AnEditOrDeletionDuringAPassWins) {
  Channel video = films();
  manager->createChannel(video);
  // The pass took its snapshot; then the editor changes the channel, then the pass reaches it.
  Channel edited = video;
  edited.name = "Edited";
  now = at(1);
  manager->updateChannel(edited);
  const auto editorsSchedule = programming->getSchedule(video.id);
  auto coordinator = makeCoordinator();
  now = at(3);
  // The pass still holds the channel under its old name, which no longer matches the stored one,
  // so the update is refused and reports false.
  EXPECT_FALSE(coordinator->updateChannelProgramming(video, at(3)));
  EXPECT_EQ(programming->getSchedule(video.id), editorsSchedule);

  manager->deleteChannel(video.id);
  // This copy carries the last edit, so the refusal comes from the deletion and not from outdated
  // contents.
  EXPECT_FALSE(coordinator->updateChannelProgramming(edited, at(3)));
  EXPECT_TRUE(programming->getSchedule(video.id).empty()) << "a deleted channel gets no schedule back";
}

TEST_F(Coordinator, StartRunsAFirstPassAndTheTimerQueuesMore) {
  manager->createChannel(films());
  auto coordinator = makeCoordinator();
  coordinator->start();
  coordinator->waitUntilIdle();
  EXPECT_TRUE(log.contains("Starting programming coordinator with 1-hour update interval"));
  EXPECT_TRUE(log.contains("Waiting for programming store to complete initial load..."));
  EXPECT_TRUE(log.contains("Initial load complete, performing first update"));
  EXPECT_EQ(log.count("Completed scheduled update for 1 of 1 channels"), 1u);
  {
    std::lock_guard lock(timer->mutex);
    EXPECT_EQ(timer->interval.count(), 3600);
    EXPECT_EQ(timer->arms, 1);
  }

  std::function<void()> tick;
  {
    std::lock_guard lock(timer->mutex);
    // Copied out under the lock and called without it: a tick that led to arm or cancel would
    // otherwise wait for a mutex its own thread holds.
    tick = timer->tick;
  }
  ASSERT_TRUE(tick);
  tick();
  coordinator->waitUntilIdle();
  EXPECT_EQ(log.count("Completed scheduled update for 1 of 1 channels"), 2u);

  // A second start replaces the timer and launches its own first update.
  coordinator->start();
  coordinator->waitUntilIdle();
  // Two starts have logged two stop messages, although the test has not called stop yet.
  EXPECT_EQ(log.count("Stopped programming coordinator"), 2u);
  EXPECT_EQ(log.count("Completed scheduled update for 1 of 1 channels"), 3u);
  coordinator->stop();
  EXPECT_FALSE(coordinator->isRunning());
  // Declared after coordinator and so released before the coordinator is destroyed; a cancel made
  // during that destruction would otherwise block on this mutex.
  std::lock_guard lock(timer->mutex);
  EXPECT_FALSE(timer->tick) << "stopped: no timer";
  // One arm for each start; the tick in between did not arm the timer again.
  EXPECT_EQ(timer->arms, 2);
}

TEST_F(Coordinator, TuningInAt2013LandsThirteenMinutesIntoTheEightOClockProgramme) {
  // Created at midnight: one-hour films back to back, kept running by the hourly passes.
  manager->createChannel(films());
  auto coordinator = makeCoordinator();
  for (double hour = 1; hour <= 20; hour += 1) {
    // Passes run at 00:30, 01:30 and so on up to 19:30, each in the middle of a film that has to
    // stay on air.
    now = at(hour - 0.5);
    coordinator->performScheduledUpdate();
  }
  // A restart reads the schedule back from the file.
  ProgrammingStore reopened(ProgrammingStore::standardFile());
  reopened.waitForInitialLoad();
  const auto schedule = reopened.getSchedule(films().id);
  const Timestamp tuneIn = at(20 + 13.0 / 60);
  // The start belongs to a programme and the end does not, so at a boundary only the later of two
  // neighbours matches.
  const auto onAir = std::find_if(schedule.begin(), schedule.end(), [&](const ProgramItem& p) {
    return p.startTime <= tuneIn && tuneIn < p.endTime;
  });
  ASSERT_NE(onAir, schedule.end());
  EXPECT_EQ(onAir->startTime, at(20));
  EXPECT_EQ((tuneIn - onAir->startTime).count(), 13 * 60);
  // Twenty films have run by 20:00, and 20 mod 3 is 2, the index of C. The count survives the
  // hourly passes because each extension carries on after the last film.
  EXPECT_EQ(onAir->title, "C") << "A, B, C from midnight: 20:00 plays the third";
}

TEST(RepeatingTimerTest, TicksUntilCancelled) {
  ThreadRepeatingTimer timer;
  std::mutex mutex;
  std::condition_variable ticked;
  int ticks = 0;
  timer.arm(std::chrono::milliseconds(5), [&] {
    std::lock_guard lock(mutex);
    ++ticks;
    ticked.notify_all();
  });
  {
    // The inner scope frees the mutex before cancel below. Cancel waits for the timer's thread,
    // and a tick waiting for this mutex could then never finish.
    std::unique_lock lock(mutex);
    // Waits for a count rather than a fixed time, so a slow machine only takes longer. The
    // predicate also covers ticks that came before the wait began.
    ASSERT_TRUE(ticked.wait_for(lock, std::chrono::seconds(10), [&] { return ticks >= 3; }));
  }
  timer.cancel();  // joins the timer's thread: no tick runs after this returns
  const int afterCancel = ticks;
  timer.arm(std::chrono::milliseconds(5), [&] {
    std::lock_guard lock(mutex);
    ++ticks;
    ticked.notify_all();
  });
  std::unique_lock lock(mutex);
  EXPECT_TRUE(ticked.wait_for(lock, std::chrono::seconds(10), [&] { return ticks > afterCancel; })) << "re-armed";
}

}  // namespace
}  // namespace marquelle::testing
