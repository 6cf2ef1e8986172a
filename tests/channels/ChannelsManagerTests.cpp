/*
 * Exercises a manager that keeps a channel list in the defaults store, makes schedules for music
 * channels and caches shuffled photo collections. The tests build it over a SQLite store, an
 * in-memory photo library and a clock they move by hand. They then check its getters, the stored
 * JSON, the schedule store and the captured log against each other. A second manager built over
 * the same defaults stands in for a restart, since its list can come only from what was stored.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "../config/FolderTree.h"
#include "ChannelLibraryFixture.h"
#include "FakePhotosLibrary.h"
#include "channels/ChannelsManager.h"
#include "channels/PhotoChannelScheduler.h"
#include "config/LocationsManager.h"
#include "support/LogCapture.h"

namespace marquelle::testing {
namespace {

using MediaType = ChannelMediaId::MediaType;
using Entries = std::vector<std::string>;
const Timestamp kNow = timestampFromSeconds(1797206400);  // 2026-12-14 00:00:00 UTC

// Managers built within one test share the defaults, the data store, the schedules and the photo
// library, so what one of them saves is there for the next.
class ChannelsManagerTest : public ChannelLibraryTest {
 protected:
  void SetUp() override {
    ChannelLibraryTest::SetUp();
    programming = ProgrammingStore::makeStandard();
    const auto artist = addArtist("Ana");
    const auto album = addAlbum(artist, "First");
    // Three songs of 1800 seconds last 90 minutes together, so a schedule that covers a whole day
    // has to repeat them.
    for (int i = 0; i < 3; ++i) addSongWithFile(album, artist, "Song " + std::to_string(i), 1800);
  }

  // The empty deleter leaves ownership of the data store with the fixture, and the clock callback
  // reads a fixture member through this, so a manager must not outlive the fixture. With
  // withPhotos false both the path mapper and the library are null. The fixed engine seed keeps
  // shuffles the same from run to run.
  std::unique_ptr<ChannelsManager> makeManager(bool withPhotos = true) {
    return std::make_unique<ChannelsManager>(
        home_.defaults(), std::shared_ptr<SQLiteDataStore>(store_.get(), [](SQLiteDataStore*) {}), programming,
        withPhotos ? mapper : nullptr, withPhotos ? photos : nullptr, [this] { return clock.load(); },
        [] { return ShuffledMediaIterator::Engine(5); });
  }

  // Gives JSON null when the key is missing. nlohmann reports null as empty with size 0, so
  // callers can ask for size() or empty() without checking first.
  nlohmann::json stored() { return home_.defaults()->value(ChannelsManager::kChannelsKey).value_or(nullptr); }

  // Hands the caught error back so that a test can look at its code and text. Another exception
  // type passes through and fails the test. If nothing is thrown, a placeholder is returned,
  // because ADD_FAILURE records the failure without stopping the test.
  static ChannelError expectChannelError(const std::function<void()>& call) {
    try {
      call();
    } catch (const ChannelError& e) {
      return e;
    }
    ADD_FAILURE() << "expected a ChannelError";
    return ChannelError(ChannelErrorCode::persistenceFailed, "<none>");
  }

  std::shared_ptr<ProgrammingStore> programming;
  // Must stay declared above mapper: members are initialised in declaration order, and the
  // mapper's initialiser reads this pointer.
  std::shared_ptr<LocationsManager> locations = std::make_shared<LocationsManager>(home_.defaults());
  std::shared_ptr<VirtualPathMapper> mapper = std::make_shared<VirtualPathMapper>(locations);
  std::shared_ptr<FakePhotosLibrary> photos = std::make_shared<FakePhotosLibrary>();
  // Loaded whenever the clock callback runs, so a test can move time on without building a new
  // manager.
  std::atomic<Timestamp> clock{kNow};
  LogCapture log;
};

TEST_F(ChannelsManagerTest, LoadingKeepsUndecodableEntriesAside) {
  const auto good = channelToJson(channelNamed("Good", ChannelType::music));
  const auto other = channelToJson(channelNamed("Other", ChannelType::video));
  auto bad = good;
  // Spoils a single field of an entry that otherwise decodes, so nothing else in it can be the
  // cause of the failure.
  bad["sortOrder"] = "random";
  struct Case {
    const char* what;
    std::optional<nlohmann::json> value;
    std::size_t channels;
    std::size_t keptAside;
    const char* logLine;
  };
  // nlohmann turns a braced list into an array unless each element is a pair starting with a
  // string. So {good} is a list of one entry, while {{"id", "x"}} is an object, which counts as
  // one entry kept aside. The last case stores the list as a string holding JSON and still loads
  // its channel.
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, 0, 0, "No channels found in UserDefaults"},
      {"two good", nlohmann::json{good, other}, 2, 0, "Loaded 2 channels from UserDefaults"},
      {"one bad among three", nlohmann::json{good, bad, other}, 2, 1, "Failed to decode channels: entry 1"},
      {"not a list", nlohmann::json{{"id", "x"}}, 0, 1, "Failed to decode channels: "},
      {"a list as JSON text", nlohmann::json(nlohmann::json{good}.dump()), 1, 0, "Loaded 1 channels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.value) {
      home_.defaults()->set(ChannelsManager::kChannelsKey, *c.value);
    } else {
      home_.defaults()->remove(ChannelsManager::kChannelsKey);
    }
    // Cleared before the manager is built, so that a line logged while loading an earlier case
    // cannot satisfy this one.
    log.clear();
    auto manager = makeManager();
    EXPECT_EQ(manager->channels().size(), c.channels);
    EXPECT_EQ(manager->keptAsideEntries().size(), c.keptAside);
    EXPECT_TRUE(log.contains(c.logLine));
  }

  // A save writes the kept-aside entry back with the list.
  home_.defaults()->set(ChannelsManager::kChannelsKey, nlohmann::json{good, bad, other});
  auto manager = makeManager();
  manager->createChannel(channelNamed("Slides", ChannelType::photo));
  // Two channels were loaded and one was created, so they fill indexes 0 to 2. The undecodable
  // entry, read from index 1, is written after them at index 3.
  const auto list = stored();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3], bad);
  EXPECT_EQ(makeManager()->channels().size(), 3u);
}

TEST_F(ChannelsManagerTest, CreatingChannels) {
  auto manager = makeManager();
  int notifications = 0;
  auto token = manager->observeChannels([&] { ++notifications; });

  Channel slides = channelNamed("Slides", ChannelType::photo);
  manager->createChannel(slides);
  Channel seeded = channelNamed("Seeded", ChannelType::photo);
  // A seed chosen by the caller has to survive creation; the channel above leaves the choice to
  // the manager.
  seeded.seed = 7;
  manager->createChannel(seeded);
  EXPECT_NE(manager->channel(slides.id)->seed, 0u) << "a photo channel gets a seed";
  EXPECT_EQ(manager->channel(seeded.id)->seed, 7u);
  EXPECT_TRUE(programming->getSchedule(slides.id).empty());

  Channel radio = channelNamed("Radio", ChannelType::music);
  manager->createChannel(radio);
  const auto schedule = programming->getSchedule(radio.id);
  // Stops the test here on an empty schedule, because front() and back() below need at least one
  // entry.
  ASSERT_FALSE(schedule.empty());
  EXPECT_EQ(schedule.front().startTime, kNow);
  // The last song may run past the 24 hour mark, so the end is checked as a lower bound.
  EXPECT_GE(schedule.back().endTime, kNow + std::chrono::hours(24));
  EXPECT_TRUE(log.contains("Created channel: Radio (" + radio.id + ")"));
  EXPECT_TRUE(log.contains("Generated 24 hours of programming for channel: Radio"));
  EXPECT_TRUE(log.contains("Saved 3 channels to UserDefaults"));
  // One signal for each of the three creations; making the radio schedule adds none.
  EXPECT_EQ(notifications, 3);
  EXPECT_EQ(stored().size(), 3u);
  EXPECT_EQ(makeManager()->channels(), manager->channels()) << "what is stored reads back the same";
}

// The table is dropped once the manager exists, so the song query fails inside createChannel. The
// channel is kept, its schedule stays empty, and the error shows up in the log instead of reaching
// the caller.
TEST_F(ChannelsManagerTest, ScheduleFailuresDoNotFailTheChannelOperation) {
  auto manager = makeManager();
  raw().exec("DROP TABLE song_files");
  Channel radio = channelNamed("Radio", ChannelType::music);
  EXPECT_NO_THROW(manager->createChannel(radio));
  EXPECT_TRUE(manager->channel(radio.id));
  EXPECT_TRUE(programming->getSchedule(radio.id).empty());
  EXPECT_TRUE(log.contains("Failed to generate programming for channel Radio: Query failed: "));
}

TEST_F(ChannelsManagerTest, UnknownIdsAndFailedSaves) {
  auto manager = makeManager();
  Channel radio = channelNamed("Radio", ChannelType::music);
  manager->createChannel(radio);
  Channel ghost = channelNamed("Ghost", ChannelType::video);
  auto error = expectChannelError([&] { manager->updateChannel(ghost); });
  EXPECT_EQ(error.code(), ChannelErrorCode::channelNotFound);
  EXPECT_EQ(std::string(error.what()), "Channel not found: " + ghost.id);
  EXPECT_EQ(expectChannelError([&] { manager->deleteChannel(ghost.id); }).code(), ChannelErrorCode::channelNotFound);
  // The two rejected calls must leave the list as it was, without adding the unknown channel.
  EXPECT_EQ(manager->channels(), std::vector<Channel>{radio});

  // A value the defaults file cannot hold: the change stays in memory, the caller hears of it.
  Channel broken = radio;
  // JSON has no number for infinity, so encoding the list fails before the stored copy is
  // replaced. Memory and storage then differ: the getter shows infinity while the defaults still
  // hold the earlier channel.
  broken.slideInterval = std::numeric_limits<double>::infinity();
  error = expectChannelError([&] { manager->updateChannel(broken); });
  EXPECT_EQ(error.code(), ChannelErrorCode::persistenceFailed);
  EXPECT_TRUE(log.contains("Failed to encode channels: "));
  EXPECT_EQ(manager->channel(radio.id)->slideInterval, std::numeric_limits<double>::infinity());
  EXPECT_EQ(channelFromJson(stored()[0]), radio) << "the stored list is untouched";
}

TEST_F(ChannelsManagerTest, UpdatingAndDeletingReachTheSchedules) {
  auto manager = makeManager();
  Channel radio = channelNamed("Radio", ChannelType::music);
  manager->createChannel(radio);
  const auto first = programming->getSchedule(radio.id);

  // The schedule made at creation starts at 00:00. After this step of 90 minutes, the one made by
  // the update must start at 01:30, although only the name changed.
  clock = kNow + std::chrono::minutes(90);
  radio.name = "Radio Two";
  manager->updateChannel(radio);
  const auto regenerated = programming->getSchedule(radio.id);
  EXPECT_EQ(regenerated.front().startTime, clock.load()) << "a change replaces the schedule from now";
  EXPECT_NE(regenerated.front().id, first.front().id);

  manager->deleteChannel(radio.id);
  EXPECT_TRUE(programming->getSchedule(radio.id).empty());
  EXPECT_TRUE(log.contains("Removed programming for deleted channel: " + radio.id));
  EXPECT_TRUE(stored().empty());
}

// The observer is added after the creation, so its count starts at zero. Setting an identical list
// leaves it there, and changing one field of one channel raises it to one.
TEST_F(ChannelsManagerTest, SettingAnEqualListSignalsNothing) {
  auto manager = makeManager();
  manager->createChannel(channelNamed("Slides", ChannelType::photo));
  int notifications = 0;
  auto token = manager->observeChannels([&] { ++notifications; });
  manager->setChannels(manager->channels());
  EXPECT_EQ(notifications, 0);
  auto changed = manager->channels();
  changed[0].slideInterval = 10.5;
  manager->setChannels(changed);
  EXPECT_EQ(notifications, 1);
}

TEST_F(ChannelsManagerTest, PhotoCollectionsAreCachedUntilTheChannelChanges) {
  // canonical() needs a path that exists, so it is applied to the fixture's root and "tree" is
  // appended afterwards.
  locations->addLocation(FolderTree{std::filesystem::canonical(home_.root()) / "tree"}.folder("Pictures"));
  FolderTree tree{std::filesystem::canonical(home_.root()) / "tree"};
  for (const char* name : {"Pictures/a.jpg", "Pictures/b.jpg", "Pictures/c.jpg", "Pictures/d.jpg", "Pictures/e.jpg"}) {
    tree.file(name);
  }
  photos->addAsset("album", "P1");
  auto manager = makeManager();
  Channel slides = channelNamed("Slides", ChannelType::photo);
  slides.mediaPaths = {"/Pictures"};
  slides.albumIdentifiers = {"album"};
  slides.seed = 1;
  manager->createChannel(slides);

  const auto collection = manager->getPhotoCollection(slides);
  ASSERT_TRUE(collection);
  // The order before shuffling matters: folder files by name, then album assets. The same seed
  // gives the same result only from the same starting order, so a change in how sources are
  // gathered breaks this comparison.
  Entries expected = {"/Pictures/a.jpg", "/Pictures/b.jpg", "/Pictures/c.jpg", "/Pictures/d.jpg",
                      "/Pictures/e.jpg", "__photos__/asset/P1"};
  seededShuffle(expected, 1);
  EXPECT_EQ(*collection, expected);
  EXPECT_EQ(photos->fetches, 1);
  EXPECT_EQ(manager->getPhotoCollection(slides), collection);
  EXPECT_EQ(photos->fetches, 1) << "served from the cache";

  // The channel is passed back unchanged, and its cached collection is still dropped: the fetch
  // count goes from 1 to 2.
  manager->updateChannel(slides);
  manager->getPhotoCollection(slides);
  EXPECT_EQ(photos->fetches, 2) << "an update rebuilds it";

  manager->deleteChannel(slides.id);
  EXPECT_TRUE(log.contains("Invalidated photo collection cache for channel: " + slides.id));
  // A collection is built from the channel passed in, so this works after the deletion and costs a
  // third fetch.
  manager->getPhotoCollection(slides);
  EXPECT_EQ(photos->fetches, 3);

  auto withoutPhotos = makeManager(false);
  EXPECT_FALSE(withoutPhotos->getPhotoCollection(slides));
  EXPECT_TRUE(log.contains("Cannot build photo collection: VirtualPathMapper or PhotosManager not available"));
}

TEST_F(ChannelsManagerTest, SeedRotation) {
  photos->addAsset("album", "P1");
  photos->addAsset("album", "P2");
  auto manager = makeManager();
  Channel slides = channelNamed("Slides", ChannelType::photo);
  slides.albumIdentifiers = {"album"};
  slides.seed = 3;

  // The channel has not been created yet, so this call must do no more than log.
  manager->rotatePhotoChannelSeed(slides);
  EXPECT_TRUE(log.contains("Cannot rotate seed: channel not found (" + slides.id + ")"));

  manager->createChannel(slides);
  manager->getPhotoCollection(slides);
  clock = kNow + std::chrono::hours(5);
  manager->rotatePhotoChannelSeed(slides);
  const auto rotated = *manager->channel(slides.id);
  EXPECT_NE(rotated.seed, 3u);
  EXPECT_EQ(rotated.epochStart, clock.load());
  EXPECT_EQ(channelFromJson(stored()[0]), rotated) << "saved";
  // Building the first collection was fetch 1. Rotation makes fetch 2 by itself, before anyone
  // asks for the new collection.
  EXPECT_EQ(photos->fetches, 2) << "rebuilt with the new seed";
  const int before = photos->fetches;
  manager->getPhotoCollection(rotated);
  EXPECT_EQ(photos->fetches, before) << "and cached";
  EXPECT_TRUE(log.contains("Rotated seed for photo channel: Slides (" + slides.id + ")"));

  // A caller still holding the order from before that rotation does not start yet another one.
  clock = kNow + std::chrono::hours(6);
  // slides still carries seed 3 while the stored channel has moved on, so the call is refused and
  // even epochStart stays at hour 5. Passing the current channel is accepted and moves it to hour
  // 6.
  EXPECT_FALSE(manager->rotatePhotoChannelSeed(slides));
  EXPECT_EQ(*manager->channel(slides.id), rotated);
  EXPECT_TRUE(manager->rotatePhotoChannelSeed(rotated));
  EXPECT_EQ(manager->channel(slides.id)->epochStart, clock.load());
}

// The empty schedule makes a save visible: the stored one disappears only if the call went
// through. The stale copy is refused, and the copy equal to the current channel is accepted.
TEST_F(ChannelsManagerTest, AScheduleMadeForAnOlderVersionOfTheChannelIsNotSaved) {
  auto manager = makeManager();
  Channel radio = channelNamed("Radio", ChannelType::music);
  manager->createChannel(radio);
  Channel edited = radio;
  edited.name = "Edited";
  manager->updateChannel(edited);
  EXPECT_FALSE(manager->saveScheduleIfUnchanged(radio, {}));
  EXPECT_FALSE(programming->getSchedule(radio.id).empty()) << "the edit's schedule stays";
  EXPECT_TRUE(manager->saveScheduleIfUnchanged(edited, {}));
  EXPECT_TRUE(programming->getSchedule(radio.id).empty());
}

TEST_F(ChannelsManagerTest, SafeFromManyThreadsAtOnce) {
  auto manager = makeManager();
  std::vector<std::thread> threads;
  std::atomic<int> reads{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Channel c = channelNamed(fmt::format("T{}-{}", t, i), ChannelType::photo);
        c.seed = 1;
        manager->createChannel(c);
        c.slideInterval = 5;
        manager->updateChannel(c);
        // Counts 40 in the end, because a thread's own channel is still in the list at this point
        // and is removed only on the next line.
        reads += static_cast<int>(manager->channels().size() > 0);
        // Removes i = 0, 2, 4, 6 and 8, five per thread, which leaves 20 of the 40 channels.
        if (i % 2 == 0) manager->deleteChannel(c.id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(reads, 40);
  const auto channels = manager->channels();
  EXPECT_EQ(channels.size(), 20u);
  for (const auto& c : channels) EXPECT_EQ(c.slideInterval, 5);
  // Checks the order of saves too: an older list written last would leave the wrong channels for a
  // new manager to load.
  EXPECT_EQ(makeManager()->channels().size(), 20u) << "the stored list matches memory";
}

}  // namespace
}  // namespace marquelle::testing
