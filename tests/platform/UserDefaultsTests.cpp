/*
 * Exercises a settings store that keeps typed values in one JSON file, mostly by writing through
 * one store object and reading back through a second one on the same path, so the values checked
 * come from disk and not from memory. Each test declares its temporary home first, so the home
 * outlives the stores that use it. The tests pin three promises: a change is written before the
 * call returns, a failed change leaves both file and memory as they were, and content that cannot
 * be loaded is moved aside under a new name and reported through loadProblem.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/FileUtil.h"
#include "platform/UserDefaults.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

// Masks off the file type bits, so a regular file whose st_mode is 0100600 yields 0600. When stat
// fails the expectation is recorded but the test goes on, and the zeroed struct makes the result
// 0.
unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(UserDefaults, RoundTripsTypedValuesThroughTheFile) {
  testing::TempHome home;
  const auto file = home.configHome() / "Marquelle" / "defaults.json";
  {
    // The inner scope destroys the writing store before the second one opens the file.
    UserDefaults defaults(file);
    defaults.set("com.ostrel.Marquelle.serverPort", 20000);
    defaults.set("fileLoggingEnabled", true);
    defaults.set("fileLoggingEnabledAt", 1700000000.5);
    defaults.set("name", "Café");
    defaults.set("list", nlohmann::json::array({"a", "b"}));
    // 0x00 and 0xFF check that arbitrary bytes survive; 0xFF cannot occur in UTF-8 text, so such
    // data cannot be stored as a plain JSON string.
    defaults.setData("blob", {0x00, 0xFF, 0x10});
  }
  UserDefaults reread(file);
  EXPECT_EQ(reread.integerValue("com.ostrel.Marquelle.serverPort"), 20000);
  EXPECT_EQ(reread.boolValue("fileLoggingEnabled"), true);
  EXPECT_DOUBLE_EQ(reread.doubleForKey("fileLoggingEnabledAt"), 1700000000.5);
  EXPECT_EQ(reread.stringValue("name"), "Café");
  EXPECT_EQ(reread.stringArrayValue("list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(reread.dataValue("blob"), (std::vector<std::uint8_t>{0x00, 0xFF, 0x10}));
  EXPECT_FALSE(reread.boolValue("name").has_value()) << "a string is not a bool";
  // The ForKey form gives 0 for an absent key, whereas the Value form on the line above gives an
  // empty optional.
  EXPECT_EQ(reread.integerForKey("missing"), 0);

  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The settings are readable and writable by the owner alone, and the folder, which the test does
  // not create itself, is closed to others too.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700);
}

// Of the four changes to "a", only the first set and the first remove alter anything, so the
// observer runs twice. Setting an equal value and removing an absent key stay silent.
TEST(UserDefaults, RemoveAndNotifyOnlyOnChange) {
  testing::TempHome home;
  UserDefaults defaults(home.configHome() / "d.json");
  std::vector<std::string> changed;
  auto token = defaults.observe([&](const std::string& key) { changed.push_back(key); });
  defaults.set("a", 1);
  defaults.set("a", 1);
  defaults.remove("a");
  defaults.remove("a");
  EXPECT_EQ(changed, (std::vector<std::string>{"a", "a"}));
  // Dropping the token ends the observation, so setting "b" leaves the count at 2.
  token.reset();
  defaults.set("b", 2);
  EXPECT_EQ(changed.size(), 2u);
}

TEST(UserDefaults, MalformedFileIsKeptAsideAndDefaultsStartEmpty) {
  testing::TempHome home;
  const auto file = home.configHome() / "bad.json";
  { std::ofstream(file) << "{ not json"; }
  UserDefaults defaults(file);
  EXPECT_FALSE(defaults.contains("anything"));
  ASSERT_TRUE(defaults.loadProblem().has_value());
  int asideFiles = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home.configHome())) {
    // Only the prefix is matched, because the rest of the name differs from copy to copy.
    if (entry.path().filename().string().starts_with("bad.json.malformed-")) {
      ++asideFiles;
      EXPECT_EQ(readWholeFile(entry.path()), "{ not json");
    }
  }
  EXPECT_EQ(asideFiles, 1);
}

TEST(UserDefaults, FailedWriteLeavesThePreviousFile) {
  testing::TempHome home;
  const auto folder = home.configHome() / "ro";
  std::filesystem::create_directories(folder);
  const auto file = folder / "defaults.json";
  UserDefaults defaults(file);
  defaults.set("kept", 1);
  const std::string before = readWholeFile(file);
  // The check comes before the permissions change, so a skipped run leaves the folder writable.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root ignores folder permissions";
  }
  // Without write permission on the folder no file can be created or renamed in it, although the
  // existing file stays readable.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  EXPECT_THROW(defaults.set("lost", 2), std::filesystem::filesystem_error);
  // Write access is restored before the comparison, since the folder's contents could not be
  // deleted without it.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  EXPECT_EQ(readWholeFile(file), before);
}

// Each thread owns one key and counts from 0 to 24. As all keys share one file, a write based on a
// stale copy would show up as a missing key or a value below 24.
TEST(UserDefaults, ConcurrentWritersLeaveAValidFile) {
  testing::TempHome home;
  const auto file = home.configHome() / "c.json";
  UserDefaults defaults(file);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) defaults.set("key" + std::to_string(t), i);
    });
  }
  for (auto& writer : writers) writer.join();
  UserDefaults reread(file);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(reread.integerValue("key" + std::to_string(t)), 24);
}

TEST(UserDefaults, HandEditedFileIsReadAsItStands) {
  testing::TempHome home;
  const auto file = home.configHome() / "hand.json";
  // 18080.0 is a floating-point number in JSON, yet the integer read must accept it as 18080.
  writeFileAtomically(file, R"({ "com.ostrel.Marquelle.serverPort": 18080.0,
    "fileLoggingEnabled": true, "nested": {"a": [1, 2]} })");
  UserDefaults defaults(file);
  EXPECT_FALSE(defaults.loadProblem());
  EXPECT_EQ(defaults.integerValue("com.ostrel.Marquelle.serverPort"), 18080);
  EXPECT_EQ(defaults.boolValue("fileLoggingEnabled"), true);
  EXPECT_EQ(defaults.value("nested"), nlohmann::json::parse(R"({"a": [1, 2]})"));

  writeFileAtomically(file, "");
  UserDefaults empty(file);
  EXPECT_FALSE(empty.loadProblem()) << "an empty file is an empty store";
  EXPECT_FALSE(empty.contains("fileLoggingEnabled"));
}

TEST(UserDefaults, EveryMalformedCopyIsKept) {
  testing::TempHome home;
  const auto file = home.configHome() / "bad.json";
  // The first two texts are valid JSON but not objects, and the third is cut off; all three count
  // as malformed.
  const std::string versions[] = {"[1, 2]", "null", "{\"unterminated\": "};
  for (const auto& text : versions) {
    writeFileAtomically(file, text);
    UserDefaults defaults(file);
    EXPECT_TRUE(defaults.loadProblem());
    // The bad file is moved, not copied, which frees the path for the next round.
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(home.configHome())) {
    if (entry.path().filename().string().starts_with("bad.json.malformed-")) kept.push_back(readWholeFile(entry.path()));
  }
  // Directory iteration has no defined order, so both lists are sorted before they are compared.
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> expected(std::begin(versions), std::end(versions));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kept, expected) << "copies made within one second must not overwrite each other";
}

TEST(UserDefaults, UnreadableFileIsMovedAsideNotOverwritten) {
  testing::TempHome home;
  const auto file = home.configHome() / "defaults.json";
  std::filesystem::create_directories(file);  // something that is not a readable file
  // The file inside shows later that the folder was moved with its contents.
  writeFileAtomically(file / "inside", "precious");
  UserDefaults defaults(file);
  ASSERT_TRUE(defaults.loadProblem());
  EXPECT_NE(defaults.loadProblem()->find("could not be read"), std::string::npos) << *defaults.loadProblem();
  defaults.set("after", 1);
  EXPECT_EQ(UserDefaults(file).integerValue("after"), 1);
  bool keptAside = false;
  for (const auto& entry : std::filesystem::directory_iterator(home.configHome())) {
    if (entry.path().filename().string().starts_with("defaults.json.malformed-")) {
      keptAside = readWholeFile(entry.path() / "inside") == "precious";
    }
  }
  EXPECT_TRUE(keptAside);
}

TEST(UserDefaults, FailedWriteChangesNothing) {
  testing::TempHome home;
  const auto file = home.configHome() / "defaults.json";
  UserDefaults defaults(file);
  defaults.set("a", 1);
  // A folder in the file's place makes the final rename fail, even for root.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file);
  // With a file inside, the folder is not empty and cannot simply be removed to make room.
  writeFileAtomically(file / "blocker", "");
  int notified = 0;
  // Registered after the first set, so the counter sees only the three failing changes: an insert,
  // a replacement and a removal.
  auto token = defaults.observe([&](const std::string&) { ++notified; });
  EXPECT_THROW(defaults.set("b", 2), std::filesystem::filesystem_error);
  EXPECT_THROW(defaults.set("a", 5), std::filesystem::filesystem_error);
  EXPECT_THROW(defaults.remove("a"), std::filesystem::filesystem_error);
  EXPECT_FALSE(defaults.contains("b"));
  EXPECT_EQ(defaults.integerValue("a"), 1);
  EXPECT_EQ(notified, 0);
  for (const auto& entry : std::filesystem::directory_iterator(home.configHome())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << "temporary file left";
  }
}

TEST(UserDefaults, TextThatIsNotUtf8IsRefusedBeforeAnythingChanges) {
  testing::TempHome home;
  const auto file = home.configHome() / "defaults.json";
  UserDefaults defaults(file);
  defaults.set("kept", "value");
  // 0xE9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence that never comes.
  EXPECT_THROW(defaults.set("path", "/media/caf\xE9"), std::invalid_argument);
  EXPECT_THROW(defaults.set("list", nlohmann::json::array({"ok", "bad\xFF"})), std::invalid_argument);
  EXPECT_FALSE(defaults.contains("path"));
  // The file holds all keys, so a bad string left in memory would make this unrelated write fail
  // as well.
  defaults.set("later", true);  // the store keeps working
  UserDefaults reread(file);
  EXPECT_EQ(reread.stringValue("kept"), "value");
  EXPECT_EQ(reread.boolValue("later"), true);
}

TEST(UserDefaults, LeftoverTemporaryFileNeverReplacesTheSettings) {
  testing::TempHome home;
  const auto file = home.configHome() / "defaults.json";
  UserDefaults(file).set("port", 18080);
  // What a crash between creating and renaming the temporary file leaves behind.
  writeFileAtomically(home.configHome() / ".defaults.json.tmp-12345", R"({"port": 1)");
  UserDefaults reread(file);
  EXPECT_FALSE(reread.loadProblem());
  EXPECT_EQ(reread.integerValue("port"), 18080);
}

TEST(UserDefaults, ProcessKilledMidWriteLeavesACompleteFile) {
  testing::TempHome home;
  const auto file = home.configHome() / "defaults.json";
  constexpr std::size_t kBlobSize = 400000;  // big enough that a write takes a while
  // Round -1 with 'z' gives the file a complete state even if a child is killed before its first
  // write.
  UserDefaults(file).set("state", {{"round", -1}, {"blob", std::string(kBlobSize, 'z')}});
  for (int attempt = 0; attempt < 6; ++attempt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves this loop, so it cannot return into the test runner; only the signal
    // ends it.
    if (child == 0) {
      UserDefaults writer(file);
      for (int round = 0;; ++round) {
        writer.set("state", {{"round", round}, {"blob", std::string(kBlobSize, static_cast<char>('a' + round % 26))}});
      }
    }
    // The waits run 15, 24, 33 up to 60 ms, so the kills land at different points of a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(15 + attempt * 9));
    ::kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped nothing writes the file any more, and it can be read without a
    // race.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    UserDefaults reread(file);
    ASSERT_FALSE(reread.loadProblem()) << *reread.loadProblem();
    const auto state = reread.value("state");
    ASSERT_TRUE(state && state->is_object());
    const int round = (*state)["round"].get<int>();
    const std::string blob = (*state)["blob"].get<std::string>();
    // The fill letter follows from the round, for example round 27 gives 'b', so a blob mixed from
    // two writes or paired with the wrong round is noticed.
    const char expected = round < 0 ? 'z' : static_cast<char>('a' + round % 26);
    EXPECT_EQ(blob, std::string(kBlobSize, expected)) << "round " << round;
    EXPECT_EQ(modeOf(file), 0600u);
  }
}

}  // namespace
}  // namespace marquelle
