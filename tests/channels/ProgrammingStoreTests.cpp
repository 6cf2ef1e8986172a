/*
 * Checks that ProgrammingStore keeps each channel's schedule both in memory and in one JSON file,
 * and that the two agree after saves, removals, root renames, failed writes and restarts. Helpers
 * build schedules with predictable ids, paths and times, so expected values can be worked out from
 * an index. A typical test opens a store, changes it, reads the raw file text, then opens a second
 * store on the same path to see what survives. The store reads its file in the background, so
 * tests wait for that first read unless the race itself is what they examine. Log lines serve as
 * evidence of loads, writes and refusals, and are cleared where an earlier line could satisfy a
 * later check.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "channels/ProgrammingStore.h"
#include "platform/AppPaths.h"
#include "platform/FileUtil.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace marquelle::testing {
namespace {

using MediaType = ChannelMediaId::MediaType;

// The first letters matter: A sorts before B, which the key-order checks rely on, and both are hex
// letters, so a lower-case spelling of the same UUID can be tried.
const std::string kChannelA = "AAAAAAAA-0000-4000-8000-000000000001";
const std::string kChannelB = "BBBBBBBB-0000-4000-8000-000000000002";

// Everything that varies derives from the index, so two calls with equal arguments give equal
// items. Index 10, for example, gives the id 0000000A-0000-4000-8000-00000000000A and the path
// /Music/10.mp3. Times are seconds since 1970.
ProgramItem programme(const std::string& channel, int index, double start, double length) {
  ProgramItem item;
  item.id = fmt::format("{:08X}-0000-4000-8000-{:012X}", index, index);
  item.channelId = channel;
  item.mediaId = {MediaType::song, index};
  item.title = "Song " + std::to_string(index);
  item.filePath = "/Music/" + std::to_string(index) + ".mp3";
  item.startTime = timestampFromSeconds(start);
  item.endTime = timestampFromSeconds(start + length);
  item.artistName = "Artist";
  item.albumTitle = "Album";
  item.albumId = 3;
  return item;
}

// Builds back-to-back programmes of 200 seconds, each starting where the one before ends.
// run(channel, 1, 3) gives indexes 1, 2 and 3 starting at 1797206400, 1797206600 and 1797206800.
// The first start does not depend on the first index, so separate runs overlap in time.
std::vector<ProgramItem> run(const std::string& channel, int first, int count) {
  std::vector<ProgramItem> schedule;
  for (int i = 0; i < count; ++i) schedule.push_back(programme(channel, first + i, 1797206400 + 200.0 * i, 200));
  return schedule;
}

// Keeps just the nine read, write and execute bits, so results compare directly with octal modes
// such as 0600. EXPECT is used because the fatal ASSERT form cannot return a value; after a failed
// stat the zeroed struct yields 0.
mode_t permissions(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

class ProgrammingStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return ProgrammingStore::standardFile(); }
  // Puts a file in place without going through a store. The folder is made first because at that
  // point no store may have created it.
  void writeFile(const std::string& text) {
    AppPaths::ensureDirectory(file().parent_path());
    writeFileAtomically(file(), text);
  }
  // Returns a store whose first read has finished, so log lines about loading are already there
  // for the caller to check.
  std::unique_ptr<ProgrammingStore> open() {
    auto store = std::make_unique<ProgrammingStore>(file());
    store->waitForInitialLoad();
    return store;
  }

  // The test framework builds a new fixture object for each test, so no programming file or log
  // line carries over from one test to the next.
  TempHome home_;
  LogCapture log_;
};

TEST_F(ProgrammingStoreTest, NoFileMeansAnEmptyReadyStore) {
  auto store = open();
  EXPECT_TRUE(store->isInitialLoadComplete());
  EXPECT_TRUE(log_.contains("No existing programming file found"));
  EXPECT_TRUE(log_.contains("Programming store initialized at: " + file().string()));
  EXPECT_TRUE(store->getSchedule(kChannelA).empty());
  // Loading must not create the file; it appears with the first write.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(ProgrammingStoreTest, WritesSortedPrivateJsonThatReadsBack) {
  {
    auto store = open();
    // B is saved before A so that the order found in the file can come from sorting the keys and
    // not from the order of the saves.
    store->saveSchedule(kChannelB, run(kChannelB, 10, 2));
    auto three = run(kChannelA, 1, 3);
    three[1].artistName.reset();
    three[1].albumTitle.reset();
    three[1].albumId.reset();
    store->saveSchedule(kChannelA, three);
    // Two programmes for B and three for A make the five in total.
    EXPECT_TRUE(log_.contains("Persisted 2 channel schedules with 5 total programs"));
    EXPECT_TRUE(log_.contains("Saved 3 programs for channel: " + kChannelA));
  }
  EXPECT_EQ(permissions(file()), 0600u);
  EXPECT_EQ(permissions(file().parent_path()), 0700u);

  // The scope above has ended, so the file is read after the store that wrote it is gone.
  const std::string text = readWholeFile(file());
  const auto document = nlohmann::json::parse(text);
  ASSERT_EQ(document.size(), 2u);
  EXPECT_LT(text.find(kChannelA), text.find(kChannelB)) << "top-level keys sorted";
  const auto& first = document[kChannelA][0];
  std::vector<std::string> keys;
  // A parsed JSON object iterates in key order whatever the text had, so this comparison shows
  // exactly which fields exist, not how they were laid out.
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"albumId", "albumTitle", "artistName", "channelId", "endTime", "filePath",
                                            "id", "mediaId", "startTime", "title"}));
  EXPECT_EQ(first["startTime"], "2026-12-14T00:00:00Z");
  EXPECT_EQ(first["mediaId"], nlohmann::json({{"mediaId", 1}, {"type", "song"}}));
  EXPECT_FALSE(document[kChannelA][1].contains("artistName")) << "absent fields are left out";
  EXPECT_NE(text.find("\n  \""), std::string::npos) << "pretty-printed";

  // Without the clear, lines from the first store would still be in the log when the second one is
  // checked.
  log_.clear();
  auto reopened = open();
  EXPECT_TRUE(log_.contains("Loaded 2 channel schedules with 5 total programs"));
  const auto back = reopened->getSchedule(kChannelA);
  ASSERT_EQ(back.size(), 3u);
  // Start times depend on the position in the run, so the first item of a run of one equals the
  // first item of the run of three that was saved.
  EXPECT_EQ(back[0], run(kChannelA, 1, 1)[0]);
  EXPECT_FALSE(back[1].artistName);
}

// A file path that is not UTF-8 (a Latin-1 file name) is written in the file's "hex:" form and
// reads back whole after a restart; a path an older server wrote with its bad bytes replaced reads
// as it stands.
TEST_F(ProgrammingStoreTest, FilePathsThatAreNotUtf8ReadBackWhole) {
  ProgramItem latin1 = programme(kChannelA, 1, 1797206400, 60);
  latin1.filePath = "/Music/Caf\xE9.mp3";
  const ProgramItem plain = programme(kChannelA, 2, 1797206460, 60);
  // The temporary store lives until the end of this statement, so it is already destroyed when the
  // file is read below.
  open()->saveSchedule(kChannelA, {latin1, plain});
  const std::string text = readWholeFile(file());
  const auto document = nlohmann::json::parse(text);
  // The whole path is written as two hex digits per byte, not just the odd byte: e9 stands between
  // 436166 for "Caf" and 2e6d7033 for ".mp3". The plain path beside it keeps its ordinary form.
  EXPECT_EQ(document[kChannelA][0]["filePath"], "hex:2f4d757369632f436166e92e6d7033");
  EXPECT_EQ(document[kChannelA][1]["filePath"], "/Music/2.mp3");
  EXPECT_EQ(open()->getSchedule(kChannelA), (std::vector<ProgramItem>{latin1, plain}));

  ProgramItem older = latin1;
  older.filePath = "/Music/Caf\uFFFD.mp3";
  writeFile(nlohmann::json{{kChannelA, {programItemToJson(older)}}}.dump());
  EXPECT_EQ(open()->getSchedule(kChannelA), std::vector<ProgramItem>{older});
}

// A location's new name: every scheduled programme of a file under the renamed root names the file
// by its new path, in memory and in the file; programmes elsewhere stay as they were.
TEST_F(ProgrammingStoreTest, ARenamedRootMovesTheScheduledFiles) {
  auto music = run(kChannelA, 1, 2);
  music[1].filePath = "/Musical/2.mp3";  // another root whose name starts the same
  auto phone = run(kChannelB, 10, 2);
  phone[0].filePath = "/Phone/Holiday/beach.mp4";
  phone[1].filePath = "/Phone/Disc#bdmv:title1";
  {
    auto store = open();
    store->saveSchedule(kChannelA, music);
    store->saveSchedule(kChannelB, phone);
    // Three items move: /Music/1.mp3 and both files under /Phone. /Musical/2.mp3 stays because a
    // root matches as a whole path component, not as a prefix of the text.
    EXPECT_EQ(store->moveVirtualRoots({{"Phone", "Phone clips"}, {"Music", "Songs"}}), 3u);
    EXPECT_EQ(store->moveVirtualRoots({{"Elsewhere", "Other"}}), 0u);
  }
  auto reopened = open();
  const auto a = reopened->getSchedule(kChannelA);
  const auto b = reopened->getSchedule(kChannelB);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(a[0].filePath, "/Songs/1.mp3");
  EXPECT_EQ(a[1].filePath, "/Musical/2.mp3");
  EXPECT_EQ(b[0].filePath, "/Phone clips/Holiday/beach.mp4");
  // Whatever follows the root is carried over unchanged, including the part after the # sign.
  EXPECT_EQ(b[1].filePath, "/Phone clips/Disc#bdmv:title1");
  EXPECT_EQ(b[0].id, phone[0].id) << "the same programme, at the same time";
  EXPECT_EQ(b[0].startTime, phone[0].startTime);
}

// The file is put together from each channel's text as it was last written; whatever the order of
// the changes, it must be byte for byte the one JSON dump of every schedule, as readers of the file
// have always had it. Each case's steps run on a store opened over the file the steps before left.
TEST_F(ProgrammingStoreTest, TheFileIsTheDumpOfEveryScheduleAfterAnyChange) {
  const std::string kChannelC = "CCCCCCCC-0000-4000-8000-000000000003";
  ProgramItem notUtf8 = programme(kChannelC, 7, 1797206400, 60);
  // Mixes a byte that is not valid UTF-8 with a quote, a newline and a tab, so replacement and
  // escaping both have to match the library's dump.
  notUtf8.title = "Caf\xE9 \"live\"\n\t";
  notUtf8.artistName = "\xFF\xFE";
  using Step = std::function<void(ProgrammingStore&)>;
  // The returned step runs long after this call has ended, so it copies the channel and schedule;
  // references to the parameters would dangle.
  const auto save = [](std::string channel, std::vector<ProgramItem> schedule) -> Step {
    return [=](ProgrammingStore& store) { store.saveSchedule(channel, schedule); };
  };
  const auto remove = [](std::string channel) -> Step {
    return [=](ProgrammingStore& store) { store.removeSchedule(channel); };
  };
  const Step reopen;  // an empty step: the next steps run on a store that read the file anew
  struct Case {
    const char* name;
    std::string handWritten;  // the file before the first step, when not empty
    std::vector<Step> steps;
  };
  // Take the case saved out of key order: C, A and an empty B are saved, then A again with four
  // items. The file must hold A with indexes 9 to 12, B as an empty array and C with two items, in
  // that order.
  const std::vector<Case> cases = {
      {"one channel", "", {save(kChannelA, run(kChannelA, 1, 3))}},
      {"an empty schedule", "", {save(kChannelA, {})}},
      {"the last schedule removed", "", {save(kChannelA, run(kChannelA, 1, 2)), remove(kChannelA)}},
      {"channels saved out of key order, one replaced",
       "",
       {save(kChannelC, run(kChannelC, 1, 2)), save(kChannelA, run(kChannelA, 5, 1)), save(kChannelB, {}),
        save(kChannelA, run(kChannelA, 9, 4))}},
      {"a middle channel removed", "",
       {save(kChannelA, run(kChannelA, 1, 1)), save(kChannelB, run(kChannelB, 2, 2)),
        save(kChannelC, run(kChannelC, 3, 1)), remove(kChannelB)}},
      {"text that is not UTF-8, escapes", "", {save(kChannelC, {notUtf8}), save(kChannelA, run(kChannelA, 1, 1))}},
      {"a store that read the file", "",
       {save(kChannelA, run(kChannelA, 1, 2)), save(kChannelB, run(kChannelB, 3, 2)), reopen,
        save(kChannelA, run(kChannelA, 8, 1))}},
      {"a hand-written file, laid out its own way",
       nlohmann::json{{kChannelB, {programItemToJson(programme(kChannelB, 4, 1797206400, 60))}},
                      {"not-a-channel", nlohmann::json::array()}}
           .dump(),
       {save(kChannelA, run(kChannelA, 1, 1))}},
      {"a renamed root", "",
       {save(kChannelA, run(kChannelA, 1, 2)), save(kChannelB, run(kChannelB, 3, 1)),
        [](ProgrammingStore& store) { store.moveVirtualRoots({{"Music", "Songs"}}); }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file, so nothing from the case before can leak into its dump.
    std::filesystem::remove(file());
    if (!c.handWritten.empty()) writeFile(c.handWritten);
    auto store = open();
    for (const Step& step : c.steps) {
      if (step) {
        step(*store);
      } else {
        // The old store goes before the new one is built. A plain assignment would evaluate open()
        // first and leave two stores on one file for a moment.
        store.reset();
        store = open();
      }
    }
    // An explicit object dumps as {} when no channel is left; a default JSON value would dump as
    // null.
    nlohmann::json expected = nlohmann::json::object();
    for (const auto& channel : {kChannelA, kChannelB, kChannelC}) {
      // getSchedule returns an empty list both for an unknown channel and for one with an empty
      // schedule, so the file itself decides whether the key is expected. An empty schedule then
      // becomes [] in the expected text.
      if (!nlohmann::json::parse(readWholeFile(file())).contains(channel)) continue;
      nlohmann::json programmes = nlohmann::json::array();
      for (const auto& item : store->getSchedule(channel)) programmes.push_back(programItemToJson(item));
      expected[channel] = std::move(programmes);
    }
    // The replace handler is needed because the default one throws on text that is not UTF-8. In
    // the hand-written case the comparison also proves that the key "not-a-channel" is gone after
    // the next save, as the expected object never holds it.
    EXPECT_EQ(readWholeFile(file()), expected.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

// Fractions are cut off, not rounded: a start of 1797206400.75 reads back as 1797206400, where
// rounding would give 1797206401. The end loses the same fraction, so the length stays 100
// seconds.
TEST_F(ProgrammingStoreTest, FractionalSecondsAreWrittenAsWholeSeconds) {
  {
    auto store = open();
    store->saveSchedule(kChannelA, {programme(kChannelA, 1, 1797206400.75, 100)});
  }
  const auto back = open()->getSchedule(kChannelA);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(secondsSince1970(back[0].startTime), 1797206400.0);
  EXPECT_EQ(secondsSince1970(back[0].endTime), 1797206500.0);
}

// A key that is not a UUID is skipped without harm, but a programme that does not decode makes the
// whole load fail, leaving the store empty yet ready. The unreadable file is not touched by the
// failed load.
TEST_F(ProgrammingStoreTest, FilesThatDoNotDecode) {
  const auto good = programItemToJson(programme(kChannelA, 1, 1797206400, 60));
  auto noTitle = good;
  noTitle.erase("title");
  auto badDate = good;
  badDate["startTime"] = "2026-12-14 00:00:00";
  struct Case {
    const char* what;
    std::string text;
    // Compared with the number of programmes found under kChannelA.
    std::size_t schedules;
    bool failureLogged;
  };
  // The lower-case key must be found under the upper-case kChannelA. In the case without a title,
  // A's own programme is good, yet zero is expected because B's bad one fails the load for both
  // channels.
  const std::vector<Case> cases = {
      {"a key that is not a UUID is ignored",
       nlohmann::json{{kChannelA, {good}}, {"not-a-uuid", {good}}}.dump(), 1, false},
      {"lower-case key", nlohmann::json{{"aaaaaaaa-0000-4000-8000-000000000001", {good}}}.dump(), 1, false},
      {"a programme without title", nlohmann::json{{kChannelA, {good}}, {kChannelB, {noTitle}}}.dump(), 0, true},
      {"a date in another form", nlohmann::json{{kChannelA, {badDate}}}.dump(), 0, true},
      {"not JSON", "{\"", 0, true},
      {"not an object", "[]", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(c.text);
    log_.clear();
    auto store = open();
    EXPECT_EQ(store->getSchedule(kChannelA).size(), c.schedules);
    EXPECT_EQ(log_.contains("Failed to load programming schedules: "), c.failureLogged);
    EXPECT_TRUE(store->isInitialLoadComplete());
    EXPECT_EQ(readWholeFile(file()), c.text) << "left as it was until the next write";
  }
}

// Removing a channel that has no schedule still writes the file and logs the removal. Removing the
// last one leaves a file holding an empty object; the file is not deleted.
TEST_F(ProgrammingStoreTest, RemovalRewritesTheFileEvenWithoutASchedule) {
  auto store = open();
  store->saveSchedule(kChannelA, run(kChannelA, 1, 2));
  log_.clear();
  store->removeSchedule(kChannelB);
  EXPECT_TRUE(log_.contains("Removed schedule for channel: " + kChannelB));
  EXPECT_TRUE(log_.contains("Persisted 1 channel schedules with 2 total programs"));
  store->removeSchedule(kChannelA);
  EXPECT_EQ(nlohmann::json::parse(readWholeFile(file())), nlohmann::json::object());
}

TEST_F(ProgrammingStoreTest, EarlyWritesWaitForTheFirstReadAndLoseNothing) {
  writeFile(nlohmann::json{{kChannelA, {programItemToJson(programme(kChannelA, 1, 1797206400, 60))}}}.dump());
  // Whether the save beats the background read depends on thread timing, so the race is run
  // repeatedly. The store is built directly, since open() would wait for the read and hide it.
  for (int attempt = 0; attempt < 20; ++attempt) {
    ProgrammingStore store(file());
    store.saveSchedule(kChannelB, run(kChannelB, 5, 1));  // may come before the loader has run
    // A save that went ahead of the read could write a file with B alone, or be overwritten in
    // memory by the loaded schedules; both channels must be present in both places.
    EXPECT_EQ(store.getSchedule(kChannelA).size(), 1u) << "attempt " << attempt;
    const auto document = nlohmann::json::parse(readWholeFile(file()));
    EXPECT_TRUE(document.contains(kChannelA) && document.contains(kChannelB)) << "attempt " << attempt;
    // Puts the file back to A alone, so that finding B in the next round proves that round's own
    // save.
    store.removeSchedule(kChannelB);
  }
}

// Ten threads wait on one load. A waiter that was never woken would make its join hang, and the
// single log line shows that the waiters are resumed together, once.
TEST_F(ProgrammingStoreTest, EveryWaiterIsResumed) {
  ProgrammingStore store(file());
  std::vector<std::thread> waiters;
  for (int i = 0; i < 10; ++i) waiters.emplace_back([&] { store.waitForInitialLoad(); });
  for (auto& waiter : waiters) waiter.join();
  EXPECT_TRUE(store.isInitialLoadComplete());
  EXPECT_EQ(log_.count("Initial programming load complete, resumed "), 1u);
  store.waitForInitialLoad();  // after the read: returns at once
}

// The store never writes a file it would refuse to read at its next start: a save past the size
// limit is refused with its reason, the file keeps the schedules it had, and they all read back.
TEST_F(ProgrammingStoreTest, ASaveThatWouldPassTheSizeLimitIsRefusedAndTheFileStaysReadable) {
  const std::uintmax_t limit = 16 * 1024;
  {
    ProgrammingStore store(file(), limit);
    store.waitForInitialLoad();
    // Ten programmes stay below half of the 16384 bytes, so the refusal further down is caused by
    // the sixty added for B.
    store.saveSchedule(kChannelA, run(kChannelA, 1, 10));
    ASSERT_LT(std::filesystem::file_size(file()), limit / 2);
    // FAIL covers the path where no exception comes; it records the failure and leaves the test.
    try {
      store.saveSchedule(kChannelB, run(kChannelB, 100, 60));
      FAIL() << "a file of " << std::filesystem::file_size(file()) << " bytes was written past " << limit;
    } catch (const ProgrammingStoreError& e) {
      EXPECT_EQ(e.code(), ProgrammingStoreErrorCode::encodingFailed);
      EXPECT_NE(std::string(e.what()).find(fmt::format("more than the {} the file may hold", limit)), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(store.getSchedule(kChannelB).size(), 60u) << "memory keeps the change";
  }
  // Opened with the same limit, so a file past it would be refused here as well. B's sixty
  // programmes existed in memory alone and are gone after this restart, while A's ten return.
  ProgrammingStore reopened(file(), limit);
  reopened.waitForInitialLoad();
  EXPECT_EQ(reopened.getSchedule(kChannelA), run(kChannelA, 1, 10));
  EXPECT_TRUE(reopened.getSchedule(kChannelB).empty());
  EXPECT_FALSE(log_.contains("Failed to load programming schedules"));
}

// A regular file stands where the store needs a folder, so the write cannot succeed. The caller
// gets an exception and the log an entry, but the new schedule stays available in memory.
TEST_F(ProgrammingStoreTest, AFailedWriteIsReportedAndMemoryKeepsTheChange) {
  const auto blocker = home_.root() / "blocker";
  writeFileAtomically(blocker, "a file where the folder should be");
  ProgrammingStore store(blocker / "programming.json");
  try {
    store.saveSchedule(kChannelA, run(kChannelA, 1, 1));
    FAIL() << "expected a failure";
  } catch (const ProgrammingStoreError& e) {
    EXPECT_EQ(e.code(), ProgrammingStoreErrorCode::encodingFailed);
    // rfind with position 0 can match just at the start, so this tests that the message begins
    // with the given text.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to encode programming: ", 0), 0u);
  }
  EXPECT_TRUE(log_.contains("Failed to persist programming schedules: "));
  EXPECT_EQ(store.getSchedule(kChannelA).size(), 1u);
}

}  // namespace
}  // namespace marquelle::testing
